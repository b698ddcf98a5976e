// A lab image on a paced runner with the web face's adapter, for the web
// tests, and a tiny reader of the page's JSON messages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "sim/env/machine.h"
#include "sim/frontends/web/web_json.h"
#include "sim/session/runner.h"

namespace labsim::web {

using namespace std::chrono_literals;

inline std::unique_ptr<Machine> load_image(const std::string& program) {
  std::string error;
  auto m = Machine::load(std::string(LAB_IMAGE_DIR) + "/" + program + ".elf", "", &error);
  EXPECT_TRUE(m) << error;
  return m;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline JsonValue parse(const std::string& text) {
  std::string error;
  auto v = parse_json(text, &error);
  EXPECT_TRUE(v) << error << " in " << text;
  return v ? *v : JsonValue{};
}

inline std::string type_of(const std::string& text) {
  JsonValue v = parse(text);
  const JsonValue* t = v.find("type");
  return t ? t->string : "";
}

}  // namespace labsim::web
