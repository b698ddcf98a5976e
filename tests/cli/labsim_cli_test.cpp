// labsim run as a user runs it: small test images built here with the ELF
// writer from hand-assembled Thumb halfwords, the JSON report, the access
// log, the exit statuses and the refusals of bad usage.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/env/programs.h"
#include "tests/cli/json_reader.h"
#include "tests/cli/run_labsim.h"
#include "tests/env/elf_writer.h"

namespace labsim {
namespace {

using test::slurp;
using test::shell_quote;
using test::Result;

using test::ElfWriter;
using test::Json;
using test::num;
using test::str;
using test::parse_report;

class LabsimCli : public testing::Test {
 protected:
  // A folder of this test's own: CTest runs the cases in parallel.
  void SetUp() override {
    dir_ = testing::TempDir() + "/labsim_cli_" + testing::UnitTest::GetInstance()->current_test_info()->name() +
           "_" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;

  std::string path(const std::string& name) { return dir_ + "/" + name; }

  Result labsim(const std::vector<std::string>& args) { return test::run_labsim(args, dir_); }

  // Writes an image whose code starts at 0x20000000 (main, the entry).
  std::string image(const std::string& name, const std::vector<uint16_t>& code,
                    std::vector<ElfWriter::Sym> extra = {}) {
    ElfWriter w;
    w.code(0x20000000, code);
    w.entry = 0x20000001;
    w.syms = {{"main", 0x20000001, static_cast<uint32_t>(2 * code.size()), 2}};
    for (auto& s : extra) w.syms.push_back(s);
    w.segs.push_back({0x20000100, {0x78, 0x56, 0x34, 0x12, 0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03}, 0x20});
    std::string p = path(name);
    w.write(p);
    return p;
  }

  Json report(const Result& r) {
    try {
      return parse_report(r.out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the report is not JSON (" << e.what() << "):\n" << r.out << "\nstderr: " << r.err;
      return Json{};
    }
  }
};

// movs r0,#1; movs r1,#2; adds r2,r0,r1; movs r7,#0x55; bkpt #7
const std::vector<uint16_t> kAddThenBkpt = {0x2001, 0x2102, 0x1842, 0x2755, 0xBE07};

TEST_F(LabsimCli, BreakpointReportHasTheRegistersAndTheWholeShape) {
  std::string img = image("add.elf", kAddThenBkpt,
                          {{"word", 0x20000100, 4, 1}, {"half", 0x20000104, 2, 1}, {"byte", 0x20000106, 1, 1},
                           {"bytes", 0x20000104, 6, 1}});
  // A name asked for twice is one member of "symbols".
  Result r = labsim({"run", img, "--headless", "--report", "json", "--symbol", "word", "--symbol", "half",
                     "--symbol", "byte", "--symbol", "bytes", "--symbol", "word"});
  EXPECT_EQ(r.status, 0) << r.err;
  Json j = report(r);
  if (HasFailure()) return;
  EXPECT_EQ(str(j.at("reason")), "breakpoint");
  EXPECT_EQ(str(j.at("message")), "breakpoint (BKPT #7) at 0x20000008 (main+0x8)");
  const Json& regs = j.at("registers");
  EXPECT_EQ(regs.size(), 17u);
  EXPECT_EQ(num(regs.at("r0")), 1u);
  EXPECT_EQ(num(regs.at("r1")), 2u);
  EXPECT_EQ(num(regs.at("r2")), 3u);
  EXPECT_EQ(num(regs.at("r7")), 0x55u);
  EXPECT_EQ(num(regs.at("sp")), 0x2001C000u);
  EXPECT_EQ(num(regs.at("pc")), 0x20000008u);
  EXPECT_EQ(num(regs.at("xpsr")) & (1u << 24), 1u << 24);  // Thumb bit
  EXPECT_EQ(num(regs.at("xpsr")) & 0x1FF, 0u);             // thread mode
  EXPECT_EQ(num(j.at("instructions")), 5u);  // the BKPT counts as executed
  EXPECT_GE(num(j.at("cycles")), 4u);

  EXPECT_EQ(num(j.at("symbols").at("word")), 0x12345678u);
  EXPECT_EQ(num(j.at("symbols").at("half")), 0xCDABu);
  EXPECT_EQ(num(j.at("symbols").at("byte")), 0xEFu);
  EXPECT_EQ(str(j.at("symbols").at("bytes")), "ABCDEF010203");
  EXPECT_EQ(j.at("symbols").size(), 4u);

  for (const char* port : {"D", "E"}) {
    for (const char* field : {"mode", "odr", "idr"}) EXPECT_EQ(num(j.at("ports").at(port).at(field)), 0u) << port << field;
  }
  const Json& display = j.at("display");
  for (const char* k : {"init", "clear", "set", "clr", "frames"}) EXPECT_EQ(num(display.at(k)), 0u) << k;
  ASSERT_EQ(display.at("rows").size(), 64u);
  for (const Json& row : display.at("rows")) EXPECT_EQ(str(row), std::string(128, '.'));
  EXPECT_TRUE(j.at("devices").is_object());
  EXPECT_TRUE(j.at("warnings").is_array());
}

// A symbol whose bytes run past the end of memory cannot be read: null, as for
// a number that cannot be read, and found out without reading to its end.
TEST_F(LabsimCli, SymbolsThatRunPastMemoryAreNull) {
  std::string img = image("edge.elf", kAddThenBkpt, {{"edge", 0x2001FFFC, 8, 1}, {"huge", 0x20000100, 0xFFFFFFF0, 1}});
  Result r = labsim({"run", img, "--report", "json", "--symbol", "edge", "--symbol", "huge"});
  EXPECT_EQ(r.status, 0) << r.err;
  Json j = report(r);
  if (HasFailure()) return;
  EXPECT_TRUE(j.at("symbols").at("edge").is_null());
  EXPECT_TRUE(j.at("symbols").at("huge").is_null());
}

TEST_F(LabsimCli, DisplayCallsShowInTheReport) {
  // movs r0,#5; movs r1,#7; svc #0xF0; svc #0xF1; svc #0xF2; movs r0,#200; svc #0xF2; bkpt
  std::string img = image("pixel.elf", {0x2005, 0x2107, 0xDFF0, 0xDFF1, 0xDFF2, 0x20C8, 0xDFF2, 0xBE00});
  Result r = labsim({"run", img, "--report", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  Json j = report(r);
  if (HasFailure()) return;
  EXPECT_EQ(str(j.at("reason")), "breakpoint");
  EXPECT_EQ(num(j.at("registers").at("r1")), 7u);  // the service leaves r0-r1 as they were
  EXPECT_EQ(num(j.at("display").at("init")), 1u);
  EXPECT_EQ(num(j.at("display").at("clear")), 1u);
  EXPECT_EQ(num(j.at("display").at("set")), 2u);
  const Json& rows = j.at("display").at("rows");
  ASSERT_EQ(rows.size(), 64u);
  std::string want(128, '.');
  want[4] = '#';  // x = 5
  EXPECT_EQ(str(rows.at(6)), want);  // y = 7
  EXPECT_EQ(str(rows.at(5)), std::string(128, '.'));
  EXPECT_FALSE(j.at("warnings").empty());  // x = 200 is off the screen
}

TEST_F(LabsimCli, ExitStatusesAndHaltReasons) {
  const struct {
    const char* name;
    std::vector<uint16_t> code;
    std::vector<std::string> options;
    int status;
    const char* reason;
    const char* message;  // a regular expression
  } cases[] = {
      {"bkpt.elf", kAddThenBkpt, {}, 0, "breakpoint", R"(breakpoint \(BKPT #7\) at 0x20000008 \(main\+0x8\))"},
      // ldr r1,[pc,#4]; ldr r0,[r1]; bkpt; nop; .word 0x20000003
      {"unaligned.elf", {0x4901, 0x6808, 0xBE00, 0xBF00, 0x0003, 0x2000}, {}, 1, "fault",
       R"(unaligned 32-bit read at 0x20000003 at 0x20000002 \(main\+0x2\))"},
      // ldr r1,[pc,#4]; str r0,[r1]; bkpt; nop; .word 0x50000000
      {"unmapped.elf", {0x4901, 0x6008, 0xBE00, 0xBF00, 0x0000, 0x5000}, {}, 1, "fault",
       R"(bus fault: write to unmapped 0x50000000 at 0x20000002 \(main\+0x2\))"},
      {"udf.elf", {0xBF00, 0xDE00}, {}, 1, "fault", R"(undefined instruction 0xde00 at 0x20000002 \(main\+0x2\))"},
      {"svc.elf", {0xBF00, 0xDF12, 0xBE00}, {}, 1, "unhandled-exception",
       R"(unhandled exception 11 \(SVCall\): unexpected supervisor call #0x12 at 0x20000002 \(main\+0x2\))"},
      // Enables interrupt 9 in ISER0 and makes it pending in ISPR0: its slot holds the environment's trap.
      // ldr r1,[pc,#12]; ldr r2,[pc,#16]; movs r0,#1; lsls r0,r0,#9; str r0,[r1]; str r0,[r2]; nop; bkpt;
      // .word 0xe000e100, 0xe000e200
      {"irq.elf", {0x4903, 0x4A04, 0x2001, 0x0240, 0x6008, 0x6010, 0xBF00, 0xBE00, 0xE100, 0xE000, 0xE200, 0xE000},
       {}, 1, "unhandled-exception", R"(unhandled exception 25 \(IRQ 9, EXTI line 3\) at 0x2000000c \(main\+0xc\))"},
      // Installs a HardFault handler that itself faults: udf in thread mode, udf #1 in the handler.
      // ldr r1,[pc,#8]; ldr r0,[pc,#12]; str r0,[r1]; udf; udf #1; nop; .word 0x2001c00c, 0x20000009
      {"lockup.elf", {0x4902, 0x4803, 0x6008, 0xDE00, 0xDE01, 0xBF00, 0xC00C, 0x2001, 0x0009, 0x2000}, {}, 1, "fault",
       R"(lockup: undefined instruction 0xde01 at 0x20000008 \(main\+0x8\) inside the HardFault handler)"},
      {"parked.elf", {0x2001, 0xE7FE}, {}, 0, "returned",
       R"(parked in a branch-to-self at 0x20000002 \(main\+0x2\) that no enabled interrupt can leave)"},
      // adds r0,#1; b .-2 (a loop that is not a branch-to-self)
      {"loop.elf", {0x3001, 0xE7FD}, {"--cycles", "1000"}, 0, "cycle-limit", R"(cycle limit of 1000 cycles reached)"},
      {"loop2.elf", {0x3001, 0xE7FD}, {"--time", "2us"}, 0, "time-limit", R"(time limit of 2 us reached)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run", image(c.name, c.code), "--headless", "--report", "json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result r = labsim(args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    Json j = report(r);
    if (HasFailure()) return;
    EXPECT_EQ(str(j.at("reason")), c.reason) << c.name;
    EXPECT_TRUE(std::regex_match(str(j.at("message")), std::regex(c.message, std::regex::icase)))
        << c.name << ": " << str(j.at("message"));
  }
  Result limit = labsim({"run", image("loop3.elf", {0x3001, 0xE7FD}), "--report", "json", "--time", "1ms"});
  Json j = report(limit);
  if (HasFailure()) return;
  EXPECT_GE(num(j.at("cycles")), 168000u);
  EXPECT_LT(num(j.at("cycles")), 168000u + 8);
}

TEST_F(LabsimCli, WithoutReportOneLineOnStderr) {
  Result r = labsim({"run", image("quiet.elf", kAddThenBkpt)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(labsim: breakpoint: .* after \d+ cycles\n)"))) << r.err;
}

TEST_F(LabsimCli, BadUsageAndBadImagesExitTwoWithOneSentence) {
  std::string img = image("ok.elf", kAddThenBkpt);
  std::string notelf = path("not.elf");
  std::ofstream(notelf) << "hello\n";
  std::string script = path("bad.script");
  std::ofstream(script) << "# inputs\nat 1ms press 5\nat 2ms jump\n";
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, ""},
      {{"run"}, "labsim: labsim run needs an image, as in labsim run build/lab/bytecopy.elf\n"},
      {{"fly"}, "labsim: unknown command fly (labsim --help lists the commands)\n"},
      {{"run", img, "--fast"}, "labsim: unknown option --fast (labsim run --help lists the options)\n"},
      {{"run", img, "--cycles"}, "labsim: --cycles needs a number of cycles\n"},
      {{"run", img, "--cycles", "12k"}, "labsim: --cycles needs a whole number of cycles, not \"12k\"\n"},
      {{"run", img, "--time", "10"},
       "labsim: --time needs a number with a unit s, ms, us or ns (such as 10ms), not \"10\"\n"},
      {{"run", img, "--report", "xml"}, "labsim: --report knows only the format json, not \"xml\"\n"},
      {{"run", img, "--speed", "-1"},
       "labsim: --speed needs a factor of 0 or more (1 real time, 0 as fast as possible), not \"-1\"\n"},
      {{"run", img, "--gdb", "localhost:99999"}, "labsim: --gdb needs a port from 0 to 65535, not \"99999\"\n"},
      {{"run", img, img}, "labsim: one image at a time: \"" + img + "\" follows the image " + img + "\n"},
      {{"run", img, "--symbol", "nosuch"}, "labsim: the image " + img + " has no symbol named nosuch\n"},
      {{"run", img, "--wiring", "toaster"}, "labsim: unknown wiring toaster (labsim list shows the known ones)\n"},
      {{"run", img, "--script", script}, "labsim: " + script + ":3: unknown action \"jump\" (press, release, switches or flag)\n"},
      {{"run", notelf}, "labsim: " + notelf + " is refused: not an ELF file (it does not begin with the ELF magic bytes)\n"},
      {{"run", path("missing.elf")}, "labsim: cannot open " + path("missing.elf") + ": No such file or directory\n"},
      // Folders and endless devices in place of files, refused before the run.
      {{"run", dir_}, "labsim: cannot read " + dir_ + ": Is a directory\n"},
      {{"run", "/dev/zero"}, "labsim: /dev/zero is over 64 MiB, too large to be read whole\n"},
      {{"run", img, "--script", dir_}, "labsim: cannot read the script " + dir_ + ": Is a directory\n"},
      {{"run", img, "--frames", notelf}, "labsim: cannot write frames into " + notelf + ": it is a file, not a folder\n"},
      {{"run", img, "--screenshot", path("no/such/shot.png")},
       "labsim: cannot write " + path("no/such/shot.png") + ": the folder " + path("no/such") + " does not exist\n"},
      {{"run", img, "--screenshot", dir_}, "labsim: cannot write " + dir_ + ": it is a folder\n"},
      {{"run", img, "--io-log", dir_}, "labsim: cannot write the access log " + dir_ + ": Is a directory\n"},
      // An option where a value belongs, and numbers past what a run counts.
      {{"run", img, "--script", "--headless"}, "labsim: --script needs a file name\n"},
      {{"run", img, "--cycles", "--time", "1ms"}, "labsim: --cycles needs a number of cycles\n"},
      {{"run", img, "--cycles", "18446744073709551615"},
       "labsim: --cycles 18446744073709551615 is more cycles than a run can count\n"},
      {{"run", img, "--time", "999999999999999999s"}, "labsim: --time 999999999999999999s is longer than a run can count\n"},
      {{"run", img, "--speed", "1e-300"},
       "labsim: --speed 1e-300 is too slow a pace: at least 0.000001 (or 0, as fast as possible)\n"},
      {{"run", img, "--speed", "inf"}, "labsim: --speed inf is too fast a pace: at most 1000000 (or 0, as fast as possible)\n"},
      {{"bench", "--fast"}, "labsim: labsim bench takes --images, --time, --no-fast-forward, --lab-dir, --image, --rounds or --compare, not --fast (labsim bench --help)\n"},
      {{"list", "all"}, "labsim: labsim list takes no arguments\n"},
  };
  for (const auto& c : cases) {
    Result r = labsim(c.args);
    std::string what = c.args.empty() ? "(no arguments)" : c.args.back();
    EXPECT_EQ(r.status, 2) << what;
    EXPECT_EQ(r.out, "") << what;
    if (!c.error.empty()) {
      EXPECT_EQ(r.err, c.error) << what;
    }
  }
}

// A library exception (here a failed allocation under a small address-space
// limit, reading a 60 MB file) ends in one sentence and status 2, not an abort.
TEST_F(LabsimCli, RunOutOfMemoryEndsInOneSentence) {
  std::string big = path("big.elf");
  std::ofstream(big).close();
  std::filesystem::resize_file(big, 60'000'000);  // sparse: no disk used
  std::string out = path("big.out"), err = path("big.err");
  std::string cmd = "ulimit -v 40000; " + shell_quote(std::string(LABSIM_BIN_DIR) + "/labsim") + " run " +
                    shell_quote(big) + " --headless </dev/null >" + shell_quote(out) + " 2>" + shell_quote(err);
  int raw = std::system(("sh -c " + shell_quote(cmd)).c_str());
  EXPECT_TRUE(WIFEXITED(raw)) << "labsim ended by a signal";
  EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 2);
  EXPECT_EQ(slurp(err), "labsim: cannot go on: std::bad_alloc\n");
  EXPECT_EQ(slurp(out), "");
}

TEST_F(LabsimCli, HelpDocumentsEveryOption) {
  Result bench = labsim({"bench", "--help"});
  EXPECT_EQ(bench.status, 0);
  EXPECT_NE(bench.out.find("MIPS: N"), std::string::npos) << bench.out;
  Result r = labsim({"run", "--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* opt : {"--headless", "--cycles", "--time", "--script", "--speed", "--io-log", "--screenshot",
                          "--frames", "--report", "--symbol", "--gdb", "--wiring"}) {
    EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
  }
  Result top = labsim({"--help"});
  EXPECT_EQ(top.status, 0);
  for (const char* cmd : {"labsim run", "labsim list", "labsim bench"}) {
    EXPECT_NE(top.out.find(cmd), std::string::npos) << cmd;
  }
}

TEST_F(LabsimCli, ListShowsTheProgramsAndTheirWiring) {
  Result r = labsim({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const Program& p : kPrograms) {
    if (p.kind != ProgramKind::kLabImage) continue;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("\\n  ") + p.name + " +" + p.wiring + "\\n")))
        << p.name << "\n" << r.out;
  }
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(bytecopy +switches on port D 8-15, LEDs on port D 0-7)")))
      << r.out;
}

TEST_F(LabsimCli, IoLogWritesOneAccessALine) {
  // ldr r1,[pc,#4]; movs r0,#0x70; strb r0,[r1]; bkpt; .word 0x40021014 (port E output byte)
  std::string img = image("porte.elf", {0x4901, 0x2070, 0x7008, 0xBE00, 0x1014, 0x4002});
  std::string log = path("io.log");
  Result r = labsim({"run", img, "--headless", "--io-log", log});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string text = slurp(log);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d+ 0x20000004 W 8 0x40021014 0x70 port E output byte\n)")))
      << text;
}

TEST_F(LabsimCli, ScriptDrivesTheSwitchesThroughTheWiring) {
  // Reads the port D high input byte in a loop and copies it to r0:
  // ldr r1,[pc,#8]; ldrb r0,[r1]; cmp r0,#0x5a; bne .-4; bkpt; nop; .word 0x40020c11
  std::string img = image("bytecopy_like.elf", {0x4902, 0x7808, 0x285A, 0xD1FC, 0xBE00, 0xBF00, 0x0C11, 0x4002});
  std::string script = path("switches.script");
  std::ofstream(script) << "at 100us switches 0x5A\n";
  Result r = labsim({"run", img, "--wiring", "bytecopy", "--script", script, "--time", "10ms", "--report", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  Json j = report(r);
  if (HasFailure()) return;
  EXPECT_EQ(str(j.at("reason")), "breakpoint");
  EXPECT_EQ(num(j.at("registers").at("r0")), 0x5Au);
  EXPECT_GE(num(j.at("cycles")), 16800u);  // not before the script's 100 us
  EXPECT_EQ(num(j.at("devices").at("switches")), 0x5Au);
  EXPECT_EQ(num(j.at("ports").at("D").at("idr")) >> 8 & 0xFF, 0x5Au);
}

// Bad input in a refusal is quoted with its control characters escaped, so
// that a script's escape sequences do not reach the terminal, and cut short:
// a huge word costs one short line.
TEST_F(LabsimCli, RefusalsQuoteBadInputEscapedAndShort) {
  std::string img = image("ok.elf", kAddThenBkpt);
  std::string seq = path("escape.script");
  std::ofstream(seq) << "# inputs\nat 1ms press \x1b[2J\x1b]0;pwned\a\n";
  std::string huge = path("huge.script");
  std::ofstream(huge) << "at 1ms press " << std::string(10 << 20, 'A') << "\n";
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"run", img, "--script", seq},
       "labsim: " + seq + R"(:2: bad key "\x1b[2J\x1b]0;pwned\x07" (a key is one hexadecimal digit 0-F))" + "\n"},
      {{"run", img, "--script", huge},
       "labsim: " + huge + ":1: bad key \"" + std::string(60, 'A') +
           "...\" (10485760 bytes) (a key is one hexadecimal digit 0-F)\n"},
      {{"run", img, "--cycles", "\x1b[2J"}, "labsim: --cycles needs a whole number of cycles, not \"\\x1b[2J\"\n"},
      {{"run", img, "--\x1b[31mred"}, "labsim: unknown option \"--\\x1b[31mred\" (labsim run --help lists the options)\n"},
      {{"run", img, "--report", std::string(100'000, 'x')},
       "labsim: --report knows only the format json, not \"" + std::string(60, 'x') + "...\" (100000 bytes)\n"},
      {{"run", img, "--wiring", "\x1b]0;t\a"}, "labsim: unknown wiring \"\\x1b]0;t\\x07\" (labsim list shows the known ones)\n"},
      {{"run", img, "--time", "1" + std::string(30, '0') + "ms"},
       "labsim: --time 1" + std::string(30, '0') + "ms is longer than a run can count\n"},
  };
  for (const auto& c : cases) {
    Result r = labsim(c.args);
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_EQ(r.err, c.error);
  }
}

// Zeros that change nothing do not make a time too long to count.
TEST_F(LabsimCli, TimesWithZerosRunTheirLength) {
  std::string img = image("loop.elf", {0x3001, 0xE7FD});  // adds r0,#1; b .-2
  for (const char* t : {"1.0000000000000000000ms", "000000000000000000001ms", "0.00100000000000000000000000000s"}) {
    Result r = labsim({"run", img, "--report", "json", "--time", t});
    EXPECT_EQ(r.status, 0) << t << ": " << r.err;
    Json j = report(r);
    if (HasFailure()) return;
    EXPECT_EQ(str(j.at("reason")), "time-limit") << t;
    EXPECT_GE(num(j.at("cycles")), 168000u) << t;
    EXPECT_LT(num(j.at("cycles")), 168000u + 8) << t;
  }
}

// A script saved with old Mac (CR) or Windows (CR LF) line ends runs as
// written: here its second line sets the switches that end the loop.
TEST_F(LabsimCli, ScriptsWithCrOrCrLfLineEndsRun) {
  // ldr r1,[pc,#8]; ldrb r0,[r1]; cmp r0,#0x5a; bne .-4; bkpt; nop; .word 0x40020c11
  std::string img = image("bytecopy_like.elf", {0x4902, 0x7808, 0x285A, 0xD1FC, 0xBE00, 0xBF00, 0x0C11, 0x4002});
  for (const char* text : {"at 50us switches 0x11\rat 100us switches 0x5A\r", "at 50us switches 0x11\r\nat 100us switches 0x5A\r\n"}) {
    std::string script = path("switches.script");
    std::ofstream(script, std::ios::binary) << text;
    Result r = labsim({"run", img, "--wiring", "bytecopy", "--script", script, "--time", "10ms", "--report", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    Json j = report(r);
    if (HasFailure()) return;
    EXPECT_EQ(str(j.at("reason")), "breakpoint");
    EXPECT_GE(num(j.at("cycles")), 16800u);  // the second line's 100 us, not the first's 50
  }
}

// The port of labsim's line "labsim: waiting for gdb on HOST:PORT (...)",
// or 0 while it has not printed one.
int announced_gdb_port(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"(waiting for gdb on [^ ]*:(\d+) )"))) return 0;
  return std::stoi(m[1].str());
}

// SIGTERM (a kill, a closed CI job) stops a run as Ctrl-C does, headless and
// while a debugger drives it: the report is written ("stopped") and the
// access log is whole up to the last access.
TEST_F(LabsimCli, SigtermFlushesTheAccessLogAndWritesTheReport) {
  // ldr r1,[pc,#4]; adds r0,#1; strb r0,[r1]; b .-4; .word 0x40021014 (port E output byte), forever
  std::string img = image("count.elf", {0x4901, 0x3001, 0x7008, 0xE7FC, 0x1014, 0x4002});
  const std::string bin = std::string(LABSIM_BIN_DIR) + "/labsim";
  for (const bool debugger : {false, true}) {
    SCOPED_TRACE(debugger ? "with --gdb" : "headless");
    const std::string mode = debugger ? "gdb" : "headless";
    std::string log = path(mode + "-io.log"), out = path(mode + "-report.json"), err = path(mode + "-report.err");
    const std::string gdb = "127.0.0.1:0";  // the system's choice, read back from labsim's line
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0), dup2(o, 1), dup2(e, 2);
      if (debugger) {
        execl(bin.c_str(), bin.c_str(), "run", img.c_str(), "--gdb", gdb.c_str(), "--io-log", log.c_str(), "--report",
              "json", static_cast<char*>(nullptr));
      } else {
        execl(bin.c_str(), bin.c_str(), "run", img.c_str(), "--headless", "--io-log", log.c_str(), "--report", "json",
              static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    // A debugger that connects and lets the program run, and stays.
    int peer = -1;
    if (debugger) {
      for (int i = 0; i < 300 && peer < 0; ++i) {
        const int port = announced_gdb_port(slurp(err));
        if (port == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        peer = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          close(peer);
          peer = -1;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      ASSERT_GE(peer, 0) << "no stub to connect to: " << slurp(err);
      ASSERT_EQ(write(peer, "$c#63", 5), 5);
    }
    // Until the log holds a good many lines (written in blocks as the run goes).
    auto log_size = [&] {
      std::error_code ec;
      const auto n = std::filesystem::file_size(log, ec);
      return ec ? 0 : n;
    };
    for (int i = 0; i < 300 && log_size() < 100'000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int raw = 0;
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    if (peer >= 0) close(peer);
    ASSERT_TRUE(WIFEXITED(raw)) << "labsim ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    EXPECT_EQ(WEXITSTATUS(raw), 0) << slurp(err);
    Json j = parse_report(slurp(out));
    ASSERT_EQ(str(j.at("reason")), "stopped") << slurp(out) << slurp(err);
    const std::string text = slurp(log);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the log ends inside a line";
    // The load, then passes of adds, strb, b: 1 + 3k + m instructions ran
    // (m = 0..2 of a last pass) and k stores, one more when m is 2. Each is a
    // line of the log.
    const uint64_t lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(lines, num(j.at("instructions")) / 3);
    const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_TRUE(std::regex_match(last, std::regex(R"(\d+ 0x20000004 W 8 0x40021014 0x[0-9A-F]+ port E output byte\n)"))) << last;
  }
}

// The lab images run as the README tells a student to run them: the result
// each program is known for shows in the report, and stdout is the report alone.
TEST_F(LabsimCli, LabImagesShowTheirResultsInTheReport) {
  std::string switches = path("switches.script"), flags = path("flags.script");
  std::ofstream(switches) << "at 1ms switches 0xA5\n";
  std::ofstream(flags) << "at 2ms flag 0\nat 4ms flag 0 # counts twice\nat 6ms flag 0\n";
  enum class Screen { kBlank, kDrawn };
  const struct {
    const char* program;
    std::vector<std::string> options;
    const char* reason;
    const char* member;  // a member of "devices" or "symbols" and its value ("" for none)
    uint64_t value;
    uint64_t frames;
    Screen screen;
  } cases[] = {
      {"bytecopy", {"--script", switches, "--time", "10ms"}, "time-limit", "leds", 0xA5, 0, Screen::kBlank},
      {"tickwatch", {"--time", "1s"}, "time-limit", "two_digit", 0x10, 0, Screen::kBlank},
      {"tickwatch", {"--time", "1s", "--symbol", "seconds"}, "time-limit", "seconds", 10, 0, Screen::kBlank},
      {"latchcount", {"--script", flags, "--time", "10ms"}, "time-limit", "leds", 0x04, 0, Screen::kBlank},
      {"linedemo", {}, "returned", "", 0, 7, Screen::kBlank},
      {"chasegame", {}, "returned", "", 0, 95, Screen::kDrawn},  // both objects stay on the screen
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run", std::string(LAB_IMAGE_DIR) + "/" + c.program + ".elf", "--report", "json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result r = labsim(args);
    EXPECT_EQ(r.status, 0) << c.program << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.program;
    Json j = report(r);
    if (HasFailure()) return;
    EXPECT_EQ(str(j.at("reason")), c.reason) << c.program;
    if (*c.member) {
      const Json& where = j.at("devices").contains(c.member) ? j.at("devices") : j.at("symbols");
      EXPECT_EQ(num(where.at(c.member)), c.value) << c.program << " " << c.member;
    }
    EXPECT_EQ(num(j.at("display").at("frames")), c.frames) << c.program;
    size_t lit = 0;
    for (const Json& row : j.at("display").at("rows")) lit += std::count(str(row).begin(), str(row).end(), '#');
    EXPECT_EQ(lit > 0, c.screen == Screen::kDrawn) << c.program << ": " << lit << " pixels lit";
  }
}

}  // namespace
}  // namespace labsim
