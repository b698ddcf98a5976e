// The headless face.
#include "sim/frontends/headless/headless.h"

#include <atomic>
#include <csignal>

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

}  // namespace

Halt run_headless(Session& session, double speed) {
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
  g_running.store(&session.machine());
  const Halt h = session.run_paced(speed, [] {
    if (!g_interrupted) return false;
    g_interrupted = 0;
    return true;
  });
  g_running.store(nullptr);
  session.machine().clear_yield();  // one that came after the last slice
  sigaction(SIGINT, &previous_int, nullptr);
  sigaction(SIGTERM, &previous_term, nullptr);
  return h;
}

}  // namespace labsim
