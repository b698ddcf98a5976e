// SysTick: the counter is a formula of time between register writes.
//
// From a base (time T at a clock edge, value V) the counter takes one step
// per clock: while above 0 it counts down; at 0 the next clock loads the
// reload value R. So after n clocks it holds V - n for n <= V, and after that
// R - ((n - V - 1) mod (R + 1)). It reaches 0 (setting COUNTFLAG) after V
// clocks when V > 0 and then every R + 1 clocks. A counter enabled while it
// holds 0 therefore loads R on its first clock and reaches 0 R + 1 clocks
// after the enable. R = 0 stops the counter at its next wrap.
#include "sim/chip/systick.h"

#include <algorithm>

#include "sim/bus/register_map.h"
#include "sim/chip/lanes.h"

namespace labsim {

// The accesses that the register map lists in this block.
static constexpr ListedAccesses kListed{SysTick::kBase};

namespace {
constexpr uint32_t kMask24 = 0x00FFFFFFu;
// 10 ms at the external reference of the processor clock / 8 (21 MHz), minus 1.
constexpr uint32_t kCalibValue = 209999u;
}  // namespace

SysTick::SysTick(Scheduler& scheduler, InterruptSink& interrupts)
    : scheduler_(scheduler), interrupts_(interrupts),
      event_(scheduler.add([this] { on_event(); })) {
  reset();
}

void SysTick::reset() {
  ctrl_ = 0;
  reload_ = 0;
  flag_ = false;
  base_time_ = scheduler_.now();
  base_value_ = 0;
  next_zero_ = Scheduler::kNever;
  scheduler_.cancel(event_);
  armed_ = false;
  interrupts_.set_exception_armed(kException, false);
}

[[gnu::always_inline]] inline uint32_t SysTick::value_after(uint64_t clocks) const {
  if (clocks <= base_value_) return base_value_ - static_cast<uint32_t>(clocks);
  if (reload_ == 0) return 0;
  const uint64_t since_reload = clocks - base_value_ - 1;
  // Within the first period after the base (the usual case: the base moves
  // to each zero as it passes), no division is needed.
  if (since_reload <= reload_) return reload_ - static_cast<uint32_t>(since_reload);
  return reload_ - static_cast<uint32_t>(since_reload % (uint64_t{reload_} + 1));
}

[[gnu::always_inline]] inline uint64_t SysTick::next_zero_after(uint64_t t) const {
  if (!enabled()) return Scheduler::kNever;
  const uint64_t first = clocks_at(t) + 1;  // first clock later than t
  uint64_t zero;
  if (base_value_ > 0 && base_value_ >= first) {
    zero = base_value_;
  } else if (reload_ == 0) {
    return Scheduler::kNever;
  } else {
    const uint64_t period = uint64_t{reload_} + 1;
    const uint64_t ahead = first - base_value_;  // clocks past the base value's zero
    const uint64_t j = ahead <= period ? 1 : (ahead + period - 1) / period;
    zero = base_value_ + period * j;
  }
  return base_time_ + (zero << shift());
}

void SysTick::pass_zero(uint64_t t) {
  if (!enabled()) return;
  flag_ = true;
  if (ctrl_ & kTickInt) interrupts_.pend_exception(kException);
  // The counter held 0 at next_zero_ (a clock edge): that is the new base,
  // which keeps the clocks counted from the base within about one period.
  base_time_ = next_zero_;
  base_value_ = 0;
  next_zero_ = next_zero_after(t);
}

[[gnu::always_inline]] inline void SysTick::rebase(uint64_t t) {
  // Stopped, the counter holds its value and has no zero to pass.
  if (!enabled()) return;
  sync(t);
  const uint64_t n = clocks_at(t);
  base_value_ = value_after(n);
  base_time_ += n << shift();
}

[[gnu::always_inline]] inline void SysTick::plan(uint64_t now) {
  next_zero_ = next_zero_after(now);
  const bool armed = (ctrl_ & (kEnable | kTickInt)) == (kEnable | kTickInt);
  // Polled (no TICKINT, no event left) there is nothing to tell: the
  // register accesses of a delay loop stay calls of their own, with no
  // registers to save for the scheduler's.
  if (armed || armed_ || scheduler_.scheduled(event_)) [[unlikely]] plan_event(armed);
}

void SysTick::plan_event(bool armed) {
  if (armed && next_zero_ != Scheduler::kNever) {
    scheduler_.schedule(event_, next_zero_);
  } else if (scheduler_.scheduled(event_)) {
    scheduler_.cancel(event_);
  }
  if (armed != armed_) {
    armed_ = armed;
    interrupts_.set_exception_armed(kException, armed);
  }
}

void SysTick::on_event() {
  const uint64_t now = scheduler_.now();
  sync(now);
  plan(now);
}

[[gnu::always_inline]] inline uint32_t SysTick::value_now() const {
  if (!enabled()) return base_value_;
  return value_after(clocks_at(scheduler_.now()));
}

[[gnu::always_inline]] inline bool SysTick::flag_now() const { return flag_ || next_zero_ <= scheduler_.now(); }

uint32_t SysTick::current_value() const { return value_now(); }

bool SysTick::count_flag() const { return flag_now(); }

[[gnu::always_inline]] inline uint32_t SysTick::word(uint32_t index) const {
  switch (index) {
    case kCsr / 4: return ctrl_ | (flag_now() ? kCountFlag : 0);
    case kRvr / 4: return reload_;
    case kCvr / 4: return value_now();
    default: return kCalibValue;
  }
}

BusResult SysTick::peek(uint32_t offset, Width w) {
  return BusResult{lane_read(word(offset / 4), offset, w), Fault::kNone,
                   !kListed(offset, w, false)};
}

[[gnu::always_inline]] inline uint32_t SysTick::read_word(uint32_t index) {
  sync(scheduler_.now());
  const uint32_t v = word(index);
  // Reading the control and status register clears the count flag.
  if (index == kCsr / 4) flag_ = false;
  return v;
}

BusResult SysTick::read(uint32_t offset, Width w) {
  return BusResult{lane_read(read_word(offset / 4), offset, w), Fault::kNone, !kListed(offset, w, false)};
}

[[gnu::always_inline]] inline void SysTick::write_word(uint32_t index, uint32_t v) {
  const uint64_t now = scheduler_.now();
  rebase(now);
  switch (index) {
    case kCsr / 4: {
      const bool was_enabled = enabled();
      ctrl_ = v & (kEnable | kTickInt | kClkSource);
      if (!was_enabled && enabled()) base_time_ = now;  // counting starts at this write
      break;
    }
    case kRvr / 4:
      reload_ = v & kMask24;
      break;
    case kCvr / 4:
      // Any write empties the counter and clears the count flag.
      base_value_ = 0;
      flag_ = false;
      break;
    default:
      break;  // SYST_CALIB is read-only
  }
  plan(now);
}

BusResult SysTick::write(uint32_t offset, Width w, uint32_t value) {
  const uint32_t index = offset / 4;
  write_word(index, w == Width::k32 ? value : lane_merge(word(index), offset, w, value));
  return BusResult{0, Fault::kNone, !kListed(offset, w, true)};
}

BusResult SysTick::fast_read(Device* d, uint32_t offset) {
  return BusResult{static_cast<SysTick*>(d)->read_word(offset / 4)};
}

void SysTick::fast_write(Device* d, uint32_t offset, uint32_t value) {
  static_cast<SysTick*>(d)->write_word(offset / 4, value);
}

Bus::FastRegisters SysTick::fast_registers() {
  // The word accesses the register map lists: the same as read() and
  // write() do for them, and none warns.
  constexpr auto offsets = [](bool write) {
    uint32_t bits = 0;
    for (uint32_t off = 0; off < kSize; off += 4) {
      if (kListed(off, Width::k32, write)) bits |= 1u << off;
    }
    return bits;
  };
  static_assert(offsets(false) != 0 && offsets(true) != 0);
  return Bus::FastRegisters{this, kBase, offsets(false), offsets(true), &fast_read, &fast_write};
}

// A poll of the control register waits for COUNTFLAG: its value stays until
// the next zero, and the read clears nothing while the flag is clear. The
// current value changes with every clock.
uint64_t SysTick::read_stable_until(uint32_t offset, Width) {
  switch (offset / 4) {
    case kCsr / 4:
      if (count_flag()) return 0;
      return enabled() ? next_zero_ : Scheduler::kNever;
    case kCvr / 4:
      return enabled() ? 0 : Scheduler::kNever;
    default:
      return Scheduler::kNever;
  }
}

bool SysTick::save_state(std::vector<uint32_t>& out, uint64_t origin) const {
  if (ctrl_ & kTickInt) return false;
  const bool flag = flag_ || (enabled() && next_zero_ <= origin);
  out.insert(out.end(), {ctrl_, reload_, flag ? 1u : 0u, base_value_});
  if (enabled()) {
    // Offsets from origin (base_time_ may lie before it: modulo 2^64).
    const uint64_t base = base_time_ - origin;
    const uint64_t zero = next_zero_ == Scheduler::kNever ? ~uint64_t{0} : next_zero_ - origin;
    out.insert(out.end(), {static_cast<uint32_t>(base), static_cast<uint32_t>(base >> 32),
                           static_cast<uint32_t>(zero), static_cast<uint32_t>(zero >> 32)});
  }
  return true;
}

const char* SysTick::register_name(uint32_t offset, Width w) const {
  return register_phrase(kBase + offset, w);
}

}  // namespace labsim
