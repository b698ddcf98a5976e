// The session's faces of time travel: back to the previous finished frame
// of the display, and to any cycle of the recorded run (a timeline).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "sim/session/session.h"
#include "tests/env/lab_machine.h"

namespace labsim {
namespace {

using test::load_lab_image;

uint64_t cycles(Session& s) {
  return s.inspect([](Machine& m) { return m.cycles(); });
}
uint64_t frames(Session& s) {
  return s.inspect([](Machine& m) { return m.display().frames(); });
}
Display::Frame screen(Session& s) {
  return s.inspect([](Machine& m) { return m.display().screen(); });
}
Display::Frame newest_frame(Session& s) {
  return s.inspect([](Machine& m) { return m.display().history().back(); });
}

TEST(Rewind, StepBackFrameStandsBeforeTheCallThatClosedTheLastFrame) {
  Session s(load_lab_image("bounceball"));
  // Some 25 ms moments of the history and many frames.
  s.run_for(30'000'000);
  const uint64_t present = cycles(s);
  const uint64_t f = frames(s);
  ASSERT_GT(f, 3u);
  const std::vector<uint32_t> breakpoints_before = [&] {
    s.add_breakpoint(*s.function_address("main") & ~1u);
    return s.breakpoints();
  }();
  for (uint64_t k = 1; k <= 3; ++k) {
    ASSERT_TRUE(s.step_back_frame()) << k;
    const uint64_t here = cycles(s);
    EXPECT_LT(here, present);
    EXPECT_EQ(frames(s), f - k);
    // The pc is at the display call (an SVC) whose step closes frame f-k+1,
    // the screen as it stands now.
    const uint32_t pc = s.read_register(15);
    const std::string code = s.read_memory(pc, 2);
    ASSERT_EQ(code.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(code[1]), 0xDF) << "not an SVC at " << pc;
    const Display::Frame drawn = screen(s);
    s.step();
    EXPECT_EQ(frames(s), f - k + 1);
    EXPECT_EQ(newest_frame(s), drawn);
    ASSERT_EQ(s.go_to_cycle(here), "");
  }
  EXPECT_EQ(s.breakpoints(), breakpoints_before);
  // The present again, as it was.
  ASSERT_EQ(s.go_to_cycle(present), "");
  EXPECT_EQ(frames(s), f);
}

TEST(Rewind, StepBackFrameWithoutAFrameLeavesTheBoardWhereItWas) {
  for (const char* program : {"bytecopy", "bounceball"}) {
    Session s(load_lab_image(program));
    // bounceball closes no frame in its first 1000 cycles.
    s.run_for(1000);
    const uint64_t at = cycles(s);
    const uint32_t pc = s.read_register(15);
    EXPECT_FALSE(s.step_back_frame()) << program;
    EXPECT_EQ(cycles(s), at) << program;
    EXPECT_EQ(s.read_register(15), pc) << program;
  }
}

TEST(Rewind, TravelToTakesTheBoundaryAtOrAfterTheCycleWithinTheRecordedRun) {
  Session s(load_lab_image("bounceball"));
  s.run_for(10'000'000);
  const uint64_t present = cycles(s);
  const uint32_t pc_present = s.read_register(15);
  for (const uint64_t asked : {uint64_t{1}, uint64_t{4'000'001}, uint64_t{7'777'777}, present - 1}) {
    ASSERT_EQ(s.travel_to(asked), "") << asked;
    const uint64_t here = cycles(s);
    EXPECT_GE(here, asked);
    // The boundary before it lies before the cycle asked.
    ASSERT_TRUE(s.step_back());
    EXPECT_LT(cycles(s), asked) << asked;
  }
  // Beyond the present: the present; before the beginning: the beginning.
  ASSERT_EQ(s.travel_to(present + 1'000'000), "");
  EXPECT_EQ(cycles(s), present);
  EXPECT_EQ(s.read_register(15), pc_present);
  ASSERT_EQ(s.travel_to(0), "");
  EXPECT_EQ(cycles(s), 0u);
  EXPECT_EQ(s.read_register(15), s.machine().image().entry() & ~1u);
  // The history off: refused in a sentence.
  s.set_history(false);
  EXPECT_EQ(s.travel_to(5), "the history is off");
}

// "bounceball.c:42" of the pc, "" where the image has no line for it.
std::string line_of_pc(Session& s) {
  static const std::regex line(R"(, ([^,()]+:\d+)\)$)");
  std::smatch m;
  const std::string d = s.describe_address(s.read_register(15));
  return std::regex_search(d, m, line) ? m[1].str() : "";
}

TEST(Rewind, StepBackLineGoesToTheFirstInstructionOfTheLineBefore) {
  for (const uint64_t start : {uint64_t{3'000'000}, uint64_t{9'000'001}, uint64_t{21'000'000}}) {
    Session s(load_lab_image("bounceball"));
    s.run_for(start);
    // Forward by instructions, each moment with its line, until the line
    // changed three times.
    std::vector<std::pair<uint64_t, std::string>> ran{{cycles(s), line_of_pc(s)}};
    int changes = 0;
    std::string last = ran.back().second;
    while (changes < 3 && ran.size() < 100'000) {
      s.step();
      ran.emplace_back(cycles(s), line_of_pc(s));
      if (!ran.back().second.empty() && ran.back().second != last) {
        ++changes;
        last = ran.back().second;
      }
    }
    ASSERT_EQ(changes, 3) << "from cycle " << start;
    // The line that ran before the present one, and where its run began.
    const std::string present = ran.back().second;
    size_t i = ran.size() - 1;
    while (i > 0 && (ran[i].second.empty() || ran[i].second == present)) --i;
    const std::string before = ran[i].second;
    uint64_t begun = ran[i].first;
    while (i > 0 && (ran[i - 1].second.empty() || ran[i - 1].second == before)) {
      --i;
      if (ran[i].second == before) begun = ran[i].first;
    }
    ASSERT_GT(i, 0u) << "the line before began before the steps, from cycle " << start;
    ASSERT_TRUE(s.step_back_line());
    EXPECT_EQ(cycles(s), begun) << "from cycle " << start << ", line " << before;
    EXPECT_EQ(line_of_pc(s), before);
  }
}

TEST(Rewind, AProgramThatEndedIsSteppedBackAndRunsOnFromThere) {
  Session s(load_lab_image("linedemo"));
  ASSERT_EQ(s.run_for(2'000'000'000), Halt::kReturned);
  const uint64_t ended = cycles(s);
  const uint64_t f = frames(s);
  ASSERT_TRUE(s.step_back_frame());
  EXPECT_EQ(frames(s), f - 1);
  EXPECT_EQ(s.status().halt, Halt::kNone);
  // On from there: the same ending at the same cycle.
  EXPECT_EQ(s.run_for(2'000'000'000), Halt::kReturned);
  EXPECT_EQ(cycles(s), ended);
  EXPECT_EQ(frames(s), f);
}

TEST(Rewind, StepBackLineAtTheStartLeavesTheBoardThere) {
  Session s(load_lab_image("bounceball"));
  EXPECT_FALSE(s.step_back_line());
  EXPECT_EQ(cycles(s), 0u);
}

}  // namespace
}  // namespace labsim
