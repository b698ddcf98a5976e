// The run's history: a past moment rebuilt by replay equals the live one
// part for part, steps back undo steps, a continue back finds the last
// breakpoint or watched store, "who did this" names the access log's
// writer, and the memory stays within its budget.
#include "sim/session/history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sim/session/session.h"
#include "tests/env/lab_machine.h"

namespace labsim {
namespace {

using test::load_lab_image;

struct Registers {
  std::vector<uint32_t> r;
  bool operator==(const Registers&) const = default;
};

Registers registers(Session& s) {
  Registers out;
  for (unsigned n = 0; n < kNumRegisters; ++n) out.r.push_back(s.read_register(n));
  return out;
}

// The parts in which two moments differ, for failure messages.
std::string differences(const MachineState& a, const MachineState& b) {
  std::string d;
  for (size_t i = 0; i < a.sram.size() && i < b.sram.size(); ++i) {
    if (*a.sram[i] != *b.sram[i]) d += " sram page " + std::to_string(i);
  }
  if (!(a.cpu == b.cpu)) d += " cpu";
  if (!(a.scs == b.scs)) d += " scs";
  // The history's own event (the last one added) for the inputs it gives
  // again is no part of the machine.
  if (a.times.now != b.times.now || a.times.when.size() != b.times.when.size() ||
      !std::equal(a.times.when.begin(), a.times.when.end() - 1, b.times.when.begin())) {
    d += " scheduler";
  }
  for (unsigned p = 0; p < 5; ++p) {
    if (!(a.board.ports[p] == b.board.ports[p])) d += std::string(" port ") + char('A' + p);
  }
  // SysTick keeps its count as of its last read: a wait loop that the core
  // skipped (its passes counted, not run) read it less often, which leaves
  // the same counter in another form. What it does next is the same.
  const SysTickState &ta = a.board.systick, &tb = b.board.systick;
  if (ta.ctrl_ != tb.ctrl_ || ta.reload_ != tb.reload_ || ta.next_zero_ != tb.next_zero_ || ta.armed_ != tb.armed_) {
    d += " systick";
  }
  if (!(a.board.timer6 == b.board.timer6)) d += " timer6";
  if (!(a.board.exti == b.board.exti)) d += " exti";
  if (!(a.board.keypad == b.board.keypad) || !(a.board.switches == b.board.switches) ||
      !(a.board.flipflop == b.board.flipflop)) {
    d += " devices";
  }
  if (!(a.display == b.display)) d += " display";
  if (!(a.lint == b.lint)) d += " lint";
  if (!(a.bus == b.bus)) d += " bus";
  if (a.halt != b.halt || a.message != b.message) d += " halt";
  return d;
}

MachineState state_of(Session& s) {
  return s.inspect([](Machine& m) { return m.save(); });
}

// Collects every logged access (what --io-log would write).
struct Accesses final : AccessSink {
  std::vector<Access> all;
  void on_access(const Access& a) override { all.push_back(a); }
};

// A program, the inputs given while it runs (cycle after the start of the
// step, action), and how long it runs.
struct ReplayCase {
  const char* program;
  std::vector<std::pair<uint64_t, ScriptEvent>> inputs;
  uint64_t cycles;
};

ScriptEvent ev(ScriptEvent::Kind k, unsigned v) { return ScriptEvent{0, k, v, 0}; }

TEST(History, PastMomentsRebuiltByReplayEqualTheLiveOnes) {
  using K = ScriptEvent::Kind;
  const std::vector<ReplayCase> cases = {
      {"bounceball", {}, 30'000'000},
      {"bytecopy", {{100'000, ev(K::kSwitches, 0x5a)}, {3'000'000, ev(K::kSwitches, 0x0f)}}, 12'000'000},
      {"pressonce", {{2'000'000, ev(K::kPress, 6)}, {4'000'000, ev(K::kRelease, 6)}, {6'000'000, ev(K::kPress, 0xb)}}, 12'000'000},
      {"latchcount", {{1'000'000, ev(K::kFlag, 0)}, {2'500'000, ev(K::kFlag, 1)}, {5'000'000, ev(K::kFlag, 2)}}, 12'000'000},
      {"steerball", {{2'000'000, ev(K::kPress, 6)}, {9'000'000, ev(K::kRelease, 6)}}, 20'000'000},
      {"tickwatch", {}, 20'000'000},
  };
  for (const ReplayCase& c : cases) {
    SCOPED_TRACE(c.program);
    Session s(load_lab_image(c.program));
    // Live moments taken along the way, each just before an input (or at
    // the steps between), away from the history's own moments.
    std::vector<MachineState> live;
    uint64_t at = 0;
    auto run_to = [&](uint64_t cycle) {
      if (cycle > at) s.run_for(cycle - at);
      at = s.inspect([](Machine& m) { return m.cycles(); });
    };
    for (const auto& [cycle, event] : c.inputs) {
      run_to(cycle);
      live.push_back(state_of(s));
      s.apply(event);
    }
    for (uint64_t cycle = 1'234'567; cycle < c.cycles; cycle += 3'333'333) {
      run_to(cycle);
      if (live.empty() || live.back().cycle() < at) live.push_back(state_of(s));
    }
    run_to(c.cycles);
    const MachineState present = state_of(s);
    // Back to each moment in turn, from the latest, then to the present.
    std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.cycle() > b.cycle(); });
    for (const MachineState& then : live) {
      ASSERT_EQ(s.go_to_cycle(then.cycle()), "");
      EXPECT_EQ(differences(state_of(s), then), "") << "cycle " << then.cycle() << ":" << differences(state_of(s), then);
    }
    ASSERT_EQ(s.go_to_cycle(present.cycle()), "");
    EXPECT_EQ(differences(state_of(s), present), "");
    // And the run goes on from there as it would have.
    s.run_for(1'000'000);
    const MachineState after = state_of(s);
    Session fresh(load_lab_image(c.program));
    uint64_t fat = 0;
    for (const auto& [cycle, event] : c.inputs) {
      fresh.run_for(cycle - fat);
      fat = fresh.inspect([](Machine& m) { return m.cycles(); });
      fresh.apply(event);
    }
    fresh.run_for(after.cycle() - fat);
    EXPECT_EQ(differences(state_of(fresh), after), "");
    EXPECT_EQ(fresh.report_json({}), s.report_json({}));
  }
}

TEST(History, FortyStepsBackReturnToTheSameRegistersAndMemory) {
  Session s(load_lab_image("bounceball"));
  s.run_for(5'000'000);
  const Registers regs = registers(s);
  const MachineState then = state_of(s);
  const std::string ram = s.read_memory(0x20000000, 0x20000);
  for (int i = 0; i < 40; ++i) s.step();
  EXPECT_FALSE(registers(s) == regs);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(s.step_back()) << i;
  EXPECT_TRUE(registers(s) == regs);
  EXPECT_EQ(s.read_memory(0x20000000, 0x20000), ram);
  EXPECT_EQ(differences(state_of(s), then), "");
}

TEST(History, StepBackStopsAtTheBeginning) {
  Session s(load_lab_image("bytecopy"));
  s.step();
  s.step();
  EXPECT_TRUE(s.step_back());
  EXPECT_TRUE(s.step_back());
  EXPECT_FALSE(s.step_back());
  EXPECT_EQ(s.read_register(15), s.machine().image().entry() & ~1u);
}

TEST(History, ContinueBackFindsThePreviousBreakpointWithItsState) {
  Session s(load_lab_image("bounceball"));
  const uint32_t move = *s.function_address("move_ballobject") & ~1u;
  ASSERT_EQ(s.add_breakpoint(move), "");
  // Two stops at the breakpoint; the state at the first is kept.
  s.resume();
  std::vector<MachineState> stops;
  for (int i = 0; i < 2; ++i) {
    s.run_for(50'000'000);  // ends at the breakpoint
    ASSERT_EQ(s.read_register(15), move);
    stops.push_back(state_of(s));
    s.step();
  }
  s.run_for(3'000);
  const History::BackStop back = s.continue_back();
  EXPECT_EQ(back.kind, History::BackStop::Kind::kBreakpoint);
  EXPECT_EQ(s.read_register(15), move);
  EXPECT_EQ(state_of(s).cycle(), stops[1].cycle());
  EXPECT_TRUE(state_of(s).board == stops[1].board);
  EXPECT_TRUE(state_of(s).cpu == stops[1].cpu);
  // Once more: the stop before.
  EXPECT_EQ(s.continue_back().kind, History::BackStop::Kind::kBreakpoint);
  EXPECT_EQ(state_of(s).cycle(), stops[0].cycle());
  EXPECT_TRUE(state_of(s).sram == stops[0].sram || state_of(s) == stops[0]);
}

TEST(History, WatchAndContinueBackStopBeforeTheStoreThatChangedIt) {
  Session s(load_lab_image("bounceball"));
  const auto* sym = s.machine().image().find("ballobject");
  ASSERT_NE(sym, nullptr);
  const uint32_t posx = sym->address + 12;
  s.run_for(40'000'000);
  const std::string now_bytes = s.read_memory(posx, 4);
  ASSERT_EQ(s.add_watch(posx, 4, WatchKind::kWrite), "");
  const History::BackStop back = s.continue_back();
  ASSERT_EQ(back.kind, History::BackStop::Kind::kWatch);
  EXPECT_EQ(back.hit.address, posx);
  const uint32_t pc = s.read_register(15);
  EXPECT_EQ(s.symbolize(pc).rfind("move_ballobject", 0), 0u) << s.symbolize(pc);
  // Before the store: the old value; one step on: the value of the present.
  EXPECT_NE(s.read_memory(posx, 4), now_bytes);
  s.remove_watch(posx, 4, WatchKind::kWrite);
  s.step();
  EXPECT_EQ(s.read_memory(posx, 4), now_bytes);
}

TEST(History, WhoWroteARegisterIsTheAccessLogsLastWriter) {
  Session s(load_lab_image("bytecopy"));
  Accesses log;
  s.set_access_tap(&log);
  s.run_for(200'000);
  s.set_switches(0x3c);
  s.run_for(200'000);
  s.set_switches(0x3c);  // the same value: no change to the output
  s.run_for(200'000);
  const uint32_t odr = 0x40020C14;
  const std::string log_before = std::to_string(log.all.size());
  const History::Change c = s.who_wrote(odr, 1);
  ASSERT_TRUE(c.found);
  // The last write to the output byte that changed it.
  const Access* last = nullptr;
  uint32_t value = 0;
  for (const Access& a : log.all) {
    if (!a.write || a.address != odr) continue;
    if (!last || (a.value & 0xFF) != value) last = &a;
    value = a.value & 0xFF;
  }
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(c.cycle, last->cycle);
  EXPECT_EQ(c.pc, last->pc);
  EXPECT_EQ(c.after, 0x3cu);
  // Asking changed nothing: the log heard nothing more, the machine is back.
  EXPECT_EQ(std::to_string(log.all.size()), log_before);
  EXPECT_EQ(s.who_set_pin('D', 2).pc, c.pc);
  s.set_access_tap(nullptr);
}

// What the chip or a button sets between two stores: a pending bit that
// the chip sets and a store of 1 clears reads 0 at the store before and
// after it, and a pin that a button raises reads low at both. Who-did still
// names the store that changed it (the handler's, by the access log), with
// the value just before it.
TEST(History, WhoDidNamesTheStoreAfterTheChipOrAButtonSetIt) {
  Session s(load_lab_image("latchcount"));
  Accesses log;
  s.set_access_tap(&log);
  s.run_for(2'000'000);
  ASSERT_EQ(s.flag(0), "");
  s.run_for(2'000'000);
  const uint32_t pr = 0x40013C14;
  const Access* last = nullptr;
  for (const Access& a : log.all)
    if (a.write && a.address == pr) last = &a;
  ASSERT_NE(last, nullptr) << "the handler cleared no pending bit";
  const History::Change c = s.who_wrote(pr, 4);
  ASSERT_TRUE(c.found);
  EXPECT_EQ(c.pc, last->pc);
  EXPECT_EQ(c.cycle, last->cycle);
  EXPECT_EQ(s.symbolize(c.pc).rfind("irq_handler", 0), 0u) << s.symbolize(c.pc);
  EXPECT_EQ(c.before, 0x8u);
  EXPECT_EQ(c.after, 0x0u);
  // The flip-flop's interrupt line (port E pin 3): the button raised it,
  // the handler's clearing store to the output byte let it fall.
  const History::Change pin = s.who_set_pin('E', 3);
  ASSERT_TRUE(pin.found);
  EXPECT_EQ(s.symbolize(pin.pc).rfind("irq_handler", 0), 0u) << s.symbolize(pin.pc);
  EXPECT_EQ(pin.before, 1u);
  EXPECT_EQ(pin.after, 0u);
  s.set_access_tap(nullptr);
}

TEST(History, WhoLitAPixelIsTheDisplayCallThatSetIt) {
  Session s(load_lab_image("bounceball"));
  s.run_for(20'000'000);
  // A lit pixel of the ball now.
  const std::vector<std::string> rows = s.display_rows();
  int x = 0, y = 0;
  for (int r = 0; r < 64 && !x; ++r) {
    const size_t c = rows[r].find('#');
    if (c != std::string::npos) x = static_cast<int>(c) + 1, y = r + 1;
  }
  ASSERT_GT(x, 0);
  const History::Change c = s.who_lit(x, y);
  ASSERT_TRUE(c.found);
  EXPECT_EQ(c.before, 0u);
  EXPECT_EQ(c.after, 1u);
  // The caller is the ball's draw, through the display service.
  EXPECT_EQ(s.symbolize(c.lr).rfind("draw_ballobject", 0), 0u) << s.symbolize(c.lr);
  // Just before the call the pixel is clear, just after it is set.
  ASSERT_EQ(s.go_to_cycle(c.cycle), "");
  EXPECT_EQ(s.read_register(15), c.pc + 2);
}

// A long who-did search tells how far it has got, stretch by stretch of
// the kept history, newest first; cancelled midway, it answers cancelled
// and leaves the machine as it was, and asked again to the end it answers
// as a search that was never watched.
TEST(History, ASearchTellsItsProgressAndACancelLeavesTheMachineAsItWas) {
  Session s(load_lab_image("bounceball"));
  s.run_for(40'000'000);
  const uint32_t untouched = 0x20010000;  // a byte nothing writes: the search replays the whole history
  const uint64_t present = s.status().cycles;
  const Registers regs = registers(s);
  const MachineState before = state_of(s);
  struct Seen {
    uint32_t stretch, stretches;
    uint64_t done, total;
  };
  for (const char* what : {"memory", "pin", "pixel"}) {
    SCOPED_TRACE(what);
    History::SearchProgress progress;
    std::vector<Seen> seen;
    progress.on_slice = [&] {
      seen.push_back({progress.stretch.load(), progress.stretches.load(), progress.done.load(), progress.total.load()});
      // Well into the second stretch: cancelled there.
      if (progress.stretch.load() == 2 && seen.size() > 4) progress.cancel = true;
    };
    const std::string w = what;
    const History::Change c = w == "memory" ? s.who_wrote(untouched, 1, &progress)
                              : w == "pin"  ? s.who_set_pin('E', 15, &progress)
                                            : s.who_lit(1, 64, &progress);
    EXPECT_TRUE(c.cancelled);
    EXPECT_FALSE(c.found);
    ASSERT_GT(seen.size(), 4u);
    EXPECT_GT(seen.back().stretches, 2u) << "the run is long enough for several stretches";
    EXPECT_EQ(seen.front().stretch, 1u);
    EXPECT_EQ(seen.back().stretch, 2u);
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_GE(seen[i].done, seen[i - 1].done) << "slice " << i;
      EXPECT_EQ(seen[i].total, seen[0].total);
    }
    EXPECT_GT(seen.back().done, 0u);
    EXPECT_LT(seen.back().done, seen.back().total);
    // As it was: the same cycle, registers and whole machine, and still paused.
    EXPECT_EQ(s.status().cycles, present);
    EXPECT_TRUE(s.status().paused);
    EXPECT_EQ(registers(s), regs);
    EXPECT_EQ(differences(state_of(s), before), "");
  }
  // The same question to the end, watched or not: the same answer.
  History::SearchProgress progress;
  uint64_t slices = 0;
  progress.on_slice = [&] { ++slices; };
  const History::Change watched = s.who_wrote(untouched, 1, &progress);
  const History::Change plain = s.who_wrote(untouched, 1);
  EXPECT_FALSE(watched.cancelled);
  EXPECT_FALSE(watched.found);
  EXPECT_FALSE(plain.found);
  EXPECT_EQ(progress.stretch.load(), progress.stretches.load()) << "every stretch replayed";
  EXPECT_GT(slices, uint64_t{progress.stretches.load()});
  const History::Change lit_watched = s.who_lit(1, 1, &progress), lit_plain = s.who_lit(1, 1);
  EXPECT_EQ(lit_watched.found, lit_plain.found);
  EXPECT_EQ(lit_watched.cycle, lit_plain.cycle);
  EXPECT_EQ(lit_watched.pc, lit_plain.pc);
  EXPECT_EQ(s.status().cycles, present);
}

TEST(History, MemoryStaysWithinTheBudgetAndDropsTheOldestFirst) {
  std::unique_ptr<Machine> m = load_lab_image("bounceball");
  History h(*m, nullptr, nullptr, size_t{1} << 20, History::kInterval);
  m->run(400'000'000);
  EXPECT_LE(h.bytes(), h.budget());
  EXPECT_GT(h.begin(), 0u);
  EXPECT_GT(h.moments(), 5u);
  // The oldest kept moment still rebuilds the present.
  const MachineState present = m->save();
  ASSERT_TRUE(h.go_to(h.begin()));
  ASSERT_TRUE(h.go_to(present.cycle()));
  EXPECT_EQ(differences(m->save(), present), "");
  EXPECT_FALSE(h.go_to(h.begin() - 1));
}

}  // namespace
}  // namespace labsim
