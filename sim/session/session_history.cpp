// The session's commands over the run's history: reverse execution and
// "who did this" (history.h), each with the runner paused.
#include <cstdio>

#include "sim/session/session.h"

namespace labsim {

bool Session::step_back() {
  lift_temporary();
  runner_.pause();
  return runner_.with_machine([&](Machine&) { return history_.step_back(); });
}

History::BackStop Session::continue_back() {
  lift_temporary();
  runner_.pause();
  return runner_.with_machine([&](Machine&) { return history_.continue_back(); });
}

std::string Session::go_to_cycle(uint64_t cycle) {
  lift_temporary();
  runner_.pause();
  return runner_.with_machine([&](Machine&) {
    std::string error;
    history_.go_to(cycle, &error);
    return error;
  });
}

History::Change Session::who_wrote(uint32_t addr, uint32_t len) {
  runner_.pause();
  return runner_.with_machine([&](Machine&) { return history_.last_write(addr, len); });
}

History::Change Session::who_set_pin(char port, unsigned pin) {
  runner_.pause();
  return runner_.with_machine([&](Machine&) { return history_.last_pin(port, pin); });
}

History::Change Session::who_lit(int x, int y) {
  runner_.pause();
  return runner_.with_machine([&](Machine&) { return history_.last_pixel(x, y); });
}

std::string Session::describe_change(const History::Change& c) {
  if (!c.found) return "nothing in the recorded history changed it";
  char values[64];
  std::snprintf(values, sizeof values, " (0x%x -> 0x%x)", c.before, c.after);
  return "the instruction at " + describe_address(c.pc) + " in cycle " + std::to_string(c.cycle) + values;
}

Session::HistoryFigures Session::history_figures() {
  return runner_.with_machine([&](Machine& m) {
    HistoryFigures f;
    f.begin = history_.begin();
    f.end = std::max(history_.end(), m.cycles());
    f.now = m.cycles();
    f.moments = history_.moments();
    f.inputs = history_.inputs();
    f.bytes = history_.bytes();
    f.budget = history_.budget();
    return f;
  });
}

void Session::set_history(bool on) {
  runner_.with_machine([&](Machine&) { history_.set_enabled(on); });
}

}  // namespace labsim
