// Quoting outside text (a script's word, an option's value) in a message:
// between double quotes, with control characters escaped so that a terminal
// shows them instead of acting on them, and cut to a readable length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace labsim {

// The characters of `text` that a quotation shows before it is cut: a
// word's worth, or a whole path for file names.
inline constexpr size_t kQuoteLength = 60;
inline constexpr size_t kPathQuoteLength = 1024;

// "text" with \" and \\ for the quote and the backslash, \n \r \t, \xNN for
// other control bytes, bytes that are not UTF-8 and the invisible or
// direction-changing characters; printable UTF-8 stays as it is. Past
// `max_chars` characters as written (an escape counts for each of its
// characters) it ends "..." and tells the whole length:
// "aaaa..." (10485760 bytes).
std::string quote_text(std::string_view text, size_t max_chars = kQuoteLength);

// `text` whole and without quotes, escaped as quote_text() escapes it
// except for the quote and the backslash: for a message from a library that
// may carry a byte of its input.
std::string shown_text(std::string_view text);

// `text` as it is where it reads plainly in a sentence (printable ASCII
// without blanks, quotes or backslashes, at most `max_chars`), else quote_text().
std::string as_word(std::string_view text, size_t max_chars = kQuoteLength);

}  // namespace labsim
