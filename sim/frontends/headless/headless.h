// The headless face: a session run to its end on the caller's thread, with
// optional wall-clock pacing, and Ctrl-C, SIGTERM and SIGHUP turned into a
// stop request so that the report and the files are still written.
#pragma once

#include <functional>

#include "sim/session/session.h"

namespace labsim {

// Runs until the machine halts (its limits included) at `pace`: unpaced as fast as
// possible, 1 real time (168 MHz of simulated clock a wall second), 2 twice
// as fast, ... While it runs, SIGINT, SIGTERM or SIGHUP (a closed terminal,
// a dropped ssh) requests a stop (reason "stopped"). `now_and_then`, when
// given, is called between slices about every half second of wall time, on
// this thread with the machine still (the VCD file takes its lines so far).
Halt run_headless(Session& session, Pace pace, const std::function<void()>& now_and_then = {});

}  // namespace labsim
