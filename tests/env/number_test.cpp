// Whole numbers from text: the forms read, the ones refused, and which
// refusal says "too large".
#include "sim/env/number.h"

#include <gtest/gtest.h>

#include <string>

namespace labsim {
namespace {

// Runs two tables of texts through parse_whole and parse_whole_or_hex and compares the returned
// error, then the value where the parse succeeded. In the first table each row gives the base; in
// the second the text itself decides it. Both treat the limit as inclusive: with a maximum of 255,
// "255" passes and "256" is too large. A mismatch does not stop the loop, so one run reports every
// failing row.
TEST(WholeNumber, ParsesTheWholeTextOrSaysWhyNot) {
  constexpr uint64_t kMax = UINT64_MAX;
  const struct {
    std::string text;
    int base;
    uint64_t max;
    NumberError error;
    // Compared only when the parse succeeds; the 0 in an error row does not pin what a failed
    // parse returns.
    uint64_t value;
  } cases[] = {
      {"0", 10, kMax, NumberError::kNone, 0},
      {"007", 10, kMax, NumberError::kNone, 7},
      {"18446744073709551615", 10, kMax, NumberError::kNone, UINT64_MAX},
      {"18446744073709551616", 10, kMax, NumberError::kTooLarge, 0},
      {"99999999999999999999999", 10, kMax, NumberError::kTooLarge, 0},
      {"99999999999999999999999x", 10, kMax, NumberError::kNotANumber, 0},  // not a number first
      {"256", 10, 255, NumberError::kTooLarge, 0},
      {"255", 10, 255, NumberError::kNone, 255},
      {"", 10, kMax, NumberError::kNotANumber, 0},
      {"12x", 10, kMax, NumberError::kNotANumber, 0},
      {"x12", 10, kMax, NumberError::kNotANumber, 0},
      {"+1", 10, kMax, NumberError::kNotANumber, 0},
      {"-1", 10, kMax, NumberError::kNotANumber, 0},
      {" 1", 10, kMax, NumberError::kNotANumber, 0},
      {"1 ", 10, kMax, NumberError::kNotANumber, 0},
      {"fF", 16, kMax, NumberError::kNone, 0xFF},
      {"0x1", 16, kMax, NumberError::kNotANumber, 0},  // no prefix in a plain parse
      {"102", 2, kMax, NumberError::kNotANumber, 0},
      {"1010", 2, kMax, NumberError::kNone, 10},
  };
  for (const auto& c : cases) {
    const WholeNumber n = parse_whole(c.text, c.base, c.max);
    // The quotes keep an empty text or a stray space, as in " 1", visible in the failure message.
    EXPECT_EQ(n.error, c.error) << '"' << c.text << "\" base " << c.base;
    // Both helpers must agree with error: for "12x" ok() and too_large() are both false.
    EXPECT_EQ(n.ok(), c.error == NumberError::kNone) << c.text;
    EXPECT_EQ(n.too_large(), c.error == NumberError::kTooLarge) << c.text;
    if (n.ok()) {
      EXPECT_EQ(n.value, c.value) << c.text;
    }
  }
}

// Without the prefix digits are decimal, so "31" is 31 but "1F" is refused. The prefix counts once
// and needs digits after it.
TEST(WholeNumber, ReadsHexadecimalAfterItsPrefix) {
  const struct {
    const char* text;
    uint64_t max;
    NumberError error;
    uint64_t value;
  } cases[] = {
      {"0x1F", UINT64_MAX, NumberError::kNone, 0x1F}, {"0X1f", UINT64_MAX, NumberError::kNone, 0x1F},
      {"0xFF", 0xFF, NumberError::kNone, 0xFF},       {"0x100", 0xFF, NumberError::kTooLarge, 0},
      {"31", UINT64_MAX, NumberError::kNone, 31},     {"0x", UINT64_MAX, NumberError::kNotANumber, 0},
      {"0x0x1", UINT64_MAX, NumberError::kNotANumber, 0}, {"0xG", UINT64_MAX, NumberError::kNotANumber, 0},
      {"1F", UINT64_MAX, NumberError::kNotANumber, 0},    {"0x-1", UINT64_MAX, NumberError::kNotANumber, 0},
  };
  for (const auto& c : cases) {
    const WholeNumber n = parse_whole_or_hex(c.text, c.max);
    EXPECT_EQ(n.error, c.error) << c.text;
    if (n.ok()) {
      EXPECT_EQ(n.value, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace labsim
