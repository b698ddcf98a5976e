// labsim's `--gdb` front end without the terminal UI: the machine waits at
// its entry point for a debugger, then runs only as the debugger asks.
#include <cstdio>

#include "sim/frontends/gdb/gdb_entry.h"
#include "sim/frontends/gdb/gdb_server.h"

namespace labsim {

int run_gdb_server(Session& session, const FrontendOptions& options) {
  Runner& runner = session.runner();
  runner.set_speed(options.speed < 0 ? 0 : options.speed);
  runner.set_debugger_halted(true);
  runner.start(/*paused=*/true);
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
  const GdbServer::End end = server.wait();
  server.stop();
  session.pause();
  std::fprintf(stderr, "labsim: debugger %s\n", end == GdbServer::End::kKilled ? "killed the program" : "detached");
  return 0;
}

}  // namespace labsim
