// Timed-input scripts and time values: good lines, and each bad line's
// "FILE:LINE: reason".
#include "sim/session/script.h"

#include <gtest/gtest.h>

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
            "s.txt:2: the wiring bytecopy has no keypad (choose another with --wiring)");
  Wiring both = switches_only;
  both.keypad = true;
  EXPECT_EQ(check_script(*events, both, "s.txt"), "");
  auto flag = parse_script("at 0 flag 0", "f.txt", nullptr);
  ASSERT_TRUE(flag);
  EXPECT_EQ(check_script(*flag, both, "f.txt"),
            "f.txt:1: the wiring bytecopy has no flip-flop board (choose another with --wiring)");
}

}  // namespace
}  // namespace labsim
