// The run's lint (see lint.h): its hooks and its sentences.
#include "sim/env/lint.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "sim/bus/register_map.h"
#include "sim/cpu/hex.h"
#include "sim/devices/display.h"
#include "sim/env/programs.h"

namespace labsim {

std::string lint_hex(uint32_t v) { return hex32(v); }

UnlistedKind unlisted_kind(const Bus::UnlistedAccess& u) {
  const RegisterInfo* r = find_register(u.address, u.width);
  return u.write && r != nullptr && r->access == RegisterAccess::kReadOnly ? UnlistedKind::kReadOnly
                                                                           : UnlistedKind::kUnlisted;
}

std::string unlisted_warning(const Bus::UnlistedAccess& u, const std::function<std::string(uint32_t)>& where,
                             uint64_t times) {
  std::string s = std::to_string(bits_of(u.width)) + "-bit ";
  s += unlisted_kind(u) == UnlistedKind::kReadOnly ? "write to read-only register "
       : u.write                                   ? "write of unlisted register "
                                                   : "read of unlisted register ";
  s += hex32(u.address);
  if (const RegisterInfo* r = find_register(u.address, u.width)) s += std::string(" (") + r->phrase + ")";
  s += " in " + u.block + " at pc " + where(u.pc);
  if (times > 0) s += ", " + lint_times(times);
  // The listed register the program most likely meant: one of this
  // direction at the same address (another width), else a byte away.
  const RegisterInfo* meant = nullptr;
  for (uint32_t distance : {0u, 1u}) {
    for (const RegisterInfo& r : kRegisters) {
      if (!r.listed || !access_listed(r.access, u.write)) continue;
      if (r.address == u.address && r.width == u.width) continue;
      const uint32_t d = r.address > u.address ? r.address - u.address : u.address - r.address;
      if (d == distance) {
        meant = &r;
        break;
      }
    }
    if (meant) break;
  }
  if (meant) {
    s += std::string("; did you mean the ") + meant->phrase + " (" + std::to_string(bits_of(meant->width)) +
         "-bit at " + hex32(meant->address) + ")?";
  }
  return s;
}

std::string lint_times(uint64_t n) { return n == 1 ? "1 time" : std::to_string(n) + " times"; }

namespace {

std::string exception_phrase(unsigned n) {
  std::string name = exception_name(n);
  if (n >= 16) {
    if (const char* source = interrupt_source(n - 16)) name = name + ", " + source;
  }
  return name;
}

const char* call_name(uint8_t number) { return number == Display::kSet ? "set pixel" : "clear pixel"; }

uint32_t floor_of(const ElfImage& image) {
  // Without that symbol the floor is the highest end among the segments that end at or below the
  // vector table: two such ends at 0x20000400 and 0x20000900 give 0x20000900. Segments reaching
  // past the table are passed over. With none left the floor is 0, and no stack pointer is below
  // that.
  if (const Symbol* room = image.find("__stack_room_start")) return room->address;
  uint32_t floor = 0;
  for (const Segment& s : image.segments()) {
    if (s.address + s.memsz <= Bus::kVectorTable) floor = std::max(floor, s.address + s.memsz);
  }
  return floor;
}

}  // namespace

RunLint::RunLint(Bus& bus, const ElfImage& image) : bus_(bus), image_(image) {
  floor_ = floor_of(image);
  bus_.set_stack_floor(floor_);
}

void RunLint::clear() {
  traps_.clear();
  more_traps_ = 0;
  storms_.clear();
  off_screen_.clear();
  more_off_screen_ = 0;
  stack_ = Bus::StackLow{};
  bus_.clear_stack_low();
}

void RunLint::display_off_screen(uint32_t pc, uint8_t number, int32_t x, int32_t y) {
  auto key = std::make_pair(pc, number);
  auto it = off_screen_.find(key);
  if (it == off_screen_.end()) {
    // The cap holds back new places only; a place already listed goes on counting.
    if (off_screen_.size() >= kMaxPlaces) {
      ++more_off_screen_;
      return;
    }
    it = off_screen_.emplace(key, OffScreen{0, x, y}).first;
  }
  ++it->second.count;
}

void RunLint::stack_sample(uint32_t sp, uint32_t pc) {
  if (sp >= floor_) return;
  ++stack_.count;
  if (sp < stack_.lowest) {
    stack_.lowest = sp;
    stack_.lowest_pc = pc;
  }
}

void RunLint::irq_enabled(unsigned irq, uint32_t pc) {
  // The environment's trap for exception n is kTrapBase + 2n with the Thumb bit.
  unsigned n = 16 + irq;
  // Interrupt 9 is exception 25, so its slot is 100 bytes into the table and its trap is kTrapBase
  // + 51. Any other value there means that the slot no longer holds the trap, and nothing is
  // counted.
  BusResult slot = bus_.peek(Bus::kVectorTable + 4 * n, Width::k32);
  if (slot.fault != Fault::kNone || slot.value != kTrapBase + 2 * n + 1) return;
  auto key = std::make_pair(pc, irq);
  auto it = traps_.find(key);
  if (it == traps_.end() && traps_.size() >= kMaxPlaces) {
    ++more_traps_;
    return;
  }
  ++traps_[key];
}

void RunLint::exception_entered(unsigned /*exception*/, uint32_t frame, uint32_t return_address) {
  stack_sample(frame, return_address);
}

void RunLint::exception_returned(unsigned exception, uint32_t /*pc*/, bool pending) {
  if (!pending) {
    // A lookup without insertion, so a handler that has not yet returned pending gets no entry.
    // Only the run in a row ends here; the total and a storm already found stay.
    auto it = storms_.find(exception);
    if (it != storms_.end()) it->second.run = 0;
    return;
  }
  Storm& s = storms_[exception];
  ++s.count;
  // The run grows on every pending return, but the handler is read once, at the 16th in a row,
  // with bit 0 cleared to leave the plain code address.
  if (++s.run >= kStormReturns && !s.storm) {
    s.storm = true;
    s.handler = bus_.peek(Bus::kVectorTable + 4 * exception, Width::k32).value & ~1u;
  }
}

std::vector<std::string> RunLint::warnings(const std::function<std::string(uint32_t)>& where) const {
  std::vector<std::string> out;
  for (Finding& f : findings(where)) out.push_back(std::move(f.text));
  return out;
}

std::vector<RunLint::Finding> RunLint::findings(const std::function<std::string(uint32_t)>& where) const {
  std::vector<Finding> out;
  for (const auto& [key, n] : traps_) {
    out.push_back({Kind::kTrap, "interrupt " + std::to_string(key.second) + " enabled at pc " + where(key.first) +
                  " while its vector slot " + lint_hex(Bus::kVectorTable + 4 * (16 + key.second)) +
                  " still holds the environment's trap, " + lint_times(n)});
  }
  if (more_traps_ != 0) out.push_back({Kind::kTrap, "interrupts enabled over their traps at " + lint_times(more_traps_) + " more"});
  for (const auto& [n, s] : storms_) {
    if (!s.storm) continue;
    out.push_back({Kind::kStorm, "the handler " + where(s.handler) + " of " + exception_phrase(n) +
                  " returns without clearing its pending source, so it is taken again at once, " + lint_times(s.count)});
  }
  for (const auto& [key, o] : off_screen_) {
    out.push_back({Kind::kDisplay, std::string("display call ") + call_name(key.second) + " (" + std::to_string(o.x) + ", " +
                  std::to_string(o.y) + ") off the 128 x 64 screen at pc " + where(key.first) + ", " + lint_times(o.count)});
  }
  if (more_off_screen_ != 0) out.push_back({Kind::kDisplay, "display calls off the screen at more places, " + lint_times(more_off_screen_)});

  // The lowest of the bus's samples and the others.
  Bus::StackLow low = bus_.stack_low();
  if (stack_.lowest < low.lowest) {
    low.lowest = stack_.lowest;
    low.lowest_pc = stack_.lowest_pc;
  }
  low.count += stack_.count;
  if (low.count != 0) {
    out.push_back({Kind::kStack, "the stack pointer went down to " + lint_hex(low.lowest) + " at pc " + where(low.lowest_pc) +
                  ", below the stack room, which begins at " + lint_hex(floor_) + "; seen below it " + lint_times(low.count)});
  }

  // Stores into code: function bytes that are no longer the image's.
  const uint8_t* sram = std::as_const(bus_).sram();
  for (const Symbol& s : image_.symbols()) {
    if (!s.function || s.size == 0) continue;
    for (const Segment& seg : image_.segments()) {
      // The first test keeps the subtraction from wrapping. A function that starts in the
      // zero-filled tail is passed over, since the image holds no bytes to compare it with.
      if (s.address < seg.address || s.address - seg.address >= seg.bytes.size()) continue;
      // The sums are 64-bit so that a large size cannot wrap. A function of size 0x20 at offset
      // 0x10 of a segment with 0x18 bytes is compared for 8 bytes.
      uint32_t end = std::min<uint64_t>(uint64_t{s.address} + s.size, uint64_t{seg.address} + seg.bytes.size());
      uint64_t changed = 0;
      uint32_t first = 0;
      for (uint32_t a = s.address; a < end && a - Bus::kSramBase < Bus::kSramSize; ++a) {
        // The increment happens only on a difference, so first keeps the lowest changed address.
        if (seg.bytes[a - seg.address] != sram[a - Bus::kSramBase] && changed++ == 0) first = a;
      }
      if (changed != 0) {
        out.push_back({Kind::kCode, "a store into the image's code changed " + std::to_string(changed) +
                      (changed == 1 ? " byte of " : " bytes of ") + s.name + ", the first at " + where(first)});
      }
      break;
    }
  }
  return out;
}

}  // namespace labsim
