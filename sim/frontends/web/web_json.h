// A small JSON reader for the page's messages: objects, arrays, strings,
// numbers, booleans and null, with a depth limit, refusing anything else
// with one sentence.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace labsim::web {

struct JsonValue {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<JsonValue> items;                             // kArray
  std::vector<std::pair<std::string, JsonValue>> members;   // kObject, in order

  // The member `name` of an object, nullptr when absent or not an object.
  const JsonValue* find(std::string_view name) const;
};

// Parses a whole text; nullopt with the reason in `error` ("expected ':' at
// offset 12").
std::optional<JsonValue> parse_json(std::string_view text, std::string* error);

}  // namespace labsim::web
