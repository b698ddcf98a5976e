// The debugger's breakpoints and watches.
#include "sim/bus/debug_points.h"

namespace labsim {

// Keeps breakpoints and watches in ordered sets, bringing each request to one stored form before
// lookup, so that adding and removing agree on the key. Setting bit 0 of an address makes no
// difference here, but is_breakpoint compares its argument unmasked and so needs an even address.
// The temporary breakpoint sits apart from the sets, and clear drops it with them.
DebugPoints::Added DebugPoints::add_breakpoint(uint32_t addr) {
  addr &= ~1u;
  // Tested before the limit, so repeating a stored address in a full set still gives kAlready.
  if (breakpoints_.count(addr) != 0) return Added::kAlready;
  if (breakpoints_.size() >= kMaxBreakpoints) return Added::kFull;
  breakpoints_.insert(addr);
  return Added::kNew;
}

bool DebugPoints::remove_breakpoint(uint32_t addr) { return breakpoints_.erase(addr & ~1u) != 0; }

void DebugPoints::set_temporary_breakpoint(std::optional<uint32_t> addr) {
  if (addr) *addr &= ~1u;
  temporary_ = addr;
}

DebugPoints::Added DebugPoints::add_watch(uint32_t addr, uint32_t len, WatchKind kind) {
  const Watch w{addr, len == 0 ? 1 : len, kind};
  if (watches_.count(w) != 0) return Added::kAlready;
  if (watches_.size() >= kMaxWatches) return Added::kFull;
  watches_.insert(w);
  return Added::kNew;
}

bool DebugPoints::remove_watch(uint32_t addr, uint32_t len, WatchKind kind) {
  return watches_.erase(Watch{addr, len == 0 ? 1 : len, kind}) != 0;
}

// The pointer refers into the set and is valid until that watch is removed or cleared. With
// several matches, the lowest address wins, then the shortest length.
const Watch* DebugPoints::hit(uint32_t addr, unsigned bytes, bool write) const {
  // Both ends are 64-bit, so a range reaching 0xFFFFFFFF does not wrap to 0.
  const uint64_t end = uint64_t{addr} + bytes;
  for (const Watch& w : watches_) {
    const bool kind_matches =
        w.kind == WatchKind::kAccess || (write ? w.kind == WatchKind::kWrite : w.kind == WatchKind::kRead);
    // Half-open ranges overlap: a 4-byte watch at 0x20000000 is hit by a byte at 0x20000003, not
    // at 0x20000004.
    if (kind_matches && addr < uint64_t{w.addr} + w.len && w.addr < end) return &w;
  }
  return nullptr;
}

void DebugPoints::clear() {
  breakpoints_.clear();
  watches_.clear();
  temporary_.reset();
}

}  // namespace labsim
