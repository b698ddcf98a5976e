// A small VCD reader for the tests: the one-bit wires by name with their
// value changes, failing the test where time goes back or a token is unknown.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace labsim {

struct Vcd {
  std::map<std::string, std::vector<std::pair<uint64_t, int>>> changes;  // by signal name
  uint64_t end = 0;
};

// Reads wire declarations and value changes; fails on time going back.
inline Vcd read_vcd(const std::string& text) {
  Vcd v;
  std::map<std::string, std::string> names;
  size_t defs = text.find("$enddefinitions $end");
  EXPECT_NE(defs, std::string::npos);
  std::istringstream head(text.substr(0, defs));
  std::string word;
  while (head >> word) {
    if (word != "$var") continue;
    std::string kind, width, id, name;
    head >> kind >> width >> id >> name;
    names[id] = name;
    v.changes[name];
  }
  std::istringstream body(text.substr(defs + 20));
  uint64_t now = 0;
  while (body >> word) {
    if (word[0] == '#') {
      uint64_t t = std::stoull(word.substr(1));
      EXPECT_GE(t, now) << "time goes back";
      now = t;
    } else if ((word[0] == '0' || word[0] == '1') && names.count(word.substr(1))) {
      v.changes[names[word.substr(1)]].push_back({now, word[0] - '0'});
    } else {
      EXPECT_TRUE(word == "$dumpvars" || word == "$end") << word;
    }
  }
  v.end = now;
  return v;
}

}  // namespace labsim
