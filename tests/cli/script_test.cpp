// Timed-input scripts and time values: good lines, and each bad line's
// "FILE:LINE: reason".
#include "sim/session/script.h"

#include <gtest/gtest.h>

#include "sim/env/quote.h"

namespace labsim {
namespace {

using Kind = ScriptEvent::Kind;

TEST(ParseTime, UnitsAndCycles) {
  const struct {
    const char* text;
    bool cycles;
    std::optional<uint64_t> want;
  } cases[] = {
      {"10ms", false, 1'680'000},     {"2s", false, 336'000'000},   {"500us", false, 84'000},
      {"1.5ms", false, 252'000},      {"6ns", false, 1},            {"5ns", false, 0},
      {"0s", false, 0},               {"1000", true, 1000},         {"1000", false, std::nullopt},
      {"1.5", true, std::nullopt},    {"ms", false, std::nullopt},  {"10 ms", false, std::nullopt},
      {"10min", false, std::nullopt}, {"-1ms", false, std::nullopt}, {"", true, std::nullopt},
      {"1e3ms", false, std::nullopt}, {"99999999999999999999s", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_time(c.text, c.cycles), c.want) << c.text;

  // Too long to count, as against malformed.
  const struct {
    const char* text;
    bool cycles;
    bool too_large;
  } refusals[] = {
      {"99999999999999999999s", false, true}, {"999999999999999999s", false, true},
      {"9999999999999999999", true, true},    {"9999999999999999999", false, false},
      {"1.2.3ms", false, false},              {"99999999999999999999min", false, false},
  };
  for (const auto& c : refusals) {
    bool too_large = !c.too_large;
    EXPECT_EQ(parse_time(c.text, c.cycles, &too_large), std::nullopt) << c.text;
    EXPECT_EQ(too_large, c.too_large) << c.text;
  }
}

// Zeros that change nothing (leading ones of the whole part, trailing ones of
// the fraction) do not count toward the length limit, and a fraction of any
// length rounds down exactly.
TEST(ParseTime, ZerosDoNotCountTowardTheLengthLimit) {
  const struct {
    const char* text;
    bool cycles;
    std::optional<uint64_t> want;
  } cases[] = {
      {"1.0000000000000000000ms", false, 168'000},
      {"000000000000000000001ms", false, 168'000},
      {"0000000000000000000000000000000000000000.5s", false, 84'000'000},
      {"00000000000000000000000000000000001000", true, 1000},
      {"2.50000000000000000000000000000000000000ms", false, 420'000},
      {"000000000000000000000000000000", true, 0},
      {"0.000000000000000000000000000000s", false, 0},
      // 1/168 of a microsecond, to 30 digits, is just short of one cycle; a
      // digit more of it reaches it.
      {"0.005952380952380952380952380952us", false, 0},
      {"0.005952380952380952380952380953us", false, 1},
      {"5.9523809523809523809523809524ns", false, 1},  // 0.168 cycles a ns: 1.00000000000000000000000000000032
      {"5.9523809523809523809523809523ns", false, 0},
      {".5ms", false, 84'000},
      {"999999999999999999ns", false, 167'999'999'999'999'999},  // 18 digits: counted
  };
  for (const auto& c : cases) {
    bool too_large = true;
    EXPECT_EQ(parse_time(c.text, c.cycles, &too_large), c.want) << c.text;
    EXPECT_FALSE(too_large) << c.text;
  }
  // Significant digits still count.
  bool too_large = false;
  EXPECT_EQ(parse_time("0001000000000000000000ms", false, &too_large), std::nullopt);
  EXPECT_TRUE(too_large);
}

// Bad input is quoted with its control characters escaped, so that a
// terminal shows them instead of acting on them, and cut to a readable length.
TEST(QuoteText, EscapesControlsAndCutsLongText) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"G", "\"G\""},
      {"\x1b[2J\x1b]0;pwned\a", R"("\x1b[2J\x1b]0;pwned\x07")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\r\n", R"("tab\there\r\n")"},
      {"\x7f\x9b", R"("\x7f\x9b")"},                       // DEL; a lone byte that is no UTF-8
      {"\xc2\x9b" "2J", R"("\xc2\x9b2J")"},                // U+009B, the one-byte CSI of some terminals
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},  // printable UTF-8 stays
      {"x\xe2\x80\xaey", R"("x\xe2\x80\xaey")"},            // right-to-left override
      {"\xef\xbb\xbf", R"("\xef\xbb\xbf")"},                // byte-order mark
      {"\xc0\xaf", R"("\xc0\xaf")"},                        // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                // a surrogate
      {"\xe2\x9c", R"("\xe2\x9c")"},                        // cut short
      {std::string(60, 'a'), "\"" + std::string(60, 'a') + "\""},
      {std::string(61, 'a'), "\"" + std::string(60, 'a') + "...\" (61 bytes)"},
      // Escapes count for the characters they are written with: 60 of them
      // in all, however the text is made up.
      {std::string(10 << 20, '\x1b'), "\"" + [] { std::string e; for (int i = 0; i < 15; ++i) e += "\\x1b"; return e; }() +
                                          "...\" (10485760 bytes)"},
      {[] { std::string t; for (int i = 0; i < 200; ++i) t += "\xe2\x80\x8f"; return t; }(),
       "\"" + [] { std::string e; for (int i = 0; i < 5; ++i) e += "\\xe2\\x80\\x8f"; return e; }() + "...\" (600 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_text(c.text), c.want) << c.want;
  // A library's message whole, escaped the same way but without quotes:
  // its own quotes and backslashes stay as they are.
  EXPECT_EQ(shown_text(std::string("bad \"\\\x01\x9b\" here") + std::string(70, 'a')),
            R"(bad "\\x01\x9b" here)" + std::string(70, 'a'));
  // A plain word reads as it is in a sentence; anything else is quoted.
  EXPECT_EQ(as_word("--fast"), "--fast");
  EXPECT_EQ(as_word("two words"), "\"two words\"");
  EXPECT_EQ(as_word("--\x1b[2J"), R"("--\x1b[2J")");
  EXPECT_EQ(as_word(""), "\"\"");
}

// A script written on any system reads line by line: LF, CR LF or a lone CR
// ends a line, and the line numbers of refusals count each.
TEST(ParseScript, EveryLineEndCounts) {
  for (const char* text : {"at 1ms press 6\nat 2ms release 6\n", "at 1ms press 6\r\nat 2ms release 6\r\n",
                           "at 1ms press 6\rat 2ms release 6\r", "at 1ms press 6 # down\rat 2ms release 6"}) {
    std::string error;
    auto events = parse_script(text, "s.txt", &error);
    ASSERT_TRUE(events) << error;
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ((*events)[0].kind, Kind::kPress);
    EXPECT_EQ((*events)[1].kind, Kind::kRelease);
    EXPECT_EQ((*events)[1].line, 2);
  }
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"at 1ms press 6\rat 2ms press X\r", "s.txt:2: bad key \"X\" (a key is one hexadecimal digit 0-F)"},
      {"\r\n\r\nat 1ms press X", "s.txt:3: bad key \"X\" (a key is one hexadecimal digit 0-F)"},
      {"\n\r\rat 1ms press X", "s.txt:4: bad key \"X\" (a key is one hexadecimal digit 0-F)"},
      {"at 1ms press \x1b[2J\x1b]0;pwned\a",
       R"(s.txt:1: bad key "\x1b[2J\x1b]0;pwned\x07" (a key is one hexadecimal digit 0-F))"},
      {"at 1ms \x1b]0;t\a 1", R"(s.txt:1: unknown action "\x1b]0;t\x07" (press, release, switches or flag))"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_script(c.text, "s.txt", &error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
  // A 10 MiB word is quoted by its first characters and its length.
  std::string error;
  EXPECT_FALSE(parse_script("at 1ms press " + std::string(10 << 20, 'F'), "s.txt", &error));
  EXPECT_EQ(error, "s.txt:1: bad key \"" + std::string(60, 'F') +
                       "...\" (10485760 bytes) (a key is one hexadecimal digit 0-F)");
}

TEST(ParseScript, GoodLinesInTimeOrder) {
  std::string error;
  // An editor's UTF-8 byte-order mark before the first line is no word of it.
  auto events = parse_script(
      "\xef\xbb\xbf# bytecopy inputs\n"
      "\n"
      "at 10ms switches 0xFF   # all on\n"
      "at 1ms press a\r\n"
      "  at\t2ms   release A\n"
      "at 1ms flag 2\n"
      "at 500 switches 17\n",
      "in.txt", &error);
  ASSERT_TRUE(events) << error;
  ASSERT_EQ(events->size(), 5u);
  const ScriptEvent want[] = {
      {500, Kind::kSwitches, 17, 7},     {168'000, Kind::kPress, 0xA, 4}, {168'000, Kind::kFlag, 2, 6},
      {336'000, Kind::kRelease, 0xA, 5}, {1'680'000, Kind::kSwitches, 0xFF, 3},
  };
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*events)[i].cycle, want[i].cycle) << i;
    EXPECT_EQ((*events)[i].kind, want[i].kind) << i;
    EXPECT_EQ((*events)[i].value, want[i].value) << i;
    EXPECT_EQ((*events)[i].line, want[i].line) << i;
  }
}

TEST(ParseScript, EachBadLineIsRefusedWithItsReason) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"press 5", "s.txt:1: expected \"at TIME ACTION\", found \"press\""},
      {"# ok\nat", "s.txt:2: missing time after \"at\""},
      {"at soon press 1",
       "s.txt:1: bad time \"soon\" (a number with s, ms, us or ns, such as 10ms, or a plain cycle count)"},
      {"at 10ms", "s.txt:1: missing action after the time (press, release, switches or flag)"},
      {"at 10ms push 1", "s.txt:1: unknown action \"push\" (press, release, switches or flag)"},
      {"at 10ms press", "s.txt:1: press needs a key, one hexadecimal digit 0-F"},
      {"at 10ms release G", "s.txt:1: bad key \"G\" (a key is one hexadecimal digit 0-F)"},
      {"at 10ms press 10", "s.txt:1: bad key \"10\" (a key is one hexadecimal digit 0-F)"},
      {"at 10ms switches", "s.txt:1: switches needs a value 0x00-0xFF"},
      {"at 10ms switches 0x100", "s.txt:1: bad switch value \"0x100\" (0x00-0xFF, or 0-255)"},
      {"at 10ms switches 256", "s.txt:1: bad switch value \"256\" (0x00-0xFF, or 0-255)"},
      {"at 10ms switches 0xZZ", "s.txt:1: bad switch value \"0xZZ\" (0x00-0xFF, or 0-255)"},
      {"at 10ms flag", "s.txt:1: flag needs a button number 0, 1 or 2"},
      {"at 10ms flag 3", "s.txt:1: bad flag \"3\" (the flip-flop buttons are 0, 1 and 2)"},
      {"at 1ms press 1\nat 2ms press 2 now", "s.txt:2: unexpected \"now\" after the action"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_script(c.text, "s.txt", &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  const struct {
    const char* path;
    const char* error;
  } files[] = {
      {"/nonexistent/inputs.txt", "cannot open the script /nonexistent/inputs.txt: No such file or directory"},
      {"/", "cannot read the script /: Is a directory"},
      {"/dev/zero", "the script /dev/zero is over 16 MiB, too large to be read whole"},
  };
  for (const auto& f : files) {
    std::string error;
    EXPECT_FALSE(load_script(f.path, &error)) << f.path;
    EXPECT_EQ(error, f.error);
  }
}

TEST(CheckScript, RefusesInputsTheWiringCannotTake) {
  auto events = parse_script("at 1ms switches 1\nat 2ms press 3\n", "s.txt", nullptr);
  ASSERT_TRUE(events);
  Wiring switches_only;
  switches_only.name = "bytecopy";
  switches_only.switches = true;
  EXPECT_EQ(check_script(*events, switches_only, "s.txt"),
            "s.txt:2: no keypad on this board (wired as for bytecopy)");
  Wiring both = switches_only;
  both.keypad = true;
  EXPECT_EQ(check_script(*events, both, "s.txt"), "");
  auto flag = parse_script("at 0 flag 0", "f.txt", nullptr);
  ASSERT_TRUE(flag);
  EXPECT_EQ(check_script(*flag, both, "f.txt"),
            "f.txt:1: no flip-flop board on this board (wired as for bytecopy)");
}

}  // namespace
}  // namespace labsim
