// The headless runner.
#include "sim/session/headless.h"

#include <chrono>
#include <csignal>
#include <thread>

namespace labsim {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_stop_signal(int) { g_interrupted = 1; }

// Simulated cycles run between looks at Ctrl-C and the wall clock: 1 ms of
// board time, a few milliseconds of host time at most.
constexpr uint64_t kSlice = Scheduler::kCpuHz / 1000;

}  // namespace

void apply_event(const ScriptEvent& event, Board& board) {
  switch (event.kind) {
    case ScriptEvent::Kind::kPress: board.press_key(event.value); break;
    case ScriptEvent::Kind::kRelease: board.release_key(event.value); break;
    case ScriptEvent::Kind::kSwitches: board.set_switches(static_cast<uint8_t>(event.value)); break;
    case ScriptEvent::Kind::kFlag: board.press_flag(event.value); break;
  }
}

void arm_script(Machine& machine, const std::vector<ScriptEvent>& events) {
  for (const ScriptEvent& ev : events) {
    // machine.board() is looked up when the event fires: reset() builds a new board.
    machine.at(ev.cycle, [&machine, ev] { apply_event(ev, machine.board()); });
  }
}

Halt run_headless(Machine& machine, double speed) {
  g_interrupted = 0;
  // Ctrl-C and a kill's SIGTERM both stop the run where it is, so that the
  // report, the access log and the pictures are still written whole.
  struct sigaction action {};
  struct sigaction previous_int {};
  struct sigaction previous_term {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previous_int);
  sigaction(SIGTERM, &action, &previous_term);

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const uint64_t first_cycle = machine.cycles();
  Halt h = Halt::kNone;
  while (h == Halt::kNone) {
    if (g_interrupted) {
      machine.request_stop();
      g_interrupted = 0;
    }
    h = machine.run(kSlice);
    if (h == Halt::kNone && speed > 0) {
      double seconds = static_cast<double>(machine.cycles() - first_cycle) /
                       (static_cast<double>(Scheduler::kCpuHz) * speed);
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(seconds)));
    }
  }
  sigaction(SIGINT, &previous_int, nullptr);
  sigaction(SIGTERM, &previous_term, nullptr);
  return h;
}

}  // namespace labsim
