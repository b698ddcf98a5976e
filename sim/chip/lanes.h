// Byte lanes of a 32-bit register slot: how an 8- or 16-bit access at an
// offset inside a word reads or merges into that word (little-endian).
#pragma once

#include <cstdint>

#include "sim/bus/bus.h"

namespace labsim {

constexpr uint32_t width_mask(Width w) {
  return w == Width::k32 ? 0xFFFFFFFFu : (1u << bits_of(w)) - 1u;
}

// The bits of `word` that an access of width `w` at `offset` sees.
constexpr uint32_t lane_read(uint32_t word, uint32_t offset, Width w) {
  return (word >> ((offset & 3u) * 8u)) & width_mask(w);
}

// `word` with the lanes of an access of width `w` at `offset` replaced by `value`.
constexpr uint32_t lane_merge(uint32_t word, uint32_t offset, Width w, uint32_t value) {
  const unsigned shift = (offset & 3u) * 8u;
  const uint32_t mask = width_mask(w) << shift;
  return (word & ~mask) | ((value << shift) & mask);
}

static_assert(lane_read(0x11223344u, 1, Width::k8) == 0x33u);
static_assert(lane_read(0x11223344u, 2, Width::k16) == 0x1122u);
static_assert(lane_merge(0x11223344u, 1, Width::k8, 0xAB) == 0x1122AB44u);
static_assert(lane_merge(0x11223344u, 0, Width::k32, 0xCAFEu) == 0x0000CAFEu);

}  // namespace labsim
