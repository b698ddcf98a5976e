// The session's commands on real lab images: reset works in place and keeps
// the breakpoints, watches and the script (a scripted headless run resets
// like the terminal UI and the debugger do), inputs through the action
// words, memory and registers, and paced runs on a manual clock.
#include "sim/session/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "sim/cpu/disasm.h"
#include "sim/cpu/hex.h"
#include "sim/env/programs.h"
#include "sim/frontends/headless/headless.h"

namespace labsim {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Session> open(const std::string& program, Clock& clock = Clock::steady()) {
  std::string error;
  auto m = Machine::load(std::string(LAB_IMAGE_DIR) + "/" + program + ".elf", "", &error);
  EXPECT_TRUE(m) << error;
  if (!m) return nullptr;
  return std::make_unique<Session>(std::move(m), Pace::unpaced(), clock);
}

constexpr uint64_t kMs = Scheduler::kCpuHz / 1000;

TEST(Session, ScriptedHeadlessRunResetsWithBreakpointsWatchesAndScript) {
  auto s = open("bytecopy");
  ASSERT_TRUE(s);
  Machine& m = s->machine();
  const uint32_t main = m.image().find("main")->address & ~1u;
  std::string error;
  auto events = parse_script("at 1ms switches 0x5a\nat 3ms switches 0xc3\n", "test.script", &error);
  ASSERT_TRUE(events) << error;
  s->arm_script(*events);
  ASSERT_EQ(s->add_breakpoint(main), "");
  ASSERT_EQ(s->add_watch(0x40020C14, 1, WatchKind::kWrite), "");
  Board& board = m.board();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first run" : "after reset");
    EXPECT_EQ(run_headless(*s, Pace::unpaced()), Halt::kAddressBreak);
    EXPECT_EQ(m.cpu().reg(15), main);
    EXPECT_EQ(run_headless(*s, Pace::unpaced()), Halt::kWatchpoint) << "main's first store to the output byte";
    m.bus().take_watch_hit();
    ASSERT_TRUE(s->remove_watch(0x40020C14, 1, WatchKind::kWrite));
    EXPECT_EQ(s->run_for(2 * kMs - m.cycles()), Halt::kNone);
    EXPECT_EQ(board.port('D').odr & 0xFF, 0x5Au) << "the script's first line";
    EXPECT_EQ(s->run_for(2 * kMs), Halt::kNone);
    EXPECT_EQ(board.port('D').odr & 0xFF, 0xC3u) << "the script's second line";
    ASSERT_EQ(s->add_watch(0x40020C14, 1, WatchKind::kWrite), "");
    s->reset();
    EXPECT_EQ(&m.board(), &board) << "no re-fetch needed";
    EXPECT_EQ(m.cycles(), 0u);
    EXPECT_EQ(board.port('D').odr, 0u);
    EXPECT_EQ(s->breakpoints(), std::vector<uint32_t>{main});
    EXPECT_EQ(s->watches().size(), 1u);
  }
}

