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

Target::BackStop SessionTarget::reverse_step() {
  BackStop b;
  b.kind = session_.step_back() ? BackStop::Kind::kStep : BackStop::Kind::kBegin;
  return b;
}

Target::BackStop SessionTarget::reverse_continue() {
  const History::BackStop h = session_.continue_back();
  BackStop b;
  b.hit = h.hit;
  b.kind = h.kind == History::BackStop::Kind::kBreakpoint ? BackStop::Kind::kBreakpoint
           : h.kind == History::BackStop::Kind::kWatch    ? BackStop::Kind::kWatch
                                                          : BackStop::Kind::kBegin;
  return b;
}

Target::MonitorResult SessionTarget::monitor(std::string_view command) { return run_monitor(session_, command); }

// Gives the board back: the debugger's access log off. Its breakpoints and
// watches were taken out one by one; those of the other faces stay.
void SessionTarget::release() { session_.stop_debugger_log(); }

}  // namespace labsim::gdb
