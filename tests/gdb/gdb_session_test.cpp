// A real gdb-multiarch in batch mode against `labsim run IMAGE --gdb PORT`:
// the student's view of the stub (start, registers, peripheral memory,
// watchpoints on port registers, stepping over display calls, finish).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "tests/gdb/gdb_harness.h"
#include "tests/web/vcd_reader.h"

namespace labsim {
namespace {

using test::GdbRun;
using test::run_gdb;

// What every session must show: gdb connected without warnings, and labsim
// ended cleanly when gdb went away.
void expect_clean(const GdbRun& r) {
  EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Remote connection closed"), std::string::npos) << r.output;
  EXPECT_EQ(r.labsim_status, 0) << "labsim stderr:\n" << r.labsim_stderr;
}

TEST(GdbSession, StartsAtStartupAndMainSeesTheInitialStack) {
  const GdbRun r = run_gdb("bytecopy",
                           "print $pc == startup\n"
                           "break *main\n"
                           "continue\n"
                           "print/x $sp\n"
                           "print/x $msp\n"
                           "info registers\n"
                           "info registers primask control psp\n");
  expect_clean(r);
  EXPECT_NE(r.output.find("startup () at "), std::string::npos) << r.output;  // stopped at startup on connect
  EXPECT_NE(r.output.find("$1 = true"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Breakpoint 1, "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("main ()"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("$2 = 0x2001c000"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("$3 = 0x2001c000"), std::string::npos) << r.output;
  // info registers: the core registers with gdb's decoding of the stack pointer and pc.
  for (const char* reg : {"r0 ", "r12 ", "sp ", "lr ", "pc ", "xpsr "}) {
    EXPECT_TRUE(std::regex_search(r.output, std::regex(std::string("\n") + reg + " *0x[0-9a-f]+"))) << reg << "\n" << r.output;
  }
  EXPECT_TRUE(std::regex_search(r.output, std::regex("\nsp +0x2001c000 +0x2001c000"))) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex("\npc +0x[0-9a-f]+ +0x[0-9a-f]+ <main\\(\\)>"))) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex("\nprimask +0x0 +0"))) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex("\ncontrol +0x0 +0"))) << r.output;
}

