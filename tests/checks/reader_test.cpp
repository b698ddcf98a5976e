// The check-file reader: every refusal names the file and the line of the
// offending entry and says what is wrong in one sentence.
#include <gtest/gtest.h>

#include <string>

#include "sim/session/checks/checks.h"

namespace labsim::checks {
namespace {

// One row of the refusal table. An empty `text` means that the file is built from `line_of(what)`
// set into `around()`, so `what` is then a lookup key as well as a label.
struct BadFile {
  const char* what;
  const char* text;
  const char* error;  // the whole message begins with this
};

// GoogleTest finds this overload by argument-dependent lookup and shows the row's label, where it
// would otherwise print the struct's raw bytes.
void PrintTo(const BadFile& b, std::ostream* os) { *os << b.what; }

// A valid case around one line under test: `line` replaces LINE, which
// lies on line 7 of the file.
std::string around(const std::string& line) {
  return "program: pressonce\n"
         "cases:\n"
         "  - name: one\n"
         "    limit: 1ms\n"
         "    inputs: [at 100us press 1]\n"
         "    expect:\n" +
         line + "\n";
}

const BadFile kBad[] = {
    {"unknown key in a case", "program: pressonce\ncases:\n  - name: one\n    limt: 1ms\n",
     "t.yaml:4: unknown key \"limt\" in a case (known: name, inputs, limit, until, expect, points, visibility)"},
    {"unknown top-level key", "program: pressonce\ncase: []\n", "t.yaml:2: unknown key \"case\" in the check file"},
    {"bad width", "", "t.yaml:9: bad width \"12\" in \"W12 port D mode register = 0\": an access is 8, 16 or 32 bits wide"},
    {"bad time of a limit", "program: pressonce\ncases:\n  - name: one\n    limit: 10 parsecs\n    expect: [{output: 0}]\n",
     "t.yaml:4: limit must be a time with a unit s, ms, us or ns (such as 10ms) or a number of cycles, not \"10 parsecs\""},
    {"bad time of an input", "program: pressonce\ncases:\n  - name: one\n    limit: 1ms\n    inputs: [at soon press 1]\n    expect: [{output: 0}]\n",
     "t.yaml:5: the input's time \"soon\" is not a time"},
    {"bad time of a sample", "", "t.yaml:7: at must be a time with a unit"},
    {"unknown expectation key", "", "t.yaml:7: unknown key \"colour\" in an expectation of pins"},
    {"value too wide", "", "t.yaml:9: the value 0x100 does not fit a 8-bit access"},
    {"missing limit", "program: pressonce\ncases:\n  - name: one\n    expect: [{output: 0}]\n",
     "t.yaml:3: the case \"one\" needs a limit"},
    {"bad input action", "program: pressonce\ncases:\n  - name: one\n    limit: 1ms\n    inputs: [at 1ms push 1]\n    expect: [{output: 0}]\n",
     "t.yaml:5: "},
    {"input the wiring cannot take", "program: bytecopy\ncases:\n  - name: one\n    limit: 1ms\n    inputs: [at 1ms press 1]\n    expect: [{output: 0}]\n",
     "t.yaml:5: no keypad on this board (wired as for bytecopy)"},
    {"set input without a value", "program: pressonce\ncases:\n  - name: one\n    limit: 1ms\n    inputs: [at 1ms set Keyb_state]\n    expect: [{output: 0}]\n",
     "t.yaml:5: a set input reads \"at T set NAME VALUE\""},
    {"set input with an odd offset", "program: pressonce\ncases:\n  - name: one\n    limit: 1ms\n    inputs: [at 1ms set ball+3 1]\n    expect: [{output: 0}]\n",
     "t.yaml:5: the offset in \"ball+3\" must be a multiple of 4"},
    {"unknown program", "program: pressonce2\ncases: []\n", "t.yaml:1: no program is named \"pressonce2\""},
    {"two cases of one name",
     "program: pressonce\ncases:\n  - {name: a, limit: 1ms, expect: [{output: 0}]}\n  - {name: a, limit: 1ms, expect: [{output: 0}]}\n",
     "t.yaml:4: two cases are named \"a\""},
    {"not YAML", "program: [pressonce\n", "t.yaml:"},
    {"short display row", "", "t.yaml:7: rows must list all 64 rows"},
    {"bad sequence mode", "", "t.yaml:7: sequence must be setup, handler or repeat, not \"sometimes\""},
    {"bad halt", "", "t.yaml:7: halt must be returned, no-fault or limit, not \"crashed\""},
    {"missing picture", "", "t.yaml:7: there is no picture nothing.png"},
    {"bad warning kind", "", "t.yaml:7: no_warnings knows the kinds all, unlisted, read-only, trap, storm, display, stack, code and environment, not \"loud\""},
    // A time past the case's limit would be checked at the limit: refused.
    {"at past the limit", "program: pressonce\ncases:\n  - name: one\n    limit: 200us\n    expect: [{at: 5s, output: 0}]\n",
     "t.yaml:5: at \"5s\" lies past the case's limit of \"200us\": the run ends before it"},
    {"from past the limit", "", "t.yaml:7: from \"2ms\" lies past the case's limit of \"1ms\""},
    {"until of an unknown kind", "program: pressonce\ncases:\n  - name: one\n    limit: 1ms\n    until: forever\n    expect: [{output: 0}]\n",
     "t.yaml:5: until must be returned or an event such as {frame: 70}"},
    {"event of two kinds", "program: pressonce\ncases:\n  - name: one\n    limit: 1ms\n    until: {frame: 2, entered: out7seg}\n    expect: [{output: 0}]\n",
     "t.yaml:5: until names one of frame, access or entered"},
    {"event counted from 0", "program: pressonce\ncases:\n  - name: one\n    limit: 1ms\n    until: {entered: out7seg, nth: 0}\n    expect: [{output: 0}]\n",
     "t.yaml:5: events are counted from 1"},
    {"unknown event key", "program: pressonce\ncases:\n  - name: one\n    limit: 1ms\n    until: {frame: 2, when: now}\n    expect: [{output: 0}]\n",
     "t.yaml:5: unknown key \"when\" in until (known: frame, access, entered, nth, after)"},
    {"input at an event without its action", "program: pressonce\ncases:\n  - name: one\n    limit: 1ms\n    inputs: [{frame: 2}]\n    expect: [{output: 0}]\n",
     "t.yaml:5: an input at an event needs its action (do: press 6)"},
    {"input at an event the wiring cannot take", "program: bytecopy\ncases:\n  - name: one\n    limit: 1ms\n    inputs: [{frame: 2, do: press 1}]\n    expect: [{output: 0}]\n",
     "t.yaml:5: no keypad on this board"},
    {"count without a number", "", "t.yaml:7: a count needs times: N, at_least: N or at_most: N"},
    {"count both exact and bounded", "", "t.yaml:7: times is exact: give it alone, or at_least and at_most"},
    // The file's own text in a refusal is quoted: escaped, and cut when long.
    {"symbol name with a control byte", "", "t.yaml:7: the value of \"count\\x04\" must be a single value, not a list or a map"},
    {"long number too large", "",
     "t.yaml:7: leds \"000000000000000000000000000000000000000000000000000000000000...\" (303 bytes) is too large: at most 255"},
};

// The lines that the cases with an empty text put at line 7.
const char* line_of(const std::string& what) {
  if (what == "bad width") return "      - sequence: setup\n        accesses:\n          - W12 port D mode register = 0";
  if (what == "bad time of a sample") return "      - {at: later, output: 0}";
  if (what == "unknown expectation key") return "      - {colour: red}";
  if (what == "value too wide") return "      - sequence: setup\n        accesses:\n          - W8 port D low output byte = 0x100";
  if (what == "short display row") return "      - display: {rows: [\"###\"]}";
  if (what == "bad sequence mode") return "      - {sequence: sometimes, accesses: [R8 0x40020C11]}";
  if (what == "bad halt") return "      - {halt: crashed}";
  if (what == "missing picture") return "      - display: {png: nothing.png}";
  if (what == "bad warning kind") return "      - {no_warnings: [loud]}";
  if (what == "symbol name with a control byte") return "      - {symbols: {\"count\\x04\": [1]}}";
  if (what == "from past the limit") return "      - {sequence: repeat, from: 2ms, accesses: [R8 0x40020C11]}";
  if (what == "count without a number") return "      - {count: W8 port D low output byte}";
  if (what == "count both exact and bounded") return "      - {count: W8 port D low output byte, times: 2, at_most: 3}";
  if (what == "long number too large") {
    static const std::string line = "      - {leds: " + std::string(300, '0') + "999}";
    return line.c_str();
  }
  return "";
}

// The instantiated suite is called BadFiles/ReaderTest, so the plain TESTs of the name ReaderTest
// further down do not clash with this fixture.
class ReaderTest : public ::testing::TestWithParam<BadFile> {};

TEST_P(ReaderTest, RefusesWithFileLineAndSentence) {
  const BadFile& b = GetParam();
  std::string text = *b.text ? b.text : around(line_of(b.what));
  std::string error;
  auto f = parse_checks(text, "t.yaml", "", &error);
  EXPECT_FALSE(f.has_value());
  // `rfind` with position 0 looks at the start of the string alone, which makes this a begins-with
  // check.
  EXPECT_EQ(error.rfind(b.error, 0), 0u) << "got: " << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << "one sentence: " << error;
}

INSTANTIATE_TEST_SUITE_P(BadFiles, ReaderTest, ::testing::ValuesIn(kBad));

TEST(ReaderTest, ReadsAccessPatternsWithMasksAndNames) {
  // Hides the `Case` of labsim::checks inside this test. `phrase` and `address` are alternatives:
  // a row with a phrase leaves the address at 0, and that 0 is not compared.
  struct Case {
    const char* text;
    bool write;
    Width width;
    const char* phrase;
    uint32_t address;
    ValueSpec::Kind kind;
    // The bits as the pattern spells them: "&~0x8" is expected as kClearBits with 0x8, not with
    // the complement 0xFFFFFFF7. A pattern without a value, or with "*", is expected to hold 0.
    uint32_t value;
  };
  const Case cases[] = {
      {"W32 port D mode register = 0x55005555", true, Width::k32, "port D mode register", 0, ValueSpec::Kind::kEquals, 0x55005555},
      {"W16 external-interrupt configuration register 1 = |0x4000", true, Width::k16,
       "external-interrupt configuration register 1", 0, ValueSpec::Kind::kOrBits, 0x4000},
      {"W32 0x40013C0C = &~0x8", true, Width::k32, "", 0x40013C0C, ValueSpec::Kind::kClearBits, 0x8},
      {"R8 port D high input byte", false, Width::k8, "port D high input byte", 0, ValueSpec::Kind::kAny, 0},
      {"R32 interrupt set-enable register 0 = *", false, Width::k32, "interrupt set-enable register 0", 0, ValueSpec::Kind::kAny, 0},
  };
  for (const Case& c : cases) {
    std::string error;
    auto p = parse_access(c.text, &error);
    // Must be an ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(p.has_value()) << c.text << ": " << error;
    EXPECT_EQ(p->write, c.write) << c.text;
    EXPECT_EQ(p->width, c.width) << c.text;
    EXPECT_EQ(p->phrase, c.phrase) << c.text;
    if (!*c.phrase) {
      EXPECT_EQ(p->address, std::optional<uint32_t>(c.address)) << c.text;
    }
    EXPECT_EQ(p->value.kind, c.kind) << c.text;
    EXPECT_EQ(p->value.value, c.value) << c.text;
  }
  std::string error;
  // A name after the equals sign, in place of a number, is read as a function, and its text is
  // kept in `function`.
  auto slot = parse_access("W32 vector table slot of interrupt 9 = irq_handler", &error);
  ASSERT_TRUE(slot.has_value()) << error;
  EXPECT_EQ(slot->value.kind, ValueSpec::Kind::kFunction);
  EXPECT_EQ(slot->value.function, "irq_handler");
  // This address would suit an 8-bit access; the letter X, neither R nor W, is what gets it
  // refused.
  EXPECT_FALSE(parse_access("X8 0x40020C14", &error));
  // 0x40020C15 leaves a remainder of 1 when divided by 4, so a 32-bit access cannot start there.
  EXPECT_FALSE(parse_access("W32 0x40020C15 = 0", &error)) << "unaligned";
  EXPECT_NE(error.find("not aligned"), std::string::npos) << error;
}

TEST(ReaderTest, ReadsAFileWithLinesAndTimes) {
  std::string error;
  auto f = parse_checks(around("      - {at: 500us, output: 0x3F, digit: \"0\"}"), "t.yaml", "", &error);
  ASSERT_TRUE(f.has_value()) << error;
  ASSERT_EQ(f->cases.size(), 1u);
  const Case& c = f->cases[0];
  EXPECT_EQ(c.limit, 168'000u);
  ASSERT_EQ(c.inputs.size(), 1u);
  EXPECT_EQ(c.inputs[0].cycle, 16'800u);
  EXPECT_EQ(c.inputs[0].line, 5);
  ASSERT_EQ(c.expect.size(), 1u);
  EXPECT_EQ(c.expect[0].line, 7);
  EXPECT_EQ(c.expect[0].at, std::optional<uint64_t>(84'000));
  EXPECT_EQ(c.expect[0].output, std::optional<uint8_t>(0x3F));
  EXPECT_EQ(c.expect[0].digit, std::optional<char>('0'));
}

// Numbers of a check file: decimal, 0x hexadecimal, 0b binary, '_' between
// digits; anything else (a lone '_' among them) is refused with the sentence.
TEST(ReaderTest, ReadsWholeNumbersInTheirForms) {
  const struct {
    const char* text;
    std::optional<uint8_t> output;  // nullopt: refused
  } cases[] = {
      {"63", 0x3F},   {"0x3F", 0x3F},   {"0X3f", 0x3F}, {"0b0011_1111", 0x3F}, {"0B111111", 0x3F},
      {"6_3", 0x3F},  {"0x", std::nullopt},  {"_", std::nullopt},  {"0x_", std::nullopt},
      {"0b102", std::nullopt}, {"3F", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string error;
    auto f = parse_checks(around(std::string("      - {at: 500us, output: ") + c.text + "}"), "t.yaml", "", &error);
    if (!c.output) {
      EXPECT_FALSE(f.has_value()) << c.text;
      EXPECT_EQ(error, std::string("t.yaml:7: output must be a whole number (decimal or 0x hexadecimal), not \"") +
                           c.text + "\"")
          << c.text;
      continue;
    }
    ASSERT_TRUE(f.has_value()) << c.text << ": " << error;
    EXPECT_EQ(f->cases[0].expect[0].output, c.output) << c.text;
  }
}

}  // namespace
}  // namespace labsim::checks

#include <unistd.h>

#include <filesystem>

#include "sim/session/checks/check_run.h"

namespace labsim::checks {
namespace {

// A frame written as labsim's own screenshot reads back as the same frame,
// at every scale a teacher may have saved it with.
TEST(PngFrameTest, ScreenshotsReadBackAsTheirFrame) {
  // A full row and a full column at 10, with two opposite corners, make a picture that changes
  // when it is mirrored or shifted. Coordinates start at 1, so the corners also catch a slip by
  // one at the edges.
  Display::Frame f;
  for (int x = 1; x <= Display::kWidth; ++x) f.set(Display::bit_of(x, 10));
  for (int y = 1; y <= Display::kHeight; ++y) f.set(Display::bit_of(10, y));
  f.set(Display::bit_of(128, 64));
  f.set(Display::bit_of(1, 1));
  // The reader is not told the scale and has to work it out from the picture.
  for (int scale : {1, 2, 3, 6, 11}) {
    // The process id keeps parallel test runs on one machine apart.
    std::string path = ::testing::TempDir() + "/labsim-png-frame-" + std::to_string(getpid()) + "-" + std::to_string(scale) + ".png";
    // Both PNG functions return an empty string on success and a message on failure. The ASSERT
    // keeps a failed write from being read back.
    ASSERT_EQ(write_png(f, path, scale), "");
    Display::Frame back;
    EXPECT_EQ(read_png_frame(path, &back), "");
    EXPECT_EQ(back, f) << "scale " << scale << ": " << back.count() << " pixels set, " << f.count() << " written";
    std::filesystem::remove(path);
  }
  Display::Frame none;
  std::string error = read_png_frame(::testing::TempDir() + "/labsim-no-such.png", &none);
  EXPECT_NE(error.find("cannot read the picture"), std::string::npos) << error;
}

}  // namespace
}  // namespace labsim::checks

#include <fstream>
#include <random>
#include <sstream>

namespace labsim::checks {
namespace {

// Damaged copies of a course check file (bytes dropped, doubled or
// changed) are read or refused with "FILE:LINE: sentence", never a crash.
TEST(ReaderTest, DamagedFilesAreRefusedCleanly) {
  std::ifstream in(std::string(LABSIM_SOURCE_DIR) + "/interrupts/latchcount/checks.yaml");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string original = ss.str().substr(0, 4000);
  // A fixed seed, with plain remainders in place of library distributions, gives the same 400
  // damaged texts on each run and platform.
  std::mt19937 rng(14);
  const char noise[] = ":-[]{}#\"' \n\t|&~=0x9aZ";
  size_t refused = 0;
  for (int round = 0; round < 400; ++round) {
    std::string text = original;
    for (int k = 0; k < 3; ++k) {
      // The remainder needs a text that is not empty; three edits remove at most 24 bytes.
      size_t at = rng() % text.size();
      switch (rng() % 3) {
        // Takes out one to eight bytes; near the end `erase` stops at the last byte, as `substr`
        // does below.
        case 0: text.erase(at, 1 + rng() % 8); break;
        case 1: text.insert(at, text.substr(at, 1 + rng() % 8)); break;
        // The -1 leaves out the literal's closing zero byte.
        default: text[at] = noise[rng() % (sizeof noise - 1)]; break;
      }
    }
    std::string error;
    auto f = parse_checks(text, "t.yaml", "", &error);
    // Some damage still leaves a valid file, so acceptance is no failure; just the form of a
    // refusal is checked.
    if (!f) {
      ++refused;
      EXPECT_EQ(error.rfind("t.yaml:", 0), 0u) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
  }
  // Guards the loop itself: if few texts were refused, the checks on the message would hardly have
  // run.
  EXPECT_GT(refused, 100u);
}

// The YAML parser's own message can quote a byte of the file; a control
// byte there is shown as \xNN, so the refusal stays one plain line.
TEST(ReaderTest, AParserMessageShowsNoControlBytes) {
  std::string error;
  // The literal is split because a hex escape takes in every hex digit after it: \x01b would be
  // the single byte 0x1B. YAML sees a backslash followed by byte 1, which is no escape it knows.
  EXPECT_FALSE(parse_checks("program: \"a\\\x01" "b\"\ncases: []\n", "t.yaml", "", &error));
  EXPECT_EQ(error, "t.yaml:1: not valid YAML: unknown escape character: \\x01");
}

}  // namespace
}  // namespace labsim::checks
