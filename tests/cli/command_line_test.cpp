// labsim's command line as a table of cases: each command line, good and
// bad, with the exit status, the whole of stderr and what stdout must hold.
// The option reader is CLI11 behind a walk that keeps labsim's own rules
// (sim/session/command_line.h); these cases pin those rules down, and the
// help of every command is compared whole with tests/cli/help/.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/run_labsim.h"

namespace labsim {
namespace {

using test::slurp;
using test::shell_quote;
using test::Result;

// A folder with bytecopy.elf, pressonce.elf, its checks.yaml and a class of
// one (subs/alice.elf), where labsim runs: the messages name these paths.
class CommandLineCases : public testing::Test {
 protected:
  // Each test gets a folder of its own, filled afresh. The copies throw if a source is missing or
  // the target already exists, so a bad setup shows up as a failure here and not as a puzzling
  // message from labsim later.
  void SetUp() override {
    // The test's name and the process id make the folder unique, for example
    // labsim_command_line_EveryHelpIsWhole_4321, so tests run in parallel do not delete each
    // other's files in TearDown.
    dir_ = testing::TempDir() + "/labsim_command_line_" +
           testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + std::to_string(getpid());
    // This creates dir_ itself on the way to subs, so it has to come before the copies.
    std::filesystem::create_directories(dir_ + "/subs");
    // LAB_IMAGE_DIR, like LABSIM_SOURCE_DIR below, is a string that must be defined when the test
    // is compiled.
    const std::string lab = LAB_IMAGE_DIR;
    std::filesystem::copy_file(lab + "/bytecopy.elf", dir_ + "/bytecopy.elf");
    std::filesystem::copy_file(lab + "/pressonce.elf", dir_ + "/pressonce.elf");
    // The submission is the pressonce image itself, which is why the grade case can expect exactly
    // "1 of 1 students, 1 pass, 0 fail, 0 error". Another file in subs would change those counts.
    std::filesystem::copy_file(lab + "/pressonce.elf", dir_ + "/subs/alice.elf");
    // These are the course's real checks, not a copy kept for the test: the "8 of 8 cases passed"
    // rows must change when a case is added to or taken from that file.
    std::filesystem::copy_file(std::string(LABSIM_SOURCE_DIR) + "/portio/pressonce/checks.yaml", dir_ + "/checks.yaml");
  }
  // Takes away what the runs left behind too, such as gradeout and framesdir. GoogleTest calls it
  // even after a failed ASSERT in the test body.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Arguments go in as separate words, so a case can hold an empty word, brackets or control
  // bytes. Because labsim runs inside dir_, cases can name files as plain bytecopy.elf, and the
  // expected messages do not depend on where the temporary folder lies.
  Result labsim(const std::vector<std::string>& args) { return test::run_labsim(args, dir_, dir_); }

