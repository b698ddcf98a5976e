// The run's lint on its own: a storm is a handler taken again at once run
// after run, not one that returns with its interrupt pending now and then;
// a trap warning is an enable over the environment's trap, once per place;
// a restart forgets them.
#include <gtest/gtest.h>

#include "sim/cpu/hex.h"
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
  EXPECT_EQ(w[0], "interrupt 9 enabled at pc 0x20000010 while its vector slot 0x2001C064 still holds the environment's "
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

// An access the register map does not list, in the one sentence of every
// face: width and direction, the address in upper-case hex, the register's
// phrase where the map names it, the block, the pc as `where` words it,
// how often when counted, and the listed register a byte away.
TEST(UnlistedWarning, OneSentenceWithNameWhereAndDidYouMean) {
  const auto where = [](uint32_t pc) { return hex32(pc) + " (main+0x8, mycopy.c:24)"; };
  struct Case {
    Bus::UnlistedAccess access;
    uint64_t times;
    UnlistedKind kind;
    const char* sentence;
  } cases[] = {
      {{false, 0x40020C10, Width::k8, 0x2000003C, "port D"}, 0, UnlistedKind::kUnlisted,
       "8-bit read of unlisted register 0x40020C10 (port D low input byte) in port D at pc 0x2000003C (main+0x8, "
       "mycopy.c:24); did you mean the port D high input byte (8-bit at 0x40020C11)?"},
      {{true, 0x40020C14, Width::k32, 0x20000026, "port D"}, 3, UnlistedKind::kUnlisted,
       "32-bit write of unlisted register 0x40020C14 (port D output data register) in port D at pc 0x20000026 "
       "(main+0x8, mycopy.c:24), 3 times; did you mean the port D low output byte (8-bit at 0x40020C14)?"},
      {{true, 0x40021010, Width::k8, 0x200000A4, "port E"}, 0, UnlistedKind::kReadOnly,
       "8-bit write to read-only register 0x40021010 (port E input byte) in port E at pc 0x200000A4 (main+0x8, "
       "mycopy.c:24)"},
      // No phrase at that width, nothing listed near: the address alone.
      {{false, 0x40020C1A, Width::k16, 0x20000010, "port D"}, 0, UnlistedKind::kUnlisted,
       "16-bit read of unlisted register 0x40020C1A in port D at pc 0x20000010 (main+0x8, mycopy.c:24)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unlisted_warning(c.access, where, c.times), c.sentence);
    EXPECT_EQ(unlisted_kind(c.access), c.kind) << c.sentence;
  }
}

}  // namespace
}  // namespace labsim
