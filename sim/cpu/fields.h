// An encoding's operand fields as its bit pattern in thumb_table.h names
// them ("0001110iiinnnddd": i, n and d): each letter's bits found in the
// pattern at compile time, so that a handler's operands take a field by its
// letter and nobody writes its shifts a second time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "sim/cpu/thumb_table.h"

namespace labsim::exec {

// One field's bits as runs of adjacent instruction bits: run k holds
// `width` bits from bit `shift` of the instruction, which are bits `at`..
// of the field (a field's bits keep the pattern's order, most significant
// first; a letter may appear in several places, as the hi-register bit of
// "dmmmmddd" or BL's two immediates).
struct FieldRuns {
  struct Run {
    uint8_t shift = 0, width = 0, at = 0;
  };
  Run run[8] = {};
  uint8_t count = 0;
  uint8_t width = 0;  // the field's bits in all (0: the pattern has no such letter)
};

constexpr FieldRuns field_runs(std::string_view pattern, char letter) {
  FieldRuns f;
  const size_t n = pattern.size();
  for (size_t i = n; i-- > 0;) {  // from the least significant bit
    if (pattern[i] != letter) continue;
    const auto bit = static_cast<uint8_t>(n - 1 - i);
    FieldRuns::Run* last = f.count > 0 ? &f.run[f.count - 1] : nullptr;
    if (last != nullptr && last->shift + last->width == bit) {
      ++last->width;
    } else {
      f.run[f.count++] = FieldRuns::Run{bit, 1, f.width};
    }
    ++f.width;
  }
  return f;
}

template <FieldRuns kRuns, size_t... kI>
[[gnu::always_inline]] inline constexpr uint32_t gather(uint32_t op, std::index_sequence<kI...>) {
  return (0u | ... | (((op >> kRuns.run[kI].shift) & ((1u << kRuns.run[kI].width) - 1u)) << kRuns.run[kI].at));
}

// The field `kLetter` of an instruction `op` of the encoding `kPattern`.
template <const std::string_view& kPattern, char kLetter>
[[gnu::always_inline]] inline constexpr uint32_t field(uint32_t op) {
  constexpr FieldRuns runs = field_runs(kPattern, kLetter);
  static_assert(runs.width > 0, "the encoding's pattern has no such field");
  return gather<runs>(op, std::make_index_sequence<runs.count>{});
}

// The pattern of each handler's first encoding, by the handler's name.
namespace patterns {
#define LABSIM_PATTERN(name, kind, manual, pattern, ...) inline constexpr std::string_view name = pattern;
#define LABSIM_PATTERN_MORE(...)
LABSIM_THUMB16(LABSIM_PATTERN, LABSIM_PATTERN_MORE)
LABSIM_THUMB16_UNDEFINED(LABSIM_PATTERN)
LABSIM_THUMB32(LABSIM_PATTERN)
LABSIM_THUMB32_UNDEFINED(LABSIM_PATTERN)
#undef LABSIM_PATTERN_MORE
#undef LABSIM_PATTERN
}  // namespace patterns

}  // namespace labsim::exec