  // Set in SetUp, so it is empty before that and must not be used in an initializer.
  std::string dir_;
};

// Puts a command line into failure messages with each word in brackets, so that empty words and
// word limits can be seen: {"run", "", "bytecopy.elf"} becomes "labsim [run] [] [bytecopy.elf]".
std::string shown(const std::vector<std::string>& args) {
  std::string s = "labsim";
  for (const std::string& a : args) s += " [" + a + "]";
  return s;
}

TEST_F(CommandLineCases, EachCommandLineEndsAsItAlwaysHas) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;      // the whole of stderr
    std::string out_has;  // what stdout holds ("" for nothing at all)
  } cases[] = {
      // The command word.
      {{"fly"}, 2, "labsim: unknown command fly (labsim --help lists the commands)\n", ""},
      // labsim run: every option given apart and with '=', missing, empty and bad
      // values, option-looking values, unknown forms, two images, the order in
      // which faults are told, repeated options.
      {{"run"}, 2, "labsim: labsim run needs an image, as in labsim run build/lab/bytecopy.elf\n", ""},
      {{"run", "--help=x"}, 0, "", "Usage: labsim run"},
      {{"run", "bytecopy.elf", "--help"}, 0, "", "Usage: labsim run"},
      {{"run", "--cycles", "12k", "--help"}, 2, "labsim: --cycles needs a whole number of cycles, not \"12k\"\n", ""},
      {{"run", "--help", "--cycles", "12k"}, 0, "", "Usage: labsim run"},
      {{"run", "bytecopy.elf", "--headless", "--cycles", "1000", "--report", "json"}, 0, "", "\"reason\": \"cycle-limit\""},
      {{"run", "bytecopy.elf", "--cycles=1000", "--report=json"}, 0, "", "\"reason\": \"cycle-limit\""},
      {{"run", "bytecopy.elf", "--time", "1ms", "--report", "json", "--no-fast-forward"}, 0, "", "\"reason\": \"time-limit\""},
      {{"run", "bytecopy.elf", "--time", "1ms", "--report", "json", "--no-jit"}, 0, "", "\"reason\": \"time-limit\""},
      {{"run", "bytecopy.elf", "--time=1ms", "--report=json"}, 0, "", "\"reason\": \"time-limit\""},
      {{"run", "bytecopy.elf", "--headless=1"}, 2, "labsim: --headless takes no value\n", ""},
      {{"run", "bytecopy.elf", "--headless="}, 2, "labsim: --headless takes no value\n", ""},
      {{"run", "bytecopy.elf", "--no-fast-forward=x"}, 2, "labsim: --no-fast-forward takes no value\n", ""},
      {{"run", "bytecopy.elf", "--cycles"}, 2, "labsim: --cycles needs a number of cycles\n", ""},
      {{"run", "bytecopy.elf", "--cycles="}, 2, "labsim: --cycles needs a whole number of cycles, not \"\"\n", ""},
      {{"run", "bytecopy.elf", "--cycles", "12k"}, 2, "labsim: --cycles needs a whole number of cycles, not \"12k\"\n", ""},
      {{"run", "bytecopy.elf", "--cycles", "-5"}, 2, "labsim: --cycles needs a whole number of cycles, not \"-5\"\n", ""},
      {{"run", "bytecopy.elf", "--cycles", "18446744073709551615"}, 2, "labsim: --cycles 18446744073709551615 is more cycles than a run can count\n", ""},
      {{"run", "bytecopy.elf", "--cycles", "99999999999999999999999"}, 2, "labsim: --cycles 99999999999999999999999 is more cycles than a run can count\n", ""},
      {{"run", "bytecopy.elf", "--cycles", "0x10"}, 2, "labsim: --cycles needs a whole number of cycles, not \"0x10\"\n", ""},
      {{"run", "bytecopy.elf", "--time"}, 2, "labsim: --time needs a time such as 10ms\n", ""},
      {{"run", "bytecopy.elf", "--time", "10"}, 2, "labsim: --time needs a number with a unit s, ms, us or ns (such as 10ms), not \"10\"\n", ""},
      {{"run", "bytecopy.elf", "--time="}, 2, "labsim: --time needs a number with a unit s, ms, us or ns (such as 10ms), not \"\"\n", ""},
      {{"run", "bytecopy.elf", "--time", "999999999999999999s"}, 2, "labsim: --time 999999999999999999s is longer than a run can count\n", ""},
      {{"run", "bytecopy.elf", "--time", "-1ms"}, 2, "labsim: --time needs a number with a unit s, ms, us or ns (such as 10ms), not \"-1ms\"\n", ""},
      {{"run", "bytecopy.elf", "--script"}, 2, "labsim: --script needs a file name\n", ""},
      {{"run", "bytecopy.elf", "--script="}, 2, "labsim: --script needs a file name\n", ""},
      {{"run", "bytecopy.elf", "--script", "--headless"}, 2, "labsim: --script needs a file name\n", ""},
      {{"run", "bytecopy.elf", "--script=--x"}, 2, "labsim: cannot open the script --x: No such file or directory\n", ""},
      {{"run", "bytecopy.elf", "--script", "nosuch.script"}, 2, "labsim: cannot open the script nosuch.script: No such file or directory\n", ""},
      {{"run", "bytecopy.elf", "--speed"}, 2, "labsim: --speed needs a factor (1 real time, 0 as fast as possible)\n", ""},
      {{"run", "bytecopy.elf", "--speed="}, 2, "labsim: --speed needs a factor of 0 or more (1 real time, 0 as fast as possible), not \"\"\n", ""},
      {{"run", "bytecopy.elf", "--speed", "-1"}, 2, "labsim: --speed needs a factor of 0 or more (1 real time, 0 as fast as possible), not \"-1\"\n", ""},
      {{"run", "bytecopy.elf", "--speed", "abc"}, 2, "labsim: --speed needs a factor of 0 or more (1 real time, 0 as fast as possible), not \"abc\"\n", ""},
      {{"run", "bytecopy.elf", "--speed", "inf"}, 2, "labsim: --speed inf is too fast a pace: at most 1000000 (or 0, as fast as possible)\n", ""},
      {{"run", "bytecopy.elf", "--speed", "nan"}, 2, "labsim: --speed needs a factor of 0 or more (1 real time, 0 as fast as possible), not \"nan\"\n", ""},
      {{"run", "bytecopy.elf", "--speed", "1e-300"}, 2, "labsim: --speed 1e-300 is too slow a pace: at least 0.000001 (or 0, as fast as possible)\n", ""},
      {{"run", "bytecopy.elf", "--speed", "1e7"}, 2, "labsim: --speed 1e7 is too fast a pace: at most 1000000 (or 0, as fast as possible)\n", ""},
      // The one range of every face: headless refuses what the terminal UI would (it once clamped 1000 to 64).
      {{"run", "bytecopy.elf", "--headless", "--speed", "1000", "--cycles", "10"}, 0, "labsim: cycle-limit: cycle limit of 10 cycles reached after 10 cycles\n", ""},
      {{"run", "bytecopy.elf", "--speed", "64", "--cycles", "10"}, 0, "labsim: cycle-limit: cycle limit of 10 cycles reached after 10 cycles\n", ""},
      {{"run", "bytecopy.elf", "--speed", "0.0000001"}, 2, "labsim: --speed 0.0000001 is too slow a pace: at least 0.000001 (or 0, as fast as possible)\n", ""},
      {{"run", "bytecopy.elf", "--speed", "0", "--cycles", "10"}, 0, "labsim: cycle-limit: cycle limit of 10 cycles reached after 10 cycles\n", ""},
      {{"run", "bytecopy.elf", "--speed", "1", "--cycles", "10"}, 0, "labsim: cycle-limit: cycle limit of 10 cycles reached after 10 cycles\n", ""},
      {{"run", "bytecopy.elf", "--io-log"}, 2, "labsim: --io-log needs a file name\n", ""},
      {{"run", "bytecopy.elf", "--io-log="}, 2, "labsim: --io-log needs a file name\n", ""},
      {{"run", "bytecopy.elf", "--screenshot"}, 2, "labsim: --screenshot needs a file name ending in .png\n", ""},
      {{"run", "bytecopy.elf", "--screenshot="}, 2, "labsim: --screenshot needs a file name ending in .png\n", ""},
      {{"run", "bytecopy.elf", "--frames"}, 2, "labsim: --frames needs a folder name\n", ""},
      {{"run", "bytecopy.elf", "--frames="}, 2, "labsim: --frames needs a folder name\n", ""},
      {{"run", "bytecopy.elf", "--report"}, 2, "labsim: --report needs a format (json)\n", ""},
      {{"run", "bytecopy.elf", "--report="}, 2, "labsim: --report knows only the format json, not \"\"\n", ""},
      {{"run", "bytecopy.elf", "--report", "xml"}, 2, "labsim: --report knows only the format json, not \"xml\"\n", ""},
      {{"run", "bytecopy.elf", "--report", "--headless"}, 2, "labsim: --report needs a format (json)\n", ""},
      {{"run", "bytecopy.elf", "--symbol"}, 2, "labsim: --symbol needs a symbol name\n", ""},
      {{"run", "bytecopy.elf", "--symbol="}, 2, "labsim: --symbol needs a symbol name\n", ""},
      {{"run", "bytecopy.elf", "--symbol", "nosuch"}, 2, "labsim: the image bytecopy.elf has no symbol named nosuch\n", ""},
      {{"run", "bytecopy.elf", "--symbol", "main", "--symbol", "main", "--symbol=main", "--report", "json", "--cycles", "10"}, 0, "", "\"symbols\": {\n    \"main\": \"10B5"},
      {{"run", "bytecopy.elf", "--gdb"}, 2, "labsim: --gdb needs a port, or HOST:PORT\n", ""},
      {{"run", "bytecopy.elf", "--gdb="}, 2, "labsim: --gdb needs a port from 0 to 65535, not \"\"\n", ""},
      {{"run", "bytecopy.elf", "--gdb", ":1234"}, 2, "labsim: --gdb needs a host before the colon, as in 127.0.0.1:3333\n", ""},
      {{"run", "bytecopy.elf", "--gdb", "localhost:99999"}, 2, "labsim: --gdb needs a port from 0 to 65535, not \"99999\"\n", ""},
      {{"run", "bytecopy.elf", "--gdb", "65536"}, 2, "labsim: --gdb needs a port from 0 to 65535, not \"65536\"\n", ""},
      {{"run", "bytecopy.elf", "--gdb", "abc"}, 2, "labsim: --gdb needs a port from 0 to 65535, not \"abc\"\n", ""},
      {{"run", "bytecopy.elf", "--gdb", "h:"}, 2, "labsim: --gdb needs a port from 0 to 65535, not \"\"\n", ""},
      {{"run", "bytecopy.elf", "--gdb", "a:b:c"}, 2, "labsim: --gdb needs a port from 0 to 65535, not \"c\"\n", ""},
      {{"run", "bytecopy.elf", "--wiring"}, 2, "labsim: --wiring needs a program name (labsim list)\n", ""},
      {{"run", "bytecopy.elf", "--wiring="}, 2, "labsim: --wiring needs a program name (labsim list)\n", ""},
      {{"run", "bytecopy.elf", "--wiring", "toaster"}, 2, "labsim: unknown wiring toaster (labsim list shows the known ones)\n", ""},
      {{"run", "bytecopy.elf", "--wiring", "bytecopy", "--cycles", "100"}, 0, "labsim: cycle-limit: cycle limit of 100 cycles reached after 100 cycles\n", ""},
      {{"run", "bytecopy.elf", "--fast"}, 2, "labsim: unknown option --fast (labsim run --help lists the options)\n", ""},
      {{"run", "bytecopy.elf", "--fast=1"}, 2, "labsim: unknown option --fast (labsim run --help lists the options)\n", ""},
      {{"run", "bytecopy.elf", "-x"}, 2, "labsim: unknown option -x (labsim run --help lists the options)\n", ""},
      {{"run", "bytecopy.elf", "--"}, 2, "labsim: unknown option -- (labsim run --help lists the options)\n", ""},
      {{"run", "bytecopy.elf", "--=x"}, 2, "labsim: unknown option -- (labsim run --help lists the options)\n", ""},
      {{"run", "bytecopy.elf", "-5"}, 2, "labsim: unknown option -5 (labsim run --help lists the options)\n", ""},
      {{"run", "-5"}, 2, "labsim: unknown option -5 (labsim run --help lists the options)\n", ""},
      {{"run", "bytecopy.elf", "-hx"}, 2, "labsim: unknown option -hx (labsim run --help lists the options)\n", ""},
      {{"run", "bytecopy.elf", "-h=x"}, 2, "labsim: unknown option -h=x (labsim run --help lists the options)\n", ""},
      {{"run", "bytecopy.elf", "---x"}, 2, "labsim: unknown option ---x (labsim run --help lists the options)\n", ""},
      // An empty word is no image: the next word is the image.
      {{"run", "", "bytecopy.elf", "--cycles", "10"}, 0, "labsim: cycle-limit: cycle limit of 10 cycles reached after 10 cycles\n", ""},
      {{"run", "bytecopy.elf", "", "--cycles", "10"}, 2, "labsim: one image at a time: \"\" follows the image bytecopy.elf\n", ""},
      {{"run", "bytecopy.elf", "-"}, 2, "labsim: one image at a time: \"-\" follows the image bytecopy.elf\n", ""},
      {{"run", "-"}, 2, "labsim: cannot open -: No such file or directory\n", ""},
      {{"run", "bytecopy.elf", "bytecopy.elf"}, 2, "labsim: one image at a time: \"bytecopy.elf\" follows the image bytecopy.elf\n", ""},
      {{"run", "bytecopy.elf", "other", "--fast"}, 2, "labsim: one image at a time: \"other\" follows the image bytecopy.elf\n", ""},
      {{"run", "--fast", "bytecopy.elf", "bytecopy.elf"}, 2, "labsim: unknown option --fast (labsim run --help lists the options)\n", ""},
      {{"run", "bytecopy.elf", "--cycles", "12k", "--fast"}, 2, "labsim: --cycles needs a whole number of cycles, not \"12k\"\n", ""},
      {{"run", "bytecopy.elf", "--fast", "--cycles", "12k"}, 2, "labsim: unknown option --fast (labsim run --help lists the options)\n", ""},
      {{"run", "bytecopy.elf", "bytecopy.elf", "--cycles", "12k"}, 2, "labsim: one image at a time: \"bytecopy.elf\" follows the image bytecopy.elf\n", ""},
      {{"run", "bytecopy.elf", "--cycles", "12k", "bytecopy.elf", "bytecopy.elf"}, 2, "labsim: --cycles needs a whole number of cycles, not \"12k\"\n", ""},
      {{"run", "bytecopy.elf", "--script", "--headless", "--cycles", "12k"}, 2, "labsim: --script needs a file name\n", ""},
      {{"run", "bytecopy.elf", "--cycles", "12k", "--script"}, 2, "labsim: --cycles needs a whole number of cycles, not \"12k\"\n", ""},
      {{"run", "bytecopy.elf", "--cycles", "5", "--cycles", "12k"}, 2, "labsim: --cycles needs a whole number of cycles, not \"12k\"\n", ""},
      {{"run", "bytecopy.elf", "--cycles", "12k", "--cycles", "5", "--report", "json"}, 2, "labsim: --cycles needs a whole number of cycles, not \"12k\"\n", ""},
      {{"run", "bytecopy.elf", "--symbol", "-x"}, 2, "labsim: the image bytecopy.elf has no symbol named -x\n", ""},
      {{"run", "--cycles", "10"}, 2, "labsim: labsim run needs an image, as in labsim run build/lab/bytecopy.elf\n", ""},
      {{"run", "bytecopy.elf", "--headless", "--headless", "--cycles", "10"}, 0, "labsim: cycle-limit: cycle limit of 10 cycles reached after 10 cycles\n", ""},
      {{"run", "bytecopy.elf", "--Cycles", "10"}, 2, "labsim: unknown option --Cycles (labsim run --help lists the options)\n", ""},
      {{"run", "bytecopy.elf", "--cycle", "10"}, 2, "labsim: unknown option --cycle (labsim run --help lists the options)\n", ""},
      {{"run", "bytecopy.elf", "--cycles", "10", "extra"}, 2, "labsim: one image at a time: \"extra\" follows the image bytecopy.elf\n", ""},
      {{"run", "bytecopy.elf", "--symbol", "[a,b]"}, 2, "labsim: the image bytecopy.elf has no symbol named [a,b]\n", ""},
      {{"run", "bytecopy.elf", "--wiring=a,b"}, 2, "labsim: unknown wiring a,b (labsim list shows the known ones)\n", ""},
      {{"run", "bytecopy.elf", "--script=[x]"}, 2, "labsim: cannot open the script [x]: No such file or directory\n", ""},
      {{"run", "[a,b]"}, 2, "labsim: cannot open [a,b]: No such file or directory\n", ""},
      {{"run", "bytecopy.elf", "--report", "json", "--report", "json", "--cycles", "5"}, 0, "", "\"reason\": \"cycle-limit\""},
      {{"run", "bytecopy.elf", "--gdb", "h:1", "--gdb", "x"}, 2, "labsim: --gdb needs a port from 0 to 65535, not \"x\"\n", ""},
      {{"run", "bytecopy.elf", "--speed", "1e-6", "--cycles", "10"}, 0, "labsim: cycle-limit: cycle limit of 10 cycles reached after 10 cycles\n", ""},
      {{"run", "bytecopy.elf", "--time", "1.5ms", "--cycles", "1"}, 0, "labsim: cycle-limit: cycle limit of 1 cycle reached after 2 cycles\n", ""},
      {{"run", "bytecopy.elf", "--cycles", "10", "--frames", "framesdir"}, 0, "labsim: cycle-limit: cycle limit of 10 cycles reached after 10 cycles\n", ""},
      // labsim bench (--time=T is accepted as every command's options are; a
      // flag with a value is refused as labsim run refuses it).
      {{"bench", "--fast"}, 2, "labsim: labsim bench takes --images, --time, --no-fast-forward, --lab-dir, --image, --rounds or --compare, not --fast (labsim bench --help)\n", ""},
      {{"bench", "--time"}, 2, "labsim: --time needs a time\n", ""},
      {{"bench", "--time", "abc"}, 2, "labsim: --time needs a time such as 500ms or 2s, not \"abc\"\n", ""},
      {{"bench", "--time", "0"}, 2, "labsim: --time needs a time such as 500ms or 2s, not \"0\"\n", ""},
      {{"bench", "--time=1s", "--fast"}, 2, "labsim: labsim bench takes --images, --time, --no-fast-forward, --lab-dir, --image, --rounds or --compare, not --fast (labsim bench --help)\n", ""},
      {{"bench", "--lab-dir"}, 2, "labsim: --lab-dir needs a folder\n", ""},
      {{"bench", "--images=x"}, 2, "labsim: --images takes no value\n", ""},
      {{"bench", "--compare", "unicorn"}, 2, "labsim: --compare takes qemu, not \"unicorn\"\n", ""},
      {{"bench", "--compare"}, 2, "labsim: --compare needs an engine\n", ""},
      {{"bench", "--rounds", "10"}, 2, "labsim: --rounds needs a whole number above 10, not \"10\"\n", ""},
      {{"bench", "--image"}, 2, "labsim: --image needs an image\n", ""},
      {{"bench", "x"}, 2, "labsim: labsim bench takes --images, --time, --no-fast-forward, --lab-dir, --image, --rounds or --compare, not x (labsim bench --help)\n", ""},
      // labsim list takes no arguments at all.
      {{"list"}, 0, "", "Programs and the devices wired for each"},
      {{"list", "all"}, 2, "labsim: labsim list takes no arguments\n", ""},
      {{"list", "--help", "x"}, 2, "labsim: labsim list takes no arguments\n", ""},
      // labsim check and grade read their options by labsim run's rules: a value
      // given apart that starts with "--" is missing, "--help=x" is help.
      {{"check"}, 2, "labsim: labsim check needs a check file and an image, as in labsim check portio/pressonce/checks.yaml build/lab/pressonce.elf\n", ""},
      {{"check", "--help=x"}, 0, "", "Usage: labsim check"},
      {{"check", "a"}, 2, "labsim: labsim check needs a check file and an image, as in labsim check portio/pressonce/checks.yaml build/lab/pressonce.elf\n", ""},
      {{"check", "--reference"}, 2, "labsim: --reference needs an image, as in --reference ref.elf\n", ""},
      {{"check", "--reference="}, 2, "labsim: --reference needs an image, as in --reference ref.elf\n", ""},
      {{"check", "--fast"}, 2, "labsim: unknown option --fast (labsim check --help)\n", ""},
      {{"check", "--foo=bar"}, 2, "labsim: unknown option --foo (labsim check --help)\n", ""},
      {{"check", "a", "b", "c"}, 2, "labsim: labsim check needs a check file and an image, as in labsim check portio/pressonce/checks.yaml build/lab/pressonce.elf\n", ""},
      {{"check", "checks.yaml", "pressonce.elf"}, 0, "", "8 of 8 cases passed"},
      {{"check", "checks.yaml", "pressonce.elf", "--reference", "pressonce.elf"}, 0, "", "8 of 8 cases passed"},
      {{"check", "checks.yaml", "pressonce.elf", "--reference=IMG"}, 2, "labsim: cannot read IMG: No such file or directory\n", ""},
      {{"check", "checks.yaml", "--fast", "pressonce.elf"}, 2, "labsim: unknown option --fast (labsim check --help)\n", ""},
      {{"check", "nosuch.yaml", "pressonce.elf"}, 2, "labsim: cannot read the check file nosuch.yaml: no such file or no permission\n", ""},
      {{"check", "checks.yaml", "pressonce.elf", "--reference", "--help"}, 2, "labsim: --reference needs an image, as in --reference ref.elf\n", ""},
      {{"check", "checks.yaml", "pressonce.elf", "--reference", "pressonce.elf", "--reference"}, 2, "labsim: --reference needs an image, as in --reference ref.elf\n", ""},
      {{"grade"}, 2, "labsim: labsim grade needs a program and a folder, as in labsim grade pressonce submissions/\n", ""},
      {{"grade", "--out"}, 2, "labsim: --out needs a folder\n", ""},
      {{"grade", "--out="}, 2, "labsim: --out needs a folder\n", ""},
      {{"grade", "--jobs", "0"}, 2, "labsim: --jobs needs a number of parallel runs from 1 to 1024\n", ""},
      {{"grade", "--jobs", "abc"}, 2, "labsim: --jobs needs a number of parallel runs from 1 to 1024\n", ""},
      {{"grade", "--jobs"}, 2, "labsim: --jobs needs a number of parallel runs from 1 to 1024\n", ""},
      {{"grade", "--jobs", "2000"}, 2, "labsim: --jobs needs a number of parallel runs from 1 to 1024\n", ""},
      {{"grade", "--wall-limit", "0"}, 2, "labsim: --wall-limit needs a number of seconds above 0, at most 86400\n", ""},
      {{"grade", "--wall-limit", "inf"}, 2, "labsim: --wall-limit needs a number of seconds above 0, at most 86400\n", ""},
      {{"grade", "--wall-limit"}, 2, "labsim: --wall-limit needs a number of seconds above 0, at most 86400\n", ""},
      {{"grade", "--wall-limit", "abc"}, 2, "labsim: --wall-limit needs a number of seconds above 0, at most 86400\n", ""},
      {{"grade", "--reference"}, 2, "labsim: --reference needs an image\n", ""},
      {{"grade", "--fast"}, 2, "labsim: unknown option --fast (labsim grade --help)\n", ""},
      {{"grade", "a"}, 2, "labsim: labsim grade needs a program and a folder, as in labsim grade pressonce submissions/\n", ""},
      {{"grade", "a", "b", "c"}, 2, "labsim: labsim grade needs a program and a folder, as in labsim grade pressonce submissions/\n", ""},
      {{"grade", "nosuch", "subs"}, 2, "labsim: there is no check file nosuch and no lab program of that name has course checks (labsim list)\n", ""},
      {{"grade", "pressonce", "nosuchfolder", "--out", "out"}, 2, "labsim: there is no folder nosuchfolder\n", ""},
      {{"grade", "pressonce", "subs", "--out", "gradeout", "--jobs", "2", "--wall-limit", "5"}, 0, "grading pressonce: 1 of 1 students, 1 pass, 0 fail, 0 error\nreports in gradeout/ (summary.csv, summary.html, junit.xml)\n", ""},
      {{"grade", "pressonce", "subs", "--out", "--jobs", "2"}, 2, "labsim: --out needs a folder\n", ""},
      {{"grade", "--jobs="}, 2, "labsim: --jobs needs a number of parallel runs from 1 to 1024\n", ""},
      {{"grade", "--out=x", "--jobs", "+5", "--wall-limit", "0x10", "--fast"}, 2, "labsim: unknown option --fast (labsim grade --help)\n", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_ + "/gradeout");
    const Result r = labsim(c.args);
    EXPECT_EQ(r.status, c.status) << shown(c.args) << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << shown(c.args);
    if (c.out_has.empty()) {
      EXPECT_EQ(r.out, "") << shown(c.args);
    } else {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << shown(c.args) << "\n" << r.out.substr(0, 400);
    }
  }
}

