// The debugger's `monitor` commands over a session: the board's inputs (in
// the words of a script's actions, through the session's one parser),
// reset, the screen and the devices as text, and the access log.
#pragma once

#include <string_view>

#include "sim/frontends/gdb/gdb_target.h"
#include "sim/session/session.h"

namespace labsim::gdb {

extern const char* const kMonitorHelp;

Target::MonitorResult run_monitor(Session& session, std::string_view line);

}  // namespace labsim::gdb
