// The reports' JSON: documents are nlohmann::ordered_json (members stay in
// the order they are set) and json_text writes them in the reports' form.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace labsim {

using JsonDoc = nlohmann::ordered_json;

// doc as report text. pretty: one member or element a line, two-space
// indentation, ": " after a name, a newline after the last brace; otherwise
// compact. Strings: ", \ and control characters escaped (\n \t \r \b \f,
// others and DEL as \u00XX); well-formed UTF-8 passes unchanged, any other
// byte becomes \ufffd so that the text stays UTF-8.
std::string json_text(const JsonDoc& doc, bool pretty = true);

// s as a JSON string literal, quotes included, escaped as json_text does.
std::string json_quote(std::string_view s);

// The length of the well-formed UTF-8 sequence at the start of `s` (1 to 4),
// or 0 when its first byte begins none: a stray continuation byte, an
// overlong form, a surrogate, a code point above U+10FFFF or a cut sequence.
size_t utf8_sequence(std::string_view s);

}  // namespace labsim
