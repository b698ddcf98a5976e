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
  bool jit = false;    // it ran on the JIT
};

// Runs the loop once (1.4 * 10^8 instructions) on a bare core and bus: on
// the core's default engine (the JIT where the build has one, unless
// LABSIM_NO_JIT is set), or on the JIT (where there is one) or the
// interpreter as asked.
enum class Engine { kDefault, kJit, kInterpreter };
LoopTiming time_compute_loop(Engine engine = Engine::kDefault);

// The loop itself, for another engine to run side by side: its code at
// kComputeLoopBase in `sram` (the SRAM image from 0x20000000), ending at
// the BKPT at kComputeLoopEnd after 4 + 7 * iterations instructions.
inline constexpr uint32_t kComputeLoopBase = 0x20000100u;
inline constexpr uint32_t kComputeLoopEnd = kComputeLoopBase + 0x16;
void load_compute_loop(uint8_t* sram, uint32_t iterations);

}  // namespace labsim
