// The web face's peripheral view (the register map's registers, peeked at
// each look) and its "who did this" (the instruction that last changed a
// pixel, an LED, a pin, a register or a memory cell, from the run's
// history), over the session's commands.
#include <string>

#include "sim/cpu/hex.h"
#include "sim/frontends/web/web_board.h"

namespace labsim::web {

void WebBoard::take_periph(Machine& m, BoardSnapshot& snap) const {
  snap.periph.clear();
  snap.periph.reserve(periph_registers_.size());
  for (const NamedRegister* r : periph_registers_) {
    // A peek: a view must never change the device (reading SysTick's
    // control register clears its count flag, reading nothing else here
    // may have an effect either).
    const BusResult v = m.bus().peek(r->row->address, r->row->width);
    snap.periph.push_back(v.fault == Fault::kNone ? std::optional<uint32_t>(v.value) : std::nullopt);
  }
}

namespace {

// "main+0x20" -> "main".
std::string function_of(const std::string& where) {
  const size_t plus = where.find('+');
  return plus == std::string::npos ? where : where.substr(0, plus);
}

std::string place_text(uint32_t pc, const std::string& function, const std::string& line) {
  std::string s = hex32(pc);
  if (!function.empty() || !line.empty()) {
    s += " (";
    s += function.empty() ? line : line.empty() ? function : function + ", " + line;
    s += ")";
  }
  return s;
}

}  // namespace

WebBoard::WhoProgress WebBoard::who_progress() const {
  WhoProgress p;
  p.searching = who_searching_.load();
  if (!p.searching) return p;
  p.stretch = who_search_.stretch.load();
  p.stretches = who_search_.stretches.load();
  p.done = who_search_.done.load();
  p.total = who_search_.total.load();
  return p;
}

void WebBoard::who_arm() {
  who_search_.cancel = false;
  who_search_.stretch = 0;
  who_search_.stretches = 0;
  who_search_.done = 0;
  who_search_.total = 0;
  who_searching_ = true;
}

void WebBoard::who_cancel() {
  if (who_searching_.load()) who_search_.cancel = true;
}

History::Change WebBoard::who_search(const std::function<History::Change(History::SearchProgress*)>& ask) {
  const Runner::Status before = session_.status();
  const bool was_running = !before.paused && !before.debugger_halted && !Runner::halt_is_final(before.halt);
  uint32_t asked_stop;
  std::string asked_what;
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    asked_stop = asked_stop_;
    asked_what = asked_what_;
  }
  ask_stop(0, "");
  if (!who_searching_.load()) who_arm();
  History::Change c = ask(&who_search_);
  who_searching_ = false;
  if (c.cancelled) {
    // As though the search never ran: the same stop asked for, the run on
    // again where it ran (the history put back the machine's state).
    ask_stop(asked_stop, std::move(asked_what));
    if (was_running) session_.resume();
  }
  return c;
}

WhoDid WebBoard::answer(std::string subject, const History::Change& c, bool display_call) {
  WhoDid w;
  w.subject = std::move(subject);
  if (c.cancelled) {
    w.cancelled = true;
    w.sentence = "The search for what changed " + w.subject + " was cancelled: the board is as it was before it.";
    return w;
  }
  if (!c.found) {
    // Nothing in what the history keeps changed it: since the run began, or
    // since the oldest moment still kept (the older ones were dropped).
    const Session::HistoryFigures f = session_.history_figures();
    if (f.moments == 0) {
      w.sentence = "The run is not recorded, so nothing can tell what changed " + w.subject + ".";
    } else if (f.begin == 0) {
      w.sentence = "Nothing changed " + w.subject + " since the start of the recording.";
    } else {
      w.sentence = "Nothing changed " + w.subject + " in the kept history: what did is older than the kept history, which begins at cycle " +
                   std::to_string(f.begin) + ".";
    }
    return w;
  }
  w.found = true;
  w.cycle = c.cycle;
  w.pc = c.pc;
  w.function = function_of(session_.symbolize(c.pc));
  w.line = session_.source_line(c.pc);
  w.before = c.before;
  w.after = c.after;
  if (display_call) {
    // The link register at the call: the instruction after the BL in the caller.
    w.caller = c.lr & ~1u;
    w.caller_function = function_of(session_.symbolize(w.caller));
    w.caller_line = session_.source_line(w.caller);
    w.sentence = "The display call at " + place_text(w.pc, w.function, w.line) + ", called from " +
                 place_text(w.caller, w.caller_function, w.caller_line) + ", " + (c.after ? "set" : "cleared") + " " +
                 w.subject + " in cycle " + std::to_string(w.cycle) + ".";
  } else {
    w.sentence = "The instruction at " + place_text(w.pc, w.function, w.line) + " changed " + w.subject + " in cycle " +
                 std::to_string(w.cycle) + " (" + hex(c.before) + " -> " + hex(c.after) + ").";
  }
  return w;
}

