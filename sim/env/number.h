// Whole numbers from text, through std::from_chars, with one error style:
// a parse gives the value, or why the text is none (not a number at all, or
// a number above the largest one allowed).
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>

namespace labsim {

enum class NumberError : uint8_t { kNone, kNotANumber, kTooLarge };

struct WholeNumber {
  uint64_t value = 0;
  NumberError error = NumberError::kNotANumber;

  bool ok() const { return error == NumberError::kNone; }
  bool too_large() const { return error == NumberError::kTooLarge; }
};

// `text` as a whole number in `base`: digits alone, the whole text (no sign,
// no prefix, no spaces); kTooLarge above `max`.
inline WholeNumber parse_whole(std::string_view text, int base = 10,
                               uint64_t max = std::numeric_limits<uint64_t>::max()) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  const std::from_chars_result r = std::from_chars(text.data(), end, v, base);
  if (text.empty() || r.ptr != end || r.ec == std::errc::invalid_argument) return {0, NumberError::kNotANumber};
  if (r.ec == std::errc::result_out_of_range || v > max) return {0, NumberError::kTooLarge};
  return {v, NumberError::kNone};
}

// The same, read as hexadecimal after a 0x or 0X prefix, else as decimal.
inline WholeNumber parse_whole_or_hex(std::string_view text,
                                      uint64_t max = std::numeric_limits<uint64_t>::max()) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return parse_whole(text.substr(2), 16, max);
  }
  return parse_whole(text, 10, max);
}

}  // namespace labsim
