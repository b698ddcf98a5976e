// The headless face.
#include "sim/frontends/headless/headless.h"

#include <csignal>

namespace labsim {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_sigint(int) { g_interrupted = 1; }

}  // namespace

Halt run_headless(Session& session, double speed) {
  g_interrupted = 0;
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previous);
  const Halt h = session.run_paced(speed, [] {
    if (!g_interrupted) return false;
    g_interrupted = 0;
    return true;
  });
  sigaction(SIGINT, &previous, nullptr);
  return h;
}

}  // namespace labsim
