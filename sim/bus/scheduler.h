// Simulated time: the processor cycle counter and the events that
// peripherals schedule on it. Peripherals compute their state from now()
// when they are read and schedule only their next visible change, so the
// CPU's hot loop looks at one number (next_event()) and nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace labsim {

class Scheduler {
 public:
  using EventId = unsigned;
  static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
  static constexpr uint64_t kCpuHz = 168'000'000;  // processor clock

  // Registers a callback; the returned id is used to schedule it.
  EventId add(std::function<void()> callback) {
    events_.push_back(Event{kNever, std::move(callback)});
    return static_cast<EventId>(events_.size() - 1);
  }

  // Runs the callback of `id` once the counter reaches `when` (at once, at
  // the next run_due(), when `when` is not in the future). Replaces any
  // earlier time of the same id.
  void schedule(EventId id, uint64_t when) {
    events_[id].when = when;
    if (when < next_) next_ = when;
  }
  void cancel(EventId id) {
    events_[id].when = kNever;
    recompute();
  }
  bool scheduled(EventId id) const { return events_[id].when != kNever; }

  uint64_t now() const { return now_; }
  uint64_t next_event() const { return next_; }
  void advance(uint64_t cycles) { now_ += cycles; }
  void set_now(uint64_t cycle) { now_ = cycle; }
  // The counter itself, for hot loops and log contexts that read it in place.
  uint64_t* counter() { return &now_; }

  // Runs every event that is due, in time order; callbacks may schedule again.
  void run_due() {
    while (next_ <= now_) {
      EventId due = 0;
      uint64_t best = kNever;
      for (EventId i = 0; i < events_.size(); ++i) {
        if (events_[i].when < best) {
          best = events_[i].when;
          due = i;
        }
      }
      if (best > now_) break;
      events_[due].when = kNever;
      recompute();
      events_[due].callback();
    }
  }

  // Forgets every pending time (the events stay registered) and sets the
  // time to 0: a board reset in place, whose parts schedule anew.
  void restart() {
    for (Event& e : events_) e.when = kNever;
    now_ = 0;
    next_ = kNever;
  }

  // Forgets every registered event and sets the time to 0.
  void reset() {
    events_.clear();
    now_ = 0;
    next_ = kNever;
  }

 private:
  struct Event {
    uint64_t when;
    std::function<void()> callback;
  };
  void recompute() {
    next_ = kNever;
    for (const Event& e : events_) {
      if (e.when < next_) next_ = e.when;
    }
  }

  std::vector<Event> events_;
  uint64_t now_ = 0;
  uint64_t next_ = kNever;
};

}  // namespace labsim
