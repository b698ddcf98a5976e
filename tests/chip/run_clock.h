// Moves a test's hand-held clock to `cycle`, running every event due on the
// way at its own cycle, as the core's run loop does between instructions.
#pragma once

#include <cstdint>

#include "sim/bus/scheduler.h"

namespace labsim::test {

inline void run_clock_to(Scheduler& scheduler, uint64_t cycle) {
  while (scheduler.next_event() <= cycle) {
    scheduler.set_now(scheduler.next_event());
    scheduler.run_due();
  }
  scheduler.set_now(cycle);
}

}  // namespace labsim::test
