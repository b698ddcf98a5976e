// The paced runner on real lab images: pause, step, restart, halts, the
// debugger hold, and that pacing sleeps instead of running ahead (against
// the host's clock, and against a manual clock that the test moves).
#include "sim/session/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/env/lab_machine.h"

namespace labsim {
namespace {

using namespace std::chrono_literals;

using test::eventually;

std::unique_ptr<Machine> load(const std::string& program) { return test::load_lab_image(program); }

TEST(Runner, PausedStartStepsAndRestarts) {
  auto m = load("bounceball");
  ASSERT_TRUE(m);
  Runner r(*m, 0);
  r.start(true);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(r.status().cycles, 0u) << "a paused runner runs nothing";
  EXPECT_TRUE(r.status().paused);

  for (uint64_t n = 1; n <= 5; ++n) {
    EXPECT_EQ(r.step(), Halt::kNone);
    EXPECT_EQ(r.status().instructions, n);
  }
  EXPECT_GT(r.status().cycles, 0u);

  r.resume();
  ASSERT_TRUE(eventually([&] { return r.status().cycles > 1'000'000; }));
  r.pause();
  uint64_t at_pause = r.status().cycles;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(r.status().cycles, at_pause) << "nothing runs once pause() has returned";
  EXPECT_EQ(r.with_machine([](Machine& mm) { return mm.cycles(); }), at_pause);

  r.restart();
  EXPECT_EQ(r.status().cycles, 0u);
  EXPECT_EQ(r.status().instructions, 0u);
  EXPECT_TRUE(r.status().paused) << "restart keeps the pause state";
}

TEST(Runner, ReturnPausesCallsBackAndStays) {
  auto m = load("linedemo");
  ASSERT_TRUE(m);
  Runner r(*m, 0);
  std::atomic<int> calls{0};
  std::atomic<Halt> seen{Halt::kNone};
  r.on_halt([&](Halt h) {
    seen = h;
    ++calls;
  });
  r.start(false);
  ASSERT_TRUE(eventually([&] { return calls.load() > 0; }));
  EXPECT_EQ(seen.load(), Halt::kReturned);
  Runner::Status s = r.status();
  EXPECT_TRUE(s.paused);
  EXPECT_EQ(s.halt, Halt::kReturned);
  r.resume();  // nothing to resume: main has returned
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(r.status().paused);
  EXPECT_EQ(r.status().cycles, s.cycles);
  EXPECT_EQ(calls.load(), 1);
  r.restart();
  EXPECT_EQ(r.status().halt, Halt::kNone);
}

TEST(Runner, DebuggerHoldStopsTheRunAndReleasesIt) {
  auto m = load("bounceball");
  ASSERT_TRUE(m);
  Runner r(*m, 0);
  r.start(false);
  ASSERT_TRUE(eventually([&] { return r.status().cycles > 0; }));
  r.set_debugger_halted(true);
  uint64_t held_at = r.status().cycles;
  EXPECT_TRUE(r.status().debugger_halted);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(r.status().cycles, held_at);
  r.resume();  // the UI's resume does not override the debugger
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(r.status().cycles, held_at);
  r.set_debugger_halted(false);
  ASSERT_TRUE(eventually([&] { return r.status().cycles > held_at; }));
  EXPECT_FALSE(r.status().debugger_halted);
}

TEST(Runner, PacedRunSleepsInsteadOfRunningAhead) {
  auto m = load("bounceball");
  ASSERT_TRUE(m);
  const double speed = 0.001;  // 168,000 simulated cycles per wall second
  Runner r(*m, speed);
  auto t0 = std::chrono::steady_clock::now();
  r.start(false);
  std::this_thread::sleep_for(300ms);
  uint64_t cycles = r.status().cycles;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // One-sided: a slow host runs fewer cycles, never more than the pace allows
  // (plus one slice and the instruction that crosses it).
  EXPECT_LE(double(cycles), speed * Runner::kClockHz * (wall + 0.01) + 1000) << "wall " << wall << " s";
  EXPECT_GT(cycles, 0u);
}

// The animation programs at their default pace make 20-60 steps per wall
// second: counted without a clock, from the frames one step closes and the
// simulated time those steps take.
TEST(Runner, DefaultPaceMakesAnimationsWatchable) {
  struct Case {
    const char* program;
    int frames_per_step;  // each erase of a drawn object closes a frame
  } cases[] = {{"bounceball", 1}, {"steerball", 1}, {"chasegame", 2}};
  for (const Case& c : cases) {
    auto m = load(c.program);
    ASSERT_TRUE(m);
    const uint64_t kCycles = 400'000;
    Halt h = m->run(kCycles);
    ASSERT_EQ(h, Halt::kNone) << c.program << ": " << m->halt_message();
    double steps = double(m->display().frames()) / c.frames_per_step;
    double wall_seconds = double(kCycles) / (default_pace(c.program).speed * Runner::kClockHz);
    double per_second = steps / wall_seconds;
    EXPECT_GE(per_second, 20) << c.program;
    EXPECT_LE(per_second, 60) << c.program;
    Runner r(*m, -1);
    EXPECT_EQ(r.status().speed, default_pace(c.program).speed) << "a negative speed takes the default pace";
  }
}

// On a manual clock the runner runs only as far as the test moves time: it
// then waits on that clock, at most one slice ahead of it.
TEST(Runner, PacesAgainstAManualClock) {
  auto m = load("bounceball");
  ASSERT_TRUE(m);
  ManualClock clock;
  const double speed = 0.001;  // 168 simulated cycles per millisecond of the clock
  Runner r(*m, speed, clock);
  const uint64_t slice = uint64_t(speed * Runner::kClockHz * 0.002);  // the runner's 2 ms slice
  const uint64_t overshoot = slice + 50;  // a slice, plus the instruction that crosses its end
  r.start(false);
  uint64_t due = 0;
  for (int ms = 0; ms <= 50; ms += 10) {
    if (ms > 0) clock.advance(10ms);
    due = uint64_t(ms) * 168;
    // Caught up: as far as the clock allows, and waiting for it to move.
    ASSERT_TRUE(eventually([&] { return r.status().cycles >= due && clock.waiters() > 0; }))
        << ms << " ms: cycles " << r.status().cycles << " of " << due << ", " << clock.waiters() << " waiting";
    EXPECT_LE(r.status().cycles, due + overshoot) << ms << " ms";
  }
}

// The pacing arithmetic: cycles since the anchor at the pace, a lag beyond
// the bound anchoring anew, and a count below the anchor's (the machine was
// reset since: a restart that raced the pacing step read the new count
// with the old anchor) anchoring anew instead of wrapping.
TEST(Pacer, DueFromTheAnchorAndAnewAfterALagOrAReset) {
  using Time = Clock::Time;
  const double hz = Runner::kClockHz;
  const struct {
    const char* what;
    uint64_t cycles;
    Time now;
    Time due;
  } steps[] = {
      {"a second of cycles", 1000 + 168'000'000, 1s, 2s},
      {"a microsecond of cycles", 1000 + 168, 1s, 1s + 1us},
      {"behind by more than the bound: anew from now", 1000 + 168, 5s, 5s},
      {"from the new anchor", 1000 + 168 + 84'000'000, 5s, 5s + 500ms},
      {"below the anchor (a reset): anew from now", 10, 6s, 6s},
      {"from the anchor at the reset", 10 + 168'000, 6s, 6s + 1ms},
  };
  Pacer pacer(std::chrono::duration_cast<Time>(100ms));
  pacer.anchor(1s, 1000);
  for (const auto& s : steps) EXPECT_EQ(pacer.due(s.cycles, 1, hz, s.now), s.due) << s.what;
}

// A core kept busy for a long time per slice: the compute benchmark image,
// every instruction interpreted (no fast-forward), on the core's checked
// loop (a breakpoint that is never reached), so that one whole unpaced
// slice takes far longer (most of a second here) than the waits of the
// tests below.
std::unique_ptr<Machine> busy_machine() {
  auto m = load("computebench");
  if (!m) return m;
  m->write_symbol("bench_rounds", 1'000'000);
  m->set_fast_forward(false);
  m->add_breakpoint(0x2001BFFE);  // the last halfword below the vector table: never run
  return m;
}

// The busy core in an unpaced runner, started, on a clock that moves only
// when the test moves it.
class BusyRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = busy_machine();
    ASSERT_TRUE(machine_);
    runner_ = std::make_unique<Runner>(*machine_, 0, clock_);
    runner_->start(false);
  }
  std::unique_ptr<Machine> machine_;
  ManualClock clock_;
  std::unique_ptr<Runner> runner_;  // last: it stops before the machine goes
};

// The clock stands still, so no slice ends by wall time: a look at the
// machine, and pause(), end the slice in progress instead of waiting for
// the end of its second of simulated time. Each slice begins where the last
// look cut the one before, so a look that waited would land on a slice's
// end: a whole number of slices after that cut, to within an instruction.
// A loaded machine may hold the test's thread back for a while (the runner
// then ends whole slices meanwhile) or the runner's (no cycle runs between
// two looks), so each round looks again until the core has moved on.
TEST_F(BusyRunner, ALookOrAPauseEndsALongUnpacedSliceAtOnce) {
  Runner& r = *runner_;
  const auto waited_for_a_slice = [](uint64_t ran) {
    return ran >= Runner::kUnpacedSlice && ran % Runner::kUnpacedSlice < 64;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  uint64_t before = 0;
  for (int round = 0; round < 5; ++round) {
    uint64_t now = before;
    while (now == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(3ms);
      now = r.with_machine([](Machine& mm) { return mm.cycles(); });
    }
    ASSERT_GT(now, before) << "round " << round << ": the core never ran on";
    EXPECT_FALSE(waited_for_a_slice(now - before)) << "round " << round << ": the look waited for a whole slice";
    before = now;
  }
  uint64_t paused = before;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(3ms);
    r.pause();
    paused = r.status().cycles;
    if (paused > before) break;
    r.resume();
  }
  ASSERT_GT(paused, before) << "the core never ran on before the pause";
  EXPECT_FALSE(waited_for_a_slice(paused - before)) << "pause() waited for a whole slice";
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(r.status().cycles, paused);
  EXPECT_EQ(r.status().halt, Halt::kNone) << "a slice ended early is no halt";
}

// With nobody asking for the machine, a slice ends once its wall time is
// up: here when the test moves the clock past it.
TEST_F(BusyRunner, AnUnpacedSliceEndsOnceItsWallTimeIsUp) {
  Runner& r = *runner_;
  // The clock moves on a slice's wall time at a time until the first slice
  // has ended: it is cut at the first look after it has run that long,
  // however late the runner's thread began it (a loaded machine).
  for (int i = 0; i < 5000 && r.status().cycles == 0; ++i) {
    clock_.advance(Runner::kSliceWall);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(r.status().cycles, 0u);
  EXPECT_LT(r.status().cycles, Runner::kUnpacedSlice) << "the slice ran to its end: nothing bounded its wall time";
  r.pause();
  EXPECT_FALSE(r.status().debugger_halted);
}

}  // namespace
}  // namespace labsim
