// Lint of a case's run: what a lab program does that the exercises forbid
// or that will bite it later, found from the run's access log, the
// machine's own lint (sim/env/lint.h: traps, display places, code) and its
// state after it, each warning saying what, where (PC, symbol and source
// line) and how often, once per place:
//   unlisted   an access the register map does not list: another width
//              than the map's, or an offset it does not name
//   read-only  a write to a register the map lists only for reading
//   trap       an interrupt enabled while its vector slot still holds the
//              environment's trap (the machine's lint)
//   storm      a handler that returns without clearing its pending source,
//              so it is taken again at once (seen as the run's ending)
//   display    display calls with coordinates off the screen, or before
//              initialise (the display service's own count), and the
//              off-screen calls by place (the machine's lint)
//   stack      the stack pointer below the stack room, into the image's
//              data (sampled at every logged access and every run slice)
//   code       a store into the image's code: function bytes that differ
//              from the image after the run (the machine's lint)
//   environment anything else the environment reported
#pragma once

#include <string>
#include <vector>

#include "sim/session/checks/check_run.h"

namespace labsim::checks {

struct LintWarning {
  WarningKind kind;
  std::string text;
};

std::vector<LintWarning> lint(const Trace& trace);

}  // namespace labsim::checks
