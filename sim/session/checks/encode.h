// Text for the class's output files, each in its own context: a student's
// name or a sentence carrying bytes of a submission (a file name, a symbol
// name in an image) becomes valid UTF-8 first, then HTML text, XML text,
// a CSV field or a URL path segment, so that no name can break a file or
// act in a browser or a spreadsheet.
#pragma once

#include <string>
#include <string_view>

namespace labsim::checks {

// `s` as valid UTF-8: each byte that begins no well-formed sequence (a
// stray continuation, an overlong form, a surrogate, past U+10FFFF, a cut
// sequence) becomes U+FFFD, as the JSON reports do.
std::string valid_utf8(std::string_view s);

// HTML text and attribute values: & < > " ' as references, control
// characters other than tab and newline as U+FFFD.
std::string html_text(std::string_view s);

// XML 1.0 text and attribute values: & < > " ' as references, and the
// characters XML forbids (control characters other than tab, newline and
// carriage return, U+FFFE and U+FFFF) as U+FFFD. Tab, newline and carriage
// return are kept as character references, so that attribute values keep them
// (in an element's content, `attribute` false, tab and newline stay as they are).
std::string xml_text(std::string_view s, bool attribute = true);

// One CSV field (RFC 4180): on one line (newline and carriage return as
// blanks, other control characters as U+FFFD), quoted when it holds a
// comma, a quote or a blank at either end, and with a leading ' when it
// begins with = + - @, a tab or a carriage return, so that a spreadsheet
// shows it as text instead of running it as a formula.
std::string csv_field(std::string_view s);

// One segment of a relative URL path: every byte but the unreserved
// letters, digits and - . _ ~ percent-encoded, so that a name holding ':',
// '#', '?', '%' or '/' is still a plain link to a folder of that name.
std::string url_segment(std::string_view s);

}  // namespace labsim::checks
