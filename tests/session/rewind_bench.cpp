// Benchmark of the faces' steps over the run's history (not a test: it
// asserts nothing, it prints figures): one minute into bounceball, back a
// frame of the display, back a source line, and the timeline's moves to
// the middle of the recorded run and to the present.
//   rewind_bench [IMAGE_DIR]
#include <chrono>
#include <cstdio>
#include <string>

#include "sim/session/session.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : LAB_IMAGE_DIR;
  std::string error;
  auto m = labsim::Machine::load(dir + "/bounceball.elf", "", &error);
  if (!m) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  labsim::Session s(std::move(m));
  s.run_for(60 * labsim::Scheduler::kCpuHz);
  auto f = s.history_figures();
  for (int k = 1; k <= 3; ++k) {
    const auto t = Clock::now();
    const bool ok = s.step_back_frame();
    std::printf("back a frame (%d): %.1f ms (%s)\n", k, ms_since(t), ok ? "done" : "none");
  }
  for (int k = 1; k <= 3; ++k) {
    const auto t = Clock::now();
    const bool ok = s.step_back_line();
    std::printf("back a source line (%d): %.1f ms (%s, at %s)\n", k, ms_since(t), ok ? "done" : "none",
                s.describe_address(s.read_register(15)).c_str());
  }
  auto t = Clock::now();
  std::string why = s.travel_to(f.begin + (f.end - f.begin) / 2);
  std::printf("the timeline to the middle of the recorded run: %.1f ms %s\n", ms_since(t), why.c_str());
  t = Clock::now();
  why = s.travel_to(f.end);
  std::printf("the timeline to the present: %.1f ms %s\n", ms_since(t), why.c_str());
  return 0;
}
