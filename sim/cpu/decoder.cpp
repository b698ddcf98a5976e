// The encoding tables of ARMv6-M Thumb (manual section A5), expanded from
// thumb_table.h, and the 65,536-entry handler table.
#include "sim/cpu/decoder.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "sim/cpu/execute.h"

namespace labsim {

namespace {

// Turns the encoding list's pattern strings into mask and value pairs at compile time, and stops
// the build if two patterns of one width could match the same word. The 16-bit list is expanded
// into two parallel tables, one of handler pointers and one of byte ids, each built on its first
// use and then shared. The match functions scan the short lists instead and give the whole
// Encoding.
constexpr uint32_t pattern_mask(std::string_view p) {
  uint32_t m = 0;
  for (char ch : p) m = (m << 1) | ((ch == '0' || ch == '1') ? 1u : 0u);
  return m;
}
// Letters give 0 here and in the mask, so a word matches when word & mask equals value: "01ab" has
// mask 1100 and value 0100.
constexpr uint32_t pattern_value(std::string_view p) {
  uint32_t v = 0;
  for (char ch : p) v = (v << 1) | (ch == '1' ? 1u : 0u);
  return v;
}

#define LABSIM_ENCODING(handler, name, pattern, syntax) \
  Encoding{name, pattern, syntax, &exec::handler, pattern_mask(pattern), pattern_value(pattern)},
#define LABSIM_FIRST_ENCODING(handler, kind, name, pattern, syntax) \
  LABSIM_ENCODING(handler, name, pattern, syntax)

constexpr Encoding kThumb16[] = {LABSIM_THUMB16(LABSIM_FIRST_ENCODING, LABSIM_ENCODING)};
constexpr Encoding kThumb32[] = {LABSIM_THUMB32(LABSIM_FIRST_ENCODING)};

#undef LABSIM_FIRST_ENCODING
#undef LABSIM_ENCODING

// Two patterns claim a common word when they agree on every bit that both fix.
constexpr bool overlap(const Encoding& a, const Encoding& b) {
  return ((a.value ^ b.value) & a.mask & b.mask) == 0;
}
// A pattern of another length is refused too, since its mask and value would line up with the
// wrong bits of the word.
template <size_t N>
constexpr bool disjoint(const Encoding (&table)[N], size_t length) {
  for (size_t i = 0; i < N; ++i) {
    if (std::string_view(table[i].pattern).size() != length) return false;
    for (size_t j = i + 1; j < N; ++j) {
      if (overlap(table[i], table[j])) return false;
    }
  }
  return true;
}
static_assert(disjoint(kThumb16, 16), "two 16-bit patterns claim the same halfword (or one is not 16 bits)");
static_assert(disjoint(kThumb32, 32), "two 32-bit patterns claim the same word (or one is not 32 bits)");

const std::array<Handler, 65536>& build_table() {
  static const std::array<Handler, 65536> table = [] {
    std::array<Handler, 65536> t{};
    // Every halfword of each pattern (no two share one: checked at compile time).
    for (const Encoding& e : kThumb16) {
      // Enumerate the free bits of the pattern.
      uint32_t free = ~e.mask & 0xFFFFu;
      uint32_t sub = 0;
      do {
        t[e.value | sub] = e.handler;
        // Steps to the next subset of the free bits and wraps to 0 after the last: free = 101
        // gives 000, 001, 100, 101, then 000 ends the loop.
        sub = (sub - free) & free;
      } while (sub != 0);
    }
    for (unsigned hw = 0; hw < 65536; ++hw) {
      if (t[hw] == nullptr) t[hw] = &exec::undefined16;
    }
    return t;
  }();
  return table;
}

const std::array<uint8_t, 65536>& build_ids() {
  static const std::array<uint8_t, 65536> ids = [] {
    static constexpr Handler kById[] = {
#define LABSIM_PTR(name, ...) &exec::name,
        LABSIM_HANDLERS_16(LABSIM_PTR)
#undef LABSIM_PTR
    };
    // An id is the handler's position in LABSIM_HANDLERS_16. The search has no end test, so
    // undefined16 and every handler of the 16-bit patterns must be in that list, at a position
    // that fits a byte.
    auto id_of = [](Handler h) {
      unsigned id = 0;
      while (kById[id] != h) ++id;
      return static_cast<uint8_t>(id);
    };
    std::array<uint8_t, 65536> t{};
    t.fill(id_of(&exec::undefined16));
    for (const Encoding& e : kThumb16) {
      const uint8_t id = id_of(e.handler);
      const uint32_t free = ~e.mask & 0xFFFFu;
      uint32_t sub = 0;
      do {
        t[e.value | sub] = id;
        sub = (sub - free) & free;
      } while (sub != 0);
    }
    return t;
  }();
  return ids;
}

}  // namespace

const uint8_t* thumb16_handler_ids() { return build_ids().data(); }

std::span<const Encoding> thumb16_encodings() { return kThumb16; }
std::span<const Encoding> thumb32_encodings() { return kThumb32; }

const Handler* thumb16_handlers() { return build_table().data(); }

const Encoding* match16(uint16_t halfword) {
  for (const Encoding& e : kThumb16) {
    if ((halfword & e.mask) == e.value) return &e;
  }
  return nullptr;
}

// The bits of a field need not be adjacent: pattern "a0aa" and word 1001 give 101, or 5. A letter
// the pattern lacks gives 0.
uint32_t encoding_field(const Encoding& e, uint32_t word, char letter) {
  const std::string_view pattern = e.pattern;
  uint32_t v = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == letter) v = (v << 1) | ((word >> (pattern.size() - 1 - i)) & 1u);
  }
  return v;
}

const Encoding* match32(uint32_t word) {
  for (const Encoding& e : kThumb32) {
    if ((word & e.mask) == e.value) return &e;
  }
  return nullptr;
}

}  // namespace labsim
