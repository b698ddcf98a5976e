// Timer 6 against a clock the test moves: the prescaler preload (first
// period undivided), update events at exact cycles, the status register's
// write-0-to-clear and the interrupt line.
#include "sim/chip/basic_timer.h"

#include <gtest/gtest.h>

#include "tests/chip/fake_interrupts.h"
#include "tests/chip/run_clock.h"

namespace labsim {
namespace {

using T = BasicTimer;

class TimerTest : public ::testing::Test {
 protected:
  void run_to(uint64_t cycle) { test::run_clock_to(scheduler, cycle); }
  uint32_t rd(uint32_t off) { return timer.read(off, Width::k16).value; }
  void wr(uint32_t off, uint32_t v) { timer.write(off, Width::k16, v); }
  // tickwatch's timer6_init; returns the cycle at which the counter started.
  uint64_t tickwatch_init() {
    wr(T::kCr1, rd(T::kCr1) & ~1u);
    wr(T::kPsc, 83);
    wr(T::kArr, 9999);
    wr(T::kDier, rd(T::kDier) | 1u);
    wr(T::kCr1, rd(T::kCr1) | 1u);
    return scheduler.now();
  }
  // The handler's read-modify-write of the status register.
  void clear_update_flag() { wr(T::kSr, rd(T::kSr) & ~1u); }

  Scheduler scheduler;
  FakeInterrupts irqs{&scheduler};
  BasicTimer timer{scheduler, irqs};
};

TEST_F(TimerTest, ResetValues) {
  EXPECT_EQ(rd(T::kCr1), 0u);
  EXPECT_EQ(rd(T::kPsc), 0u);
  EXPECT_EQ(rd(T::kArr), 0xFFFFu);
  EXPECT_EQ(rd(T::kCnt), 0u);
  EXPECT_EQ(timer.next_update(), Scheduler::kNever);
}

TEST_F(TimerTest, PrescalerTakesEffectAtFirstUpdate) {
  scheduler.set_now(777);
  const uint64_t start = tickwatch_init();
  // First period: 10000 counts of the undivided 84 MHz clock = 20000 cycles.
  const uint64_t first = start + 10000 * 2;
  const uint64_t period = 10000ull * 84 * 2;
  EXPECT_EQ(timer.next_update(), first);
  run_to(first - 1);
  EXPECT_EQ(rd(T::kSr) & 1u, 0u);
  EXPECT_EQ(rd(T::kCnt), 9999u);
  EXPECT_FALSE(irqs.lines[54]);
  run_to(first);
  EXPECT_EQ(rd(T::kSr) & 1u, 1u);
  EXPECT_TRUE(irqs.lines[54]);
  EXPECT_EQ(timer.prescaler_in_use(), 83u);
  clear_update_flag();
  EXPECT_FALSE(irqs.lines[54]);
  // Later periods: 10000 counts of 84 timer clocks each.
  run_to(first + 2 * 84 * 5);
  EXPECT_EQ(rd(T::kCnt), 5u);
  for (uint64_t i = 1; i <= 3; ++i) {
    run_to(first + period * i - 1);
    EXPECT_EQ(rd(T::kSr) & 1u, 0u) << "update " << i << " early";
    run_to(first + period * i);
    EXPECT_EQ(rd(T::kSr) & 1u, 1u) << "update " << i << " missing";
    clear_update_flag();
  }
  ASSERT_EQ(irqs.edges.size(), 8u) << "four updates: rise and fall each";
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_TRUE(irqs.edges[2 * i].high);
    EXPECT_EQ(irqs.edges[2 * i].cycle, first + period * i) << "update " << i;
  }
}

TEST_F(TimerTest, StatusFlagClearedByZeroKeptByOne) {
  tickwatch_init();
  run_to(timer.next_update());
  ASSERT_EQ(rd(T::kSr), 1u);
  wr(T::kSr, 0xFFFF);  // 1s leave it
  EXPECT_EQ(rd(T::kSr), 1u);
  EXPECT_TRUE(irqs.lines[54]);
  wr(T::kSr, 0xFFFE);  // the handler's value: only the update flag cleared
  EXPECT_EQ(rd(T::kSr), 0u);
  EXPECT_FALSE(irqs.lines[54]);
}

TEST_F(TimerTest, InterruptLineFollowsFlagAndEnable) {
  wr(T::kPsc, 0);
  wr(T::kArr, 99);
  wr(T::kCr1, 1);  // no interrupt enable yet
  run_to(200);
  EXPECT_EQ(rd(T::kSr), 1u);
  EXPECT_FALSE(irqs.lines[54]);
  wr(T::kDier, 1);
  EXPECT_TRUE(irqs.lines[54]);
  wr(T::kDier, 0);
  EXPECT_FALSE(irqs.lines[54]);
}

TEST_F(TimerTest, UpdatesAreFoundByReadsBeforeTheEventRuns) {
  const uint64_t start = tickwatch_init();
  scheduler.set_now(start + 20000 + 2 * 84 * 7);  // no run_due: reads must catch up
  EXPECT_EQ(rd(T::kSr), 1u);
  EXPECT_EQ(rd(T::kCnt), 7u);
}

TEST_F(TimerTest, AutoReloadPreloadFollowsArpe) {
  wr(T::kArr, 99);  // ARPE 0: at once
  wr(T::kCr1, 1);
  const uint64_t start = scheduler.now();
  EXPECT_EQ(timer.next_update(), start + 200);
  wr(T::kCr1, 1 | T::kArpe);
  wr(T::kArr, 9);  // preloaded: this period still ends at 99
  EXPECT_EQ(timer.next_update(), start + 200);
  run_to(start + 200);
  EXPECT_EQ(timer.next_update(), start + 200 + 20);
}

TEST_F(TimerTest, StoppedTimerHoldsCount) {
  wr(T::kCr1, 1);
  scheduler.set_now(2 * 50 + 1);
  wr(T::kCr1, 0);
  scheduler.set_now(10000);
  EXPECT_EQ(rd(T::kCnt), 50u);
  EXPECT_EQ(timer.next_update(), Scheduler::kNever);
  EXPECT_FALSE(scheduler.scheduled(0));
}

TEST_F(TimerTest, PhrasesAndListedWidths) {
  EXPECT_STREQ(timer.register_name(T::kSr, Width::k16), "timer 6 status register");
  EXPECT_STREQ(timer.register_name(T::kPsc, Width::k16), "timer 6 prescaler");
  EXPECT_FALSE(timer.read(T::kSr, Width::k16).unlisted);
  EXPECT_TRUE(timer.read(T::kSr, Width::k32).unlisted);
  EXPECT_TRUE(timer.read(T::kCnt, Width::k16).unlisted);
}

}  // namespace
}  // namespace labsim
