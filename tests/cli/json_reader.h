// The tests' reader of labsim's JSON reports: nlohmann's parser, which also
// refuses a member named twice in one object and a number that is not an
// integer (the reports hold neither), so a test sees such a report as a
// failure. Look members up with at(): a missing one throws.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace labsim::test {

using Json = nlohmann::json;

inline Json parse_report(const std::string& text) {
  std::vector<std::set<std::string>> names;  // the member names of each open object
  return Json::parse(text, [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: names.emplace_back(); break;
      case Json::parse_event_t::object_end: names.pop_back(); break;
      case Json::parse_event_t::key:
        if (!names.back().insert(parsed.get<std::string>()).second) {
          throw std::runtime_error("duplicate member " + parsed.get<std::string>());
        }
        break;
      case Json::parse_event_t::value:
        if (parsed.is_number_float()) throw std::runtime_error("the report holds only integers");
        break;
      default: break;
    }
    return true;
  });
}

// An integer member's value (a boolean or a string is refused).
inline uint64_t num(const Json& v) {
  if (!v.is_number_integer()) throw std::runtime_error("not an integer: " + v.dump());
  return v.get<uint64_t>();
}

// A string member's value (any other type is refused).
inline const std::string& str(const Json& v) { return v.get_ref<const std::string&>(); }

}  // namespace labsim::test
