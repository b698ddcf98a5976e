// The headless face: a session run to its end on the caller's thread, with
// optional wall-clock pacing, and Ctrl-C turned into a stop request so
// that the report is still written.
#pragma once

#include "sim/session/session.h"

namespace labsim {

// Runs until the machine halts (its limits included). speed: 0 as fast as
// possible, 1 real time (168 MHz of simulated clock a wall second), 2 twice
// as fast, ... While it runs, SIGINT or SIGTERM requests a stop (reason
// "stopped").
Halt run_headless(Session& session, double speed);

}  // namespace labsim
