// Stepping by source line (gdb's step, next and finish) on built images:
// the stepping test image (recursion, a library division without lines, a
// call through a pointer, a SysTick interrupt every 300 cycles) and the
// course's programs; and the line table's files and code lines beside it.
// The image is built at -Og as the course's are: two rows at a function's
// entry mark it as one without a prologue, where gdb's step stops at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "sim/session/session.h"
#include "tests/env/lab_machine.h"

namespace labsim {
namespace {

using test::eventually;
using test::load_lab_image;
using End = SourceStep::End;

const std::string kStepSource = std::string(LABSIM_SOURCE_DIR) + "/tests/step_image/stepping.cpp";

// The line of the stepping image's source whose comment says "line: MARK".
unsigned line_of(const std::string& mark) {
  std::ifstream in(kStepSource);
  std::string text;
  for (unsigned n = 1; std::getline(in, text); ++n)
    if (text.find("// line: " + mark) != std::string::npos) return n;
  ADD_FAILURE() << "no line marked " << mark;
  return 0;
}

// The source line of the pc: "stepping.cpp:42", "" without one.
std::string where(Session& s) { return s.line_table().where(s.read_register(15)); }
std::string at(const std::string& mark) { return "stepping.cpp:" + std::to_string(line_of(mark)); }

// The stepping image, run to the first line of main's loop.
std::unique_ptr<Session> at_loop() {
  auto s = std::make_unique<Session>(load_lab_image("stepping"));
  s->run_for(1);
  const LineTable& lines = s->line_table();
  uint32_t target = 0;
  for (uint32_t f = 0; f < lines.files().size(); ++f) {
    if (lines.files()[f].name != "stepping.cpp") continue;
    for (const auto& [line, address] : lines.code_lines(f))
      if (line == line_of("call factorial")) target = address;
  }
  EXPECT_NE(target, 0u);
  s->add_breakpoint(target);
  s->run_for(100000);
  s->remove_breakpoint(target);
  EXPECT_EQ(where(*s), at("call factorial"));
  return s;
}

uint32_t ticks(Session& s) {
  return s.inspect([](Machine& m) { return m.read_symbol("ticks").value_or(0); });
}

TEST(SourceStep, NextGoesLineByLineInMainWithCallsRunThrough) {
  auto s = at_loop();
  const uint32_t sp = s->read_register(13);
  const uint32_t ticks_before = ticks(*s);
  // Each next: to the following line of main; factorial's recursion, the
  // library division, the call through the pointer and the interrupts
  // that come meanwhile all run through.
  for (const char* mark : {"divide", "call pointer", "store result", "loop", "call factorial", "divide"}) {
    const Session::SourceStepResult r = s->source_step_now(SourceStepKind::kOver);
    EXPECT_EQ(r.end, End::kArrived) << mark << ": " << r.message;
    EXPECT_EQ(where(*s), at(mark)) << r.message;
    EXPECT_EQ(s->read_register(13), sp) << mark;
    EXPECT_EQ(s->read_register(kRegXpsr) & 0x1FF, 0u) << "still in a handler at " << mark;
    // The step's own stop at a call's return point is no breakpoint halt.
    EXPECT_EQ(s->inspect([](Machine& m) { return m.halt(); }), Halt::kNone) << mark;
  }
  EXPECT_GT(ticks(*s), ticks_before) << "no interrupt came during the steps";
}

TEST(SourceStep, StepGoesIntoFunctionsWithLinesAndOverTheLibraryRoutine) {
  auto s = at_loop();
  // Into factorial, at its entry, then its first statement.
  Session::SourceStepResult r = s->source_step_now(SourceStepKind::kLine);
  EXPECT_EQ(r.end, End::kArrived) << r.message;
  EXPECT_EQ(where(*s), at("factorial"));
  EXPECT_EQ(s->read_register(15), *s->function_address("factorial"));
  EXPECT_NE(r.message.find("factorial"), std::string::npos) << r.message;
  r = s->source_step_now(SourceStepKind::kLine);
  EXPECT_EQ(where(*s), at("base")) << r.message;
  // Recursion: step goes into the inner calls, each from its entry.
  for (int n = 4; n >= 1; --n) {
    r = s->source_step_now(SourceStepKind::kLine);
    EXPECT_EQ(where(*s), at("recurse")) << r.message;
    r = s->source_step_now(SourceStepKind::kLine);
    EXPECT_EQ(where(*s), at("factorial")) << r.message;
    EXPECT_EQ(s->read_register(0), uint32_t(n)) << "n of the inner call";
    r = s->source_step_now(SourceStepKind::kLine);
    EXPECT_EQ(where(*s), at("base")) << r.message;
  }
  // At the base of the recursion, step goes on through the returns: each
  // return lands at the start of the multiply line of the caller.
  r = s->source_step_now(SourceStepKind::kLine);
  EXPECT_EQ(r.end, End::kReturned) << r.message;
  EXPECT_EQ(where(*s), at("multiply")) << r.message;
  // From main, step goes over the library division (its source is
  // assembly) to the next line of main.
  for (int i = 0; i < 4; ++i) s->source_step_now(SourceStepKind::kOut);
  ASSERT_EQ(where(*s), at("divide"));
  r = s->source_step_now(SourceStepKind::kLine);
  EXPECT_EQ(r.end, End::kArrived) << r.message;
  EXPECT_EQ(where(*s), at("call pointer")) << r.message;
}

TEST(SourceStep, FinishReturnsToTheCallerOfThisFrameNotOfADeeperOne) {
  auto s = at_loop();
  const uint32_t main_sp = s->read_register(13);
  // Three calls deep into factorial (n = 3).
  s->source_step_now(SourceStepKind::kLine);
  s->source_step_now(SourceStepKind::kLine);
  for (int i = 0; i < 2; ++i) {
    s->source_step_now(SourceStepKind::kLine);
    s->source_step_now(SourceStepKind::kLine);
    s->source_step_now(SourceStepKind::kLine);
  }
  ASSERT_EQ(where(*s), at("base"));
  ASSERT_EQ(s->read_register(0), 3u);
  const uint32_t sp3 = s->read_register(13);
  // Out of factorial(3): back in factorial(4), at the return point of its
  // call, with 3! = 6 returned and the stack of that frame.
  Session::SourceStepResult r = s->source_step_now(SourceStepKind::kOut);
  // (The call is the last instruction of its line: the return point
  // begins the next one.)
  EXPECT_EQ(r.end, End::kReturned) << r.message;
  EXPECT_EQ(where(*s), at("multiply")) << r.message;
  EXPECT_EQ(s->read_register(0), 6u);
  EXPECT_GT(s->read_register(13), sp3);
  // Out twice more: in main, 5! returned.
  s->source_step_now(SourceStepKind::kOut);
  r = s->source_step_now(SourceStepKind::kOut);
  EXPECT_EQ(r.end, End::kReturned) << r.message;
  EXPECT_EQ(where(*s), at("divide")) << r.message;
  EXPECT_EQ(s->read_register(0), 120u);
  EXPECT_EQ(s->read_register(13), main_sp);
  EXPECT_NE(r.message.find("returned to"), std::string::npos) << r.message;
}

TEST(SourceStep, NextAtTheLastLineOfAFunctionStopsInItsCaller) {
  auto s = at_loop();
  // next to the pointer call, step into twice (through the pointer), next
  // twice: the second next leaves twice and stops in main, at the return
  // point (which begins the next line: the call ends its own).
  s->source_step_now(SourceStepKind::kOver);
  s->source_step_now(SourceStepKind::kOver);
  ASSERT_EQ(where(*s), at("call pointer"));
  Session::SourceStepResult r = s->source_step_now(SourceStepKind::kLine);
  EXPECT_EQ(where(*s), at("twice body")) << r.message;
  EXPECT_EQ(s->symbolize(s->read_register(15)), "twice");
  r = s->source_step_now(SourceStepKind::kOver);
  EXPECT_EQ(where(*s), at("twice return")) << r.message;
  r = s->source_step_now(SourceStepKind::kOver);
  EXPECT_EQ(r.end, End::kReturned) << r.message;
  EXPECT_EQ(where(*s), at("store result")) << r.message;
  EXPECT_NE(r.message.find("returned to"), std::string::npos) << r.message;
}

TEST(SourceStep, ABreakpointOnTheWayEndsTheStepThere) {
  auto s = at_loop();
  const uint32_t twice = *s->function_address("twice");
  s->add_breakpoint(twice);
  // next over main's lines: the call through the pointer meets it.
  Session::SourceStepResult r;
  for (int i = 0; i < 3 && r.end != End::kBreakpoint; ++i) r = s->source_step_now(SourceStepKind::kOver);
  EXPECT_EQ(r.end, End::kBreakpoint) << r.message;
  EXPECT_EQ(s->read_register(15), twice);
  EXPECT_NE(r.message.find("breakpoint"), std::string::npos) << r.message;
}

TEST(SourceStep, IsDeterministic) {
  auto a = at_loop();
  auto b = at_loop();
  for (SourceStepKind k : {SourceStepKind::kLine, SourceStepKind::kLine, SourceStepKind::kOut, SourceStepKind::kOver,
                           SourceStepKind::kOver, SourceStepKind::kLine, SourceStepKind::kOver}) {
    a->source_step_now(k);
    b->source_step_now(k);
    EXPECT_EQ(a->inspect([](Machine& m) { return m.cycles(); }), b->inspect([](Machine& m) { return m.cycles(); }));
    EXPECT_EQ(a->read_register(15), b->read_register(15));
  }
}

TEST(SourceStep, ALineThatNeverEndsStopsAtTheLimitWithASentence) {
  // bytecopy's loop: its two lines repeat without end, but the step over
  // of one of them ends at the other; pressonce_hang's loop is one line.
  Session s(load_lab_image("mutants/pressonce_hang"));
  s.run_for(2000);
  const std::string line = where(s);
  ASSERT_FALSE(line.empty());
  const Session::SourceStepResult r = s.source_step_now(SourceStepKind::kOut, Scheduler::kCpuHz / 100);
  EXPECT_EQ(r.end, End::kGoing);
  EXPECT_NE(r.message.find("did not end within 10 ms of board time"), std::string::npos) << r.message;
}

TEST(SourceStep, OnTheRunnerThreadItPausesWhenDoneAndPauseEndsIt) {
  auto s = at_loop();
  s->start(true);
  ASSERT_EQ(s->source_step(SourceStepKind::kOver), "");
  ASSERT_TRUE(eventually([&] { return !s->source_step_note().empty(); }));
  EXPECT_TRUE(s->status().paused);
  EXPECT_EQ(where(*s), at("divide"));
  EXPECT_NE(s->source_step_note().find("step over: at"), std::string::npos) << s->source_step_note();
  // A step out of main never ends by itself while the loop runs: pause.
  ASSERT_EQ(s->source_step(SourceStepKind::kOut), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(s->status().paused);
  s->pause();
  EXPECT_TRUE(s->status().paused);
  EXPECT_NE(s->source_step_note().find("paused at"), std::string::npos) << s->source_step_note();
  // The board goes on as a run afterwards.
  s->resume();
  EXPECT_TRUE(eventually([&] { return !s->status().paused; }));
  EXPECT_EQ(s->source_step_note(), "");
}

TEST(SourceStep, CourseProgramsStepOverTheirMainLines) {
  // bounceball's main: next over the lines of its loop (the delays and
  // the display calls run through) reaches each line of main in turn.
  Session s(load_lab_image("bounceball"));
  ASSERT_TRUE(s.function_address("main"));
  s.add_breakpoint(*s.function_address("main"));
  s.run_for(1'000'000);
  s.clear_debug_points();
  ASSERT_EQ(s.symbolize(s.read_register(15)), "main");
  std::vector<std::string> seen;
  for (int i = 0; i < 12; ++i) {
    const Session::SourceStepResult r = s.source_step_now(SourceStepKind::kOver);
    ASSERT_TRUE(r.end == End::kArrived) << r.message;
    EXPECT_EQ(s.symbolize(s.read_register(15)).rfind("main", 0), 0u) << r.message;
    seen.push_back(where(s));
  }
  // The loop comes round: some line is seen again.
  std::vector<std::string> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_NE(std::unique(sorted.begin(), sorted.end()), sorted.end());
}

TEST(SourceStep, AtO2WithInliningNextStaysInMainsOwnLines) {
  // Register accessors and the programs' small functions are inlined: each
  // next still ends at the start of a line of main's own source file, never
  // inside an inlined board header, and never in a callee.
  for (const char* program : {"variants/O2-inline/bounceball", "variants/O2-inline/chasegame",
                              "variants/O2-inline/latchcount"}) {
    Session s(load_lab_image(program));
    s.add_breakpoint(*s.function_address("main"));
    s.run_for(50'000'000);
    s.clear_debug_points();
    ASSERT_EQ(s.symbolize(s.read_register(15)), "main") << program;
    const std::string file = std::string(program).substr(std::string(program).rfind('/') + 1) + ".cpp:";
    for (int i = 0; i < 8; ++i) {
      const Session::SourceStepResult r = s.source_step_now(SourceStepKind::kOver);
      ASSERT_EQ(r.end, End::kArrived) << program << ": " << r.message;
      EXPECT_EQ(s.symbolize(s.read_register(15)).rfind("main", 0), 0u) << program << ": " << r.message;
      EXPECT_EQ(where(s).rfind(file, 0), 0u) << program << ": " << r.message;
      EXPECT_EQ(s.line_table().spot(s.read_register(15)).start, s.read_register(15)) << r.message;
    }
  }
}

TEST(LineTableFiles, NamesTheSourceFilesAndReadsOnlyThose) {
  Session s(load_lab_image("stepping"));
  const LineTable& lines = s.line_table();
  std::optional<uint32_t> file;
  for (uint32_t f = 0; f < lines.files().size(); ++f)
    if (lines.files()[f].name == "stepping.cpp") file = f;
  ASSERT_TRUE(file);
  std::string error;
  const auto text = lines.source_text(*file, &error);
  ASSERT_TRUE(text) << error;
  std::ifstream in(kStepSource);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(*text, want.str());
  // Each line with code has its first address; a comment line has none.
  bool found_base = false;
  for (const auto& [line, address] : lines.code_lines(*file)) {
    EXPECT_NE(line, 1u);
    if (line == line_of("base")) found_base = lines.where(address) == at("base");
  }
  EXPECT_TRUE(found_base);
  EXPECT_FALSE(lines.source_text(uint32_t(lines.files().size()), &error));
  EXPECT_FALSE(lines.file_index("/etc/passwd"));
}

TEST(LineTableFiles, AnImageNamedByARelativePathFindsItsSourcesAsAnAbsoluteOne) {
  // The folders above the image are looked in for a build that moved: from
  // the image's whole path, also when the command line named it relatively.
  namespace fs = std::filesystem;
  const fs::path image = fs::path(LAB_IMAGE_DIR) / "stepping.elf";
  const LineTable absolute = LineTable::read(image.string());
  const LineTable relative = LineTable::read(fs::relative(image).string());
  ASSERT_FALSE(relative.empty());
  ASSERT_EQ(relative.files().size(), absolute.files().size());
  for (uint32_t f = 0; f < absolute.files().size(); ++f) {
    std::string e1, e2;
    const auto a = absolute.source_text(f, &e1);
    const auto r = relative.source_text(f, &e2);
    EXPECT_EQ(a.has_value(), r.has_value()) << absolute.files()[f].path << ": " << e1 << " / " << e2;
    if (a && r) {
      EXPECT_EQ(*a, *r);
    }
  }
}

}  // namespace
}  // namespace labsim
