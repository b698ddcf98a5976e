// Shared pieces of the graphics program tests: a fixture that loads a lab
// image by program name, reads and writes its variables through their
// symbols, stops at function entries, and a call tracer that single-steps
// the core and records the entries and returns of chosen functions with
// their argument and result registers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/env/machine.h"
#include "tests/images/booted_image.h"

namespace labsim::gfxtest {

using Pixel = std::pair<int, int>;  // (x, y), both from 1
using Pixels = std::vector<Pixel>;

inline std::set<Pixel> distinct(const Pixels& pixels) { return {pixels.begin(), pixels.end()}; }

// The set pixels of a frame, for comparisons that print what differs.
inline std::set<Pixel> lit(const Display::Frame& frame) {
  std::set<Pixel> out;
  for (int y = 1; y <= Display::kHeight; ++y) {
    for (int x = 1; x <= Display::kWidth; ++x) {
      if (frame.test(static_cast<size_t>(y - 1) * Display::kWidth + (x - 1))) out.insert({x, y});
    }
  }
  return out;
}

inline std::string show(const std::set<Pixel>& pixels, size_t limit = 40) {
  std::string s = std::to_string(pixels.size()) + " pixels:";
  size_t n = 0;
  for (auto [x, y] : pixels) {
    if (n++ == limit) return s + " ...";
    s += " (" + std::to_string(x) + "," + std::to_string(y) + ")";
  }
  return s;
}

// Fields of an OBJECT as the lab images lay it out: geo, dirx, diry, posx,
// posy (4 bytes each), then the draw, clear, move and set_speed pointers.
struct ObjectState {
  int32_t dirx = 0, diry = 0;
  uint32_t posx = 0, posy = 0;
  bool operator==(const ObjectState&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ObjectState& o) {
  return os << "pos (" << o.posx << ", " << o.posy << ") speed (" << o.dirx << ", " << o.diry << ")";
}

constexpr uint32_t kObjectDirX = 4, kObjectDirY = 8, kObjectPosX = 12, kObjectPosY = 16;

// Generous: every stop in these tests comes within a few million cycles.
constexpr uint64_t kBudget = 200'000'000;

class ProgramTest : public imagetest::BootedImageTest {
 protected:
  ProgramTest() : BootedImageTest(kBudget) {}

  uint32_t peek32(uint32_t addr) { return m().bus().peek(addr, Width::k32).value; }
  uint8_t peek8(uint32_t addr) { return static_cast<uint8_t>(m().bus().peek(addr, Width::k8).value); }
  void poke8(uint32_t addr, uint8_t v) {
    ASSERT_EQ(m().bus().poke(addr, Width::k8, v).fault, Fault::kNone) << std::hex << addr;
  }

  ObjectState object(const std::string& symbol) {
    uint32_t a = address_of(symbol);
    return {static_cast<int32_t>(peek32(a + kObjectDirX)), static_cast<int32_t>(peek32(a + kObjectDirY)),
            peek32(a + kObjectPosX), peek32(a + kObjectPosY)};
  }
  void place(const std::string& symbol, uint32_t x, uint32_t y) {
    uint32_t a = address_of(symbol);
    ASSERT_EQ(m().bus().poke(a + kObjectPosX, Width::k32, x).fault, Fault::kNone);
    ASSERT_EQ(m().bus().poke(a + kObjectPosY, Width::k32, y).fault, Fault::kNone);
  }
};

// One entry or return of a traced function. At an entry r0 and r1 hold the
// first two arguments; at a return r0 holds the result. depth counts the
// traced calls that were open around this one.
struct Event {
  bool enter = true;
  std::string function;
  uint32_t r0 = 0, r1 = 0;
  size_t depth = 0;
};

// Single-steps the machine and records every entry of the named functions
// (the pc at the function's address) and every return (the pc back at the
// return address that lr held at the entry). Stepping makes the record
// independent of any breakpoint machinery.
class CallTracer {
 public:
  CallTracer(Machine& m, const std::vector<std::string>& functions) : m_(m) {
    for (const auto& f : functions) {
      const Symbol* s = m.image().find(f);
      if (s == nullptr) {
        ADD_FAILURE() << "no symbol " << f;
        continue;
      }
      names_[s->address & ~1u] = f;
    }
  }

  // Steps until `stop` accepts a newly recorded event (the machine then
  // stands at that event's pc, the instruction not yet executed), the machine
  // halts (halt() tells why), or max_steps instructions ran. Returns whether
  // `stop` accepted an event.
  bool run(const std::function<bool(const Event&)>& stop, uint64_t max_steps = 5'000'000) {
    for (uint64_t i = 0; i < max_steps; ++i) {
      if (!recorded_here_) {
        recorded_here_ = true;
        size_t first = events.size();
        record();
        for (size_t k = first; k < events.size(); ++k) {
          if (stop && stop(events[k])) return true;
        }
      }
      halt_ = m_.step();
      recorded_here_ = false;
      if (halt_ != Halt::kNone) return false;
    }
    return false;
  }
  bool run_to_end(uint64_t max_steps = 5'000'000) { return run(nullptr, max_steps); }

  Halt halt() const { return halt_; }

  std::vector<Event> events;

 private:
  void record() {
    uint32_t pc = m_.cpu().reg(15) & ~1u;
    while (!open_.empty() && open_.back().second == pc) {
      events.push_back({false, open_.back().first, m_.cpu().reg(0), m_.cpu().reg(1), open_.size() - 1});
      open_.pop_back();
    }
    auto it = names_.find(pc);
    if (it != names_.end()) {
      events.push_back({true, it->second, m_.cpu().reg(0), m_.cpu().reg(1), open_.size()});
      open_.push_back({it->second, m_.cpu().reg(14) & ~1u});
    }
  }

  Machine& m_;
  std::map<uint32_t, std::string> names_;
  std::vector<std::pair<std::string, uint32_t>> open_;  // function, return address
  bool recorded_here_ = false;
  Halt halt_ = Halt::kNone;
};

// Index of the event that returns from the call entered at events[enter].
inline size_t return_of(const std::vector<Event>& events, size_t enter) {
  for (size_t i = enter + 1; i < events.size(); ++i) {
    if (!events[i].enter && events[i].depth == events[enter].depth) return i;
  }
  return events.size();
}

// (r0, r1) of every entry of `function` in events[from, to).
inline Pixels calls_of(const std::vector<Event>& events, const std::string& function, size_t from,
                       size_t to) {
  Pixels out;
  for (size_t i = from; i < to && i < events.size(); ++i) {
    if (events[i].enter && events[i].function == function) {
      out.push_back({static_cast<int>(events[i].r0), static_cast<int>(events[i].r1)});
    }
  }
  return out;
}

}  // namespace labsim::gfxtest
