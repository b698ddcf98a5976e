// The run's lint on its own: a storm is a handler taken again at once run
// after run, not one that returns with its interrupt pending now and then;
// a trap warning is an enable over the environment's trap, once per place;
// a restart forgets them.
#include <gtest/gtest.h>

#include "sim/env/lint.h"
#include "tests/env/elf_writer.h"

namespace labsim {
namespace {

struct LintFixture : testing::Test {
  void SetUp() override {
    test::ElfWriter w;
    w.code(0x20000000, {0xBF00, 0xE7FE});  // nop; b .
    w.entry = 0x20000001;
    w.syms = {{"main", 0x20000001, 4, 2}, {"irq_handler", 0x20000003, 2, 2}};
    std::string path = test::temp_path("lint.elf");
    w.write(path);
    std::string error;
    image = *ElfImage::load(path, &error);
    // The image in memory, as the machine loads it.
    for (const Segment& seg : image.segments()) {
      for (size_t i = 0; i < seg.bytes.size(); ++i) bus.poke(seg.address + uint32_t(i), Width::k8, seg.bytes[i]);
    }
    lint = std::make_unique<RunLint>(bus, image);
    // The environment's traps in the slots of exception 25 (IRQ 9) and 26.
    for (unsigned n : {25u, 26u}) bus.poke(Bus::kVectorTable + 4 * n, Width::k32, kTrapBase + 2 * n + 1);
  }
  std::vector<std::string> warnings() {
    return lint->warnings([](uint32_t a) {
      char b[16];
      std::snprintf(b, sizeof b, "0x%08x", a);
      return std::string(b);
    });
  }
  Bus bus;
  ElfImage image;
  std::unique_ptr<RunLint> lint;
};

TEST_F(LintFixture, AStormIsARunOfReturnsStillPending) {
  bus.poke(Bus::kVectorTable + 4 * 25, Width::k32, 0x20000003);
  // A busy handler: pending at return now and then, never kStormReturns in a row.
  for (int round = 0; round < 50; ++round) {
    for (uint64_t i = 0; i + 1 < RunLint::kStormReturns; ++i) lint->exception_returned(25, 0x20000002, true);
    lint->exception_returned(25, 0x20000002, false);
  }
  EXPECT_TRUE(warnings().empty()) << warnings().front();
  for (uint64_t i = 0; i < RunLint::kStormReturns; ++i) lint->exception_returned(25, 0x20000002, true);
  std::vector<std::string> w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "the handler 0x20000002 of IRQ 9, EXTI line 3 returns without clearing its pending source, so it is "
                  "taken again at once, " + std::to_string(50 * (RunLint::kStormReturns - 1) + RunLint::kStormReturns) +
                  " times");
  lint->clear();
  EXPECT_TRUE(warnings().empty());
}

TEST_F(LintFixture, EnablesOverTheTrapByPlace) {
  lint->irq_enabled(9, 0x20000010);
  lint->irq_enabled(9, 0x20000010);
  lint->irq_enabled(10, 0x20000014);
  bus.poke(Bus::kVectorTable + 4 * 26, Width::k32, 0x20000003);
  lint->irq_enabled(10, 0x20000018);  // its slot holds a handler now
  std::vector<std::string> w = warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], "interrupt 9 enabled at pc 0x20000010 while its vector slot 0x2001c064 still holds the environment's "
                  "trap, 2 times");
  EXPECT_EQ(w[1].rfind("interrupt 10 enabled at pc 0x20000014 ", 0), 0u) << w[1];
}

TEST_F(LintFixture, StackBelowTheFloorAndStoresIntoCode) {
  ASSERT_EQ(lint->stack_floor(), 0x20000004u) << "no stack room symbol: the end of the image";
  lint->stack_sample(0x20000100, 0x20000000);
  EXPECT_TRUE(warnings().empty());
  lint->exception_entered(15, 0x20000000, 0x20000002);
  bus.poke(0x20000001, Width::k8, 0xFF);  // into main's code
  std::vector<std::string> w = warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], "the stack pointer went down to 0x20000000 at pc 0x20000002, below the stack room, which begins at "
                  "0x20000004; seen below it 1 time");
  EXPECT_EQ(w[1], "a store into the image's code changed 1 byte of main, the first at 0x20000001");
}

}  // namespace
}  // namespace labsim
