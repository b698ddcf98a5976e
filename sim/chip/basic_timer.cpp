// Basic timer 6: counter, prescaler and auto-reload with their preloads.
#include "sim/chip/basic_timer.h"

#include "sim/bus/register_map.h"
#include "sim/chip/lanes.h"

namespace labsim {

// The accesses that the register map lists in this block.
static constexpr ListedAccesses kListed{BasicTimer::kBase};

BasicTimer::BasicTimer(Scheduler& scheduler, InterruptSink& interrupts)
    : scheduler_(scheduler), interrupts_(interrupts),
      event_(scheduler.add([this] {
        catch_up(scheduler_.now());
        plan();
      })) {
  reset();
}

void BasicTimer::reset() {
  cr1_ = cr2_ = dier_ = sr_ = 0;
  psc_ = psc_active_ = 0;
  arr_ = arr_active_ = 0xFFFF;
  base_time_ = scheduler_.now();
  base_count_ = 0;
  phase_ = 0;
  next_update_ = Scheduler::kNever;
  scheduler_.cancel(event_);
  irq_high_ = true;  // force the line low below
  set_irq();
}

void BasicTimer::catch_up(uint64_t t) {
  while (running() && next_update_ <= t) update_event(next_update_);
}

// The counter has passed the auto-reload value (or wrapped at 0xFFFF): it
// restarts at 0 and, unless updates are disabled, the shadow registers take
// their preloads and the update flag is set.
void BasicTimer::update_event(uint64_t t) {
  base_time_ = t;
  base_count_ = 0;
  if (!(cr1_ & kUdis)) {
    psc_active_ = psc_;
    arr_active_ = arr_;
    sr_ |= kUif;
    set_irq();
  }
  if (cr1_ & kOpm) {
    cr1_ &= static_cast<uint16_t>(~kCen);
    phase_ = 0;
  }
  // The next update, from the new base.
  next_update_ = Scheduler::kNever;
  if (running() && arr_active_ != 0) {
    next_update_ = base_time_ + cycles_per_count() * (uint64_t{arr_active_} + 1);
  }
}

void BasicTimer::rebase(uint64_t t) {
  catch_up(t);
  if (!running()) return;
  const uint64_t n = (t - base_time_) / cycles_per_count();
  base_count_ += static_cast<uint32_t>(n);
  base_time_ += n * cycles_per_count();
}

// Recomputes the next update from the current base and schedules it.
void BasicTimer::plan() {
  next_update_ = Scheduler::kNever;
  // An auto-reload value of 0 holds the counter (the chip does not count).
  if (running() && arr_active_ != 0) {
    // A counter above the auto-reload value (lowered without preload) runs on
    // to 0xFFFF and wraps there with an update.
    const uint64_t steps = base_count_ <= arr_active_ ? uint64_t{arr_active_} - base_count_ + 1
                                                      : 0x10000u - base_count_;
    next_update_ = base_time_ + cycles_per_count() * steps;
  }
  if (next_update_ != Scheduler::kNever) {
    scheduler_.schedule(event_, next_update_);
  } else {
    scheduler_.cancel(event_);
  }
}

void BasicTimer::set_irq() {
  const bool high = (sr_ & kUif) && (dier_ & kUie);
  if (high == irq_high_) return;
  irq_high_ = high;
  interrupts_.set_irq_line(kIrq, high);
}

uint16_t BasicTimer::counter() const {
  if (!running()) return static_cast<uint16_t>(base_count_);
  uint64_t base_time = base_time_;
  uint32_t base_count = base_count_;
  const uint64_t now = scheduler_.now();
  if (next_update_ <= now) {  // an update is due that the event has not run yet
    base_time = next_update_;
    base_count = 0;
  }
  return static_cast<uint16_t>(base_count + (now - base_time) / cycles_per_count());
}

uint32_t BasicTimer::word(uint32_t index) const {
  switch (index) {
    case kCr1 / 4: return cr1_;
    case kCr2 / 4: return cr2_;
    case kDier / 4: return dier_;
    case kSr / 4: return sr_;
    case kCnt / 4: return counter();
    case kPsc / 4: return psc_;
    case kArr / 4: return arr_;
    default: return 0;  // EGR is write-only; the rest is reserved
  }
}

BusResult BasicTimer::peek(uint32_t offset, Width w) {
  return BusResult{lane_read(word(offset / 4), offset, w), Fault::kNone,
                   !kListed(offset, w, false)};
}

uint64_t BasicTimer::read_stable_until(uint32_t offset, Width) {
  if (!running()) return Scheduler::kNever;
  if (offset / 4 == kCnt / 4) return 0;
  return next_update_ > scheduler_.now() ? next_update_ : 0;
}

BusResult BasicTimer::read(uint32_t offset, Width w) {
  catch_up(scheduler_.now());
  return peek(offset, w);
}

BusResult BasicTimer::write(uint32_t offset, Width w, uint32_t value) {
  const uint64_t now = scheduler_.now();
  rebase(now);
  const uint32_t index = offset / 4;
  const uint32_t v = lane_merge(word(index), offset, w, value);
  switch (index) {
    case kCr1 / 4: {
      const bool was_running = running();
      cr1_ = static_cast<uint16_t>(v & (kCen | kUdis | kUrs | kOpm | kArpe));
      if (was_running && !running()) {
        phase_ = (now - base_time_) / kCyclesPerTimerClock * kCyclesPerTimerClock;
      } else if (!was_running && running()) {
        base_time_ = now - phase_;  // the prescaler goes on from where it stopped
      }
      break;
    }
    case kCr2 / 4:
      cr2_ = static_cast<uint16_t>(v & 0x70u);
      break;
    case kDier / 4:
      dier_ = static_cast<uint16_t>(v & (kUie | kUde));
      set_irq();
      break;
    case kSr / 4:
      // rc_w0: writing 0 clears the flag, writing 1 leaves it as it is.
      sr_ &= static_cast<uint16_t>(v | ~kUif);
      set_irq();
      break;
    case kEgr / 4:
      if (v & kUg) {
        // Software update: counter and prescaler restart, shadows load; the
        // flag is set unless only overflows may set it (URS).
        base_count_ = 0;
        base_time_ = now;
        phase_ = 0;
        if (!(cr1_ & kUdis)) {
          psc_active_ = psc_;
          arr_active_ = arr_;
          if (!(cr1_ & kUrs)) sr_ |= kUif;
          set_irq();
        }
      }
      break;
    case kCnt / 4:
      base_count_ = v & 0xFFFFu;
      break;
    case kPsc / 4:
      psc_ = static_cast<uint16_t>(v);  // takes effect at the next update event
      break;
    case kArr / 4:
      arr_ = static_cast<uint16_t>(v);
      if (!(cr1_ & kArpe)) arr_active_ = arr_;  // without preload: at once
      break;
    default:
      break;
  }
  plan();
  return BusResult{0, Fault::kNone, !kListed(offset, w, true)};
}

const char* BasicTimer::register_name(uint32_t offset, Width w) const {
  return register_phrase(kBase + offset, w);
}

}  // namespace labsim
