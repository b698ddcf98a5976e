// What every fuzz target checks of a refusal: one sentence on one line, no
// control character that a terminal would act on, and no quoting of the
// input that grows with it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace labsim::fuzz {

// Aborts (a finding for libFuzzer) with `what` when `ok` is false.
inline void require(bool ok, const char* what, const std::string& text = "") {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n  text: %.400s\n", what, text.c_str());
  std::abort();
}

inline void check_refusal(const std::string& sentence, size_t max_length = 600) {
  require(!sentence.empty(), "a refusal without a reason");
  require(sentence.size() <= max_length, "a refusal that repeats too much of its input", sentence);
  for (unsigned char c : sentence) {
    require(c >= 0x20 && c != 0x7f, "a control character in a refusal", sentence);
  }
}

}  // namespace labsim::fuzz
