// The full-screen terminal UI's entry point.
#pragma once

#include "sim/env/machine.h"
#include "sim/session/frontend_options.h"

namespace labsim {

// The full-screen terminal UI; returns when the user quits. With a gdb port
// the debugger is served at the same time. Returns the process exit status.
int run_terminal_ui(Machine& machine, const FrontendOptions& options);

}  // namespace labsim
