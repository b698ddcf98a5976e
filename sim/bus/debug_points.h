// The one list of a board's debugger breakpoints and watches. The bus
// owns it and checks data accesses against the watches; the core consults
// the breakpoints before each instruction of a checked run; every front end
// sets them through the session. Sets: an address or a watch is stored
// once however often it is asked for, and each kind has a limit, as the
// comparators of real debug hardware have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <tuple>

namespace labsim {

enum class WatchKind : uint8_t { kWrite = 2, kRead = 3, kAccess = 4 };  // gdb's Z2/Z3/Z4

struct Watch {
  uint32_t addr;
  uint32_t len;  // bytes, at least 1
  WatchKind kind;
  friend bool operator<(const Watch& a, const Watch& b) {
    return std::tie(a.addr, a.len, a.kind) < std::tie(b.addr, b.len, b.kind);
  }
  friend bool operator==(const Watch& a, const Watch& b) {
    return a.addr == b.addr && a.len == b.len && a.kind == b.kind;
  }
};

class DebugPoints {
 public:
  static constexpr size_t kMaxBreakpoints = 64;
  static constexpr size_t kMaxWatches = 16;

  enum class Added : uint8_t {
    kNew,      // stored
    kAlready,  // the same one was set before: stored once
    kFull,     // the limit is reached: not stored
  };

  // Breakpoints by instruction address (the Thumb bit is ignored).
  Added add_breakpoint(uint32_t addr);
  bool remove_breakpoint(uint32_t addr);  // false: none was set there
  // One breakpoint of the run loop itself ("run until symbol"), outside the
  // limit and the user's list; nullopt lifts it.
  void set_temporary_breakpoint(std::optional<uint32_t> addr);

  bool is_breakpoint(uint32_t addr) const {
    return (temporary_ && *temporary_ == addr) || breakpoints_.count(addr) != 0;
  }
  bool has_breakpoints() const { return temporary_.has_value() || !breakpoints_.empty(); }
  const std::set<uint32_t>& breakpoints() const { return breakpoints_; }

  // Watches; a length of 0 counts as 1.
  Added add_watch(uint32_t addr, uint32_t len, WatchKind kind);
  bool remove_watch(uint32_t addr, uint32_t len, WatchKind kind);
  bool has_watches() const { return !watches_.empty(); }
  const std::set<Watch>& watches() const { return watches_; }
  // The first watch that an access of `bytes` bytes at `addr` hits, if any.
  const Watch* hit(uint32_t addr, unsigned bytes, bool write) const;

  void clear();  // every breakpoint and watch gone (the temporary one too)

 private:
  std::set<uint32_t> breakpoints_;
  std::optional<uint32_t> temporary_;
  std::set<Watch> watches_;
};

}  // namespace labsim
