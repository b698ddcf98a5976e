// labsim bench's side-by-side with QEMU, run as a user runs it: with
// qemu-system-arm on PATH (where this machine has it) the same benchmarks
// under both engines with their results agreeing, and without it one
// sentence and status 1 before anything runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/run_labsim.h"

namespace labsim::test {
namespace {

// `prefix` (environment words) then labsim ARGS..., its output read back.
Result run_with(const std::string& prefix, const std::vector<std::string>& args) {
  const std::string scratch = own_temp_dir();
  std::string cmd = prefix + " " + shell_quote(std::string(LABSIM_BIN_DIR) + "/labsim");
  for (const std::string& a : args) cmd += " " + shell_quote(a);
  const std::string out = scratch + "/bench.out", err = scratch + "/bench.err";
  cmd += " </dev/null >" + shell_quote(out) + " 2>" + shell_quote(err);
  const int raw = std::system(cmd.c_str());
  return Result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

bool qemu_installed() { return std::system("command -v qemu-system-arm >/dev/null 2>&1") == 0; }

const std::string kLab = LAB_IMAGE_DIR;

TEST(BenchCompare, WithoutQemuOnThePathItSaysSoAndRunsNothing) {
  const std::string empty = own_temp_dir() + "/no-qemu";
  std::filesystem::create_directories(empty);
  const Result r = run_with("/usr/bin/env PATH=" + shell_quote(empty), {"bench", "--compare", "qemu"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "labsim: --compare qemu needs qemu-system-arm, which is not on PATH (Debian's package qemu-system-arm "
            "has it)\n");
}

TEST(BenchCompare, QemuRunsTheSameBenchmarksSideBySide) {
  if (!qemu_installed()) GTEST_SKIP() << "qemu-system-arm is not installed here";
  // computebench.elf once more as an image of --image, whose result
  // labsim does not know beforehand: both engines must give the same.
  const Result r = run_with("", {"bench", "--compare", "qemu", "--image", kLab + "/computebench.elf", "--rounds", "4000"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = lines_of(r.out);
  auto row = [&](const std::string& start, const std::string& result) {
    unsigned n = 0;
    for (const std::string& l : lines) {
      if (l.rfind(start, 0) == 0 && l.find(result) != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_EQ(row("side by side with QEMU ", "TCG (qemu-system-arm -M microbit, a Cortex-M0)"), 1u) << r.out;
  EXPECT_EQ(row("compute loop ", "sum 0xA4A68F80 as expected"), 1u) << r.out;
  EXPECT_EQ(row("computebench.elf ", "CRC 0x499BB47D from each engine, as expected"), 1u) << r.out;
  EXPECT_EQ(row("computebench.elf ", "CRC 0x499BB47D from each engine"), 2u) << r.out;
  // Each row: labsim's JIT ("-" in a build without one), its interpreter
  // and QEMU, the last two at least positive.
  bool table = false;
  unsigned rows = 0;
  for (const std::string& l : lines) {
    if (l.rfind("benchmark ", 0) == 0) table = true;
    if (!table || (l.rfind("compute loop ", 0) != 0 && l.rfind("computebench.elf ", 0) != 0)) continue;
    ++rows;
    std::istringstream words(l.substr(20));
    std::string unit, jit;
    double interp = 0, qemu = 0;
    words >> unit >> jit >> interp >> qemu;
    EXPECT_TRUE(jit == "-" || std::stod(jit) > 0) << l;
    EXPECT_GT(interp, 0) << l;
    EXPECT_GT(qemu, 0) << l;
  }
  EXPECT_EQ(rows, 3u) << r.out;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("MIPS: ", 0), 0u) << r.out;
}

TEST(BenchCompare, AnImageWithoutTheBenchSymbolsIsRefusedBeforeAnythingRuns) {
  const Result r = run_with("", {"bench", "--image", kLab + "/linedemo.elf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "labsim: " + kLab + "/linedemo.elf has no bench_rounds or bench_crc (see labsim bench --help)\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace labsim::test
