// The gdb stub's entry point for runs without the terminal UI.
#pragma once

#include "sim/env/machine.h"
#include "sim/session/frontend_options.h"

namespace labsim {

// Serves the GDB remote protocol on options.gdb_host:gdb_port without the
// terminal UI; returns when the debugger detaches or kills the program.
int run_gdb_server(Machine& machine, const FrontendOptions& options);

}  // namespace labsim
