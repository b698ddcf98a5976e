// --record: every lab program, given inputs through the session's commands
// while a recording runs, replays from the recording with labsim run
// --script to a byte-identical report and io-log; the recording follows
// the run's course back in time; the command line's --record writes a
// script that replays a scripted headless run.
#include "sim/session/recording.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sim/session/session.h"
#include "tests/cli/run_labsim.h"
#include "tests/env/lab_machine.h"

namespace labsim {
namespace {

using test::load_lab_image;
using test::own_temp_dir;
using test::run_labsim;
using test::slurp;

std::string image(const std::string& program) { return std::string(LAB_IMAGE_DIR) + "/" + program + ".elf"; }

// The inputs a program's wiring takes, one per step of the run.
std::vector<ScriptEvent> inputs_for(const Wiring& w) {
  using K = ScriptEvent::Kind;
  std::vector<ScriptEvent> out;
  for (unsigned i = 0; i < 6; ++i) {
    if (w.keypad) out.push_back({0, i % 2 ? K::kRelease : K::kPress, (i / 2 * 5 + 6) & 0xF, 0});
    if (w.switches) out.push_back({0, K::kSwitches, 0x11u * (i + 1), 0});
    if (w.flipflop) out.push_back({0, K::kFlag, i % 3, 0});
  }
  return out;
}

TEST(Recording, EveryProgramReplaysToTheSameReportAndIoLog) {
  const std::string dir = own_temp_dir();
  for (const char* program :
       {"linedemo", "bounceball", "steerball", "chasegame", "bytecopy", "pressonce", "latchcount", "tickwatch"}) {
    SCOPED_TRACE(program);
    const std::string rec = dir + "/" + program + ".rec", log_a = dir + "/" + program + ".a.log",
                      log_b = dir + "/" + program + ".b.log";
    Session s(load_lab_image(program));
    ASSERT_EQ(s.open_run_log(log_a), "");
    ASSERT_EQ(s.start_recording(rec), "");
    const std::vector<ScriptEvent> inputs = inputs_for(s.wiring());
    // Steps of uneven length, an input after each.
    uint64_t step = 150'001;
    for (const ScriptEvent& ev : inputs) {
      s.run_for(step);
      ASSERT_EQ(s.apply(ev), "");
      step = step * 3 / 2 + 7;
    }
    const uint64_t end = s.inspect([](Machine& m) { return m.cycles(); }) + 2'000'003;
    s.inspect([&](Machine& m) {
      m.set_cycle_limit(end);
      return 0;
    });
    s.run_for(end);
    const std::string report = s.report_json({});
    ASSERT_EQ(s.close_run_log(), "");
    ASSERT_EQ(s.stop_recording(), "");
    const std::string script = slurp(rec);
    EXPECT_NE(script.find(" --cycles "), std::string::npos) << script;
    if (!inputs.empty()) {
      EXPECT_NE(script.find("\nat "), std::string::npos) << script;
    }

    const test::Result r = run_labsim({"run", image(program), "--headless", "--script", rec, "--cycles",
                                       std::to_string(end), "--io-log", log_b, "--report", "json"},
                                      dir);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, report);
    EXPECT_TRUE(slurp(log_a) == slurp(log_b)) << "the io-logs differ";
    EXPECT_FALSE(slurp(log_a).empty());
  }
}

TEST(Recording, FollowsTheRunBackInTime) {
  const std::string dir = own_temp_dir();
  Session s(load_lab_image("bytecopy"));
  ASSERT_EQ(s.start_recording(dir + "/back.rec"), "");
  s.run_for(100'000);
  s.set_switches(0x01);
  s.run_for(100'000);
  const uint64_t then = s.inspect([](Machine& m) { return m.cycles(); });
  s.set_switches(0x02);
  s.run_for(100'000);
  s.set_switches(0x03);
  s.run_for(100'000);
  // Back to before 0x02, where another input takes the run another way:
  // 0x02 and 0x03 were in a future that is given up.
  ASSERT_EQ(s.go_to_cycle(then - 1000), "");
  s.set_switches(0x44);
  s.run_for(5'000);
  // Going back without a new input keeps the inputs ahead: the run replays them.
  ASSERT_EQ(s.go_to_cycle(then - 500), "");
  s.run_for(10'000);
  ASSERT_EQ(s.stop_recording(), "");
  const std::string script = slurp(dir + "/back.rec");
  EXPECT_NE(script.find("switches 0x01"), std::string::npos) << script;
  EXPECT_EQ(script.find("switches 0x02"), std::string::npos) << script;
  EXPECT_EQ(script.find("switches 0x03"), std::string::npos) << script;
  EXPECT_NE(script.find("switches 0x44"), std::string::npos) << script;
}

TEST(Recording, AResetThatAScriptCannotGiveIsTold) {
  const std::string dir = own_temp_dir();
  Session s(load_lab_image("bytecopy"));
  ASSERT_EQ(s.start_recording(dir + "/reset.rec"), "");
  s.run_for(1'000);
  s.reset();
  ASSERT_EQ(s.stop_recording(), "");
  EXPECT_NE(slurp(dir + "/reset.rec").find("\n# at 1000 the board was reset (a script cannot give that)\n"),
            std::string::npos)
      << slurp(dir + "/reset.rec");
}

TEST(Recording, CommandLineRecordReplaysAScriptedHeadlessRun) {
  const std::string dir = own_temp_dir();
  {
    std::ofstream(dir + "/in.script") << "at 1ms press 6\nat 3ms release 6\nat 5ms press b\n";
  }
  const test::Result a = run_labsim({"run", image("pressonce"), "--headless", "--script", dir + "/in.script", "--time",
                                     "20ms", "--record", dir + "/out.rec", "--report", "json"},
                                    dir);
  ASSERT_EQ(a.status, 0) << a.err;
  const std::string rec = slurp(dir + "/out.rec");
  EXPECT_NE(rec.find("at 168000 press 6"), std::string::npos) << rec;
  EXPECT_NE(rec.find("at 840000 press B"), std::string::npos) << rec;
  const test::Result b = run_labsim({"run", image("pressonce"), "--headless", "--script", dir + "/out.rec", "--time",
                                     "20ms", "--report", "json"},
                                    dir);
  EXPECT_EQ(b.out, a.out);
  // A recording is written as a new file or over one, never into a folder.
  const test::Result bad = run_labsim({"run", image("pressonce"), "--headless", "--record", dir}, dir);
  EXPECT_EQ(bad.status, 2);
}

TEST(Recording, HeadlessReportTellsWhoLastChangedEachSymbolAsked) {
  const std::string dir = own_temp_dir();
  {
    std::ofstream(dir + "/flags.script") << "at 1ms flag 0\nat 2ms flag 1\nat 3ms flag 0\n";
  }
  const std::vector<std::string> run = {"run", image("latchcount"), "--headless", "--script", dir + "/flags.script",
                                        "--time", "5ms", "--report", "json"};
  std::vector<std::string> with_symbol = run;
  with_symbol.insert(with_symbol.end(), {"--symbol", "count"});
  const test::Result plain = run_labsim(run, dir);
  const test::Result asked = run_labsim(with_symbol, dir);
  ASSERT_EQ(asked.status, 0) << asked.err;
  // Without symbols the report is as it always was; with them "writers" is added last.
  EXPECT_EQ(plain.out.find("\"writers\""), std::string::npos);
  const size_t writers = asked.out.find("\"writers\": {");
  ASSERT_NE(writers, std::string::npos) << asked.out;
  EXPECT_EQ(asked.out.substr(0, asked.out.find("\"symbols\"")), plain.out.substr(0, plain.out.find("\"symbols\"")));
  const std::string w = asked.out.substr(writers);
  EXPECT_NE(w.find("\"function\": \"irq_handler\""), std::string::npos) << w;
  EXPECT_NE(w.find("\"line\": \"latchcount.cpp:"), std::string::npos) << w;
  // The last flag came at 3 ms (504,000 cycles): its interrupt made the change.
  const size_t cycle = w.find("\"cycle\": ");
  ASSERT_NE(cycle, std::string::npos);
  const uint64_t at = std::stoull(w.substr(cycle + 9));
  EXPECT_GT(at, 504'000u);
  EXPECT_LT(at, 504'000u + 2'000);
}

}  // namespace
}  // namespace labsim
