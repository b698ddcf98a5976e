// QemuBench on small RAM images of its own (where qemu-system-arm is
// installed): the word a function leaves is read back, a fault and an image
// too large for the micro:bit are each told in one sentence.
#include "sim/session/bench_qemu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace labsim {
namespace {

std::vector<uint8_t> ram_of(std::initializer_list<uint16_t> code, uint32_t literal) {
  std::vector<uint8_t> ram(0x200, 0);
  size_t at = 0;
  for (uint16_t h : code) {
    std::memcpy(ram.data() + at, &h, 2);
    at += 2;
  }
  std::memcpy(ram.data() + 8, &literal, 4);
  return ram;
}

class QemuBenchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qemu_ = find_qemu();
    if (qemu_.empty()) GTEST_SKIP() << "qemu-system-arm is not installed here";
  }
  std::string qemu_;
};

TEST_F(QemuBenchTest, TheWordAFunctionLeavesIsItsResult) {
  QemuBench q(qemu_);
  ASSERT_EQ(q.error(), "");
  EXPECT_EQ(q.version().rfind("QEMU ", 0), 0u) << q.version();
  // movs r0, #42; ldr r1, [pc, #4]; str r0, [r1]; bx lr; .word 0x20000100
  const QemuRun r = q.run(ram_of({0x202A, 0x4901, 0x6008, 0x4770}, 0x20000100), 0x20000001, 0x20000100);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.result, 42u);
  EXPECT_GT(r.seconds, 0);
}

TEST_F(QemuBenchTest, AFaultIsToldInOneSentence) {
  QemuBench q(qemu_);
  const QemuRun r = q.run(ram_of({0xDE00}, 0), 0x20000001, 0x20000100);  // udf #0
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the image faulted under QEMU (its HardFault ended the run)");
}

TEST_F(QemuBenchTest, AnImageLargerThanTheMicrobitsRamIsRefused) {
  QemuBench q(qemu_);
  const QemuRun r = q.run(std::vector<uint8_t>(0x3001, 0), 0x20000001, 0x20000100);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the image needs 12289 bytes, more than the micro:bit's 16 KB of RAM less 4 KB of stack");
}

}  // namespace
}  // namespace labsim
