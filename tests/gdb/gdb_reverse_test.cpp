// A real gdb-multiarch in batch mode going back in time against `labsim
// run IMAGE --gdb PORT`: 40 stepi then 40 reverse-stepi give the same
// registers and stack; reverse-continue returns to the previous breakpoint
// with the state of then; a watch plus reverse-continue stops in the
// function that stored; reverse-next, reverse-step and reverse-finish
// follow the source back; who-wrote and who-pin answer through monitor.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/gdb/gdb_harness.h"

namespace labsim {
namespace {

using test::GdbRun;
using test::run_gdb;

// The text between "BEGIN name" and "END name" in gdb's output.
std::string block(const std::string& out, const std::string& name) {
  const size_t b = out.find("BEGIN " + name + "\n");
  const size_t e = out.find("END " + name + "\n");
  if (b == std::string::npos || e == std::string::npos || e < b) return "<no block " + name + ">";
  return out.substr(b + 7 + name.size(), e - b - 7 - name.size());
}

// Registers and the top of the stack as a block.
std::string state(const std::string& name) {
  return "echo BEGIN " + name + "\\n\n"
         "info registers r0 r1 r2 r3 r4 r5 r6 r7 r12 sp lr pc xpsr\n"
         "x/16wx $sp\n"
         "output ballobject\n"
         "echo \\n\n"
         "echo END " + name + "\\n\n";
}

void expect_clean(const GdbRun& r) {
  EXPECT_EQ(r.output.find("does not support"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Remote connection closed"), std::string::npos) << r.output;
  EXPECT_EQ(r.labsim_status, 0) << "labsim stderr:\n" << r.labsim_stderr;
}

TEST(GdbReverse, FortyStepiThenFortyReverseStepiGiveTheSameRegistersAndMemory) {
  const GdbRun r = run_gdb("bounceball",
                           "break move_ballobject\n"
                           "continue\n"
                           "delete\n" +
                               state("before") +
                               "stepi 40\n" + state("forward") +
                               "reverse-stepi 40\n" + state("after"));
  expect_clean(r);
  EXPECT_EQ(block(r.output, "before"), block(r.output, "after")) << r.output;
  EXPECT_NE(block(r.output, "before"), block(r.output, "forward")) << r.output;
  EXPECT_EQ(block(r.output, "before").find("<no block"), std::string::npos) << r.output;
}

TEST(GdbReverse, ReverseContinueReturnsToThePreviousBreakpointWithTheStateOfThen) {
  const GdbRun r = run_gdb("bounceball",
                           "break move_ballobject\n"
                           "continue\n" +
                               state("first") + "continue\n" + state("second") + "reverse-continue\n" +
                               state("back") + "reverse-continue\n" + "reverse-continue\n");
  expect_clean(r);
  EXPECT_EQ(block(r.output, "first"), block(r.output, "back")) << r.output;
  EXPECT_NE(block(r.output, "first"), block(r.output, "second")) << r.output;
  EXPECT_NE(r.output.find("No more reverse-execution history."), std::string::npos) << r.output;
}

TEST(GdbReverse, WatchAndReverseContinueStopInTheFunctionThatStored) {
  const GdbRun r = run_gdb("bounceball",
                           "break move_ballobject\n"
                           "continue\n"
                           "continue\n"
                           "continue\n"
                           "delete\n"
                           "watch ballobject.posx\n"
                           "reverse-continue\n"
                           "echo WHERE:\n"
                           "info symbol $pc\n");
  expect_clean(r);
  EXPECT_NE(r.output.find("Old value = "), std::string::npos) << r.output;
  const size_t where = r.output.find("WHERE:");
  ASSERT_NE(where, std::string::npos) << r.output;
  EXPECT_EQ(r.output.compare(where + 6, 15, "move_ballobject"), 0) << r.output;
}

TEST(GdbReverse, ReverseNextStepAndFinishFollowTheSourceBack) {
  const GdbRun r = run_gdb("bounceball",
                           "break move_ballobject\n"
                           "continue\n"
                           "next\n"
                           "next\n"
                           "next\n"
                           "echo AT:\n"
                           "info line *$pc\n"
                           "reverse-next\n"
                           "reverse-next\n"
                           "echo BACK:\n"
                           "info line *$pc\n"
                           "step\n"
                           "reverse-step\n"
                           "step\n"
                           "reverse-finish\n"
                           "echo FIN:\n"
                           "info symbol $pc\n");
  expect_clean(r);
  // reverse-finish from clear_ballobject: back at its call in move_ballobject.
  EXPECT_NE(r.output.find("FIN:move_ballobject + "), std::string::npos) << r.output;
  // Two lines back from the third: the line after the function's first.
  std::smatch at, back;
  ASSERT_TRUE(std::regex_search(r.output, at, std::regex("AT:Line (\\d+)"))) << r.output;
  ASSERT_TRUE(std::regex_search(r.output, back, std::regex("BACK:Line (\\d+)"))) << r.output;
  EXPECT_LT(std::stoi(back[1]), std::stoi(at[1])) << r.output;
}

TEST(GdbReverse, MonitorWhoWroteAndWhoPinNameTheStoreThatChangedTheOutput) {
  const GdbRun r = run_gdb("bytecopy",
                           "break main\n"
                           "continue\n"
                           "monitor switches 0x5a\n"
                           "delete\n"
                           "stepi 200\n"
                           "monitor who-wrote 0x40020C14\n"
                           "monitor who-pin D 1\n");
  expect_clean(r);
  EXPECT_TRUE(std::regex_search(r.output, std::regex("labsim: the instruction at 0x[0-9A-F]+ \\(main\\+0x[0-9A-F]+, "
                                                     "bytecopy.cpp:\\d+\\) in cycle \\d+ \\(0x0 -> 0x5A\\)")))
      << r.output;
  EXPECT_NE(r.output.find("(0x0 -> 0x1)"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace labsim
