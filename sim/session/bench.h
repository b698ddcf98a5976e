// `labsim bench`: the interpreter's speed on the hand-written compute loop
// and on the compute-bound benchmark image, and with --images each lab
// program's wall time per simulated time, with and without the access log.
// Timed with the steady clock (no benchmark library in labsim).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace labsim {

struct BenchOptions {
  bool images = false;             // also the table of the lab programs
  std::string lab_dir;             // where <program>.elf and computebench.elf are
  uint64_t sim_cycles = 0;         // simulated time per program (--images)
  bool fast_forward = true;        // the wait-loop fast-forward in the program runs
  std::string log_dir;             // where the io-log runs write (tmpfs)
  // More benchmark images (ELF files for the board whose main runs
  // bench_rounds rounds and leaves its result in bench_crc), each timed as
  // `rounds` rounds less `kBaseRounds` rounds.
  std::vector<std::string> extra_images;
  uint32_t rounds = 3200;
  // The loop and the images side by side with QEMU's TCG (qemu-system-arm,
  // the micro:bit's Cortex-M0), their results checked against each other.
  bool compare_qemu = false;
};

// The rounds whose time is taken off an image's: its start-up, once.
inline constexpr uint32_t kBaseRounds = 10;

// Prints the figures; the last line is "MIPS: N" (the compute loop's best
// of three runs). Returns 0, or 1 when a benchmark did not run as expected
// (a wrong count or CRC, an image that does not load, results that differ
// from QEMU's) or when --compare qemu finds no qemu-system-arm (said in one
// sentence before anything runs).
int run_bench(const BenchOptions& options);

}  // namespace labsim
