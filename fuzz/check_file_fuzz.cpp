// The check-file reader on mutated YAML: a refused file is named with its
// line and one clean sentence; an accepted one names its program and has
// cases with names.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "sim/session/checks/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace labsim;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto file = checks::parse_checks(text, "fuzz.yaml", "/nonexistent", &error);
  if (!file) {
    fuzz::require(error.rfind("fuzz.yaml:", 0) == 0, "a refusal without FILE:LINE", error);
    fuzz::check_refusal(error, 800);
  } else {
    fuzz::require(!file->program.empty(), "a check file accepted without its program");
    for (const auto& c : file->cases) fuzz::require(!c.name.empty(), "a case accepted without its name");
  }
  return 0;
}
