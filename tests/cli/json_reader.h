// A minimal JSON reader for tests of the report: objects, arrays, strings
// (with escapes), integers, true, false and null. Throws std::runtime_error
// on anything that is not valid JSON of that subset, so a test sees a
// malformed report as a failure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace labsim::test {

struct Json {
  enum class Type { kNull, kBool, kInt, kString, kArray, kObject } type = Type::kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;  // the value as unsigned, for numbers above INT64_MAX
  std::string s;
  std::vector<Json> items;
  std::map<std::string, Json> members;

  const Json& operator[](const std::string& key) const {
    if (type != Type::kObject) throw std::runtime_error("not an object looking up " + key);
    auto it = members.find(key);
    if (it == members.end()) throw std::runtime_error("no member " + key);
    return it->second;
  }
  bool has(const std::string& key) const { return type == Type::kObject && members.count(key); }
  uint64_t num() const {
    if (type != Type::kInt) throw std::runtime_error("not an integer");
    return u;
  }
  const std::string& str() const {
    if (type != Type::kString) throw std::runtime_error("not a string");
    return s;
  }

  static Json parse(const std::string& text) {
    size_t pos = 0;
    Json v = value(text, pos);
    skip(text, pos);
    if (pos != text.size()) throw std::runtime_error("text after the JSON value");
    return v;
  }

 private:
  static void skip(const std::string& t, size_t& p) {
    while (p < t.size() && (t[p] == ' ' || t[p] == '\n' || t[p] == '\t' || t[p] == '\r')) ++p;
  }
  static void expect(const std::string& t, size_t& p, char c) {
    skip(t, p);
    if (p >= t.size() || t[p] != c) throw std::runtime_error(std::string("expected ") + c);
    ++p;
  }
  static std::string string(const std::string& t, size_t& p) {
    expect(t, p, '"');
    std::string out;
    while (true) {
      if (p >= t.size()) throw std::runtime_error("unterminated string");
      char c = t[p++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) throw std::runtime_error("raw control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p >= t.size()) throw std::runtime_error("bad escape");
      char e = t[p++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (p + 4 > t.size()) throw std::runtime_error("bad \\u escape");
          unsigned cp = static_cast<unsigned>(std::stoul(t.substr(p, 4), nullptr, 16));
          p += 4;
          if (cp >= 0x80) throw std::runtime_error("\\u above 0x7f not supported by this reader");
          out += static_cast<char>(cp);
          break;
        }
        default: throw std::runtime_error("bad escape");
      }
    }
  }
  static Json value(const std::string& t, size_t& p) {
    skip(t, p);
    if (p >= t.size()) throw std::runtime_error("unexpected end");
    Json v;
    char c = t[p];
    if (c == '{') {
      v.type = Type::kObject;
      ++p;
      skip(t, p);
      if (p < t.size() && t[p] == '}') return ++p, v;
      while (true) {
        std::string k = string(t, p);
        expect(t, p, ':');
        if (v.members.count(k)) throw std::runtime_error("duplicate member " + k);
        v.members[k] = value(t, p);
        skip(t, p);
        if (p < t.size() && t[p] == ',') {
          ++p;
          continue;
        }
        expect(t, p, '}');
        return v;
      }
    }
    if (c == '[') {
      v.type = Type::kArray;
      ++p;
      skip(t, p);
      if (p < t.size() && t[p] == ']') return ++p, v;
      while (true) {
        v.items.push_back(value(t, p));
        skip(t, p);
        if (p < t.size() && t[p] == ',') {
          ++p;
          continue;
        }
        expect(t, p, ']');
        return v;
      }
    }
    if (c == '"') {
      v.type = Type::kString;
      v.s = string(t, p);
      return v;
    }
    if (t.compare(p, 4, "true") == 0) return p += 4, v.type = Type::kBool, v.b = true, v;
    if (t.compare(p, 5, "false") == 0) return p += 5, v.type = Type::kBool, v;
    if (t.compare(p, 4, "null") == 0) return p += 4, v;
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t start = p;
      if (c == '-') ++p;
      while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
      if (p < t.size() && (t[p] == '.' || t[p] == 'e' || t[p] == 'E')) {
        throw std::runtime_error("the report holds only integers");
      }
      std::string digits = t.substr(start, p - start);
      v.type = Type::kInt;
      if (c == '-') {
        v.i = std::stoll(digits);
        v.u = static_cast<uint64_t>(v.i);
      } else {
        v.u = std::stoull(digits);
        v.i = static_cast<int64_t>(v.u);
      }
      return v;
    }
    throw std::runtime_error("unexpected character");
  }
};

}  // namespace labsim::test
