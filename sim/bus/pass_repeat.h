// A loop pass that the core's fast-forward skipped, kept as a repeat by a
// ring of the newest events (the web page's live access log, the pin
// trace) instead of being written out event by event: event g of the
// repeat is the pass's event g % k, (g / k + 1) periods later. A long skip
// then costs nothing per event, and the passes that follow it (run, or
// probed for the next skip) only lengthen it; the ring writes it into its
// slots when an event comes that the pass does not make.
//
//   Event: has a `cycle`; sequence numbers from `first` are the repeat's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace labsim {

template <class Event>
struct PassRepeat {
  bool active = false;
  std::vector<Event> pass;  // the probed pass's events, in order
  uint64_t period = 0;
  uint64_t first = 0;  // the sequence number of event 0

  bool holds(uint64_t seq) const { return active && seq >= first; }
  Event event(uint64_t g) const {
    const size_t k = pass.size();
    Event ev = pass[static_cast<size_t>(g % k)];
    ev.cycle += (g / k + 1) * period;
    return ev;
  }
  // The probed pass, the newest `k` events before `next`, is the repeat's
  // newest whole pass, with the same period: a skip after it goes on with
  // the repeat.
  bool goes_on(uint64_t next, size_t k, uint64_t pass_period) const {
    return active && period == pass_period && pass.size() == k && next - first >= k && (next - first) % k == 0;
  }
  // Starts anew from the pass; its events follow `next`.
  void begin(std::vector<Event> probed, uint64_t pass_period, uint64_t next) {
    pass = std::move(probed);
    period = pass_period;
    first = next;
    active = true;
  }
  // Writes the repeat's events from `from` (the ring's oldest kept) to
  // `next` into `ring` (indexed by sequence number & mask), and ends it.
  void write_out(std::vector<Event>& ring, uint64_t mask, uint64_t from, uint64_t next) {
    if (!active) return;
    for (uint64_t q = std::max(from, first); q < next; ++q) ring[q & mask] = event(q - first);
    active = false;
  }
};

}  // namespace labsim
