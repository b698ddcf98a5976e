// The full-screen terminal UI's entry point.
#pragma once

#include "sim/session/frontend_options.h"
#include "sim/session/session.h"

namespace labsim {

// The full-screen terminal UI over a session; returns when the user quits.
// A debugger face that the command line started beside it (the session's
// debugger() is listening) holds the program at the start and is shown.
// Returns the process exit status.
int run_terminal_ui(Session& session, const FrontendOptions& options);

}  // namespace labsim
