// Simulated time: the processor cycle counter and the events that
// peripherals schedule on it. Peripherals compute their state from now()
// when they are read and schedule only their next visible change, so the
// CPU's hot loop looks at one number (next_event()) and nothing else.
//
// The scheduled events sit in a binary heap ordered by (time, id): the
// earliest is at the top, events due at the same cycle run in the order
// they were registered, and scheduling, moving or cancelling one costs
// O(log n) whatever the number of events (a script may add 100,000).
#pragma once

#include <atomic>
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
    events_.push_back(Event{kNever, kNotQueued, std::move(callback)});
    return static_cast<EventId>(events_.size() - 1);
  }

  // Runs the callback of `id` once the counter reaches `when` (at once, at
  // the next run_due(), when `when` is not in the future). Replaces any
  // earlier time of the same id, whether the new time is earlier or later.
  void schedule(EventId id, uint64_t when) {
    if (when == kNever) {
      cancel(id);
      return;
    }
    Event& e = events_[id];
    const uint64_t old = e.when;
    e.when = when;
    if (e.slot == kNotQueued) {
      e.slot = static_cast<unsigned>(heap_.size());
      heap_.push_back(id);
      sift_up(e.slot);
    } else if (when < old) {
      sift_up(e.slot);
    } else if (when > old) {
      sift_down(e.slot);
    }
    // The run loop leaves its hot path when the counter reaches the mark:
    // an event earlier than the mark lowers it, so that it runs on time.
    if (mark_ != nullptr && when < mark_->load(std::memory_order_relaxed)) {
      mark_->store(when, std::memory_order_relaxed);
    }
  }
  void cancel(EventId id) {
    Event& e = events_[id];
    e.when = kNever;
    if (e.slot != kNotQueued) remove_slot(e.slot);
  }
  bool scheduled(EventId id) const { return events_[id].when != kNever; }

  uint64_t now() const { return now_; }
  // The time of the earliest scheduled event, kNever when none is.
  uint64_t next_event() const { return heap_.empty() ? kNever : events_[heap_[0]].when; }
  void advance(uint64_t cycles) { now_ += cycles; }
  void set_now(uint64_t cycle) { now_ = cycle; }
  // The core's attention mark (the cycle at which its run loop leaves the
  // hot path): schedule() lowers it to an earlier event; nullptr: none.
  void set_attention_mark(std::atomic<uint64_t>* mark) { mark_ = mark; }
  // The counter itself, for hot loops and log contexts that read it in place.
  uint64_t* counter() { return &now_; }

  // Runs every event that is due, in time order (same time: registration
  // order); callbacks may schedule again, also at once.
  void run_due() {
    while (!heap_.empty() && events_[heap_[0]].when <= now_) {
      const EventId due = heap_[0];
      events_[due].when = kNever;
      remove_slot(0);
      events_[due].callback();
    }
  }

  // Forgets every pending time (the events stay registered) and sets the
  // time to 0: a board reset in place, whose parts schedule anew.
  // When each event is due and the counter, as a value (the session's
  // history puts a past moment back with it); the callbacks stay. Events
  // added after the copy was taken come back unscheduled.
  struct Times {
    uint64_t now = 0;
    std::vector<uint64_t> when;    // by event id
    std::vector<unsigned> slot;    // by event id
    std::vector<EventId> heap;
    bool operator==(const Times&) const = default;
  };
  Times times() const {
    Times t;
    t.now = now_;
    t.when.reserve(events_.size());
    t.slot.reserve(events_.size());
    for (const Event& e : events_) {
      t.when.push_back(e.when);
      t.slot.push_back(e.slot);
    }
    t.heap = heap_;
    return t;
  }
  void set_times(const Times& t) {
    now_ = t.now;
    for (size_t i = 0; i < events_.size(); ++i) {
      events_[i].when = i < t.when.size() ? t.when[i] : kNever;
      events_[i].slot = i < t.slot.size() ? t.slot[i] : kNotQueued;
    }
    heap_ = t.heap;
  }

  void restart() {
    for (Event& e : events_) {
      e.when = kNever;
      e.slot = kNotQueued;
    }
    heap_.clear();
    now_ = 0;
  }

  // Forgets every registered event and sets the time to 0.
  void reset() {
    events_.clear();
    heap_.clear();
    now_ = 0;
  }

 private:
  static constexpr unsigned kNotQueued = std::numeric_limits<unsigned>::max();
  struct Event {
    uint64_t when;
    unsigned slot;  // index in heap_, or kNotQueued
    std::function<void()> callback;
  };

  bool before(EventId a, EventId b) const {
    const uint64_t wa = events_[a].when, wb = events_[b].when;
    return wa < wb || (wa == wb && a < b);
  }
  void place(unsigned slot, EventId id) {
    heap_[slot] = id;
    events_[id].slot = slot;
  }
  void sift_up(unsigned slot) {
    const EventId id = heap_[slot];
    while (slot > 0) {
      const unsigned parent = (slot - 1) / 2;
      if (!before(id, heap_[parent])) break;
      place(slot, heap_[parent]);
      slot = parent;
    }
    place(slot, id);
  }
  void sift_down(unsigned slot) {
    const EventId id = heap_[slot];
    const unsigned n = static_cast<unsigned>(heap_.size());
    for (;;) {
      unsigned child = 2 * slot + 1;
      if (child >= n) break;
      if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
      if (!before(heap_[child], id)) break;
      place(slot, heap_[child]);
      slot = child;
    }
    place(slot, id);
  }
  void remove_slot(unsigned slot) {
    const EventId gone = heap_[slot];
    events_[gone].slot = kNotQueued;
    const EventId last = heap_.back();
    heap_.pop_back();
    if (slot == heap_.size()) return;
    place(slot, last);
    sift_up(slot);
    sift_down(events_[last].slot);
  }

  std::vector<Event> events_;
  std::vector<EventId> heap_;  // ids of the scheduled events
  uint64_t now_ = 0;
  std::atomic<uint64_t>* mark_ = nullptr;
};

}  // namespace labsim
