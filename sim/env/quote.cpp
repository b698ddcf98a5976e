// Quoting outside text in messages.
#include "sim/env/quote.h"

#include <cstdint>

namespace labsim {
namespace {

// Length of the UTF-8 sequence at text[i] and its code point, or 0 when the
// bytes there are no well-formed sequence (overlong, surrogate, cut short).
size_t utf8_sequence(std::string_view text, size_t i, uint32_t* code_point) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  size_t n;
  uint32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07u;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  *code_point = cp;
  return n;
}

// Characters that show nothing or turn the direction of the text around
// (C1 controls, zero-width marks, line and paragraph separators, bidi
// embeddings and isolates, the byte-order mark).
bool invisible(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF;
}

void append_hex_byte(std::string& out, unsigned char b) {
  static const char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[b >> 4];
  out += kDigits[b & 0xF];
}

// Appends `text` to `out` with control characters, bytes that are not
// UTF-8 and invisible characters escaped (and, between quotes, the quote
// and the backslash), up to `max_chars` characters as they show: an escape
// counts for the characters it is written with (\x8f is four), so that a
// text of invisible characters is cut as short as a plain one. Returns how
// many bytes of `text` it took.
size_t append_escaped(std::string& out, std::string_view text, size_t max_chars, bool in_quotes) {
  size_t shown = 0;
  size_t i = 0;
  while (i < text.size() && shown < max_chars) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t before = out.size();
    ++shown;
    if (in_quotes && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      append_hex_byte(out, c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      uint32_t cp = 0;
      const size_t n = utf8_sequence(text, i, &cp);
      if (n == 0 || invisible(cp)) {
        // An invisible character shows as its bytes; a bad byte alone.
        const size_t bytes = n == 0 ? 1 : n;
        for (size_t k = 0; k < bytes; ++k) append_hex_byte(out, static_cast<unsigned char>(text[i + k]));
        shown += out.size() - before - 1;
        i += bytes;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    shown += out.size() - before - 1;
    ++i;
  }
  return i;
}

}  // namespace

std::string quote_text(std::string_view text, size_t max_chars) {
  std::string out = "\"";
  const size_t i = append_escaped(out, text, max_chars, true);
  if (i < text.size()) {
    out += "...\" (" + std::to_string(text.size()) + " bytes)";
  } else {
    out += '"';
  }
  return out;
}

std::string shown_text(std::string_view text) {
  std::string out;
  append_escaped(out, text, std::string_view::npos, false);
  return out;
}

std::string as_word(std::string_view text, size_t max_chars) {
  bool plain = !text.empty() && text.size() <= max_chars;
  for (char c : text) plain = plain && c > 0x20 && c < 0x7F && c != '"' && c != '\\';
  return plain ? std::string(text) : quote_text(text, max_chars);
}

}  // namespace labsim
