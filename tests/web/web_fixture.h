// A lab image in a session for the web tests, and the page's JSON messages
// read (nlohmann) into a plain tree that the tests look into.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/env/machine.h"
#include "sim/session/session.h"
#include "tests/env/lab_machine.h"

namespace labsim::web {

using namespace std::chrono_literals;

inline std::unique_ptr<Machine> load_image(const std::string& program) { return test::load_lab_image(program); }
using test::eventually;

// One JSON value with its parts at hand.
struct JsonValue {
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<JsonValue> items;     // an array's
  std::vector<std::string> names;   // an object's member names,
  std::vector<JsonValue> members;   // and their values
  // The member `name` of an object, nullptr when absent.
  const JsonValue* find(const std::string& name) const {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return &members[i];
    return nullptr;
  }
};

inline JsonValue tree_of(const nlohmann::json& j) {
  JsonValue v;
  if (j.is_boolean()) v.boolean = j.get<bool>();
  if (j.is_number()) v.number = j.get<double>();
  if (j.is_string()) v.string = j.get<std::string>();
  if (j.is_array())
    for (const auto& item : j) v.items.push_back(tree_of(item));
  if (j.is_object())
    for (const auto& [k, item] : j.items()) {
      v.names.push_back(k);
      v.members.push_back(tree_of(item));
    }
  return v;
}

inline JsonValue parse(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "not JSON: " << text;
  return j.is_discarded() ? JsonValue{} : tree_of(j);
}

inline std::string type_of(const std::string& text) {
  JsonValue v = parse(text);
  const JsonValue* t = v.find("type");
  return t ? t->string : "";
}

}  // namespace labsim::web
