// The gdb Target over a Session.
#include "sim/frontends/gdb/session_target.h"

#include "sim/frontends/gdb/gdb_monitor.h"

namespace labsim::gdb {

// The run goes on from where the debugger held it (a pause another face
// made is lifted too, as the debugger's continue always did).
void SessionTarget::go() {
  session_.resume();
  session_.hold_for_debugger(false);
}

// The runner pauses itself on a halt in the slice that met it.
Halt SessionTarget::poll_halt() {
  const Runner::Status s = session_.status();
  return s.halt != Halt::kNone && s.paused ? s.halt : Halt::kNone;
}

// Holding waits for the runner: it then sits between slices, or it halted
// on its own (a breakpoint, a fault) in its last slice.
Halt SessionTarget::interrupt() {
  hold();
  return session_.status().halt;
}

Target::MonitorResult SessionTarget::monitor(std::string_view command) { return run_monitor(session_, command); }

// Gives the board back: the debugger's access log off. Its breakpoints and
// watches were taken out one by one; those of the other faces stay.
void SessionTarget::release() { session_.stop_debugger_log(); }

}  // namespace labsim::gdb
