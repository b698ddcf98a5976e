// labsim's `--gdb` front end without the terminal UI: the machine waits at
// its entry point for a debugger, then runs only as the debugger asks.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "sim/frontends/gdb/gdb_entry.h"
#include "sim/frontends/gdb/gdb_server.h"

namespace labsim {

int run_gdb_server(Session& session, const FrontendOptions& options) {
  // Ctrl-C, SIGTERM and SIGHUP end the wait for the debugger cleanly, so
  // that the access log, the report and the pictures are still written
  // whole. They are blocked before any thread starts (the threads inherit
  // the mask) and taken here with sigtimedwait.
  sigset_t quit_signals, previous;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  sigaddset(&quit_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &quit_signals, &previous);
  struct RestoreMask {
    sigset_t mask;
    ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};

  session.set_speed(options.speed < 0 ? 0 : options.speed);
  session.hold_for_debugger(true);
  session.runner().start(/*paused=*/true);  // the runner's thread, as the command line starts it for every face
  GdbServer::Options server_options;
  server_options.single_session = true;
  server_options.echo_to_stderr = true;
  GdbServer server(session, options.gdb_host, options.gdb_port, server_options);
  std::string error;
  if (!server.start(&error)) {
    std::fprintf(stderr, "labsim: %s\n", error.c_str());
    return 2;
  }
  std::fprintf(stderr, "labsim: waiting for gdb on %s:%d (target remote %s:%d)\n", options.gdb_host.c_str(),
               server.port(), options.gdb_host.c_str(), server.port());
  std::fflush(stderr);
  int signal_number = 0;
  GdbServer::End end = GdbServer::End::kRunning;
  while (signal_number <= 0 && (end = server.end()) == GdbServer::End::kRunning) {
    const timespec tick{0, 100'000'000};
    signal_number = sigtimedwait(&quit_signals, nullptr, &tick);
  }
  server.stop();
  session.pause();
  if (signal_number > 0) {
    // The run ends as a signal ends a headless run: halted as "stopped".
    session.machine().request_stop();
    session.run_for(0);
    std::fprintf(stderr, "labsim: %s: the debugger's session ends\n", strsignal(signal_number));
  } else {
    std::fprintf(stderr, "labsim: debugger %s\n", end == GdbServer::End::kKilled ? "killed the program" : "detached");
  }
  return 0;
}

}  // namespace labsim
