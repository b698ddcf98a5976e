// The interpreter's compute loop for `labsim bench` and the micro-benchmarks:
// a hand-written Thumb loop in SRAM, timed with plain code (no benchmark
// library in labsim).
#pragma once

#include <cstdint>

namespace labsim {

struct LoopTiming {
  uint64_t instructions = 0;
  uint64_t cycles = 0;
  double seconds = 0;  // wall time of the run
  bool ok = false;     // the loop ran to its breakpoint with the expected count
};

// Runs the loop once (1.4 * 10^8 instructions) on a bare core and bus.
LoopTiming time_compute_loop();

}  // namespace labsim
