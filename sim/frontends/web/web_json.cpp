// The page messages' JSON reader: recursive descent over a string view.
#include "sim/frontends/web/web_json.h"

#include <cmath>
#include <cstdlib>

namespace labsim::web {
namespace {

// Reads a JSON text into a tree of JsonValue by recursive descent: value() looks at one character
// and hands over to the reader for that kind, and array() and object() call value() again for what
// they hold. The readers share one cursor, i_, and move it past what they consume. A reader that
// returns false has left its reason through fail(), and its callers pass the false straight up, so
// the first failure ends the parse.
constexpr int kMaxDepth = 16;

// Good for one parse, since neither i_ nor error_ is reset. It keeps a view and no copy, so the
// text must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // `error` is written on failure without a null check and left alone on success. One value may be
  // followed only by white space: "1 2" stops at offset 2.
  std::optional<JsonValue> parse(std::string* error) {
    JsonValue v;
    if (!value(v, 0)) {
      *error = error_;
      return std::nullopt;
    }
    skip_space();
    if (i_ != s_.size()) {
      *error = "unexpected text after the JSON value at offset " + std::to_string(i_);
      return std::nullopt;
    }
    return v;
  }

 private:
  // Keeps the first reason and returns false, so that a reader can fail in one statement. The
  // offset is the cursor's, which in string() is already one past the bad character.
  bool fail(const std::string& what) {
    if (error_.empty()) error_ = what + " at offset " + std::to_string(i_);
    return false;
  }
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // substr() clamps at the end of the text, so a cut-off "tru" compares unequal and is not read
  // past.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return fail("expected a JSON value");
    i_ += word.size();
    return true;
  }
  bool value(JsonValue& v, int depth) {
    // Bounds the recursion and so the stack. The outermost value has depth 0, so seventeen arrays
    // may nest, but the innermost must then be empty.
    if (depth > kMaxDepth) return fail("nested too deeply");
    skip_space();
    if (i_ >= s_.size()) return fail("expected a JSON value");
    char c = s_[i_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v.type = JsonValue::Type::kString;
      return string(v.string);
    }
    if (c == 't') {
      v.type = JsonValue::Type::kBool;
      v.boolean = true;
      return literal("true");
    }
    // Only the type is set: `v` comes in fresh, with boolean false. For the same reason null sets
    // nothing at all.
    if (c == 'f') {
      v.type = JsonValue::Type::kBool;
      return literal("false");
    }
    if (c == 'n') return literal("null");
    if (c == '-' || (c >= '0' && c <= '9')) return number(v);
    return fail("expected a JSON value");
  }
  bool number(JsonValue& v) {
    size_t start = i_;
    if (s_[i_] == '-') ++i_;
    // Tells whether at least one digit was consumed, which is what refuses "-", "1." and "1e".
    auto digits = [&] {
      size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > d;
    };
    if (!digits()) return fail("expected digits");
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return fail("expected digits after '.'");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return fail("expected digits in the exponent");
    }
    // strtod() needs a terminating zero, which a view into the message does not have, hence the
    // copy.
    std::string text(s_.substr(start, i_ - start));
    v.type = JsonValue::Type::kNumber;
    v.number = std::strtod(text.c_str(), nullptr);
    // "1e999" has a valid form but overflows to infinity, and is refused here.
    if (!std::isfinite(v.number)) return fail("number out of range");
    return true;
  }
  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  bool hex4(unsigned& cp) {
    if (i_ + 4 > s_.size()) return fail("expected four hex digits");
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      cp <<= 4;
      if (c >= '0' && c <= '9') cp |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') cp |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') cp |= unsigned(c - 'A' + 10);
      else return fail("expected four hex digits");
    }
    return true;
  }
  bool string(std::string& out) {
    ++i_;  // the opening quote
    while (true) {
      if (i_ >= s_.size()) return fail("unterminated string");
      char c = s_[i_++];
      if (c == '"') return true;
      // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
      // would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return fail("unterminated string");
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            i_ += 2;
            unsigned low = 0;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            else cp = 0xFFFD;
          } else if (cp >= 0xD800 && cp < 0xE000) {
            // Half a pair on its own is no character and has no UTF-8 form, so it becomes U+FFFD.
            cp = 0xFFFD;
          }
          put_utf8(out, cp);
          break;
        }
        default: return fail("unknown escape in a string");
      }
    }
  }
  bool array(JsonValue& v, int depth) {
    v.type = JsonValue::Type::kArray;
    ++i_;
    skip_space();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    while (true) {
      // The element is added first and parsed in place. After a comma the loop asks for another
      // value, so "[1,]" is refused.
      v.items.emplace_back();
      if (!value(v.items.back(), depth + 1)) return false;
      skip_space();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }
  // Members stay in the order of the text and a repeated name is kept twice; find() then returns
  // the first.
  bool object(JsonValue& v, int depth) {
    v.type = JsonValue::Type::kObject;
    ++i_;
    skip_space();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    while (true) {
      skip_space();
      if (i_ >= s_.size() || s_[i_] != '"') return fail("expected a member name");
      std::string name;
      if (!string(name)) return false;
      skip_space();
      if (i_ >= s_.size() || s_[i_] != ':') return fail("expected ':'");
      ++i_;
      v.members.emplace_back(std::move(name), JsonValue{});
      if (!value(v.members.back().second, depth + 1)) return false;
      skip_space();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string error_;
};

}  // namespace

// The pointer leads into `members`, so it lasts only as long as this value stays alive and
// unchanged.
const JsonValue* JsonValue::find(std::string_view name) const {
  if (type != Type::kObject) return nullptr;
  for (const auto& [k, v] : members)
    if (k == name) return &v;
  return nullptr;
}

std::optional<JsonValue> parse_json(std::string_view text, std::string* error) {
  return Parser(text).parse(error);
}

}  // namespace labsim::web
