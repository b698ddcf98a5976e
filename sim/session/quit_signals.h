// Ctrl-C, SIGTERM and SIGHUP as events that one thread waits for, so that a
// run that waits on a face (a debugger, a page) ends cleanly and still writes
// its access log, report and pictures whole.
//
//   QuitSignals quit;          // before any thread starts: they inherit the mask
//   ... start the servers ...
//   int sig = quit.wait();     // or wait_for(100ms) in a loop that checks more
//
// The signals stay blocked while the object lives; the old mask comes back
// when it goes.
#pragma once

#include <chrono>
#include <csignal>

namespace labsim {

class QuitSignals {
 public:
  QuitSignals();
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // The signal's number once one comes.
  int wait();
  // The signal's number, or 0 when none came within `timeout`.
  int wait_for(std::chrono::milliseconds timeout);

 private:
  sigset_t quit_;
  sigset_t previous_;
};

}  // namespace labsim
