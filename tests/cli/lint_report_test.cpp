// The run's lint in labsim run's JSON report: each kind shown by a mutant
// of a lab program (one deliberate fault each) or a small fixture, said
// once per place with where and how often, after the warnings the machine
// gave before the lint; the course's own images get none.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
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

using test::ElfWriter;
using test::Json;
using test::str;

// labsim run IMAGE --headless --report json ARGS...: the report's warnings.
std::vector<std::string> run_warnings(const std::string& image, const std::vector<std::string>& args,
                                      const std::string& script = "") {
  std::string out = test::temp_path("report.json");
  std::string cmd = shell_quote(std::string(LABSIM_BIN_DIR) + "/labsim") + " run " + shell_quote(image) + " --headless --report json";
  for (const std::string& a : args) cmd += " " + shell_quote(a);
  if (!script.empty()) {
    std::string path = test::temp_path("inputs.txt");
    std::ofstream(path) << script;
    cmd += " --script " + shell_quote(path);
  }
  cmd += " </dev/null >" + shell_quote(out) + " 2>/dev/null";
  int raw = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(raw)) << cmd;
  std::vector<std::string> warnings;
  try {
    const Json report = test::parse_report(slurp(out));
    for (const Json& w : report.at("warnings")) warnings.push_back(str(w));
  } catch (const std::exception& e) {
    ADD_FAILURE() << cmd << ": the report is not JSON (" << e.what() << "):\n" << slurp(out);
  }
  std::remove(out.c_str());
  return warnings;
}

std::string listed(const std::vector<std::string>& warnings) {
  std::string all;
  for (const std::string& w : warnings) all += "\n  " + w;
  return all.empty() ? " none" : all;
}

