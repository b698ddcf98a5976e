// The course's check files: every case passes on our own build of its
// program (the programs' black-box behaviour, one source of truth with the
// exercises), and each mutant submission, one deliberate fault each, fails
// on the case that is about that fault, for the reason that names it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/env/programs.h"
#include "sim/session/checks/check_run.h"
#include "sim/session/checks/checks.h"
#include "sim/session/checks/lines.h"

namespace labsim::checks {
namespace {

// The check file of a lab program of the table: next to its source.
std::string checks_path(const std::string& program) {
  return std::string(LABSIM_SOURCE_DIR) + "/" + find_program(program)->folder + "/checks.yaml";
}

// The lab programs of the table that have a check file (one is optional).
std::vector<std::string> checked_programs() {
  std::vector<std::string> names;
  for (const Program& p : kPrograms)
    if (p.kind == ProgramKind::kLabImage && std::filesystem::is_regular_file(checks_path(p.name))) names.push_back(p.name);
  return names;
}

CheckFile load(const std::string& program, Machine** probe_holder = nullptr) {
  (void)probe_holder;
  std::string path = checks_path(program);
  std::string error;
  auto f = read_checks(path, &error);
  EXPECT_TRUE(f.has_value()) << error;
  if (!f) return {};
  auto m = Machine::load(std::string(LAB_IMAGE_DIR) + "/" + program + ".elf", f->program, &error);
  EXPECT_NE(m, nullptr) << error;
  if (m) {
    std::string e = resolve_phrases(&*f, *m);
    EXPECT_EQ(e, "");
  }
  return *f;
}

class CourseChecksTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CourseChecksTest, OurBuildPassesEveryCase) {
  std::string program = GetParam();
  CheckFile f = load(program);
  ASSERT_FALSE(f.cases.empty());
  EXPECT_EQ(f.program, program);
  std::string image = std::string(LAB_IMAGE_DIR) + "/" + program + ".elf";
  for (const Case& c : f.cases) {
    std::string error;
    auto t = run_case(image, f, c, RunLimits{}, &error);
    ASSERT_NE(t, nullptr) << error;
    CaseResult r = evaluate(c, *t);
    EXPECT_TRUE(r.passed) << program << ": " << c.name << ": line " << r.line << ": " << r.difference;
    EXPECT_TRUE(r.warnings.empty()) << program << ": " << c.name << ": " << r.warnings.front();
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, CourseChecksTest,
                         ::testing::ValuesIn(checked_programs()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// The same sources built as a student's build might build them
// (build/lab/variants/VARIANT/PROGRAM.elf, cmake/LabImages.cmake): other
// optimisation levels, and inlining that leaves helpers without a symbol of
// their own. Each is a correct program and passes every case.
struct Build {
  const char* program;
  const char* variant;
};

void PrintTo(const Build& b, std::ostream* os) { *os << b.variant << "/" << b.program; }

class CorrectBuildsTest : public ::testing::TestWithParam<Build> {};

// Every case of `file` on `image`: the failures, one line each ("" none).
std::string failures_of(const CheckFile& f, const std::string& image) {
  std::string failed;
  for (const Case& c : f.cases) {
    std::string error;
    auto t = run_case(image, f, c, RunLimits{}, &error);
    if (!t) return image + ": " + error;
    CaseResult r = evaluate(c, *t);
    if (!r.passed) failed += "\n  " + c.name + ": line " + std::to_string(r.line) + ": " + r.difference;
    for (const std::string& w : r.warnings) failed += "\n  " + c.name + ": warning " + w;
  }
  return failed;
}

TEST_P(CorrectBuildsTest, PassesEveryCase) {
  const Build& b = GetParam();
  CheckFile f = load(b.program);
  ASSERT_FALSE(f.cases.empty());
  std::string image = std::string(LAB_IMAGE_DIR) + "/variants/" + b.variant + "/" + b.program + ".elf";
  EXPECT_EQ(failures_of(f, image), "") << image;
}

std::vector<Build> all_builds() {
  std::vector<Build> out;
  for (const char* v : {"O0", "Og", "O2", "Os", "O2-inline"}) {
    for (const char* p : {"linedemo", "bounceball", "steerball", "chasegame", "bytecopy", "pressonce", "latchcount", "tickwatch"}) {
      out.push_back(Build{p, v});
    }
  }
  return out;
}

// The inlining build is one: pressonce's out7seg has no symbol of its own
// there, while the builds that keep one function per routine have it.
TEST(CorrectBuildsTest, TheInliningBuildInlines) {
  std::string error;
  auto inlined = ElfImage::load(std::string(LAB_IMAGE_DIR) + "/variants/O2-inline/pressonce.elf", &error);
  auto kept = ElfImage::load(std::string(LAB_IMAGE_DIR) + "/variants/O2/pressonce.elf", &error);
  ASSERT_TRUE(inlined && kept) << error;
  EXPECT_EQ(inlined->find("out7seg"), nullptr);
  EXPECT_NE(kept->find("out7seg"), nullptr);
}

// Solutions of our own, written from the exercises in other shapes than
// the course's sources (tests/checks/solutions/): each passes too.
TEST(CorrectSolutionsTest, PassEveryCase) {
  const Build solutions[] = {
      {"bytecopy", "bytecopy_pointers"},    {"bytecopy", "bytecopy_struct"},       {"pressonce", "pressonce_table"},
      {"pressonce", "pressonce_switch"},    {"latchcount", "latchcount_switch"},   {"latchcount", "latchcount_helpers"},
      {"tickwatch", "tickwatch_plain"},     {"tickwatch", "tickwatch_struct"},
  };
  for (const Build& s : solutions) {
    CheckFile f = load(s.program);
    std::string image = std::string(LAB_IMAGE_DIR) + "/solutions/" + s.variant + ".elf";
    EXPECT_EQ(failures_of(f, image), "") << image;
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, CorrectBuildsTest, ::testing::ValuesIn(all_builds()),
                         [](const ::testing::TestParamInfo<Build>& i) {
                           std::string n = std::string(i.param.variant) + "_" + i.param.program;
                           for (char& ch : n) ch = ch == '-' ? '_' : ch;
                           return n;
                         });

struct Mutant {
  const char* image;     // build/lab/mutants/IMAGE.elf
  const char* program;   // whose check file
  const char* fails;     // the case that must fail
  const char* because;   // in its difference
  const char* ending;    // how the run ended, "" any
};

void PrintTo(const Mutant& m, std::ostream* os) { *os << m.image; }

const Mutant kMutants[] = {
    {"pressonce_wide_store", "pressonce", "set-up writes the port, then the first scan drives row 1",
     "expected W8 0x40020C14 (port D low output byte) = 0x0, got W32 0x40020C14", ""},
    {"pressonce_segment9", "pressonce", "every key shows its digit",
     "at 10250 us expected the port D low output byte 0x67, got 0x6F", ""},
    {"pressonce_no_rearm", "pressonce", "a release re-arms the scan and the next press is reported",
     "expected 2 of W8 0x40020C14 (port D low output byte) = 0x6, got 1", ""},
    {"pressonce_hang", "pressonce", "every key shows its digit", "expected the port D low output byte 0x3F, got 0x0",
     "no progress"},
    {"latchcount_no_clear", "latchcount", "flag 0 counts up, acknowledged with 0x10 and then idle",
     "irq_handler entry 1: expected W32 0x40013C14 (pending register) = |0x8, got W8 0x40021014 (port E output byte) = 0x10",
     "interrupt storm"},
    {"latchcount_stuck", "latchcount", "flag 0 counts up, acknowledged with 0x10 and then idle",
     "irq_handler entry 1: expected W32 0x40013C14 (pending register) = |0x8, got R32 0x40013C14 (pending register)",
     "stuck in a handler"},
    {"pressonce_fault", "pressonce", "set-up writes the port, then the first scan drives row 1",
     "the run ended: fault (", "fault"},
    {"chasegame_box_overlap", "chasegame",
     "the spider's box spanning the ball's on both axes is no collision, though 8 pixels are shared",
     "expected 124 of W8 0x40020C15 (port D high output byte) = 0x10, got 1", ""},
    {"latchcount_cached_count", "latchcount", "flag 0 counts up, acknowledged with 0x10 and then idle",
     "at 150 us expected the LEDs 0x2, got 0x1", ""},
    {"bytecopy_cached_input", "bytecopy", "every pass reads the input byte and writes the output byte, nothing else",
     "expected a loop beginning with R8 0x40020C11 (port D high input byte)", ""},
    {"bytecopy_cached_input", "bytecopy", "the output follows the switches bit for bit",
     "at 150 us expected the port D low output byte 0x1, got 0x0", ""},
    {"bounceball_short_delay", "bounceball", "each pass waits delay_milli(40), 160 SysTick periods",
     "expected 160 of W32 0xE000E010 (SysTick control and status register) = 0x5 between the 1st and the 2nd frame", ""},
};

class MutantTest : public ::testing::TestWithParam<Mutant> {};

TEST_P(MutantTest, FailsOnTheRightCaseForTheRightReason) {
  const Mutant& mu = GetParam();
  CheckFile f = load(mu.program);
  std::string image = std::string(LAB_IMAGE_DIR) + "/mutants/" + mu.image + ".elf";
  bool found = false;
  for (const Case& c : f.cases) {
    if (c.name != mu.fails) continue;
    found = true;
    std::string error;
    auto t = run_case(image, f, c, RunLimits{}, &error);
    ASSERT_NE(t, nullptr) << error;
    CaseResult r = evaluate(c, *t);
    EXPECT_FALSE(r.passed);
    EXPECT_NE(r.difference.find(mu.because), std::string::npos) << r.difference;
    if (*mu.ending) {
      EXPECT_EQ(r.ending.kind, mu.ending) << r.ending.detail;
    }
  }
  EXPECT_TRUE(found) << "no case named " << mu.fails;
}

INSTANTIATE_TEST_SUITE_P(Mutants, MutantTest, ::testing::ValuesIn(kMutants));

// The fault of each mutant is one fault: the cases about other things pass.
TEST(MutantTest, OneFaultLeavesTheOtherCasesPassing) {
  struct Only {
    const char* image;
    const char* program;
    size_t failing;
  };
  for (const Only& o : {Only{"pressonce_wide_store", "pressonce", 1}, Only{"pressonce_segment9", "pressonce", 1},
                        Only{"bounceball_short_delay", "bounceball", 1}}) {
    CheckFile f = load(o.program);
    size_t failed = 0;
    for (const Case& c : f.cases) {
      std::string error;
      auto t = run_case(std::string(LAB_IMAGE_DIR) + "/mutants/" + o.image + ".elf", f, c, RunLimits{}, &error);
      ASSERT_NE(t, nullptr) << error;
      if (!evaluate(c, *t).passed) ++failed;
    }
    EXPECT_EQ(failed, o.failing) << o.image;
  }
}

// Against the reference, a student hears where the accesses first differ.
TEST(ReferenceTest, NamesTheFirstDivergentAccessOnBothSides) {
  CheckFile f = load("pressonce");
  const Case& setup = f.cases.front();
  std::string error;
  auto got = run_case(std::string(LAB_IMAGE_DIR) + "/mutants/pressonce_wide_store.elf", f, setup, RunLimits{}, &error);
  auto ref = run_case(std::string(LAB_IMAGE_DIR) + "/pressonce.elf", f, setup, RunLimits{}, &error);
  ASSERT_TRUE(got && ref) << error;
  std::string d = diverge(*got, *ref);
  EXPECT_NE(d.find("this image's access 4 is the first that differs from the reference's (its access 4; "), std::string::npos) << d;
  EXPECT_NE(d.find("the reference made W8 0x40020C14 (port D low output byte) = 0x0"), std::string::npos) << d;
  EXPECT_NE(d.find("this image W32 0x40020C14"), std::string::npos) << d;
  EXPECT_NE(d.find("(init_app+"), std::string::npos) << d;
  EXPECT_EQ(diverge(*ref, *ref), "");
}

// The two runs are aligned by their accesses, loops of a different number
// of passes taken as one: a correct build slower than the reference agrees
// with it, and a wrong one is told its first wrong access, not the first
// that came at another cycle.
TEST(ReferenceTest, AlignsByAccessesNotCycles) {
  CheckFile f = load("pressonce");
  const Case* every = nullptr;
  for (const Case& c : f.cases) {
    if (c.name == "every key shows its digit") every = &c;
  }
  ASSERT_NE(every, nullptr);
  std::string error;
  auto slow = run_case(std::string(LAB_IMAGE_DIR) + "/variants/O0/pressonce.elf", f, *every, RunLimits{}, &error);
  auto ref = run_case(std::string(LAB_IMAGE_DIR) + "/pressonce.elf", f, *every, RunLimits{}, &error);
  auto wrong = run_case(std::string(LAB_IMAGE_DIR) + "/mutants/pressonce_segment9.elf", f, *every, RunLimits{}, &error);
  ASSERT_TRUE(slow && ref && wrong) << error;
  ASSERT_NE(slow->log.size(), ref->log.size()) << "the two builds loop a different number of times";
  EXPECT_EQ(diverge(*slow, *ref), "");
  EXPECT_EQ(diverge(*ref, *slow), "");
  std::string d = diverge(*wrong, *slow);
  EXPECT_NE(d.find("the reference made W8 0x40020C14 (port D low output byte) = 0x67"), std::string::npos) << d;
  EXPECT_NE(d.find("this image W8 0x40020C14 (port D low output byte) = 0x6F"), std::string::npos) << d;
  // Each side's place is its own image's: the O0 build's out7seg is not
  // where the mutant's is, and each is named with its own symbol and line.
  size_t cut = d.find(", this image ");
  ASSERT_NE(cut, std::string::npos) << d;
  auto place = [](const std::string& side) {
    size_t at = side.find(", pc ");
    return at == std::string::npos ? std::string() : side.substr(at, side.find(')', at) - at);
  };
  std::string ref_place = place(d.substr(0, cut)), got_place = place(d.substr(cut));
  EXPECT_NE(ref_place.find("(out7seg+"), std::string::npos) << d;
  EXPECT_NE(got_place.find("(out7seg+"), std::string::npos) << d;
  EXPECT_NE(ref_place, got_place) << d;
}

// Lint: each mutant of this table gets the warning of its fault, which
// says where and how often.
TEST(LintTest, EachFaultGetsItsWarning) {
  struct Expected {
    const char* image;
    const char* program;
    const char* warning;  // the whole warning begins with this
  };
  const Expected table[] = {
      {"pressonce_wide_store", "pressonce",
       "unlisted: 32-bit write of unlisted register 0x40020C14 (port D output data register) in port D at pc "
       "0x20000026 (init_app+0x16, pressonce.cpp:"},
      {"latchcount_input_write", "latchcount",
       "read-only: 8-bit write to read-only register 0x40021010 (port E input byte) in port E at pc "},
      {"latchcount_early_enable", "latchcount",
       "trap: interrupt 9 enabled at pc 0x200000EE (appInit+0x66, latchcount.cpp:"},
      {"latchcount_no_clear", "latchcount", "storm: the handler 0x20000010 (irq_handler, latchcount.cpp:"},
      {"bytecopy_deep_stack", "bytecopy", "stack: the stack pointer went down to 0x20019"},
      {"bytecopy_code_store", "bytecopy", "code: a store into the image's code changed 1 byte of startup, the first at 0x20000001"},
  };
  for (const Expected& e : table) {
    CheckFile f = load(e.program);
    bool seen = false;
    std::string all;
    for (const Case& c : f.cases) {
      std::string error;
      auto t = run_case(std::string(LAB_IMAGE_DIR) + "/mutants/" + e.image + ".elf", f, c, RunLimits{}, &error);
      ASSERT_NE(t, nullptr) << error;
      for (const std::string& w : evaluate(c, *t).warnings) {
        seen = seen || w.rfind(e.warning, 0) == 0;
        all += "\n  " + w;
      }
    }
    EXPECT_TRUE(seen) << e.image << " warned:" << all;
  }
}

// Source lines from the images' DWARF line tables: each routine's first
// instruction lies in the routine's own source file, and a register access
// inlined from the board's headers is given the line of its caller.
TEST(LineTableTest, RoutinesLieInTheirOwnFiles) {
  struct Where {
    const char* image;
    const char* function;
    const char* file;
  };
  for (const Where& w : {Where{"pressonce", "out7seg", "pressonce.cpp:"}, Where{"pressonce", "kbdGetCol", "keypad.cpp:"},
                         Where{"pressonce", "startup", "startup.cpp:"}, Where{"latchcount", "irq_handler", "latchcount.cpp:"},
                         Where{"linedemo", "draw_line", "linedemo.cpp:"}, Where{"bounceball", "delay_250ns", "delay.cpp:"}}) {
    std::string path = std::string(LAB_IMAGE_DIR) + "/" + w.image + ".elf";
    LineTable t = LineTable::read(path);
    ASSERT_FALSE(t.empty()) << path;
    std::string error;
    auto image = ElfImage::load(path, &error);
    ASSERT_TRUE(image) << error;
    const Symbol* s = image->find(w.function);
    ASSERT_NE(s, nullptr) << w.function;
    EXPECT_EQ(t.where(s->address).rfind(w.file, 0), 0u) << w.function << ": " << t.where(s->address);
    // Every instruction of the routine has a line of a source file, not
    // of a header.
    for (uint32_t a = s->address; a < s->address + s->size; a += 2) {
      std::string l = t.where(a);
      EXPECT_EQ(l.find(".h:"), std::string::npos) << w.function << "+" << (a - s->address) << ": " << l;
    }
  }
  EXPECT_TRUE(LineTable::read(std::string(LABSIM_SOURCE_DIR) + "/README.md").empty());
}

// How a run ended, told for what it is: a loop of the program's own that
// nothing can leave is no return of main, and a fault is told at the
// instruction that faulted, with its function and source line, not at the
// environment's trap where the core is held.
TEST(EndingTest, AnEndlessLoopInMainAndAFaultAreNamed) {
  CheckFile bytecopy = load("bytecopy");
  std::string error;
  auto spin = run_case(std::string(LAB_IMAGE_DIR) + "/mutants/bytecopy_spin.elf", bytecopy, bytecopy.cases[1], RunLimits{}, &error);
  ASSERT_NE(spin, nullptr) << error;
  EXPECT_EQ(spin->ending.kind, "endless loop");
  EXPECT_NE(spin->ending.detail.find("(main+"), std::string::npos) << spin->ending.detail;
  EXPECT_NE(spin->ending.detail.find("bytecopy.cpp:"), std::string::npos) << spin->ending.detail;
  EXPECT_NE(spin->ending.detail.find("main did not return"), std::string::npos) << spin->ending.detail;
  CaseResult r = evaluate(bytecopy.cases[1], *spin);
  EXPECT_FALSE(r.passed);
  EXPECT_NE(r.difference.find("expected a loop beginning with R8"), std::string::npos) << r.difference;
  EXPECT_NE(r.difference.find("the run ended: endless loop"), std::string::npos) << r.difference;

  // linedemo's main returns: that is a return, into startup's loop.
  CheckFile linedemo = load("linedemo");
  auto back = run_case(std::string(LAB_IMAGE_DIR) + "/linedemo.elf", linedemo, linedemo.cases[0], RunLimits{}, &error);
  ASSERT_NE(back, nullptr) << error;
  EXPECT_EQ(back->ending.kind, "returned");
  EXPECT_NE(back->ending.detail.find("(startup+"), std::string::npos) << back->ending.detail;

  CheckFile pressonce = load("pressonce");
  const Case& held = pressonce.cases[2];  // a state at 1 ms, after the fault
  auto fault = run_case(std::string(LAB_IMAGE_DIR) + "/mutants/pressonce_fault.elf", pressonce, held, RunLimits{}, &error);
  ASSERT_NE(fault, nullptr) << error;
  EXPECT_EQ(fault->ending.kind, "fault");
  EXPECT_NE(fault->ending.detail.find("bus fault: write to unmapped 0x50000000 at 0x20000016 (init_app+0x6, pressonce.cpp:"),
            std::string::npos)
      << fault->ending.detail;
  CaseResult f = evaluate(held, *fault);
  EXPECT_FALSE(f.passed);
  EXPECT_EQ(f.difference.find("0x1fff"), std::string::npos) << f.difference;
  EXPECT_NE(f.difference.find("pc 0x20000016 (init_app+0x6, pressonce.cpp:"), std::string::npos) << f.difference;
}

// A case's result carries what the reports show of it: its inputs as
// written, its limit, and the first difference as expected and got.
TEST(CaseReportTest, InputsLimitExpectedAndGot) {
  CheckFile f = load("pressonce");
  const Case& every = f.cases.back();
  ASSERT_EQ(every.name, "every key shows its digit");
  std::string error;
  auto t = run_case(std::string(LAB_IMAGE_DIR) + "/mutants/pressonce_segment9.elf", f, every, RunLimits{}, &error);
  ASSERT_NE(t, nullptr) << error;
  CaseResult r = evaluate(every, *t);
  ASSERT_FALSE(r.passed);
  ASSERT_EQ(r.inputs.size(), 32u);
  EXPECT_EQ(r.inputs.front(), "at 1000us press 0");
  EXPECT_EQ(r.limit, "17ms");
  EXPECT_EQ(r.expected, "the port D low output byte 0x67");
  EXPECT_EQ(r.got.rfind("0x6F (cycle ", 0), 0u) << r.got;
  const Case& several = f.cases[5];
  ASSERT_EQ(several.name, "several keys at once, the first row and the highest column win");
  auto s = run_case(std::string(LAB_IMAGE_DIR) + "/pressonce.elf", f, several, RunLimits{}, &error);
  ASSERT_NE(s, nullptr) << error;
  CaseResult p = evaluate(several, *s);
  EXPECT_TRUE(p.passed) << p.difference;
  EXPECT_EQ(p.inputs.front(), "at the first W8 port D high output byte = 0x0 from 100 us: press 1");
}

TEST(RunLimitTest, AWallClockLimitStopsAHangingImage) {
  CheckFile f = load("pressonce");
  Case c = f.cases.front();
  c.limit = 168'000'000'000ull;  // 1000 s of simulated time
  RunLimits limits;
  limits.wall_seconds = 0.05;
  std::string error;
  auto t = run_case(std::string(LAB_IMAGE_DIR) + "/mutants/pressonce_hang.elf", f, c, limits, &error);
  ASSERT_NE(t, nullptr) << error;
  EXPECT_EQ(t->ending.kind, "wall-clock limit");
  EXPECT_LT(t->cycles, c.limit);
}

}  // namespace
}  // namespace labsim::checks

namespace labsim::checks {
namespace {

// The sequence matcher on a hand-made log: |M and &~M of a write compare
// with the value read before it, and "nothing between" refuses an extra
// access that "anything between" lets pass.
TEST(SequenceTest, ReadModifyWriteAndBetween) {
  std::string error;
  auto t = std::make_unique<Trace>();
  auto loaded = Machine::load(std::string(LAB_IMAGE_DIR) + "/latchcount.elf", "latchcount", &error);
  ASSERT_NE(loaded, nullptr) << error;
  t->session = std::make_unique<Session>(std::move(loaded), Pace::unpaced());
  t->machine = &t->session->machine();
  auto acc = [](uint64_t cycle, bool write, Width w, uint32_t address, uint32_t value) {
    return TraceAccess{cycle, 0x20000010, address, value, nullptr, w, write, 0, 0};
  };
  auto verdict = [&](const std::vector<TraceAccess>& log, const char* yaml_accesses, const char* between) {
    t->log = log;
    std::string text = std::string("program: latchcount\ncases:\n  - name: c\n    limit: 1ms\n    expect:\n") +
                       "      - sequence: setup\n        between: " + between + "\n        accesses:\n" + yaml_accesses;
    std::string err;
    auto f = parse_checks(text, "t.yaml", "", &err);
    EXPECT_TRUE(f.has_value()) << err;
    if (!f) return std::string("unreadable");
    EXPECT_EQ(resolve_phrases(&*f, *t->machine), "");
    CaseResult r = evaluate(f->cases[0], *t);
    return r.passed ? std::string("passed") : r.difference;
  };
  const char* rmw =
      "          - R16 external-interrupt configuration register 1\n"
      "          - W16 external-interrupt configuration register 1 = |0x4000\n"
      "          - R32 falling-trigger register\n"
      "          - W32 falling-trigger register = &~0x8\n";
  const uint32_t cr1 = 0x40013808, ftsr = 0x40013C0C;
  // The bits read are kept: passes.
  EXPECT_EQ(verdict({acc(1, false, Width::k16, cr1, 0x0123), acc(2, true, Width::k16, cr1, 0x4123),
                     acc(3, false, Width::k32, ftsr, 0xF), acc(4, true, Width::k32, ftsr, 0x7)},
                    rmw, "nothing"),
            "passed");
  // A plain store of the bit loses the bits read.
  EXPECT_NE(verdict({acc(1, false, Width::k16, cr1, 0x0123), acc(2, true, Width::k16, cr1, 0x4000),
                     acc(3, false, Width::k32, ftsr, 0xF), acc(4, true, Width::k32, ftsr, 0x7)},
                    rmw, "nothing")
                .find("= |0x4000 (0x4123), got W16 0x40013808 = 0x4000"),
            std::string::npos);
  // Clearing more than the named bit.
  EXPECT_NE(verdict({acc(1, false, Width::k16, cr1, 0), acc(2, true, Width::k16, cr1, 0x4000), acc(3, false, Width::k32, ftsr, 0xF),
                     acc(4, true, Width::k32, ftsr, 0x0)},
                    rmw, "nothing")
                .find("(0x7), got W32 0x40013C0C = 0x0"),
            std::string::npos);
  // An extra access between: refused with nothing between, fine with anything.
  std::vector<TraceAccess> extra = {acc(1, false, Width::k16, cr1, 0), acc(2, true, Width::k8, 0x40021014, 0x8F),
                                    acc(3, true, Width::k16, cr1, 0x4000), acc(4, false, Width::k32, ftsr, 0),
                                    acc(5, true, Width::k32, ftsr, 0)};
  EXPECT_NE(verdict(extra, rmw, "nothing").find("got W8 0x40021014 = 0x8F"), std::string::npos);
  EXPECT_EQ(verdict(extra, rmw, "anything"), "passed");
  // Out of order is refused either way.
  std::vector<TraceAccess> swapped = {acc(1, false, Width::k32, ftsr, 0), acc(2, true, Width::k32, ftsr, 0),
                                      acc(3, false, Width::k16, cr1, 0), acc(4, true, Width::k16, cr1, 0x4000)};
  EXPECT_NE(verdict(swapped, rmw, "anything"), "passed");
}

}  // namespace
}  // namespace labsim::checks

namespace labsim::checks {
namespace {

// A breakpoint on a handler stops the run in which the handler is entered,
// also when the entry is taken before the run's first instruction (an
// input that became due where the previous run ended): the case runner
// counts handler entries by these stops.
TEST(BreakpointTest, AHandlerEnteredAtTheStartOfARunStops) {
  size_t at_start = 0;
  for (uint64_t offset = 0; offset < 64; ++offset) {
    std::string error;
    auto m = Machine::load(std::string(LAB_IMAGE_DIR) + "/latchcount.elf", "", &error);
    ASSERT_NE(m, nullptr) << error;
    uint32_t handler = m->image().find("irq_handler")->address;
    m->add_breakpoint(handler);
    ASSERT_EQ(m->run(16'000), Halt::kNone);
    uint64_t due = m->cycles() + offset;
    m->at(due, [&] { m->board().press_flag(0); });
    Halt first = m->run(due - m->cycles());
    if (first == Halt::kAddressBreak || m->cpu().reg(15) == handler) continue;  // entered within the first run
    ++at_start;
    Halt second = m->run(1'000);
    EXPECT_EQ(second, Halt::kAddressBreak) << "offset " << offset;
    EXPECT_EQ(m->cpu().reg(15), handler) << "offset " << offset;
  }
  EXPECT_GT(at_start, 0u) << "no offset left the entry to the second run";
}

}  // namespace
}  // namespace labsim::checks
