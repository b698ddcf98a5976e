// SYSCFG routing and EXTI: edges of the selected pin, trigger selection,
// the pending register's write-1-to-clear and the interrupt lines.
#include "sim/chip/exti.h"

#include <gtest/gtest.h>

#include "sim/chip/gpio.h"
#include "tests/chip/fake_interrupts.h"

namespace labsim {
namespace {

class ExtiTest : public ::testing::Test {
 protected:
  ExtiTest() {
    for (unsigned i = 0; i < 5; ++i) exti.attach_port(*ports[i], i);
  }
  uint32_t rd(uint32_t off) { return exti.read(off, Width::k32).value; }
  void wr(uint32_t off, uint32_t v) { exti.write(off, Width::k32, v); }
  // latchcount's steps 11-14.
  void latchcount_setup() {
    const uint32_t cr = syscfg.read(Syscfg::kExticr1, Width::k16).value;
    syscfg.write(Syscfg::kExticr1, Width::k16, (cr | 0x4000u) & 0xFFFFu);
    wr(Exti::kImr, rd(Exti::kImr) | 0x8);
    wr(Exti::kRtsr, rd(Exti::kRtsr) | 0x8);
    wr(Exti::kFtsr, rd(Exti::kFtsr) & ~0x8u);
  }

  GpioPort a{'A'}, b{'B'}, c{'C'}, d{'D'}, e{'E'};
  GpioPort* ports[5] = {&a, &b, &c, &d, &e};
  FakeInterrupts irqs;
  Syscfg syscfg;
  Exti exti{irqs, syscfg};
};

TEST_F(ExtiTest, RisingEdgeOfPortEPinThreeRaisesInterruptNine) {
  latchcount_setup();
  EXPECT_EQ(syscfg.exti_port(3), 4u);
  EXPECT_EQ(syscfg.exti_port(0), 0u) << "lines 0-2 left as they were";
  e.drive(1u << 3, 1u << 3);
  EXPECT_EQ(rd(Exti::kPr), 0x8u);
  EXPECT_TRUE(irqs.lines[9]);
  // The handler's read-modify-write clears it.
  wr(Exti::kPr, rd(Exti::kPr) | 0x8);
  EXPECT_EQ(rd(Exti::kPr), 0u);
  EXPECT_FALSE(irqs.lines[9]);
  // Falling edge: the falling trigger is clear, nothing happens.
  e.drive(1u << 3, 0);
  EXPECT_EQ(rd(Exti::kPr), 0u);
  EXPECT_FALSE(irqs.lines[9]);
  // Port A pin 3 is not routed to line 3 any more.
  a.drive(1u << 3, 1u << 3);
  EXPECT_EQ(rd(Exti::kPr), 0u);
  // Other pins of port E are not line 3.
  e.drive(1u << 2, 1u << 2);
  EXPECT_EQ(rd(Exti::kPr), 0u);
  // A second rising edge after the fall is a new request.
  e.drive(1u << 3, 1u << 3);
  EXPECT_EQ(rd(Exti::kPr), 0x8u);
}

TEST_F(ExtiTest, FallingTriggerAndBothEdges) {
  latchcount_setup();
  wr(Exti::kFtsr, 0x8);
  wr(Exti::kRtsr, 0);
  e.drive(1u << 3, 1u << 3);
  EXPECT_EQ(rd(Exti::kPr), 0u) << "rising edge with only the falling trigger";
  e.drive(1u << 3, 0);
  EXPECT_EQ(rd(Exti::kPr), 0x8u);
}

TEST_F(ExtiTest, PendingReadModifyWriteClearsEveryPendingLine) {
  latchcount_setup();  // line 0 stays on port A
  wr(Exti::kImr, rd(Exti::kImr) | 0x1);
  wr(Exti::kRtsr, rd(Exti::kRtsr) | 0x1);
  a.drive(1u << 0, 1u << 0);
  e.drive(1u << 3, 1u << 3);
  ASSERT_EQ(rd(Exti::kPr), 0x9u);
  EXPECT_TRUE(irqs.lines[6]);
  EXPECT_TRUE(irqs.lines[9]);
  wr(Exti::kPr, rd(Exti::kPr) | 0x8);
  EXPECT_EQ(rd(Exti::kPr), 0u) << "the 1 read back for line 0 cleared it too";
  EXPECT_FALSE(irqs.lines[6]);
  EXPECT_FALSE(irqs.lines[9]);
}

TEST_F(ExtiTest, WritingZeroToPendingLeavesIt) {
  latchcount_setup();
  e.drive(1u << 3, 1u << 3);
  wr(Exti::kPr, 0);
  EXPECT_EQ(rd(Exti::kPr), 0x8u);
  EXPECT_TRUE(irqs.lines[9]);
}

TEST_F(ExtiTest, MaskGatesTheInterruptLine) {
  latchcount_setup();
  e.drive(1u << 3, 1u << 3);
  wr(Exti::kImr, 0);
  EXPECT_FALSE(irqs.lines[9]);
  wr(Exti::kImr, 0x8);
  EXPECT_TRUE(irqs.lines[9]);
}

// The mask stands before the pending register, as the reference manual's
// software-request rule says (a request sets the pending bit only if the
// line is unmasked): an edge while masked leaves nothing behind for later.
TEST_F(ExtiTest, EdgeWhileMaskedIsNotKeptPending) {
  latchcount_setup();
  wr(Exti::kImr, 0);
  e.drive(1u << 3, 1u << 3);
  EXPECT_EQ(rd(Exti::kPr), 0u);
  wr(Exti::kImr, 0x8);
  EXPECT_EQ(rd(Exti::kPr), 0u) << "unmasking finds no stale request";
  EXPECT_FALSE(irqs.lines[9]);
  wr(Exti::kImr, 0);
  wr(Exti::kSwier, 0x8);
  EXPECT_EQ(rd(Exti::kPr), 0u) << "a software request while masked is not pending either";
  wr(Exti::kImr, 0x8);
  e.drive(1u << 3, 0);
  e.drive(1u << 3, 1u << 3);
  EXPECT_EQ(rd(Exti::kPr), 0x8u) << "the next edge while unmasked is";
  EXPECT_TRUE(irqs.lines[9]);
}

TEST_F(ExtiTest, SoftwareRequest) {
  wr(Exti::kImr, 1u << 12);
  wr(Exti::kSwier, 1u << 12);
  EXPECT_EQ(rd(Exti::kPr), 1u << 12);
  EXPECT_TRUE(irqs.lines[40]) << "lines 10-15 share interrupt 40";
  wr(Exti::kPr, 1u << 12);
  EXPECT_EQ(rd(Exti::kSwier), 0u);
  EXPECT_FALSE(irqs.lines[40]);
}

TEST_F(ExtiTest, PhrasesAndListedAccesses) {
  EXPECT_STREQ(exti.register_name(Exti::kPr, Width::k32), "pending register");
  EXPECT_STREQ(exti.register_name(Exti::kRtsr, Width::k32), "rising-trigger register");
  EXPECT_STREQ(syscfg.register_name(Syscfg::kExticr1, Width::k16),
               "external-interrupt configuration register 1");
  EXPECT_FALSE(syscfg.read(Syscfg::kExticr1, Width::k16).unlisted);
  EXPECT_TRUE(syscfg.read(Syscfg::kExticr1, Width::k32).unlisted);
  EXPECT_FALSE(exti.read(Exti::kPr, Width::k32).unlisted);
  EXPECT_TRUE(exti.read(Exti::kSwier, Width::k32).unlisted);
}

}  // namespace
}  // namespace labsim