// Each kind from the mutant that has its fault: the one warning of its
// place, beginning with `begins` and holding `holds`.
TEST(LintReport, EachKindFromItsMutant) {
  struct Case {
    const char* image;
    const char* wiring;
    const char* script;
    const char* begins;
    const char* holds;
  } cases[] = {
      // Another width than the map's, and a write to a read-only register:
      // the bus's own record, in the one sentence of every face (register,
      // function and source line, "did you mean" a listed register a byte
      // away); the lint adds none.
      {"pressonce_wide_store", "pressonce", "",
       "32-bit write of unlisted register 0x40020C14 (port D output data register) in port D at pc 0x20000026 "
       "(init_app+0x16, pressonce.cpp:",
       "); did you mean the port D low output byte (8-bit at 0x40020C14)?"},
      {"latchcount_input_write", "latchcount", "",
       "8-bit write to read-only register 0x40021010 (port E input byte) in port E at pc 0x", "(appInit+0x"},
      {"latchcount_early_enable", "latchcount", "",
       "interrupt 9 enabled at pc 0x200000EE (appInit+0x66, latchcount.cpp:",
       ") while its vector slot 0x2001C064 still holds the environment's trap, 1 time"},
      {"latchcount_no_clear", "latchcount", "at 1ms flag 0\n", "the handler 0x20000010 (irq_handler, latchcount.cpp:",
       ") of IRQ 9, EXTI line 3 returns without clearing its pending source, so it is taken again at once, "},
      {"bytecopy_deep_stack", "bytecopy", "", "the stack pointer went down to 0x20019",
       "(app_init+0x14, bytecopy.cpp:"},
      {"bytecopy_code_store", "bytecopy", "",
       "a store into the image's code changed 1 byte of startup, the first at 0x20000001 (startup+0x1, startup.cpp:", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> w = run_warnings(std::string(LAB_IMAGE_DIR) + "/mutants/" + c.image + ".elf",
                                              {"--wiring", c.wiring, "--time", "20ms"}, c.script);
    ASSERT_EQ(w.size(), 1u) << c.image << " warned:" << listed(w);
    EXPECT_EQ(w[0].rfind(c.begins, 0), 0u) << c.image << " warned:" << listed(w);
    EXPECT_NE(w[0].find(c.holds), std::string::npos) << c.image << " warned:" << listed(w);
  }
}

// The stack warning says where the room begins; the storm how often, a
// count that grows with the run (once per place, not once per run slice).
TEST(LintReport, StackRoomAndStormCount) {
  auto deep = run_warnings(std::string(LAB_IMAGE_DIR) + "/mutants/bytecopy_deep_stack.elf",
                           {"--wiring", "bytecopy", "--time", "5ms"});
  ASSERT_EQ(deep.size(), 1u) << listed(deep);
  EXPECT_NE(deep[0].find(", below the stack room, which begins at 0x2001B000; seen below it "), std::string::npos)
      << deep[0];

  auto count = [](const std::vector<std::string>& w) -> unsigned long {
    if (w.size() != 1) return 0;
    size_t at = w[0].rfind("at once, ");
    return at == std::string::npos ? 0 : std::stoul(w[0].substr(at + 9));
  };
  std::string storm = std::string(LAB_IMAGE_DIR) + "/mutants/latchcount_no_clear.elf";
  auto short_run = run_warnings(storm, {"--wiring", "latchcount", "--time", "2ms"}, "at 1ms flag 0\n");
  auto long_run = run_warnings(storm, {"--wiring", "latchcount", "--time", "4ms"}, "at 1ms flag 0\n");
  EXPECT_GT(count(short_run), 16u) << listed(short_run);
  EXPECT_GT(count(long_run), count(short_run) + 100) << listed(short_run) << listed(long_run);
}

// Off-screen display calls by the pc of the call: three at one place in a
// loop are one warning of three times, after the display service's own
// summary, which stays as it was.
TEST(LintReport, OffScreenDisplayCallsByPlace) {
  ElfWriter w;
  // movs r0,#200; movs r1,#7; svc #0xF0; movs r2,#3
  // loop: svc #0xF2; subs r2,#1; bne loop
  // movs r0,#0; svc #0xF3; bkpt
  w.code(0x20000000, {0x20C8, 0x2107, 0xDFF0, 0x2203, 0xDFF2, 0x3A01, 0xD1FC, 0x2000, 0xDFF3, 0xBE00});
  w.entry = 0x20000001;
  w.syms = {{"main", 0x20000001, 20, 2}};
  std::string image = test::temp_path("offscreen.elf");
  w.write(image);
  std::vector<std::string> got = run_warnings(image, {});
  std::vector<std::string> want = {
      "display: 4 calls with coordinates outside 1..128 x 1..64 (first: set pixel (200, 7))",
      "display call set pixel (200, 7) off the 128 x 64 screen at pc 0x20000008 (main+0x8), 3 times",
      "display call clear pixel (0, 7) off the 128 x 64 screen at pc 0x20000010 (main+0x10), 1 time",
  };
  // The image's name matches no program: the environment's note comes first.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().rfind("no program is named ", 0), 0u) << listed(got);
  got.erase(got.begin());
  EXPECT_EQ(got, want) << listed(got);
  std::remove(image.c_str());
}

// The course's own images, with inputs that take their handlers and
// display paths, give no warning.
TEST(LintReport, TheCourseImagesAreClean) {
  // Inputs that take each course program through its handlers and display
  // paths; every lab image of the program table runs, with none where it
  // is not named here.
  const std::map<std::string, const char*> scripts = {
      {"steerball", "at 5ms press 6\nat 40ms release 6\n"},
      {"chasegame", "at 5ms press 2\nat 40ms release 2\n"},
      {"bytecopy", "at 1ms switches 0x5a\n"},
      {"pressonce", "at 5ms press 7\nat 40ms release 7\n"},
      {"latchcount", "at 1ms flag 0\nat 5ms flag 1\nat 9ms flag 2\n"},
  };
  struct Case {
    const char* program;
    const char* script;
  };
  std::vector<Case> cases;
  for (const Program& p : kPrograms) {
    if (p.kind != ProgramKind::kLabImage) continue;
    auto it = scripts.find(p.name);
    cases.push_back({p.name, it == scripts.end() ? "" : it->second});
  }
  ASSERT_FALSE(cases.empty());
  for (const Case& c : cases) {
    auto w = run_warnings(std::string(LAB_IMAGE_DIR) + "/" + c.program + ".elf", {"--time", "100ms"}, c.script);
    EXPECT_TRUE(w.empty()) << c.program << " warned:" << listed(w);
  }
}

}  // namespace
}  // namespace labsim
