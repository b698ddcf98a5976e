// The headless run of the command line: timed inputs armed on the machine,
// optional wall-clock pacing, and Ctrl-C turned into a stop request so that
// the report is still written.
#pragma once

#include <vector>

#include "sim/env/machine.h"
#include "sim/session/script.h"

namespace labsim {

// Arms each event on the machine (machine.at) to act on its board.
void arm_script(Machine& machine, const std::vector<ScriptEvent>& events);

// Applies one event to a board.
void apply_event(const ScriptEvent& event, Board& board);

// Runs until the machine halts (its limits included). speed: 0 as fast as
// possible, 1 real time (168 MHz of simulated clock a wall second), 2 twice
// as fast, ... While it runs, SIGINT or SIGTERM requests a stop (reason
// "stopped").
Halt run_headless(Machine& machine, double speed);

}  // namespace labsim
