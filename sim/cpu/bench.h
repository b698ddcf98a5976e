// The built-in interpreter benchmark behind `labsim bench`: a compute-bound
// Thumb loop in SRAM, timed with Google Benchmark, reported as MIPS.
#pragma once

namespace labsim {

// Runs the benchmark loop (at least 10^8 instructions per measured run),
// prints Google Benchmark's table and a final line "MIPS: N". Returns 0 on
// success, non-zero when the loop did not run as expected.
int run_bench(int argc, char** argv);

}  // namespace labsim
