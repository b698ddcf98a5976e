// The machine API with small hand-assembled images: the load state, symbol
// breakpoints, reset, symbols, timed actions and SVC services.
#include "sim/env/machine.h"

#include <gtest/gtest.h>

#include "tests/env/elf_writer.h"

namespace labsim {
namespace {

using test::ElfWriter;

// BL from `from` to `to` (both halfword addresses), as two halfwords.
std::vector<uint16_t> bl(uint32_t from, uint32_t to) {
  uint32_t off = to - (from + 4);
  uint32_t s = off >> 24 & 1, i1 = off >> 23 & 1, i2 = off >> 22 & 1;
  uint32_t j1 = (i1 ^ 1) ^ s, j2 = (i2 ^ 1) ^ s;
  return {static_cast<uint16_t>(0xF000 | s << 10 | (off >> 12 & 0x3FF)),
          static_cast<uint16_t>(0xD000 | j1 << 13 | j2 << 11 | (off >> 1 & 0x7FF))};
}

class MachineTest : public testing::Test {
 protected:
  // main: movs r0,#0; bl f; bl f; bl f; bkpt; f: adds r0,#1; bx lr.
  // Data: counter (4 bytes, 0x11223344) and a bss tail that must read 0.
  std::unique_ptr<Machine> load_calls(const std::string& wiring = "") {
    std::vector<uint16_t> code = {0x2000};
    for (uint32_t at : {0x20000002u, 0x20000006u, 0x2000000Au}) {
      auto h = bl(at, 0x20000010);
      code.insert(code.end(), h.begin(), h.end());
    }
    code.insert(code.end(), {0xBE00, 0x3001, 0x4770});
    ElfWriter w;
    w.code(0x20000000, code);
    w.segs.push_back({0x20000400, {0x44, 0x33, 0x22, 0x11}, 0x100});
    w.entry = 0x20000001;
    w.syms = {{"main", 0x20000001, 16, 2}, {"f", 0x20000011, 4, 2}, {"counter", 0x20000400, 4, 1},
              {"tail", 0x20000404, 4, 1}};
    std::string path = test::temp_path("calls.elf");
    w.write(path);
    std::string error;
    auto m = Machine::load(path, wiring, &error);
    EXPECT_TRUE(m) << error;
    return m;
  }
};

TEST_F(MachineTest, LoadStateMatchesTheEnvironmentContract) {
  auto m = load_calls();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cpu().reg(15), 0x20000000u);
  EXPECT_EQ(m->cpu().reg(13), 0x2001C000u);
  EXPECT_EQ(m->cpu().mode(), Mode::kThread);
  EXPECT_EQ(m->cpu().primask(), 0u);
  EXPECT_EQ(m->cycles(), 0u);
  EXPECT_EQ(m->wiring().name, "none");
  EXPECT_EQ(m->bus().peek(0x2001C000, Width::k32).value, 0x2001C000u);
  for (unsigned n : {1u, 3u, 11u, 15u, 25u, 70u, kNumExceptions - 1}) {
    EXPECT_EQ(m->bus().peek(0x2001C000 + 4 * n, Width::k32).value, kTrapBase + 2 * n + 1) << n;
  }
  EXPECT_EQ(m->read_symbol("counter"), 0x11223344u);
  EXPECT_EQ(m->read_symbol("tail"), 0u);
  EXPECT_EQ(m->read_symbol("nothing"), std::nullopt);
  EXPECT_EQ(m->describe_pc(0x20000012), "0x20000012 (f+0x2)");
}

TEST_F(MachineTest, RunToSymbolStopsAtTheNthEntry) {
  auto m = load_calls();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->run_to_symbol("f", 2, 10'000), Halt::kAddressBreak);
  EXPECT_EQ(m->cpu().reg(15), 0x20000010u);
  EXPECT_EQ(m->cpu().reg(0), 1u);  // entered twice, run once
  EXPECT_EQ(m->run_to_symbol("f", 1, 10'000), Halt::kAddressBreak);
  EXPECT_EQ(m->cpu().reg(0), 2u);
  EXPECT_EQ(m->run_to_end(), Halt::kBreakpoint);
  EXPECT_EQ(m->cpu().reg(0), 3u);
  EXPECT_EQ(m->halt_message(), "breakpoint (BKPT #0) at 0x2000000E (main+0xE)");
  EXPECT_EQ(m->run_to_symbol("nosuch", 1, 10), Halt::kNone);
}

TEST_F(MachineTest, ResetGoesBackToTheLoadState) {
  auto m = load_calls();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->write_symbol("counter", 0xCAFE));
  EXPECT_EQ(m->read_symbol("counter"), 0xCAFEu);
  EXPECT_EQ(m->run_to_end(), Halt::kBreakpoint);
  m->reset();
  EXPECT_EQ(m->halt(), Halt::kNone);
  EXPECT_EQ(m->cycles(), 0u);
  EXPECT_EQ(m->cpu().reg(15), 0x20000000u);
  EXPECT_EQ(m->read_symbol("counter"), 0x11223344u);
  EXPECT_EQ(m->run_to_end(), Halt::kBreakpoint);
  EXPECT_EQ(m->cpu().reg(0), 3u);
}

TEST_F(MachineTest, WatchesOutliveReset) {
  // ldr r1,=0x20000400; movs r0,#5; str r0,[r1]; bkpt
  ElfWriter w;
  w.code(0x20000000, {0x4901, 0x2005, 0x6008, 0xBE00, 0x0400, 0x2000});
  w.segs.push_back({0x20000400, {0, 0, 0, 0}, 4});
  w.entry = 0x20000001;
  std::string path = test::temp_path("store.elf");
  w.write(path);
  std::string error;
  auto m = Machine::load(path, "", &error);
  ASSERT_TRUE(m) << error;
  m->add_watch(0x20000400, 4, WatchKind::kWrite);
  EXPECT_EQ(m->run_to_end(), Halt::kWatchpoint);
  EXPECT_EQ(m->run_to_end(), Halt::kBreakpoint) << "the program goes on after the watch's stop";
  m->reset();
  EXPECT_EQ(m->run_to_end(), Halt::kWatchpoint) << "the watch is gone after reset";
  m->remove_watch(0x20000400, 4, WatchKind::kWrite);
  m->reset();
  EXPECT_EQ(m->run_to_end(), Halt::kBreakpoint);
}

TEST_F(MachineTest, LimitsStepsAndTimedActions) {
  auto m = load_calls();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->step(), Halt::kNone);
  EXPECT_EQ(m->cpu().reg(15), 0x20000002u);
  EXPECT_EQ(m->cpu().instructions(), 1u);

  // A loop that never parks: adds r0,#1; b .-2
  ElfWriter w;
  w.code(0x20000000, {0x3001, 0xE7FD});
  std::string path = test::temp_path("loop.elf");
  w.write(path);
  std::string error;
  auto loop = Machine::load(path, "", &error);
  ASSERT_TRUE(loop) << error;
  uint64_t fired_at = 0;
  Machine* lm = loop.get();
  loop->at(1000, [&fired_at, lm] { fired_at = lm->cycles(); });
  EXPECT_EQ(loop->run(500), Halt::kNone);
  EXPECT_EQ(fired_at, 0u);
  loop->set_time_limit(168 * 10);  // 10 us
  EXPECT_EQ(loop->run_to_end(), Halt::kTimeLimit);
  EXPECT_GE(fired_at, 1000u);
  EXPECT_LT(fired_at, 1010u);
  EXPECT_GE(loop->cycles(), 1680u);
  EXPECT_EQ(loop->halt_message(), "time limit of 10 us reached");
  EXPECT_EQ(loop->run(100), Halt::kTimeLimit);  // stays halted

  // The timed action is armed again after reset.
  fired_at = 0;
  loop->reset();
  loop->set_time_limit(Scheduler::kNever);
  loop->set_cycle_limit(2000);
  EXPECT_EQ(loop->run_to_end(), Halt::kCycleLimit);
  EXPECT_GE(fired_at, 1000u);
}

TEST_F(MachineTest, RegisteredServicesRunInPlace) {
  // movs r0,#3; svc #0x42; adds r0,#1; bkpt
  ElfWriter w;
  w.code(0x20000000, {0x2003, 0xDF42, 0x3001, 0xBE00});
  std::string path = test::temp_path("svc.elf");
  w.write(path);
  std::string error;
  auto m = Machine::load(path, "", &error);
  ASSERT_TRUE(m) << error;
  uint32_t seen = 0;
  m->register_service(0x42, [&seen](Cpu& cpu) {
    seen = cpu.reg(0);
    cpu.set_reg(0, 10);
    return true;
  });
  EXPECT_EQ(m->run_to_end(), Halt::kBreakpoint);
  EXPECT_EQ(seen, 3u);
  EXPECT_EQ(m->cpu().reg(0), 11u);
  EXPECT_EQ(m->cpu().mode(), Mode::kThread);
}

TEST_F(MachineTest, WiringByNameAndRefusals) {
  auto m = load_calls("bytecopy");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->wiring().name, "bytecopy");
  EXPECT_TRUE(m->wiring().switches);
  std::string error;
  EXPECT_EQ(Machine::load(test::temp_path("calls.elf"), "toaster", &error), nullptr);
  EXPECT_EQ(error, "unknown wiring toaster (labsim list shows the known ones)");
}

}  // namespace
}  // namespace labsim