TEST(GdbSession, ReadsPeripheralRegistersAndWatchesThePortDOutputByte) {
  // The process id keeps runs of other checkouts at the same time apart.
  const std::string log = ::testing::TempDir() + "gdb_io_log_" + std::to_string(getpid()) + ".txt";
  std::remove(log.c_str());
  const GdbRun r = run_gdb("bytecopy",
                           "x/wx 0x40020C00\n"  // port D mode register before app_init: reset value
                           "break app_init\n"
                           "continue\n"
                           "finish\n"
                           "x/wx 0x40020C00\n"  // after it: outputs on 0-7
                           "watch *(unsigned char *)0x40020C14\n"
                           "monitor switches 0x5a\n"
                           "continue\n"
                           "x/bx 0x40020C14\n"
                           "x/bx 0x40020C11\n"
                           "monitor switches 0xc3\n"
                           "continue\n"
                           "delete\n"
                           "rwatch *(unsigned char *)0x40020C11\n"
                           "continue\n"
                           "delete\n"
                           "monitor io-log on " + log + "\n"
                           "stepi 8\n"
                           "monitor io-log off\n");
  expect_clean(r);
  EXPECT_NE(r.output.find("0x40020c00:\t0x00000000"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("0x40020c00:\t0x00005555"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Hardware watchpoint 2: *(unsigned char *)0x40020C14"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Old value = 0 '\\000'\nNew value = 90 'Z'"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("0x40020c14:\t0x5a"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("0x40020c11:\t0x5a"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Old value = 90 'Z'\nNew value = 195 '\\303'"), std::string::npos) << r.output;
  // A read watchpoint on the input byte: the loop's next load.
  EXPECT_NE(r.output.find("Hardware read watchpoint 3: *(unsigned char *)0x40020C11\n\nValue = 195 '\\303'"),
            std::string::npos)
      << r.output;
  // The access log of those steps: the loop's load and store, as the command line writes it.
  const std::string logged = test::read_file(log);
  EXPECT_TRUE(std::regex_search(logged, std::regex(R"(\n?[0-9]+ 0x2000[0-9A-F]{4} R 8 0x40020C11 0xC3 port D high input byte\n)")))
      << logged;
  EXPECT_TRUE(std::regex_search(logged, std::regex(R"(\n[0-9]+ 0x2000[0-9A-F]{4} W 8 0x40020C14 0xC3 port D low output byte\n)")))
      << logged;
  std::remove(log.c_str());
}

// monitor reg in a real gdb: port D's mode by field before and after
// app_init, by name and in the readable form, and SysTick's control
// register looked at twice with its count flag left set.
TEST(GdbSession, MonitorRegShowsPortDModeByField) {
  const GdbRun r = run_gdb("bytecopy",
                           "monitor reg port D mode\n"
                           "break app_init\n"
                           "continue\n"
                           "finish\n"
                           "monitor reg GPIOD_MODER\n"
                           "set {unsigned int}0xE000E014 = 99\n"
                           "set {unsigned int}0xE000E010 = 5\n"
                           "stepi 200\n"
                           "monitor reg SYST_CSR\n"
                           "monitor reg SYST_CSR\n"
                           "monitor reg\n");
  expect_clean(r);
  const std::string head = "GPIOD_MODER (port D mode register, 0x40020C00, 32 bits) = ";
  const size_t before = r.output.find(head + "0x00000000\n");
  const size_t after = r.output.find(head + "0x00005555\n");
  ASSERT_NE(before, std::string::npos) << r.output;
  ASSERT_NE(after, std::string::npos) << r.output;
  EXPECT_LT(before, after);
  EXPECT_TRUE(std::regex_search(r.output.substr(before, after - before), std::regex(R"(\[7:6\] +pin 3 mode +input\n)")))
      << r.output;
  EXPECT_TRUE(std::regex_search(r.output.substr(after), std::regex(R"(\[7:6\] +pin 3 mode +output\n)"))) << r.output;
  EXPECT_TRUE(std::regex_search(r.output.substr(after), std::regex(R"(\[17:16\] +pin 8 mode +input\n)"))) << r.output;
  // Both looks at the control register see the flag: looking did not clear it.
  const std::regex flag(R"(\[16\] +count flag +set\n)");
  const auto looks = std::distance(std::sregex_iterator(r.output.begin(), r.output.end(), flag), std::sregex_iterator());
  EXPECT_EQ(looks, 2) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(\n  EXTI_PR +0x40013C14  0x00000000  pending register\n)")))
      << r.output;
}

TEST(GdbSession, StepiOverADisplayCallGoesToTheNextInstruction) {
  const GdbRun r = run_gdb("linedemo",
                           "break *main\n"
                           "continue\n"
                           // Step until the pc is on an SVC (0xDFxx), at most 500 steps.
                           "set $n = 0\n"
                           "while (*(unsigned short *)$pc & 0xff00) != 0xdf00 && $n < 500\n"
                           "  stepi\n"
                           "  set $n = $n + 1\n"
                           "end\n"
                           "set $svc = $pc\n"
                           "print/x *(unsigned short *)$svc\n"
                           "print $sp\n"
                           "stepi\n"
                           "print $pc - $svc\n"
                           "print $sp\n");
  expect_clean(r);
  // The first display call of linedemo is graphic_initalize's SVC #0xF0.
  EXPECT_NE(r.output.find("$1 = 0xdff0"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("$3 = 2"), std::string::npos) << r.output;
  // The call changes no stack pointer: the same value before and after.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m, std::regex(R"(\$2 = \(void \*\) (0x[0-9a-f]+))"))) << r.output;
  EXPECT_NE(r.output.find("$4 = (void *) " + m[1].str()), std::string::npos) << r.output;
}

TEST(GdbSession, FinishOutOfDrawLineReturnsItsResult) {
  const GdbRun r = run_gdb("linedemo",
                           "break draw_line\n"
                           "continue\n"
                           "print l->start\n"
                           "finish\n"
                           "monitor display\n");
  expect_clean(r);
  EXPECT_NE(r.output.find("Breakpoint 1, draw_line"), std::string::npos) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex("\nmain \\(\\) at [^\n]*linedemo.cpp:[0-9]+\n"))) << r.output;
  EXPECT_NE(r.output.find("Value returned is $2 = 1"), std::string::npos) << r.output;
  // monitor display: 64 rows of 128 pixels, and the first line is on the screen.
  EXPECT_TRUE(std::regex_search(r.output, std::regex("(\n[.#]{128}){64}\n"))) << r.output;
  EXPECT_NE(r.output.find('#'), std::string::npos) << r.output;
}

// bytecopy leaves SysTick alone, so the debugger can start it and look at
// it: reading the control register must not clear COUNTFLAG, and once the
// SysTick interrupt is enabled a single step takes it as the chip would
// (here through the environment's unset slot 15).
TEST(GdbSession, DebuggerReadsHaveNoSideEffectAndSteppingTakesDueInterrupts) {
  const GdbRun r = run_gdb("bytecopy",
                           "set *(unsigned int *)0xE000E014 = 50\n"  // reload value
                           "set *(unsigned int *)0xE000E018 = 0\n"   // current value
                           "set *(unsigned int *)0xE000E010 = 5\n"   // enable, processor clock
                           "break app_init\n"
                           "continue\n"
                           "finish\n"
                           "stepi 100\n"
                           "x/wx 0xE000E010\n"
                           "x/wx 0xE000E010\n"
                           "print/x *(unsigned int *)0xE000E010\n"
                           "set *(unsigned int *)0xE000E010 = 7\n"  // and the interrupt
                           "stepi 100\n"
                           "print $pc\n");
  expect_clean(r);
  const std::regex ctrl("0xe000e010:\t0x00010005");
  EXPECT_EQ(std::distance(std::sregex_iterator(r.output.begin(), r.output.end(), ctrl), std::sregex_iterator()), 2)
      << r.output;
  EXPECT_NE(r.output.find("$1 = 0x10005"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("unhandled exception 15 (SysTick)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Program received signal SIGSEGV"), std::string::npos) << r.output;
}

// The case a student meets first in chasegame: stop in the collision test,
// look at both objects, then let the game end (with no key held it ends by
// itself when the ball runs into the spider).
TEST(GdbSession, InspectsBothObjectsInObjectsOverlapAndPlaysToTheEnd) {
  const GdbRun r = run_gdb("chasegame",
                           "break objects_overlap\n"
                           "continue\n"
                           "print o1->geo->sizex\n"
                           "print *o2\n"
                           "finish\n"
                           "watch ball.posx\n"  // a variable in SRAM
                           "continue\n"
                           "delete\n"
                           "continue\n"
                           "print ball.posx\n");
  expect_clean(r);
  EXPECT_NE(r.output.find("Breakpoint 1, objects_overlap (o1="), std::string::npos) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(\$1 = [0-9]+)"))) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(\$2 = \{geo = 0x[0-9a-f]+ <[a-z_]+>, dirx = -?[0-9]+, diry = -?[0-9]+, posx = [0-9]+, posy = [0-9]+)")))
      << r.output;
  EXPECT_NE(r.output.find("Value returned is $3 = 0"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("labsim: main returned; the core stays in startup's endless loop"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("in startup () at "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Hardware watchpoint 2: ball.posx\n\nOld value = 5\nNew value = 9"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("$4 = 56"), std::string::npos) << r.output;  // where the ball was caught
}

// Inputs through monitor commands reach the program: holding key 6 steers
// the spider right by 4 a pass.
TEST(GdbSession, MonitorPressHoldsAKeyForTheProgram) {
  const GdbRun r = run_gdb("chasegame",
                           "break objects_overlap\n"
                           "continue\n"
                           "print o2->posx\n"
                           "monitor press 6\n"
                           "continue 3\n"
                           "print o2->dirx\n"
                           "print o2->posx - $1\n"
                           "monitor release 6\n"
                           "continue 2\n"
                           "print o2->dirx\n"
                           "monitor press 10\n");
  expect_clean(r);
  EXPECT_NE(r.output.find("$1 = 50"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("$2 = 4"), std::string::npos) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(\$3 = (4|8|12)\n)"))) << r.output;
  EXPECT_NE(r.output.find("$4 = 0"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("labsim: bad key \"10\" (a key is one hexadecimal digit 0-F); for example: monitor press 6"),
            std::string::npos)
      << r.output;
}

// `monitor reset` in a run traced with --vcd: the trace's time goes on
// from the reset instead of going back to 0 (the reader fails on time that
// goes back), a pulse on its reset line marks it, and the keypad scan
// starts again after it.
TEST(GdbSession, MonitorResetKeepsTheVcdTimeGoingForward) {
  const std::string vcd = ::testing::TempDir() + "/gdb_reset_" + std::to_string(::getpid()) + ".vcd";
  std::remove(vcd.c_str());
  const GdbRun r = run_gdb("pressonce",
                           "break kbdGetCol\n"
                           "continue 40\n"
                           "monitor reset\n"
                           "continue 40\n"
                           "delete\n",
                           {"--vcd", vcd});
  expect_clean(r);
  EXPECT_NE(r.output.find("labsim: board reset"), std::string::npos) << r.output;
  const std::string text = test::read_file(vcd);
  std::remove(vcd.c_str());
  ASSERT_FALSE(text.empty()) << "no VCD written; labsim stderr:\n" << r.labsim_stderr;
  const Vcd v = read_vcd(text);
  ASSERT_EQ(v.changes.count("reset"), 1u);
  std::vector<uint64_t> resets;
  for (auto [t, level] : v.changes.at("reset"))
    if (level) resets.push_back(t);
  ASSERT_EQ(resets.size(), 1u) << text.substr(0, 2000);
  EXPECT_GT(resets[0], 0u);
  int rises_after = 0;
  for (auto [t, level] : v.changes.at("PD12")) rises_after += level && t > resets[0];
  EXPECT_GE(rises_after, 2) << "the scan goes on after the reset";
  EXPECT_GT(v.end, resets[0]);
}

// The images are built for debugging: `next` walks draw_line's source lines
// in their order (at -O2 it jumped from the range checks straight to the
// branch), and each local shows its value once it is computed.
TEST(GdbSession, NextStepsThroughSourceLinesAndShowsTheLocals) {
  const GdbRun r = run_gdb("linedemo",
                           "break draw_line\n"
                           "continue\n"
                           "next 8\n"
                           "info line\n"
                           "print dy == l->end.y - l->start.y\n"
                           "print adx == (dx < 0 ? -dx : dx)\n"
                           "next\n"
                           "print ady == (dy < 0 ? -dy : dy)\n"
                           "info locals\n"
                           "kill\n");
  EXPECT_TRUE(std::regex_search(r.output, std::regex("Line 62 of \"[^\"]*linedemo.cpp\""))) << r.output;
  EXPECT_NE(r.output.find("$1 = true"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("$2 = true"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("$3 = true"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("<optimized out>"), std::string::npos) << r.output;
  for (const char* local : {"\ndx = ", "\ndy = ", "\nadx = ", "\nady = "}) {
    EXPECT_NE(r.output.find(local), std::string::npos) << local << r.output;
  }
}

// gdb's `watch` on a port byte that bytecopy stores at every pass: the
// continue returns only when a store changes it (the script sets the
// switches at 20 ms), where every store used to stop and gdb resumed at
// once, for ever; `awatch` stops at each store, changed or not.
TEST(GdbSession, WatchOnAPortByteStopsOnlyWhenTheByteChanges) {
  const std::string script = ::testing::TempDir() + "/gdb_watch_" + std::to_string(::getpid()) + ".script";
  std::ofstream(script) << "at 20ms switches 0x5a\n";
  const GdbRun r = run_gdb("bytecopy",
                           "break app_init\n"
                           "continue\n"
                           "finish\n"
                           "watch *(unsigned char *)0x40020C14\n"
                           "continue\n"
                           "monitor devices\n"
                           "delete\n"
                           "awatch *(unsigned char *)0x40020C14\n"
                           "continue\n"
                           "continue\n"
                           "delete\n",
                           {"--script", script});
  std::remove(script.c_str());
  expect_clean(r);
  EXPECT_NE(r.output.find("Hardware watchpoint 2: *(unsigned char *)0x40020C14\n\nOld value = 0 '\\000'\nNew value = 90 'Z'"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("switches: 0x5A"), std::string::npos) << r.output;
  const std::string same = "Hardware access (read/write) watchpoint 3: *(unsigned char *)0x40020C14\n\nValue = 90 'Z'";
  const size_t first = r.output.find(same);
  ASSERT_NE(first, std::string::npos) << r.output;
  EXPECT_NE(r.output.find(same, first + same.size()), std::string::npos) << "the second store stops too:\n" << r.output;
}

}  // namespace
}  // namespace labsim
