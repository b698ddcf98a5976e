// The headless face.
#include "sim/frontends/headless/headless.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <iterator>

namespace labsim {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;
// The machine that runs, so that a signal ends its slice at once: an
// unpaced slice can be long. Its yield is two lock-free atomic stores,
// which a signal handler may make.
std::atomic<Machine*> g_running{nullptr};
static_assert(std::atomic<Machine*>::is_always_lock_free);

extern "C" void on_stop_signal(int) {
  g_interrupted = 1;
  if (Machine* m = g_running.load(std::memory_order_relaxed)) m->request_yield();
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr auto kNowAndThen = std::chrono::milliseconds(500);

}  // namespace

Halt run_headless(Session& session, Pace pace, const std::function<void()>& now_and_then) {
  g_interrupted = 0;
  // Ctrl-C, a kill's SIGTERM and the SIGHUP of a closed terminal all stop
  // the run where it is, so that the report, the access log, the VCD and
  // the pictures are still written whole.
  struct sigaction action {};
  struct sigaction previous[std::size(kStopSignals)] {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &action, &previous[i]);
  g_running.store(&session.machine());
  auto next_call = std::chrono::steady_clock::now() + kNowAndThen;
  const Halt h = session.run_paced(pace, [&] {
    if (now_and_then && std::chrono::steady_clock::now() >= next_call) {
      now_and_then();
      next_call = std::chrono::steady_clock::now() + kNowAndThen;
    }
    if (!g_interrupted) return false;
    g_interrupted = 0;
    return true;
  });
  g_running.store(nullptr);
  session.machine().clear_yield();  // one that came after the last slice
  for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &previous[i], nullptr);
  return h;
}

}  // namespace labsim