namespace labsim {
namespace {

// Reset works in place: every reference taken before stays valid, and the
// breakpoints and watches are the same one list the core and bus consult.
TEST_F(MachineTest, ResetInPlaceKeepsReferencesBreakpointsAndWatches) {
  auto m = load_calls();
  ASSERT_TRUE(m);
  Cpu& cpu = m->cpu();
  Bus& bus = m->bus();
  Board& board = m->board();
  Scheduler& scheduler = m->scheduler();
  EXPECT_EQ(m->add_breakpoint(0x20000010), DebugPoints::Added::kNew);
  EXPECT_EQ(m->add_breakpoint(0x20000011), DebugPoints::Added::kAlready) << "the Thumb bit names the same one";
  EXPECT_EQ(m->add_watch(0x20000400, 4, WatchKind::kWrite), DebugPoints::Added::kNew);
  EXPECT_EQ(m->run_to_end(), Halt::kAddressBreak);
  m->reset();
  EXPECT_EQ(&m->cpu(), &cpu);
  EXPECT_EQ(&m->bus(), &bus);
  EXPECT_EQ(&m->board(), &board);
  EXPECT_EQ(&m->scheduler(), &scheduler);
  EXPECT_EQ(scheduler.now(), 0u);
  EXPECT_EQ(cpu.reg(15), 0x20000000u);
  EXPECT_EQ(m->debug_points().breakpoints().size(), 1u);
  EXPECT_EQ(m->debug_points().watches().size(), 1u);
  EXPECT_EQ(m->run_to_end(), Halt::kAddressBreak) << "the breakpoint outlives the reset";
  EXPECT_EQ(cpu.reg(15), 0x20000010u);
  EXPECT_EQ(cpu.reg(0), 0u);
  // Going on from a breakpoint passes it once, then stops at it again.
  EXPECT_EQ(m->run_to_end(), Halt::kAddressBreak);
  EXPECT_EQ(cpu.reg(0), 1u);
  EXPECT_TRUE(m->remove_breakpoint(0x20000010));
  EXPECT_FALSE(m->remove_breakpoint(0x20000010));
  EXPECT_EQ(m->run_to_end(), Halt::kBreakpoint);
  EXPECT_EQ(cpu.reg(0), 3u);
}

// Two breakpoints one after the other both stop, and a breakpoint at the
// first instruction of a run stops it unless the run resumes from it.
TEST_F(MachineTest, BreakpointsBackToBackAndAtTheStartOfARun) {
  auto m = load_calls();
  ASSERT_TRUE(m);
  m->add_breakpoint(0x20000010);  // f: adds r0,#1
  m->add_breakpoint(0x20000012);  // f: bx lr
  EXPECT_EQ(m->run_to_end(), Halt::kAddressBreak);
  EXPECT_EQ(m->cpu().reg(15), 0x20000010u);
  EXPECT_EQ(m->run_to_end(), Halt::kAddressBreak);
  EXPECT_EQ(m->cpu().reg(15), 0x20000012u) << "the next breakpoint is not skipped";
  EXPECT_EQ(m->step(), Halt::kNone);  // steps over the breakpoint at the pc
  m->reset();
  m->add_breakpoint(0x20000000);
  EXPECT_EQ(m->run(1000), Halt::kAddressBreak) << "a breakpoint at the entry stops the first run";
  EXPECT_EQ(m->cpu().instructions(), 0u);
  // A run that ends on a limit does not skip a breakpoint where the next run starts.
  m->remove_breakpoint(0x20000000);
  m->reset();
  EXPECT_EQ(m->run(1), Halt::kNone);  // movs r0,#0: pc at the first bl
  m->add_breakpoint(m->cpu().reg(15));
  EXPECT_EQ(m->run(1000), Halt::kAddressBreak);
}

TEST(DebugPoints, StoresEachOnceAndUpToTheLimit) {
  DebugPoints points;
  for (uint32_t n = 0; n < DebugPoints::kMaxBreakpoints; ++n) {
    ASSERT_EQ(points.add_breakpoint(0x20000000 + 2 * n), DebugPoints::Added::kNew) << n;
  }
  EXPECT_EQ(points.add_breakpoint(0x20000000), DebugPoints::Added::kAlready);
  EXPECT_EQ(points.add_breakpoint(0x20001000), DebugPoints::Added::kFull);
  EXPECT_FALSE(points.is_breakpoint(0x20001000));
  points.set_temporary_breakpoint(0x20001001);  // beyond the limit: the run loop's own
  EXPECT_TRUE(points.is_breakpoint(0x20001000));
  for (uint32_t n = 0; n < DebugPoints::kMaxWatches; ++n) {
    ASSERT_EQ(points.add_watch(0x20000400 + 4 * n, 4, WatchKind::kWrite), DebugPoints::Added::kNew) << n;
  }
  EXPECT_EQ(points.add_watch(0x20000400, 4, WatchKind::kWrite), DebugPoints::Added::kAlready);
  EXPECT_EQ(points.add_watch(0x20000400, 4, WatchKind::kRead), DebugPoints::Added::kFull);
  EXPECT_EQ(points.watches().size(), DebugPoints::kMaxWatches);
  ASSERT_NE(points.hit(0x20000402, 1, true), nullptr);
  EXPECT_EQ(points.hit(0x20000402, 1, false), nullptr) << "a write watch ignores reads";
  points.clear();
  EXPECT_FALSE(points.has_breakpoints());
  EXPECT_FALSE(points.has_watches());
}

}  // namespace
}  // namespace labsim
