// The fast-forward of wait loops is invisible: every lab program, with
// scripted inputs, gives the same JSON report, access log and pin trace with
// it and with --no-fast-forward, also for limits that end inside a skipped
// stretch; a breakpoint or watch inside a skipped loop sees every pass. The
// JIT is as invisible (the same files with --no-jit).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/env/machine.h"
#include "sim/env/programs.h"
#include "tests/cli/run_labsim.h"

namespace labsim {
namespace {

using test::slurp;

// A lab program of the table and the timed inputs for its devices.
struct LabRun {
  const char* name;
  const char* script;
};

// Inputs that take each course program through its input paths; a program
// not named here runs without inputs.
const std::map<std::string, const char*> kScripts = {
    {"bytecopy", "at 1ms switches 0x5a\nat 2500us switches 0xff\nat 6ms switches 0x00\nat 7ms switches 0x81\n"},
    {"pressonce", "at 1ms press 5\nat 2ms release 5\nat 3500us press a\nat 6ms release a\nat 7ms press 0\n"},
    {"latchcount", "at 1ms flag 0\nat 2ms flag 1\nat 2100us flag 2\nat 5ms flag 0\nat 8ms flag 1\n"},
    {"steerball", "at 1ms press 6\nat 4ms release 6\nat 5ms press 2\nat 9ms release 2\n"},
    {"chasegame", "at 1ms press 4\nat 3ms release 4\nat 6ms press 8\n"},
};

void PrintTo(const LabRun& r, std::ostream* os) { *os << r.name; }

// Every lab image of the program table.
std::vector<LabRun> lab_programs() {
  std::vector<LabRun> list;
  for (const Program& p : kPrograms) {
    if (p.kind != ProgramKind::kLabImage) continue;
    auto it = kScripts.find(p.name);
    list.push_back({p.name, it == kScripts.end() ? "" : it->second});
  }
  return list;
}

class FastForward : public testing::TestWithParam<LabRun> {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "/labsim_ff_" + GetParam().name + "_" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
    script_ = dir_ + "/inputs.script";
    std::ofstream(script_) << GetParam().script;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string image() const { return std::string(LAB_IMAGE_DIR) + "/" + GetParam().name + ".elf"; }

  // labsim run with `args`; returns stdout (the report) and checks the exit status.
  std::string run(const std::vector<std::string>& args) {
    std::string out = dir_ + "/out.txt";
    std::string cmd = std::string(LABSIM_BIN_DIR) + "/labsim run " + image() + " --headless --report json";
    if (*GetParam().script) cmd += " --script " + script_;
    for (const std::string& a : args) cmd += " " + a;
    cmd += " > " + out + " 2>/dev/null";
    int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status)) << cmd;
    EXPECT_LE(WEXITSTATUS(status), 1) << cmd;
    return slurp(out);
  }

  std::string dir_, script_;
};

TEST_P(FastForward, ReportsAreTheSameForEveryLimit) {
  // Limits that fall on no pass boundary in particular, inside stretches
  // that the fast-forward skips.
  // 336102: just after pressonce's scripted release, where a remembered
  // pass of the held key must not be taken again. 25 ms: many arrivals at
  // the same wait loops.
  for (const char* limit : {"--cycles 1000003", "--cycles 1680017", "--time 10ms", "--cycles 2345679",
                            "--cycles 336102", "--time 25ms"}) {
    std::string fast = run({limit});
    std::string slow = run({limit, "--no-fast-forward"});
    ASSERT_NE(fast.find("\"cycles\""), std::string::npos) << fast;
    EXPECT_EQ(fast, slow) << GetParam().name << " " << limit;
  }
}

TEST_P(FastForward, AccessLogsAndPinTracesAreTheSame) {
  std::string fast_log = dir_ + "/fast.log", slow_log = dir_ + "/slow.log";
  std::string fast_vcd = dir_ + "/fast.vcd", slow_vcd = dir_ + "/slow.vcd";
  std::string fast = run({"--time 9ms", "--io-log " + fast_log, "--vcd " + fast_vcd});
  std::string slow = run({"--time 9ms", "--io-log " + slow_log, "--vcd " + slow_vcd, "--no-fast-forward"});
  EXPECT_EQ(fast, slow);
  std::string a = slurp(fast_log), b = slurp(slow_log);
  EXPECT_GT(a.size(), 0u);
  EXPECT_TRUE(a == b) << GetParam().name << ": the access logs differ (" << a.size() << " and " << b.size()
                      << " bytes)";
  std::string va = slurp(fast_vcd), vb = slurp(slow_vcd);
  EXPECT_GT(va.size(), 0u);
  EXPECT_TRUE(va == vb) << GetParam().name << ": the pin traces differ (" << va.size() << " and " << vb.size()
                        << " bytes)";
  // The report of a run without the log is the same run.
  EXPECT_EQ(run({"--time 9ms"}), slow);
}

