/*
 * Turns three blocked signals into return values: the constructor blocks them and keeps the old
 * mask, the waits take a pending one, and the destructor restores the mask.
 */
#include "sim/session/quit_signals.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace labsim {

QuitSignals::QuitSignals() {
  sigemptyset(&quit_);
  sigaddset(&quit_, SIGINT);
  sigaddset(&quit_, SIGTERM);
  sigaddset(&quit_, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &quit_, &previous_);
}

QuitSignals::~QuitSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

int QuitSignals::wait() {
  int sig = 0;
  while (sigwait(&quit_, &sig) != 0) {
  }
  return sig;
}

int QuitSignals::wait_for(std::chrono::milliseconds timeout) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  // 1500 ms becomes 1 s and 500,000,000 ns, as tv_nsec must stay below one second.
  const timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  const int sig = sigtimedwait(&quit_, nullptr, &t);
  return sig > 0 ? sig : 0;
}

}  // namespace labsim
