// SysTick against a clock the test moves: the 42-cycle period of the delay
// routine, the count flag's clear-on-read and clear-on-write, the exception;
// its fast registers on the bus, which answer as the device does.
#include "sim/chip/systick.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/chip/fake_interrupts.h"
#include "tests/chip/run_clock.h"

namespace labsim {
namespace {

constexpr uint32_t kCsr = SysTick::kCsr, kRvr = SysTick::kRvr, kCvr = SysTick::kCvr;
constexpr uint32_t kFlag = SysTick::kCountFlag;

class SysTickTest : public ::testing::Test {
 protected:
  void run_to(uint64_t cycle) { test::run_clock_to(scheduler, cycle); }
  uint32_t csr() { return tick.read(kCsr, Width::k32).value; }
  // The first four steps of delay_250ns; returns the cycle of the enable.
  uint64_t start_delay() {
    tick.write(kCsr, Width::k32, 0);
    tick.write(kRvr, Width::k32, 41);
    tick.write(kCvr, Width::k32, 0);
    tick.write(kCsr, Width::k32, 5);
    return scheduler.now();
  }

  Scheduler scheduler;
  FakeInterrupts irqs{&scheduler};
  SysTick tick{scheduler, irqs};
};

TEST_F(SysTickTest, DelayPeriodIsFortyTwoCycles) {
  scheduler.set_now(1000);
  const uint64_t start = start_delay();
  // First clock loads the reload value, then 41 more reach 0.
  struct Probe {
    uint64_t after;
    uint32_t value;
    bool flag;
  };
  const Probe probes[] = {{0, 0, false},  {1, 41, false}, {2, 40, false}, {41, 1, false},
                          {42, 0, true},  {43, 41, false}, {83, 1, false}, {84, 0, true}};
  for (const Probe& p : probes) {
    scheduler.set_now(start + p.after);
    EXPECT_EQ(tick.read(kCvr, Width::k32).value, p.value) << "after " << p.after;
    EXPECT_EQ((csr() & kFlag) != 0, p.flag) << "after " << p.after;
  }
  EXPECT_TRUE(scheduler.next_event() == Scheduler::kNever) << "polled mode schedules nothing";
}

TEST_F(SysTickTest, PollEndsOnFirstFlagReadAndThatReadClearsIt) {
  const uint64_t start = start_delay();
  uint64_t cycle = start;
  while (!(csr() & kFlag)) scheduler.set_now(++cycle);  // one read per cycle
  EXPECT_EQ(cycle, start + 42);
  EXPECT_EQ(csr() & kFlag, 0u) << "the read that saw the flag cleared it";
  scheduler.set_now(start + 83);
  EXPECT_EQ(csr() & kFlag, 0u);
  scheduler.set_now(start + 84);
  EXPECT_EQ(csr(), 5u | kFlag);
  // Several zeros since the last read still read as one flag.
  scheduler.set_now(start + 84 + 42 * 5);
  EXPECT_NE(csr() & kFlag, 0u);
  EXPECT_EQ(csr() & kFlag, 0u);
}

// delay_micro(1): four whole delay_250ns calls, each polled every few cycles
// as the loop's instructions take, each ending with the counter stopped.
TEST_F(SysTickTest, DelayCallsEachWaitOnePeriodAndLeaveTheCounterStopped) {
  scheduler.set_now(5000);
  for (int call = 0; call < 4; ++call) {
    const uint64_t start = start_delay();
    uint64_t cycle = start;
    do {
      scheduler.set_now(cycle += 3);
    } while (!(csr() & kFlag));
    EXPECT_GE(cycle, start + 42) << "call " << call;
    EXPECT_LT(cycle, start + 45) << "call " << call;
    scheduler.set_now(cycle + 4);
    tick.write(kCsr, Width::k32, 0);
    EXPECT_EQ(csr(), 0u) << "call " << call;
    EXPECT_EQ(tick.read(kRvr, Width::k32).value, 41u);
    scheduler.set_now(cycle + 200);  // a stopped counter raises no flag
    EXPECT_EQ(csr(), 0u) << "call " << call;
  }
}

TEST_F(SysTickTest, WriteToCurrentValueClearsFlagAndCounter) {
  const uint64_t start = start_delay();
  scheduler.set_now(start + 50);  // reached 0 at +42, not read since
  EXPECT_NE(tick.peek(kCsr, Width::k32).value & kFlag, 0u) << "peek sees the flag";
  tick.write(kCvr, Width::k32, 0x1234);  // any value empties it
  EXPECT_EQ(csr() & kFlag, 0u);
  EXPECT_EQ(tick.read(kCvr, Width::k32).value, 0u);
  // Counting goes on from the cleared counter: reload on the next clock.
  scheduler.set_now(start + 51);
  EXPECT_EQ(tick.read(kCvr, Width::k32).value, 41u);
  scheduler.set_now(start + 92);
  EXPECT_NE(csr() & kFlag, 0u);
}

TEST_F(SysTickTest, StoppedCounterHoldsItsValueAndResumes) {
  const uint64_t start = start_delay();
  scheduler.set_now(start + 10);  // holds 32
  tick.write(kCsr, Width::k32, 0);
  scheduler.set_now(start + 500);
  EXPECT_EQ(tick.read(kCvr, Width::k32).value, 32u);
  EXPECT_EQ(csr() & kFlag, 0u);
  tick.write(kCsr, Width::k32, 5);
  scheduler.set_now(start + 531);
  EXPECT_EQ(csr() & kFlag, 0u);
  scheduler.set_now(start + 532);
  EXPECT_NE(csr() & kFlag, 0u);
  EXPECT_EQ(tick.read(kRvr, Width::k32).value, 41u);
}

TEST_F(SysTickTest, ExternalReferenceRunsAtAnEighth) {
  tick.write(kRvr, Width::k32, 41);
  tick.write(kCsr, Width::k32, 1);  // CLKSOURCE 0
  const uint64_t start = scheduler.now();
  scheduler.set_now(start + 42 * 8 - 1);
  EXPECT_EQ(csr() & kFlag, 0u);
  scheduler.set_now(start + 42 * 8);
  EXPECT_NE(csr() & kFlag, 0u);
}

TEST_F(SysTickTest, TickIntPendsExceptionFifteenAtEachZero) {
  EXPECT_FALSE(irqs.armed[15]);
  tick.write(kRvr, Width::k32, 41);
  tick.write(kCsr, Width::k32, 7);
  EXPECT_TRUE(irqs.armed[15]);
  const uint64_t start = scheduler.now();
  run_to(start + 42 * 3 + 10);
  ASSERT_EQ(irqs.pended.size(), 3u);
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(irqs.pended[i].irq, 15u);
    EXPECT_EQ(irqs.pended[i].cycle, start + 42 * (i + 1));
  }
  tick.write(kCsr, Width::k32, 5);  // TICKINT off: no more events, not armed
  EXPECT_FALSE(irqs.armed[15]);
  run_to(start + 1000);
  EXPECT_EQ(irqs.pended.size(), 3u);
}

TEST_F(SysTickTest, ReloadIsTwentyFourBitsAndResetIsStopped) {
  EXPECT_EQ(csr(), 0u);
  tick.write(kRvr, Width::k32, 0xFFFFFFFFu);
  EXPECT_EQ(tick.read(kRvr, Width::k32).value, 0x00FFFFFFu);
  EXPECT_STREQ(tick.register_name(kCsr, Width::k32), "SysTick control and status register");
  EXPECT_FALSE(tick.read(kCsr, Width::k32).unlisted);
  EXPECT_TRUE(tick.read(SysTick::kCalib, Width::k32).unlisted);
}

// A SysTick on a bus, with or without its fast registers.
struct TickOnBus {
  explicit TickOnBus(bool fast) {
    bus.map(SysTick::kBase, SysTick::kSize, tick, "SysTick");
    if (fast) bus.set_fast_registers(tick.fast_registers());
    bus.set_context(scheduler.counter(), &pc);
  }
  Scheduler scheduler;
  FakeInterrupts irqs{&scheduler};
  SysTick tick{scheduler, irqs};
  Bus bus;
  uint32_t pc = 0x20000100u;
};

struct BusStep {
  uint64_t at;  // the cycle of the access
  bool write;
  uint32_t offset;
  Width width;
  uint32_t value;
};

// Every register at every width, the counter running from either clock
// source, with and without its interrupt, across several zeros.
constexpr BusStep kBusSteps[] = {
    {10, true, kRvr, Width::k32, 41},       {11, true, kCvr, Width::k32, 7},
    {12, true, kCsr, Width::k32, 5},        {20, false, kCvr, Width::k32, 0},
    {30, false, kCsr, Width::k32, 0},       {54, false, kCsr, Width::k32, 0},
    {55, false, kCsr, Width::k32, 0},       {60, false, kCsr + 2, Width::k8, 0},
    {61, false, kCvr, Width::k16, 0},       {62, false, SysTick::kCalib, Width::k32, 0},
    {63, false, kRvr, Width::k32, 0},       {70, true, kRvr, Width::k32, 0x12345678},
    {71, false, kRvr, Width::k32, 0},       {80, true, kCsr, Width::k32, 7},
    {300, false, kCvr, Width::k32, 0},      {301, false, kCsr, Width::k32, 0},
    {400, true, kRvr + 1, Width::k8, 0x02}, {401, false, kRvr, Width::k32, 0},
    {402, true, kCsr, Width::k32, 1},       {900, false, kCvr, Width::k32, 0},
    {901, false, kCsr, Width::k32, 0},      {1500, true, kCvr, Width::k16, 3},
    {1501, false, kCsr, Width::k32, 0},     {1502, true, SysTick::kCalib, Width::k32, 9},
    {1600, true, kCsr, Width::k32, 0},      {1601, false, kCvr, Width::k32, 0},
    {5000, false, kCvr, Width::k32, 0},     {5001, true, kCvr, Width::k32, 0},
    {5002, false, kCsr, Width::k32, 0},
};

TEST(SysTickFastRegisters, AnswerEveryAccessAsTheDeviceDoes) {
  TickOnBus fast(true), full(false);
  for (const BusStep& step : kBusSteps) {
    BusResult got[2];
    TickOnBus* sides[2] = {&fast, &full};
    for (int i = 0; i < 2; ++i) {
      test::run_clock_to(sides[i]->scheduler, step.at);
      const uint32_t addr = SysTick::kBase + step.offset;
      got[i] = step.write ? sides[i]->bus.write(addr, step.width, step.value) : sides[i]->bus.read(addr, step.width);
    }
    const std::string what = std::string(step.write ? "write" : "read") + " at cycle " + std::to_string(step.at);
    EXPECT_EQ(got[0].value, got[1].value) << what;
    EXPECT_EQ(got[0].fault, got[1].fault) << what;
    EXPECT_EQ(got[0].unlisted, got[1].unlisted) << what;
    EXPECT_TRUE(fast.tick.state() == full.tick.state()) << what;
  }
  EXPECT_EQ(fast.bus.device_accesses(), full.bus.device_accesses());
  EXPECT_EQ(fast.bus.unlisted().size(), full.bus.unlisted().size());
  EXPECT_EQ(fast.irqs.pended.size(), full.irqs.pended.size());
  EXPECT_GT(fast.irqs.pended.size(), 0u) << "the steps set TICKINT across zeros";
}

// A log, a watch or a probe closes the fast path: each sees every access.
class CountingSink final : public AccessSink {
 public:
  void on_access(const Access& a) override { seen.push_back(a.address); }
  std::vector<uint32_t> seen;
};

TEST(SysTickFastRegisters, LogAndWatchSeeEveryAccess) {
  TickOnBus t(true);
  CountingSink sink;
  t.bus.set_access_sink(&sink);
  t.bus.write(SysTick::kBase + kRvr, Width::k32, 41);
  t.bus.read(SysTick::kBase + kCsr, Width::k32);
  EXPECT_EQ(sink.seen, (std::vector<uint32_t>{SysTick::kBase + kRvr, SysTick::kBase + kCsr}));
  t.bus.set_access_sink(nullptr);
  t.bus.read(SysTick::kBase + kCsr, Width::k32);
  EXPECT_EQ(sink.seen.size(), 2u);

  t.bus.add_watch(SysTick::kBase + kCsr, 4, WatchKind::kRead);
  t.bus.read(SysTick::kBase + kCsr, Width::k32);
  EXPECT_TRUE(t.bus.watch_hit_pending());
  EXPECT_EQ(t.bus.take_watch_hit().address, SysTick::kBase + kCsr);
  t.bus.clear_debug_points();

  t.bus.begin_probe();
  t.bus.read(SysTick::kBase + kCsr, Width::k32);
  EXPECT_EQ(t.bus.probe_accesses().size(), 1u) << "the probe recorded the read";
  t.bus.end_probe();
}

TEST(SysTickFastRegisters, RefusedWhereNoSuchDeviceIsMapped) {
  Scheduler scheduler;
  FakeInterrupts irqs{&scheduler};
  SysTick tick{scheduler, irqs}, other{scheduler, irqs};
  Bus bus;
  EXPECT_THROW(bus.set_fast_registers(tick.fast_registers()), std::invalid_argument);
  bus.map(SysTick::kBase, SysTick::kSize, other, "SysTick");
  EXPECT_THROW(bus.set_fast_registers(tick.fast_registers()), std::invalid_argument);
}

}  // namespace
}  // namespace labsim