TEST(Session, InputsMemoryAndRegistersThroughTheCommands) {
  auto s = open("bytecopy");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->input({"switches", "0x5a"}), "");
  EXPECT_EQ(s->machine().board().view().switches, 0x5A);
  s->toggle_switch(0);
  EXPECT_EQ(s->machine().board().view().switches, 0x5B);
  EXPECT_NE(s->input({"press", "10"}), "") << "the script parser's refusal";
  EXPECT_NE(s->input({"jump"}), "");
  EXPECT_TRUE(s->write_memory(0x20010000, std::string("\x01\x02\x03\x04\x05", 5)));
  EXPECT_EQ(s->read_memory(0x20010000, 5), std::string("\x01\x02\x03\x04\x05", 5));
  EXPECT_EQ(s->read_memory(0x5000'0000, 4), "") << "nothing mapped there";
  EXPECT_FALSE(s->write_memory(0x5000'0000, "x"));
  // Port D's mode register through memory, as a debugger reads it.
  EXPECT_EQ(s->read_memory(0x40020C00, 4), std::string(4, '\0'));
  s->write_register(0, 0xCAFE);
  EXPECT_EQ(s->read_register(0), 0xCAFEu);
  EXPECT_EQ(s->read_register(kRegMsp), 0x2001C000u);
  EXPECT_EQ(s->read_register(kNumRegisters), 0u);
  EXPECT_NE(s->device_text().find("switches: 0x5B"), std::string::npos) << s->device_text();
}

// The views a face draws from: the display with its history, the devices,
// the core with the instruction at the pc, and the image's functions.
TEST(Session, ViewsOfDisplayDevicesAndCore) {
  auto s = open("linedemo");
  ASSERT_TRUE(s);
  Machine& m = s->machine();
  const uint32_t main = *s->function_address("main");
  EXPECT_EQ(main, m.image().find("main")->address & ~1u);
  EXPECT_FALSE(s->function_address("no_such_function"));
  const std::vector<std::string> names = s->function_names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "main"), names.end());

  // At the entry: startup's first load from its literal pool, with the word
  // it loads, carried as decoded fields (no face re-reads the text).
  CpuView cpu = s->cpu_view();
  EXPECT_EQ(cpu.where, "startup");
  ASSERT_TRUE(cpu.decoded);
  ASSERT_TRUE(cpu.decoded->parts.literal) << cpu.instruction;
  EXPECT_EQ(*cpu.decoded->parts.literal % 4, 0u);
  const uint32_t word = m.bus().peek(*cpu.decoded->parts.literal, Width::k32).value;
  EXPECT_EQ(cpu.decoded->literal_value, word);
  EXPECT_FALSE(cpu.decoded->parts.call);
  EXPECT_EQ(cpu.decoded->parts.size, 2u);
  EXPECT_TRUE(cpu.instruction.ends_with("] =" + hex32(word))) << cpu.instruction;

  ASSERT_EQ(s->add_breakpoint(main), "");
  ASSERT_EQ(run_headless(*s, Pace::unpaced()), Halt::kAddressBreak);
  cpu = s->cpu_view();
  EXPECT_EQ(cpu.regs[15], main);
  EXPECT_EQ(cpu.where, "main");
  EXPECT_EQ(cpu.xpsr, m.cpu().xpsr());
  const uint16_t first = static_cast<uint16_t>(m.bus().peek(main, Width::k16).value);
  const uint16_t second = static_cast<uint16_t>(m.bus().peek(main + 2, Width::k16).value);
  EXPECT_EQ(cpu.instruction.substr(0, disassemble(main, first, second).size()), disassemble(main, first, second));
  // Stepping to the first call: its target and the target's symbol come
  // decoded, and the listing names it as a listing does.
  bool call = false;
  for (int n = 0; n < 500 && !call; ++n) {
    cpu = s->cpu_view();
    call = cpu.decoded && cpu.decoded->parts.call;
    if (!call) s->step();
  }
  ASSERT_TRUE(call) << "no call within 500 instructions of main";
  EXPECT_TRUE(cpu.instruction.starts_with("bl ")) << cpu.instruction;
  EXPECT_EQ(cpu.decoded->parts.size, 4u);
  ASSERT_TRUE(cpu.decoded->parts.target);
  const std::string& callee = cpu.decoded->target_symbol;
  EXPECT_EQ(s->function_address(callee), *cpu.decoded->parts.target) << cpu.instruction;
  EXPECT_TRUE(cpu.instruction.ends_with(" <" + callee + ">")) << cpu.instruction;
  // The instruction after the call is where a step over stops.
  const uint32_t after = cpu.regs[15] + cpu.decoded->parts.size;
  s->step();
  EXPECT_EQ(s->cpu_view().regs[15], *cpu.decoded->parts.target);
  EXPECT_EQ(s->read_register(14) & ~1u, after);

  s->clear_debug_points();
  EXPECT_EQ(run_headless(*s, Pace::unpaced()), Halt::kReturned);
  const DisplayView live = s->display_view(0);
  EXPECT_EQ(live.shown, 0u);
  EXPECT_EQ(live.frame, m.display().screen());
  ASSERT_GT(live.frames, 1u);
  ASSERT_GE(live.oldest, 1u);
  struct Case {
    uint64_t asked, shown;
  } cases[] = {{1, live.oldest}, {live.frames, live.frames}, {live.frames + 5, live.frames}};
  for (const Case& c : cases) {
    const DisplayView v = s->display_view(c.asked);
    EXPECT_EQ(v.shown, c.shown) << "frame " << c.asked;
    EXPECT_EQ(v.frame, m.display().history()[size_t(c.shown - live.oldest)]) << "frame " << c.asked;
  }
  EXPECT_EQ(s->device_view().has_keypad, m.board().view().has_keypad);
}

// A paced headless run waits on the session's clock: with a manual clock it
// ends only once the test has moved the clock as far as the run needs.
TEST(Session, PacedRunFollowsTheInjectedClock) {
  ManualClock clock;
  auto s = open("bytecopy", clock);
  ASSERT_TRUE(s);
  s->machine().set_time_limit(5 * kMs);
  std::atomic<bool> done{false};
  std::thread mover([&] {
    while (!done) {
      clock.advance(100us);
      std::this_thread::sleep_for(100us);
    }
  });
  const Halt h = s->run_paced(Pace::real_time(), nullptr);
  done = true;
  mover.join();
  EXPECT_EQ(h, Halt::kTimeLimit);
  // The last slice (1 ms of board time) may end before its due time comes.
  EXPECT_GE(clock.now(), std::chrono::duration_cast<Clock::Time>(4ms));
}

TEST(Session, InterruptedPacedRunStops) {
  auto s = open("bytecopy");
  ASSERT_TRUE(s);
  int asked = 0;
  EXPECT_EQ(s->run_paced(Pace::unpaced(), [&] { return ++asked == 3; }), Halt::kStopped);
  EXPECT_GE(asked, 3);
}

// The warnings a face shows: the machine's own, then the lint's with the
// source line, the same as the report's; a restart begins them anew.
TEST(Session, WarningsAreTheReportsAndStartAgainOnReset) {
  std::string error;
  auto m = Machine::load(std::string(LAB_IMAGE_DIR) + "/mutants/latchcount_early_enable.elf", "latchcount", &error);
  ASSERT_TRUE(m) << error;
  Session s(std::move(m), Pace::unpaced());
  EXPECT_TRUE(s.warnings().empty());
  s.run_for(2 * kMs);
  std::vector<std::string> w = s.warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("interrupt 9 enabled at pc 0x200000EE (appInit+0x66, latchcount.cpp:", 0), 0u) << w[0];
  std::string report = s.report_json({});
  EXPECT_NE(report.find(w[0]), std::string::npos) << report;
  const uint32_t init = *s.function_address("appInit");
  EXPECT_EQ(s.describe_address(init).rfind("0x" , 0), 0u);
  EXPECT_NE(s.describe_address(init).find("(appInit, latchcount.cpp:"), std::string::npos) << s.describe_address(init);
  s.reset();
  EXPECT_TRUE(s.warnings().empty()) << s.warnings().front();
  s.run_for(2 * kMs);
  EXPECT_EQ(s.warnings(), w) << "counted once per place: the same enable, once";
}

}  // namespace
}  // namespace labsim

