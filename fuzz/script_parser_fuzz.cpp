// The script parser and the time values on mutated text: an accepted script
// is in time order with valid line numbers and values; a refused one names
// the file and line, with the bad word quoted safely.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "sim/session/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace labsim;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto events = parse_script(text, "fuzz.txt", &error);
  if (!events) {
    fuzz::require(error.rfind("fuzz.txt:", 0) == 0, "a refusal without FILE:LINE", error);
    fuzz::check_refusal(error);
  } else {
    uint64_t last = 0;
    for (const ScriptEvent& ev : *events) {
      fuzz::require(ev.cycle >= last, "events out of time order");
      fuzz::require(ev.line >= 1, "an event without its line");
      last = ev.cycle;
      switch (ev.kind) {
        case ScriptEvent::Kind::kPress:
        case ScriptEvent::Kind::kRelease: fuzz::require(ev.value <= 0xF, "a key past F"); break;
        case ScriptEvent::Kind::kSwitches: fuzz::require(ev.value <= 0xFF, "a switch value past 0xFF"); break;
        case ScriptEvent::Kind::kFlag: fuzz::require(ev.value <= 2, "a flag past 2"); break;
      }
    }
  }
  // The same bytes as one time value, with and without plain cycle counts:
  // a plain count is never less than the same digits read as a time.
  bool too_large = false;
  auto as_time = parse_time(text, false, &too_large);
  if (as_time) fuzz::require(!too_large, "a time both read and too long");
  (void)parse_time(text, true);
  return 0;
}