// Bad input in a refusal is quoted with its control bytes escaped and cut
// short, in every command (check, grade and bench once echoed it raw).
TEST_F(CommandLineCases, EveryCommandQuotesBadInput) {
  const std::string red = "--\x1b[31mred";
  const std::string long_a(2000, 'a'), long_b(2000, 'b');
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"run", "bytecopy.elf", red}, "labsim: unknown option \"--\\x1b[31mred\" (labsim run --help lists the options)\n"},
      {{"check", red}, "labsim: unknown option \"--\\x1b[31mred\" (labsim check --help)\n"},
      {{"grade", red}, "labsim: unknown option \"--\\x1b[31mred\" (labsim grade --help)\n"},
      {{"bench", "--time", "\x1b[2J"}, "labsim: --time needs a time such as 500ms or 2s, not \"\\x1b[2J\"\n"},
      {{"bench", red}, "labsim: labsim bench takes --images, --time, --no-fast-forward, --lab-dir, --image, --rounds or --compare, not "
                       "\"--\\x1b[31mred\" (labsim bench --help)\n"},
      {{"run", "bytecopy.elf", "--cycles", "\x1b[2J"}, "labsim: --cycles needs a whole number of cycles, not \"\\x1b[2J\"\n"},
      {{"run", "bytecopy.elf", "--report", std::string(200, 'x')},
       "labsim: --report knows only the format json, not \"" + std::string(60, 'x') + "...\" (200 bytes)\n"},
      // File names are quoted up to 1024 characters.
      {{"run", long_a, long_b},
       "labsim: one image at a time: \"" + std::string(1024, 'b') + "...\" (2000 bytes) follows the image \"" +
           std::string(1024, 'a') + "...\" (2000 bytes)\n"},
  };
  for (const auto& c : cases) {
    const Result r = labsim(c.args);
    EXPECT_EQ(r.status, 2) << shown(c.args);
    EXPECT_EQ(r.err, c.err) << shown(c.args);
    EXPECT_EQ(r.out, "") << shown(c.args);
  }
}

