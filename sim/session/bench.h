// `labsim bench`: the interpreter's speed on the hand-written compute loop
// and on the compute-bound benchmark image, and with --images each lab
// program's wall time per simulated time, with and without the access log.
// Timed with the steady clock (no benchmark library in labsim).
#pragma once

#include <cstdint>
#include <string>

namespace labsim {

struct BenchOptions {
  bool images = false;             // also the table of the lab programs
  std::string lab_dir;             // where <program>.elf and computebench.elf are
  uint64_t sim_cycles = 0;         // simulated time per program (--images)
  bool fast_forward = true;        // the wait-loop fast-forward in the program runs
  std::string log_dir;             // where the io-log runs write (tmpfs)
};

// Prints the figures; the last line is "MIPS: N" (the compute loop's best
// of three runs). Returns 0, or 1 when a benchmark did not run as expected
// (a wrong count or CRC, an image that does not load).
int run_bench(const BenchOptions& options);

}  // namespace labsim
