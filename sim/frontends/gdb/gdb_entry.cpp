// labsim's `--gdb` front end without the terminal UI: the machine waits at
// its entry point for a debugger, then runs only as the debugger asks.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "sim/frontends/gdb/gdb_entry.h"
#include "sim/frontends/gdb/gdb_server.h"
#include "sim/session/quit_signals.h"

namespace labsim {

int run_gdb_server(Session& session, const FrontendOptions& options) {
  // Ctrl-C, SIGTERM and SIGHUP end the wait for the debugger cleanly. They
  // are blocked before any thread starts, and taken here between looks at
  // the debugger's connection.
  QuitSignals quit;
  session.set_pace(options.pace.value_or(Pace::unpaced()));
  session.hold_for_debugger(true);
  session.start(/*paused=*/true);  // the runner's thread, as the command line starts it for every face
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
  while (signal_number == 0 && (end = server.end()) == GdbServer::End::kRunning)
    signal_number = quit.wait_for(std::chrono::milliseconds(100));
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
