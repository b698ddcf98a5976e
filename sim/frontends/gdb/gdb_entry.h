// The gdb stub's entry point for runs without the terminal UI.
#pragma once

#include "sim/session/frontend_options.h"
#include "sim/session/session.h"

namespace labsim {

// Serves the GDB remote protocol on options.gdb_host:gdb_port as the only
// face: the program waits at its entry point and runs only as the debugger
// asks. Returns (the process exit status) when the debugger detaches or
// kills the program.
int run_gdb_server(Session& session, const FrontendOptions& options);

}  // namespace labsim
