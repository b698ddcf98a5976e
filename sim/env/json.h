// A small JSON writer for reports: objects, arrays, integers, strings and
// booleans, with correct string escaping and two-space indentation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace labsim {

class JsonWriter {
 public:
  // pretty: one member or element a line, indented; otherwise compact.
  explicit JsonWriter(bool pretty = true) : pretty_(pretty) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The name of the next member of the current object.
  JsonWriter& key(std::string_view name);
  JsonWriter& value(uint64_t v);
  JsonWriter& value(int64_t v);
  JsonWriter& value(uint32_t v) { return value(uint64_t{v}); }
  JsonWriter& value(int v) { return value(int64_t{v}); }
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  JsonWriter& null();

  const std::string& str() const { return out_; }

  // s as a JSON string literal, quotes included: ", \ and control characters
  // escaped (\n \t \r \b \f, others as \u00XX); well-formed UTF-8 passes
  // unchanged, any other byte becomes \ufffd so that the text stays UTF-8.
  static std::string quote(std::string_view s);

 private:
  void before_value();
  void open(char c);
  void close(char c);

  bool pretty_;
  std::string out_;
  struct Level {
    bool first = true;
  };
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace labsim
