// The gdb Target over a Session.
#include "sim/frontends/gdb/session_target.h"

#include "sim/frontends/gdb/gdb_monitor.h"

namespace labsim::gdb {

bool SessionTarget::at_breakpoint() {
  return session_.runner().with_machine(
      [](Machine& m) { return m.debug_points().is_breakpoint(m.cpu().reg(15)); });
}

WatchHit SessionTarget::take_watch_hit() {
  return session_.runner().with_machine([](Machine& m) { return m.bus().take_watch_hit(); });
}

// One instruction with the runner held: a machine step executes the
// instruction at the pc whatever breakpoint is there.
Halt SessionTarget::step() {
  return session_.runner().with_machine([](Machine& m) { return m.step(); });
}

void SessionTarget::go() {
  Runner& runner = session_.runner();
  runner.resume();
  runner.set_debugger_halted(false);
}

// The runner pauses itself on a halt in the slice that met it.
Halt SessionTarget::poll_halt() {
  const Runner::Status s = session_.runner().status();
  return s.halt != Halt::kNone && s.paused ? s.halt : Halt::kNone;
}

// Holding waits for the runner: it then sits between slices, or it halted
// on its own (a breakpoint, a fault) in its last slice.
Halt SessionTarget::interrupt() {
  hold();
  return session_.runner().status().halt;
}

std::string SessionTarget::halt_message() {
  return session_.runner().with_machine([](Machine& m) { return m.halt_message(); });
}

Target::MonitorResult SessionTarget::monitor(std::string_view command) { return run_monitor(session_, command); }

// Gives the board back: the debugger's access log off. Its breakpoints and
// watches were taken out one by one; those of the other faces stay.
void SessionTarget::release() { session_.stop_debugger_log(); }

}  // namespace labsim::gdb
