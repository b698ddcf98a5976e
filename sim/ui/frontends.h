// Entry points of the interactive front ends, called by the command line.
#pragma once

#include <cstdint>
#include <string>

#include "sim/env/machine.h"

namespace labsim {

struct FrontendOptions {
  std::string program;          // shown in the status line
  double speed = -1;            // pacing: 1 real time, 0 as fast as possible,
                                // < 0 the program's default_pace() (sim/ui/runner.h)
  bool terminal_ui = true;      // full-screen terminal UI
  std::string gdb_host = "127.0.0.1";
  int gdb_port = -1;            // -1: no debugger
};

// The full-screen terminal UI; returns when the user quits. With a gdb port
// the debugger is served at the same time. Returns the process exit status.
int run_terminal_ui(Machine& machine, const FrontendOptions& options);

// Serves the GDB remote protocol on options.gdb_host:gdb_port without the
// terminal UI; returns when the debugger detaches or kills the program.
int run_gdb_server(Machine& machine, const FrontendOptions& options);

}  // namespace labsim
