// labsim run's option parser on mutated command lines (arguments separated
// by NUL bytes): it never crashes, and a refusal is one bounded sentence.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Without main() the commands that only main calls are unused here.
#pragma GCC diagnostic ignored "-Wunused-function"
#define LABSIM_NO_MAIN
#include "sim/labsim.cpp"

#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  labsim::RunOptions options;
  bool help = false;
  const std::string error = labsim::parse_run(static_cast<int>(args.size()), argv.data(), &options, &help);
  // At most two file names and a word in a sentence: a quotation shows at
  // most kPathQuoteLength characters, each at most twelve bytes (an
  // invisible three-byte character shows as three \xNN).
  if (!error.empty()) labsim::fuzz::check_refusal(error, 2 * (12 * labsim::kPathQuoteLength + 32) + 400);
  return 0;
}
