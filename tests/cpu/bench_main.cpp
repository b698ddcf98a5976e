// Runs the interpreter's compute loop on its own and prints its rate.
#include <cstdio>

#include "sim/cpu/bench.h"

int main() {
  labsim::LoopTiming t = labsim::time_compute_loop();
  std::printf("%.3f s, %.0f MIPS%s\n", t.seconds, static_cast<double>(t.instructions) / t.seconds / 1e6,
              t.ok ? "" : " (the loop did not run as expected)");
  return t.ok ? 0 : 1;
}
