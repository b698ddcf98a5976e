// The reports' JSON text. nlohmann's dump writes the layout and the escapes
// of ", \ and the control characters below 0x20; it leaves DEL raw and
// writes a raw U+FFFD (one for a cut sequence however long) where a byte is
// not UTF-8, where the reports write \u007f and one \ufffd per such byte.
// So every string is tagged before the dump (DEL and each stray byte become
// DEL and a letter, and DEL appears in the dump nowhere else) and the tags
// are turned into those two escapes after it.
#include "sim/env/json.h"

namespace labsim {

namespace {

constexpr char kTag = '\x7F';
constexpr char kTagDel = 'd';
constexpr char kTagStray = 'f';

// s with DEL and every byte that begins no well-formed UTF-8 sequence (a
// symbol name in another encoding) replaced by their tags: valid UTF-8.
std::string tagged_string(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == kTag) {
      out += kTag;
      out += kTagDel;
      ++i;
      continue;
    }
    size_t n = utf8_sequence(s.substr(i));
    if (n == 0) {
      out += kTag;
      out += kTagStray;
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

JsonDoc tagged(const JsonDoc& doc) {
  if (doc.is_string()) return tagged_string(doc.get_ref<const std::string&>());
  if (doc.is_array()) {
    JsonDoc out = JsonDoc::array();
    for (const JsonDoc& item : doc) out.push_back(tagged(item));
    return out;
  }
  if (doc.is_object()) {
    JsonDoc out = JsonDoc::object();
    for (const auto& [key, value] : doc.items()) out[tagged_string(key)] = tagged(value);
    return out;
  }
  return doc;
}

}  // namespace

size_t utf8_sequence(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = b(0);
  size_t n = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (n == 0 || s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
  }
  if (lead == 0xE0 && b(1) < 0xA0) return 0;  // overlong
  if (lead == 0xED && b(1) >= 0xA0) return 0;  // surrogate
  if (lead == 0xF0 && b(1) < 0x90) return 0;  // overlong
  if (lead == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
  return n;
}

std::string json_text(const JsonDoc& doc, bool pretty) {
  std::string dumped = tagged(doc).dump(pretty ? 2 : -1);
  std::string out;
  out.reserve(dumped.size() + 1);
  for (size_t i = 0; i < dumped.size(); ++i) {
    if (dumped[i] != kTag) {
      out += dumped[i];
      continue;
    }
    // A tag is always followed by its letter.
    out += dumped[++i] == kTagDel ? "\\u007f" : "\\ufffd";
  }
  if (pretty) out += '\n';
  return out;
}

std::string json_quote(std::string_view s) { return json_text(JsonDoc(std::string(s)), false); }

}  // namespace labsim