// Every command's help, whole, as --help and as -h, and labsim alone (the
// top help on stderr, status 2). The run and bench helps are made from the
// options' declarations, so these files catch a changed line.
TEST_F(CommandLineCases, EveryHelpIsWhole) {
  // The expected texts are read from the source tree, not from a copy made at build time, so an
  // edited help file counts at the next run of the test without a rebuild.
  const std::string helps = std::string(LABSIM_SOURCE_DIR) + "/tests/cli/help/";
  const struct {
    // The words before the help flag; the empty list stands for labsim with the flag alone.
    std::vector<std::string> command;
    const char* file;
  } cases[] = {
      {{}, "labsim.txt"}, {{"run"}, "run.txt"}, {{"bench"}, "bench.txt"},
      {{"list"}, "list.txt"}, {{"check"}, "check.txt"}, {{"grade"}, "grade.txt"},
  };
  for (const auto& c : cases) {
    const std::string want = slurp(helps + c.file);
    // An empty expected text would match a labsim that printed nothing, so that case is caught
    // first. This is an ASSERT: it ends the whole test, and the help files after it are not
    // compared.
    ASSERT_FALSE(want.empty()) << c.file;
    for (const char* flag : {"--help", "-h"}) {
      // A fresh copy for each flag. Pushing onto one shared list would make the second run "--help
      // -h", which would no longer test -h by itself.
      std::vector<std::string> args = c.command;
      args.push_back(flag);
      const Result r = labsim(args);
      EXPECT_EQ(r.status, 0) << shown(args);
      // Every byte counts, the last newline and the spacing of the option columns included. A
      // change to an option's description therefore needs the same change in its help file.
      EXPECT_EQ(r.out, want) << shown(args);
      EXPECT_EQ(r.err, "") << shown(args);
    }
  }
  // The word help does the same as the flag: the top help on stdout with status 0.
  const Result help = labsim({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, slurp(helps + "labsim.txt"));
  // No words at all is a fault and not a request for help. The text is the same, but it goes to
  // stderr with status 2 and stdout stays empty, so a script that forgot the command does not take
  // the help for a result.
  const Result bare = labsim({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, slurp(helps + "labsim.txt"));
}

}  // namespace
}  // namespace labsim