namespace labsim {
namespace {

// Counts the accesses it hears.
struct CountingSink final : AccessSink {
  std::atomic<uint64_t> n{0};
  void on_access(const Access&) override { ++n; }
};

uint64_t file_lines(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  uint64_t lines = 0;
  for (int c; (c = std::fgetc(f)) != EOF;) lines += c == '\n';
  std::fclose(f);
  return lines;
}

// A face's tap hears the accesses beside the log file in force, and the run
// log hears them again once a debugger's log ends.
TEST(Session, AccessTapBesideTheRunLogAndTheDebuggerLog) {
  auto s = open("bytecopy");
  ASSERT_TRUE(s);
  const std::string dir = ::testing::TempDir() + "/session-tap-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string run_log = dir + "/run.log", debugger_log = dir + "/debugger.log";
  ASSERT_EQ(s->open_run_log(run_log), "");
  CountingSink tap;
  s->set_access_tap(&tap);
  EXPECT_EQ(s->run_for(kMs), Halt::kNone);
  const uint64_t first = tap.n.load();
  ASSERT_GT(first, 0u);
  ASSERT_EQ(s->start_debugger_log(debugger_log), "");
  EXPECT_EQ(s->run_for(kMs), Halt::kNone);
  const uint64_t second = tap.n.load() - first;
  EXPECT_GT(second, 0u) << "the tap hears on beside the debugger's log";
  s->stop_debugger_log();
  EXPECT_EQ(s->run_for(kMs), Halt::kNone);
  const uint64_t third = tap.n.load() - first - second;
  s->set_access_tap(nullptr);
  EXPECT_EQ(s->run_for(kMs), Halt::kNone);
  EXPECT_EQ(tap.n.load(), first + second + third) << "the tap is off";
  ASSERT_EQ(s->close_run_log(), "");
  // One line an access: the debugger's log has the second millisecond, the
  // run log the first and, once the debugger's log ended, the third and
  // fourth (whose count the tap did not hear, so at least the third).
  EXPECT_EQ(file_lines(debugger_log), second);
  EXPECT_GE(file_lines(run_log), first + third) << "the run log heard on after the debugger's log";
  EXPECT_GT(file_lines(run_log), first + third) << "and during the fourth millisecond";
  std::filesystem::remove_all(dir);
}

// run_to stops once at the address, outside the one list, and the stop is
// lifted by the next command that runs: a later pass goes by.
TEST(Session, RunToStopsOnceAndLeavesTheListAlone) {
  auto s = open("pressonce");
  ASSERT_TRUE(s);
  const uint32_t scan = s->function_address("pressonce").value();
  s->runner().start(true);
  ASSERT_EQ(s->run_to(scan), "");
  for (int i = 0; i < 2000 && !(s->status().paused && s->status().halt == Halt::kAddressBreak); ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(s->status().halt, Halt::kAddressBreak);
  EXPECT_EQ(s->read_register(15), scan);
  EXPECT_TRUE(s->breakpoints().empty()) << "the one-time stop is no breakpoint of the list";
  // main calls pressonce again and again; with the stop lifted it runs on.
  s->resume();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(s->status().paused) << "the stop was lifted by resume";
  s->pause();
  EXPECT_EQ(s->status().halt, Halt::kNone);
}

// Every face's inputs go through the session, which checks them against the
// wiring once: a board without the device refuses in one sentence and is
// left as it was; one with it takes the input.
TEST(Session, InputsAreCheckedAgainstTheWiring) {
  struct Case {
    const char* program;
    std::function<std::string(Session&)> input;
    const char* refusal;  // "" when the board takes it
  } cases[] = {
      {"bytecopy", [](Session& s) { return s.press(6); }, "no keypad on this board (wired as for bytecopy)"},
      {"bytecopy", [](Session& s) { return s.release(6); }, "no keypad on this board (wired as for bytecopy)"},
      {"bytecopy", [](Session& s) { return s.flag(0); }, "no flip-flop board on this board (wired as for bytecopy)"},
      {"bytecopy", [](Session& s) { return s.toggle_switch(8); }, "the switches are numbered 0 to 7, not 8"},
      {"bytecopy", [](Session& s) { return s.set_switches(256); },
       "the switches show one byte, 0x00 to 0xFF, not 256"},
      {"bytecopy", [](Session& s) { return s.input({"press", "6"}); }, "no keypad on this board (wired as for bytecopy)"},
      {"bytecopy", [](Session& s) { return s.set_switches(0x5a); }, ""},
      {"pressonce", [](Session& s) { return s.set_switches(1); }, "no switch bank on this board (wired as for pressonce)"},
      {"pressonce", [](Session& s) { return s.toggle_switch(0); }, "no switch bank on this board (wired as for pressonce)"},
      {"pressonce", [](Session& s) { return s.press(16); }, "the keypad's keys are 0 to F, not 16"},
      {"pressonce", [](Session& s) { return s.press(6); }, ""},
      {"latchcount", [](Session& s) { return s.flag(3); }, "the flip-flop buttons are 0, 1 and 2, not 3"},
      {"latchcount", [](Session& s) { return s.press(0); }, "no keypad on this board (wired as for latchcount)"},
      {"latchcount", [](Session& s) { return s.flag(2); }, ""},
  };
  for (const Case& c : cases) {
    auto s = open(c.program);
    ASSERT_TRUE(s);
    const DeviceView before = s->device_view();
    EXPECT_EQ(c.input(*s), c.refusal) << c.program;
    const DeviceView after = s->device_view();
    if (*c.refusal) {
      EXPECT_EQ(after.keys_held, before.keys_held) << c.program << ": " << c.refusal;
      EXPECT_EQ(after.switches, before.switches) << c.program << ": " << c.refusal;
      EXPECT_EQ(after.flags, before.flags) << c.program << ": " << c.refusal;
    } else {
      EXPECT_TRUE(after.keys_held != before.keys_held || after.switches != before.switches ||
                  after.flags != before.flags)
          << c.program << ": the input changed nothing";
    }
  }
}

// One range and one rule of the pace for every face: refused outside it in
// one sentence that names the face's control, never clamped on the quiet.
TEST(Pace, OneRangeForEveryFace) {
  struct Case {
    const char* text;
    double factor;        // when accepted
    const char* refusal;  // "" when accepted
  } cases[] = {
      {"1", 1, ""},
      {"0", 0, ""},
      {"0.0025", 0.0025, ""},
      {"64", 64, ""},
      {"0.000001", 0.000001, ""},
      {"1000", 1000, ""},
      {"1000000", 1000000, ""},
      {"1000000.5", 0, "--speed 1000000.5 is too fast a pace: at most 1000000 (or 0, as fast as possible)"},
      {"inf", 0, "--speed inf is too fast a pace: at most 1000000 (or 0, as fast as possible)"},
      {"1e-7", 0, "--speed 1e-7 is too slow a pace: at least 0.000001 (or 0, as fast as possible)"},
      {"1e-400", 0, "--speed 1e-400 is too slow a pace: at least 0.000001 (or 0, as fast as possible)"},
      {"-1", 0, "--speed needs a factor of 0 or more (1 real time, 0 as fast as possible), not \"-1\""},
      {"nan", 0, "--speed needs a factor of 0 or more (1 real time, 0 as fast as possible), not \"nan\""},
      {"fast", 0, "--speed needs a factor of 0 or more (1 real time, 0 as fast as possible), not \"fast\""},
  };
  for (const Case& c : cases) {
    std::string refusal;
    const std::optional<Pace> p = Pace::parse(c.text, "--speed", &refusal);
    EXPECT_EQ(refusal, c.refusal) << c.text;
    EXPECT_EQ(p.has_value(), !*c.refusal) << c.text;
    if (p) {
      EXPECT_EQ(p->factor(), c.factor) << c.text;
    }
  }
  // The page sends numbers: the same rule, its control's name.
  std::string refusal;
  EXPECT_FALSE(Pace::of(2000000, "the speed", &refusal));
  EXPECT_EQ(refusal, "the speed 2e+06 is too fast a pace: at most 1000000 (or 0, as fast as possible)");
  // The terminal UI's + and - stay inside the range.
  std::string ignored;
  EXPECT_EQ(Pace::of(48, "x", &ignored)->faster().factor(), 96);
  EXPECT_EQ(Pace::of(600000, "x", &ignored)->faster().factor(), 1000000);
  EXPECT_EQ(Pace::of(1000000, "x", &ignored)->faster().factor(), 1000000);
  EXPECT_EQ(Pace::of(0.0000015, "x", &ignored)->slower().factor(), Pace::kSlowest);
  EXPECT_EQ(Pace::unpaced().faster(), Pace::real_time());
  EXPECT_EQ(Pace::unpaced().slower(), Pace::unpaced());
  EXPECT_EQ(Pace::of(0.0025, "x", &ignored)->text(), "x0.0025");
  EXPECT_EQ(Pace::unpaced().text(), "unpaced");
}

// Each program's default pace in the program table lies in the range.
TEST(Pace, EveryProgramsDefaultPaceIsInTheRange) {
  for (const Program& p : kPrograms) {
    if (p.kind != ProgramKind::kLabImage) continue;
    std::string refusal;
    EXPECT_TRUE(Pace::of(p.pace.speed, "the default speed", &refusal)) << p.name << ": " << refusal;
  }
}

// A session without a pace given runs at its program's default pace; a
// pace given is kept exactly.
TEST(Pace, TheSessionKeepsThePaceItIsGiven) {
  std::string error;
  auto m = Machine::load(std::string(LAB_IMAGE_DIR) + "/bounceball.elf", "", &error);
  ASSERT_TRUE(m) << error;
  Session s(std::move(m));
  EXPECT_EQ(s.pace().factor(), program_pace("bounceball").speed);
  std::string ignored;
  s.set_pace(*Pace::of(64, "x", &ignored));
  EXPECT_EQ(s.status().speed, 64);
  s.set_pace(s.pace().faster());
  EXPECT_EQ(s.status().speed, 128);
  s.set_pace(*Pace::of(Pace::kFastest, "x", &ignored));
  s.set_pace(s.pace().faster());
  EXPECT_EQ(s.status().speed, Pace::kFastest);
}

// The decoder's fields behind every debugger view's listing: size, call,
// branch target and literal address, from the encoding, at a misaligned pc too.
TEST(DecodedInstruction, FieldsComeFromTheEncoding) {
  struct Case {
    uint32_t addr;
    uint16_t first, second;
    unsigned size;
    bool call;
    std::optional<uint32_t> target, literal;
  } cases[] = {
      {0x20000010, 0xF000, 0xF800, 4, true, 0x20000014, std::nullopt},  // bl .+4
      {0x20000010, 0x4798, 0, 2, true, std::nullopt, std::nullopt},      // blx r3
      {0x20000010, 0xD002, 0, 2, false, 0x20000018, std::nullopt},       // beq .+8
      {0x20000012, 0x4802, 0, 2, false, std::nullopt, 0x2000001C},       // ldr r0, [pc, #8]
      {0x20000010, 0x2001, 0, 2, false, std::nullopt, std::nullopt},     // movs r0, #1
  };
  for (const Case& c : cases) {
    const Disassembly d = disassemble_parts(c.addr, c.first, c.second);
    EXPECT_EQ(d.size, c.size) << d.text;
    EXPECT_EQ(d.call, c.call) << d.text;
    EXPECT_EQ(d.target, c.target) << d.text;
    EXPECT_EQ(d.literal, c.literal) << d.text;
    EXPECT_EQ(d.text, disassemble(c.addr, c.first, c.second));
  }
}

}  // namespace
}  // namespace labsim