// The JIT is invisible in the same way: the same report, access log, pin
// trace and display with it and with --no-jit (the interpreter), with the
// fast-forward and without it (every pass of every wait loop compiled).
TEST_P(FastForward, TheJitChangesNothingOfARun) {
  for (bool fast_forward : {true, false}) {
    auto run_with = [&](const std::string& tag, bool jit) {
      std::vector<std::string> args = {"--time 9ms", "--io-log " + dir_ + "/" + tag + ".log",
                                       "--vcd " + dir_ + "/" + tag + ".vcd",
                                       "--screenshot " + dir_ + "/" + tag + ".png"};
      if (!fast_forward) args.push_back("--no-fast-forward");
      if (!jit) args.push_back("--no-jit");
      return run(args);
    };
    const std::string jit = run_with("jit", true), interpreter = run_with("interpreter", false);
    const std::string what = std::string(GetParam().name) + (fast_forward ? "" : " without the fast-forward");
    ASSERT_NE(jit.find("\"cycles\""), std::string::npos) << jit;
    EXPECT_EQ(jit, interpreter) << what;
    for (const char* kind : {".log", ".vcd", ".png"}) {
      const std::string a = slurp(dir_ + "/jit" + kind), b = slurp(dir_ + "/interpreter" + kind);
      EXPECT_GT(a.size(), 0u) << what << kind;
      EXPECT_TRUE(a == b) << what << ": the " << kind << " files differ (" << a.size() << " and " << b.size()
                          << " bytes)";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LabPrograms, FastForward, testing::ValuesIn(lab_programs()),
                         [](const testing::TestParamInfo<LabRun>& p) { return std::string(p.param.name); });

// The wait loop of bytecopy (copy the switches to the LEDs, for ever) with
// a breakpoint at its head, and a watch on the LED byte it writes: each
// stops on every pass at the same cycle as without the fast-forward, after
// the fast-forward has skipped passes earlier in the same run.
TEST(FastForwardDebug, BreakpointAndWatchInsideASkippedLoopSeeEveryPass) {
  auto stops = [](bool fast_forward, bool watch) {
    std::string error;
    auto m = Machine::load(std::string(LAB_IMAGE_DIR) + "/bytecopy.elf", "", &error);
    EXPECT_TRUE(m) << error;
    std::vector<std::pair<uint64_t, uint64_t>> at;  // cycle and instruction count of each stop
    if (!m) return at;
    m->set_fast_forward(fast_forward);
    m->run(3'000'017);  // well inside the loop, skipped when fast-forwarding
    at.emplace_back(m->cycles(), m->cpu().instructions());
    const uint32_t head = m->cpu().reg(15);
    if (watch) {
      // An access watch stops at every store (a write watch only at a store
      // that changes the byte, and bytecopy stores the same one each pass).
      m->add_watch(0x40020C14, 1, WatchKind::kAccess);
    } else {
      m->add_breakpoint(head);
    }
    for (int i = 0; i < 50; ++i) {
      Halt h = m->run(1'000'000);
      EXPECT_EQ(h, watch ? Halt::kWatchpoint : Halt::kAddressBreak);
      // As the debugger does: the hit is taken before going on (the machine
      // itself leaves it pending).
      if (watch) m->bus().take_watch_hit();
      at.emplace_back(m->cycles(), m->cpu().instructions());
    }
    return at;
  };
  for (bool watch : {false, true}) {
    auto fast = stops(true, watch);
    auto slow = stops(false, watch);
    ASSERT_EQ(fast.size(), 51u);
    EXPECT_EQ(fast, slow) << (watch ? "watch" : "breakpoint");
    // One stop per pass: the passes are all the same length.
    for (size_t i = 2; i < fast.size(); ++i) {
      EXPECT_EQ(fast[i].first - fast[i - 1].first, fast[2].first - fast[1].first) << i;
    }
  }
}

}  // namespace
}  // namespace labsim
