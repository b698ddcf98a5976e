// The check language's events and counts on real runs: a case that ends at
// a frame, an access or a function's entry; a state taken at an event; an
// input given at an event; accesses counted in the run and between marks.
// Each row is one case on one course image, passed or failed with the
// sentence it must give.
#include <gtest/gtest.h>

#include <string>

#include "sim/session/checks/check_run.h"
#include "sim/session/checks/checks.h"

namespace labsim::checks {
namespace {

struct Row {
  const char* what;
  const char* program;
  const char* body;     // the case below its name, indented four spaces
  const char* verdict;  // "passed", or a part of the difference
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.what; }

const Row kRows[] = {
    {"until a frame stops the run there", "bounceball",
     "    limit: 100ms\n    until: {frame: 3}\n    expect:\n      - display: {frames: 3}\n      - halt: no-fault\n",
     "passed"},
    {"an until that never comes fails the case", "bounceball",
     "    limit: 1ms\n    until: {frame: 5000}\n    expect:\n      - halt: no-fault\n",
     "expected the case to end at frame 5000 within 1 ms, got limit reached"},
    {"until an access ends right after it", "pressonce",
     "    limit: 1ms\n    until: {access: \"W8 port D high output byte = 0x40\", nth: 3}\n    expect:\n"
     "      - {high_output: 0x40}\n      - count: W8 port D high output byte = 0x10\n        times: 3\n",
     "passed"},
    {"until an entry stops before the function runs", "pressonce",
     "    inputs: [at 100us press 5]\n    limit: 1ms\n    until: {entered: out7seg}\n    expect:\n      - {output: 0}\n",
     "passed"},
    {"a state at an access event", "pressonce",
     "    limit: 1ms\n    expect:\n      - {at: {access: \"W8 port D high output byte = 0x20\", nth: 2}, high_output: 0x10}\n",
     "at the 2nd W8 0x40020C15 (port D high output byte) = 0x20 expected the port D high output byte 0x10, got 0x20"},
    {"a state at an event that never comes", "pressonce",
     "    limit: 1ms\n    expect:\n      - {at: {access: \"W8 port D high output byte = 0xF0\"}, high_output: 0xF0}\n",
     "expected a state at the first W8 0x40020C15 (port D high output byte) = 0xF0, which did not come"},
    {"an input at an access event", "pressonce",
     "    inputs: [{access: \"W8 port D high output byte = 0\", after: 100us, do: press 5}]\n    limit: 1ms\n"
     "    expect:\n      - count: W8 port D low output byte = 0x6D\n        times: 1\n      - {digit: \"5\"}\n",
     "passed"},
    {"an input at a frame", "chasegame",
     "    inputs: [{frame: 2, do: press 2}]\n    limit: 400ms\n    until: returned\n    expect:\n"
     "      - count: W8 port D high output byte = 0x10\n        times: 13\n",
     "passed"},
    {"a count between successive accesses", "pressonce",
     "    limit: 1ms\n    expect:\n      - count: R8 port D high input byte\n        per: W8 port D high output byte = 0\n"
     "        times: 4\n",
     "passed"},
    {"a count between accesses that differs", "pressonce",
     "    limit: 1ms\n    expect:\n      - count: R8 port D high input byte\n        per: W8 port D high output byte = 0\n"
     "        at_most: 3\n",
     "expected at most 3 of R8 0x40020C11 (port D high input byte) between the 1st and the 2nd W8 0x40020C15 (port D high "
     "output byte) = 0x0 (cycles "},
    {"a count per frame", "bounceball",
     "    limit: 100ms\n    until: {frame: 4}\n    expect:\n      - count: W32 SysTick reload register = 41\n"
     "        per: frame\n        at_least: 150\n        at_most: 170\n",
     "passed"},
    {"a count per frame needs two frames", "bounceball",
     "    limit: 100ms\n    until: {frame: 1}\n    expect:\n      - count: W32 SysTick reload register = 41\n"
     "        per: frame\n        times: 160\n",
     "between successive frames, but 1 came"},
    {"a count of the whole run", "linedemo",
     "    limit: 500ms\n    until: returned\n    expect:\n      - count: W32 SysTick reload register\n        times: 1999\n",
     "expected 1999 of W32 0xE000E014 (SysTick reload register), got 2000"},
};

class EventsTest : public ::testing::TestWithParam<Row> {};

TEST_P(EventsTest, Verdict) {
  const Row& row = GetParam();
  std::string text = std::string("program: ") + row.program + "\ncases:\n  - name: c\n" + row.body;
  std::string error;
  auto f = parse_checks(text, "t.yaml", "", &error);
  ASSERT_TRUE(f.has_value()) << error;
  std::string image = std::string(LAB_IMAGE_DIR) + "/" + row.program + ".elf";
  auto m = Machine::load(image, f->program, &error);
  ASSERT_NE(m, nullptr) << error;
  ASSERT_EQ(resolve_phrases(&*f, *m), "");
  auto t = run_case(image, *f, f->cases[0], RunLimits{}, &error);
  ASSERT_NE(t, nullptr) << error;
  CaseResult r = evaluate(f->cases[0], *t);
  if (std::string(row.verdict) == "passed") {
    EXPECT_TRUE(r.passed) << r.difference;
  } else {
    EXPECT_FALSE(r.passed);
    EXPECT_NE(r.difference.find(row.verdict), std::string::npos) << r.difference;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, EventsTest, ::testing::ValuesIn(kRows));

}  // namespace
}  // namespace labsim::checks
