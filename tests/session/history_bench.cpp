// Benchmark of the run's history (not a test: it asserts nothing, it
// prints figures): one minute of bounceball with and without the history,
// the history's memory, and how long going back takes from there (40
// instructions one by one, to the previous breakpoint, to the store that
// last changed a variable, to the call that lit a pixel).
//   history_bench [IMAGE_DIR]
#include <chrono>
#include <cstdio>
#include <string>

#include "sim/session/session.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::unique_ptr<labsim::Machine> load(const std::string& dir) {
  std::string error;
  auto m = labsim::Machine::load(dir + "/bounceball.elf", "", &error);
  if (!m) std::fprintf(stderr, "%s\n", error.c_str());
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : LAB_IMAGE_DIR;
  const uint64_t minute = 60 * labsim::Scheduler::kCpuHz;
  double without = 0;
  {
    auto m = load(dir);
    if (!m) return 2;
    labsim::Session s(std::move(m));
    s.set_history(false);
    const auto t = Clock::now();
    s.run_for(minute);
    without = ms_since(t);
  }
  auto m = load(dir);
  if (!m) return 2;
  labsim::Session s(std::move(m));
  auto t = Clock::now();
  s.run_for(minute);
  const double with = ms_since(t);
  const auto f = s.history_figures();
  std::printf("one minute of bounceball: %.0f ms without the history, %.0f ms with it\n", without, with);
  std::printf("history: %zu moments, %zu inputs, %.1f MiB of %.0f MiB; reaches back to %.2f s of %.2f s\n",
              f.moments, f.inputs, f.bytes / 1048576.0, f.budget / 1048576.0,
              double(f.begin) / labsim::Scheduler::kCpuHz, double(f.end) / labsim::Scheduler::kCpuHz);

  t = Clock::now();
  for (int i = 0; i < 40; ++i) s.step_back();
  const double back40 = ms_since(t);
  std::printf("40 steps back, one at a time: %.1f ms in all (%.2f ms each)\n", back40, back40 / 40);

  const uint32_t move = *s.function_address("move_ballobject") & ~1u;
  s.add_breakpoint(move);
  t = Clock::now();
  const auto stop = s.continue_back();
  std::printf("back to the previous breakpoint (move_ballobject): %.1f ms (%s)\n", ms_since(t),
              stop.kind == labsim::History::BackStop::Kind::kBreakpoint ? "found" : "not found");
  s.remove_breakpoint(move);

  const uint32_t posx = s.machine().image().find("ballobject")->address + 12;
  t = Clock::now();
  const auto who = s.who_wrote(posx, 4);
  std::printf("who wrote ballobject.posx: %.1f ms: %s\n", ms_since(t), s.describe_change(who).c_str());
  const auto rows = s.display_rows();
  for (int y = 0; y < 64; ++y) {
    const size_t x = rows[y].find('#');
    if (x == std::string::npos) continue;
    t = Clock::now();
    const auto lit = s.who_lit(static_cast<int>(x) + 1, y + 1);
    std::printf("who lit (%zu, %d): %.1f ms: %s\n", x + 1, y + 1, ms_since(t), s.describe_change(lit).c_str());
    break;
  }
  return 0;
}
