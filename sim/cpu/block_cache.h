// The block cache's entries and what the run loop and the decoder that
// fills them share: the entry layout, the handler slots and their kinds,
// the labels a segment is decoded to. Only sim/cpu includes this file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sim/cpu/core.h"
#include "sim/cpu/cycles.h"
#include "sim/cpu/execute.h"

namespace labsim {

// The block cache: entry i holds the halfword at kSramBase + 2 * i, so the
// run loop finds the entry of pc at 8 * pc from a biased base; one guard
// entry after SRAM catches a run off its end.
//
// Entries are decoded a segment at a time: the pure instructions from the
// one to run up to the next that is not pure (a load or store, a branch,
// anything that may leave the hot path) or that ends its 32-byte granule,
// that one included. The run loop checks once, before a segment's first
// pure instruction, that all of them and the instruction that ends it start
// before the attention mark (`ahead` holds the most cycles they take), and
// runs them without checks; nothing can stop the core in between, so a
// flag that one of them sets and a later one sets again before anything
// reads it is not set at all. A segment never crosses a granule, so a store
// into a granule drops whole segments (and the 32-bit instruction that
// may end in it).
struct DecodedOp {
  const void* label;
  uint32_t imm;
  uint8_t d, n;
  uint8_t ahead;  // the cycles of this and the next pure instructions of its segment (0: not one)
  uint8_t unused;
};
static_assert(sizeof(DecodedOp) == 16, "the run loop addresses entries as 8 * pc");
constexpr size_t kDecodedEntries = Bus::kSramSize / 2 + 1;

inline exec::Operands operands_of(const DecodedOp* e) {
  exec::Operands o;
  o.d = e->d;
  o.n = e->n;
  o.imm = e->imm;
  return o;
}

// The most cycles a pure handler takes (a literal load; the rest take one).
inline constexpr uint32_t kPureCycles = cycles::kLoadStore;
static_assert(cycles::kDataProcessing <= kPureCycles && cycles::kMultiply <= kPureCycles &&
              cycles::kHint <= kPureCycles);

// A handler as the decoder places it: slots 0.. are the 16-bit handlers,
// then their variants, then the 32-bit handlers.
inline constexpr unsigned kSlots16 = static_cast<unsigned>(exec::HandlerId::kCount);
inline constexpr unsigned kSlotsVariant = static_cast<unsigned>(exec::VariantId::kCount);
inline constexpr unsigned kSlots32 = static_cast<unsigned>(exec::HandlerId32::kCount);
inline constexpr unsigned kSlots = kSlots16 + kSlotsVariant + kSlots32;

struct SlotInfo {
  bool pure = false;
  exec::FlagUse flags;
};
inline constexpr std::array<SlotInfo, kSlots> kSlotInfo = [] {
  std::array<SlotInfo, kSlots> t{};
  for (unsigned i = 0; i < kSlots16; ++i) {
    const auto id = static_cast<exec::HandlerId>(i);
    t[i] = {exec::kind_of(id) == exec::Kind::pure, exec::flag_use(id)};
  }
  for (unsigned i = 0; i < kSlotsVariant; ++i) {
    const auto id = static_cast<exec::VariantId>(i);
    t[kSlots16 + i] = {exec::kind_of(id) == exec::Kind::pure, exec::flag_use(id)};
  }
  return t;
}();

// The run loop's labels by slot: each handler checked (it may end a
// segment), and the pure ones unchecked inside a segment, setting their
// flags or not.
struct Core::BlockLabels {
  const void* const* checked;
  const void* const* unchecked;
  const void* const* flagless;
};

}  // namespace labsim
