// What a headless run writes besides its report: --vcd traces of the pins
// and interrupt lines, and --screenshot pictures of the board with its
// devices; and the options that do not go with --web.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/cli/run_labsim.h"
#include "tests/web/vcd_reader.h"

extern char** environ;

namespace labsim {
namespace {

using test::own_temp_dir;
using test::slurp;


const std::string kLabsim = std::string(LABSIM_BIN_DIR) + "/labsim";

std::string image(const std::string& program) { return std::string(LAB_IMAGE_DIR) + "/" + program + ".elf"; }

int run(const std::string& args) {
  int status = std::system((kLabsim + " run " + args + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Width and height from a PNG's IHDR chunk.
std::pair<uint32_t, uint32_t> png_size(const std::string& png) {
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 | uint32_t(uint8_t(png[at + 2])) << 8 |
           uint32_t(uint8_t(png[at + 3]));
  };
  return {be32(16), be32(20)};
}

TEST(HeadlessOutputs, VcdOfAScriptedKeyPress) {
  const std::string dir = own_temp_dir();
  const std::string script = dir + "/press.txt", vcd = dir + "/pressonce.vcd";
  std::ofstream(script) << "at 2ms press 6\nat 4ms release 6\n";
  ASSERT_EQ(run(image("pressonce") + " --headless --time 6ms --script " + script + " --vcd " + vcd), 0);
  Vcd v = read_vcd(slurp(vcd));
  // The run ends at 6 ms (in picoseconds), past it by the last instruction's few cycles.
  EXPECT_GE(v.end, 6'000'000'000ull);
  EXPECT_LT(v.end, 6'000'000'000ull + 20 * 5953);
  for (const char* row : {"PD12", "PD13", "PD14", "PD15"}) EXPECT_GE(v.changes[row].size(), 4u) << row;
  // The digit 6 (0x7d) appears on PD0-7 after the press at 2 ms: a, c, d, e, f, g lit, b dark.
  auto level_at_end = [&](const std::string& pin) { return v.changes[pin].empty() ? 0 : v.changes[pin].back().second; };
  const int expected[8] = {1, 0, 1, 1, 1, 1, 1, 0};
  for (int pin = 0; pin < 8; ++pin) EXPECT_EQ(level_at_end("PD" + std::to_string(pin)), expected[pin]) << "PD" << pin;
  ASSERT_FALSE(v.changes["PD0"].empty());
  EXPECT_GT(v.changes["PD0"].back().first, 2'000'000'000ull);
}

TEST(HeadlessOutputs, ScreenshotShowsTheDevices) {
  const std::string dir = own_temp_dir();
  const struct {
    const char* program;
    uint32_t width, height;
  } cases[] = {
      {"linedemo", 780, 396},    // the display alone, as before
      {"bytecopy", 520, 166},    // switches and LEDs: a picture of the devices
      {"chasegame", 536, 430},   // the display (its panel and a margin) above the keypad
  };
  for (const auto& c : cases) {
    std::string shot = dir + "/" + c.program + ".png";
    ASSERT_EQ(run(image(c.program) + " --headless --cycles 200000 --screenshot " + shot), 0) << c.program;
    auto [w, h] = png_size(slurp(shot));
    EXPECT_EQ(w, c.width) << c.program;
    EXPECT_EQ(h, c.height) << c.program;
  }
}

// A run stopped mid-animation pictures the newest finished frame (the one
// --frames writes under the number of frames the report counts), never the
// screen halfway through a figure.
TEST(HeadlessOutputs, AScreenshotIsAFinishedFrame) {
  const std::string dir = own_temp_dir();
  for (const char* args : {"linedemo.elf --cycles 100000", "bounceball.elf --time 10ms"}) {
    const std::string shot = dir + "/shot.png", frames = dir + "/frames", report = dir + "/report.json";
    std::filesystem::remove_all(frames);
    const std::string cmd = kLabsim + " run " + std::string(LAB_IMAGE_DIR) + "/" + args + " --headless --screenshot " +
                            shot + " --frames " + frames + " --report json >" + report + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << args;
    const std::string text = slurp(report);
    const size_t at = text.find("\"frames\": ");
    ASSERT_NE(at, std::string::npos) << text;
    const unsigned long frames_closed = std::strtoul(text.c_str() + at + 10, nullptr, 10);
    ASSERT_GT(frames_closed, 0u) << args;
    char name[32];
    std::snprintf(name, sizeof name, "/frame-%03lu.png", frames_closed);
    const std::string newest = slurp(frames + name);
    ASSERT_FALSE(newest.empty()) << args << ": no " << name;
    EXPECT_TRUE(slurp(shot) == newest) << args << ": the screenshot is not frame " << frames_closed;
  }
}

TEST(HeadlessOutputs, WebRunKeepsTheIoLogAndEndsCleanlyOnCtrlC) {
  const std::string log = own_temp_dir() + "/web-io.log";
  const std::string out = own_temp_dir() + "/web-out.txt";
  std::remove(log.c_str());
  // labsim in the background; its one line names the page; Ctrl-C ends it.
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY " + kLabsim + " run " + image("bytecopy") +
                    " --web 0 --io-log " + log + " >" + out + " 2>&1 & pid=$!; sleep 0.5; kill -INT $pid; wait $pid";
  int status = std::system(("sh -c '" + cmd + "'").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(out);
  std::string printed = slurp(out);
  EXPECT_EQ(printed.rfind("open http://127.0.0.1:", 0), 0u) << printed;
  EXPECT_NE(printed.find("/?token="), std::string::npos);
  std::string lines = slurp(log);
  EXPECT_NE(lines.find(" port D "), std::string::npos) << "the --io-log file got nothing while the page was served";
}

TEST(HeadlessOutputs, WebRefusesWhatItCannotServe) {
  const std::string vcd = own_temp_dir() + "/x.vcd";
  EXPECT_EQ(run(image("pressonce") + " --web 0 --vcd " + vcd), 2);
  EXPECT_EQ(run(image("pressonce") + " --web 0 --report json"), 2);
  EXPECT_EQ(run(image("pressonce") + " --web 70000"), 2);
  EXPECT_EQ(run(image("pressonce") + " --web :80"), 2);
  EXPECT_EQ(run(image("pressonce") + " --web nohost.example:0"), 2);
}

// The last time stamp of a VCD text (picoseconds), 0 when it has none.
uint64_t last_stamp(const std::string& text) {
  size_t at = text.rfind("\n#");
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 2, nullptr, 10);
}

// A paced headless run of tickwatch, traced to a VCD, ended by a signal
// once its file holds more than a second of the run: the file holds the
// run's changes so far as it runs, in whole lines at every look, and a
// SIGHUP (a closed terminal), SIGINT or SIGTERM ends the run as asked, with
// its report and the VCD written to its end. A SIGKILL may lose the tail,
// never leave half a line.
TEST(HeadlessOutputs, ASignalEndsARunWithItsReportAndAWholeVcd) {
  const std::string dir = own_temp_dir();
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGKILL}) {
    const std::string vcd = dir + "/signal-" + std::to_string(sig) + ".vcd";
    const std::string out = dir + "/signal.out", err = dir + "/signal.err";
    std::remove(vcd.c_str());
    const std::string labsim = kLabsim, elf = image("tickwatch");
    const char* argv[] = {labsim.c_str(), "run",   elf.c_str(), "--headless", "--speed", "1",
                          "--vcd",        vcd.c_str(), "--report", "json",    nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &files, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&files);
    // Looks at the file as the run goes, until it holds over a second.
    bool whole_lines = true, got_a_second = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!got_a_second && std::chrono::steady_clock::now() < give_up) {
      const std::string text = slurp(vcd);
      if (!text.empty() && text.back() != '\n') whole_lines = false;
      got_a_second = last_stamp(text) > 1'000'000'000'000ull;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(got_a_second) << "signal " << sig << ": the file did not follow the run";
    EXPECT_TRUE(whole_lines) << "signal " << sig << ": the file ended in half a line while the run went on";
    const std::string text = slurp(vcd);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "signal " << sig;
    if (sig == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(status));
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig << " ended labsim itself";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << sig << ": " << slurp(err);
    EXPECT_NE(slurp(out).find("\"reason\": \"stopped\""), std::string::npos) << "signal " << sig << ": " << slurp(out);
    const Vcd v = read_vcd(text);
    EXPECT_GT(v.end, 1'000'000'000'000ull) << "signal " << sig;
    EXPECT_GE(v.end, last_stamp(text));
  }
}

// A failed write is a failed run: every output of a run (the report on
// stdout, the io-log, the VCD, the picture) that /dev/full refuses is one
// sentence on stderr naming it, and the exit status is not 0.
TEST(HeadlessOutputs, AFailedWriteIsOneSentenceAndAFailure) {
  const std::string dir = own_temp_dir();
  const std::string run_args = " run " + image("pressonce") + " --headless --time 5ms";
  const struct {
    std::string args;
    std::string said;  // part of the sentence on stderr
  } cases[] = {
      {run_args + " --report json >/dev/full", "cannot write the report to standard output: No space left on device"},
      {run_args + " --io-log /dev/full >/dev/null", "the access log /dev/full"},
      {run_args + " --vcd /dev/full >/dev/null", "cannot write /dev/full"},
      {run_args + " --screenshot /dev/full >/dev/null", "cannot write /dev/full"},
      {" list >/dev/full", "writing to standard output failed"},
      {" run --help >/dev/full", "writing to standard output failed"},
  };
  const std::string err = dir + "/full.err";
  for (const auto& c : cases) {
    const int raw = std::system((kLabsim + c.args + " 2>" + err + " </dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << c.args;
    EXPECT_NE(WEXITSTATUS(raw), 0) << c.args;
    const std::string said = slurp(err);
    EXPECT_NE(said.find(c.said), std::string::npos) << c.args << " said: " << said;
    size_t sentences = 0;
    for (size_t at = said.find(c.said); at != std::string::npos; at = said.find(c.said, at + 1)) ++sentences;
    EXPECT_EQ(sentences, 1u) << c.args << " said: " << said;
  }
  // The report's run tells of nothing else.
  const int again = std::system((kLabsim + cases[0].args + " 2>" + err + " </dev/null").c_str());
  EXPECT_TRUE(WIFEXITED(again));
  EXPECT_EQ(slurp(err), "labsim: " + cases[0].said + "\n");
}

}  // namespace
}  // namespace labsim