std::string WebBoard::who_refusal() {
  if (session_.status().debugger_halted) return "the debugger holds the program: ask gdb (monitor who-wrote, who-lit, who-pin)";
  return "";
}

WhoDid WebBoard::who_pixel(int x, int y) {
  History::Change c = who_search([&](History::SearchProgress* p) { return session_.who_lit(x, y, p); });
  if (c.found) {
    // The history gives the moment just after the display call; the pane
    // names the cycle the call began in, as for a store, so that the jump
    // there stands at the call itself (the code view's pc on it).
    const uint64_t now = session_.history_figures().now;
    if (session_.go_to_cycle(c.cycle).empty() && session_.step_back() && session_.read_register(15) == c.pc) {
      c.cycle = session_.history_figures().now;
    }
    session_.go_to_cycle(now);
  }
  return answer("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")", c, true);
}

WhoDid WebBoard::who_pin(char port, unsigned pin) {
  return answer(std::string("pin P") + port + std::to_string(pin),
                who_search([&](History::SearchProgress* p) { return session_.who_set_pin(port, pin, p); }), false);
}

WhoDid WebBoard::who_led(unsigned index) {
  // The LED bar shows port D's pins 0-7: LED k is pin k.
  return answer("LED " + std::to_string(index) + " (PD" + std::to_string(index) + ")",
                who_search([&](History::SearchProgress* p) { return session_.who_set_pin('D', index, p); }), false);
}

std::optional<WhoDid> WebBoard::who_register(const std::string& name, std::string* error) {
  const RegisterInfo* row = find_register_by_name(name);
  if (!row) {
    *error = "the register map has no register named " + name;
    return std::nullopt;
  }
  const std::string subject = register_short_name(*row) + " (" + row->phrase + ")";
  if (row->access == RegisterAccess::kReadOnly) {
    // Its value follows the pins or the chip's own state: no store makes it.
    WhoDid w;
    w.subject = subject;
    w.sentence = "No instruction changes " + subject + ": the chip sets it from its pins or its own state.";
    return w;
  }
  return answer(subject,
                who_search([&](History::SearchProgress* p) { return session_.who_wrote(row->address, bytes_of(row->width), p); }),
                false);
}

WhoDid WebBoard::who_memory(uint32_t address) {
  std::string subject = "the byte at " + hex32(address);
  // The data object that holds it ("count", "ballobject+0x4"), before any
  // other name at its address (a section's start label).
  std::string where;
  for (const Symbol& sym : image_->symbols()) {
    if (sym.function || sym.size == 0 || sym.name.empty() || address < sym.address || address - sym.address >= sym.size)
      continue;
    where = address == sym.address ? sym.name : sym.name + "+" + hex(address - sym.address);
    break;
  }
  if (where.empty()) where = session_.symbolize(address);
  if (!where.empty()) subject += " (" + where + ")";
  return answer(subject, who_search([&](History::SearchProgress* p) { return session_.who_wrote(address, 1, p); }), false);
}

}  // namespace labsim::web
