// The monitor commands.
#include "sim/frontends/gdb/gdb_monitor.h"

#include <cstdio>
#include <string>
#include <vector>

#include "sim/bus/register_fields.h"

#include "sim/env/quote.h"
#include "sim/frontends/gdb/gdb_protocol.h"

namespace labsim::gdb {

const char* const kMonitorHelp =
    "labsim monitor commands:\n"
    "  monitor press K        hold key K (key code 0-f) on the keypad\n"
    "  monitor release K      let key K go\n"
    "  monitor switches 0xNN  set the eight switches\n"
    "  monitor flag N         press flip-flop button N (0-2)\n"
    "  monitor reset          reset the board; the core is back at startup\n"
    "  monitor display        the screen as text ('#' set, '.' clear)\n"
    "  monitor devices        what the wired devices show\n"
    "  monitor io-log on [FILE] | off   log every peripheral access (stderr or FILE)\n"
    "                         FILE must be new: an existing file or link is refused\n"
    "  monitor who-wrote ADDRESS|SYMBOL [LEN]   the instruction that last changed it\n"
    "  monitor who-lit X Y    the display call that last changed pixel (X, Y)\n"
    "  monitor who-pin PORT PIN   the instruction that last changed a pin (who-pin D 3)\n"
    "  monitor reg            the peripheral registers with their values\n"
    "  monitor reg NAME       one register by field: reg GPIOD_MODER, reg port D mode\n";

namespace {

std::string hex_of(uint32_t v, unsigned digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", static_cast<int>(digits), static_cast<unsigned>(v));
  return buf;
}

std::string padded(std::string s, size_t n) {
  if (s.size() < n) s.append(n - s.size(), ' ');
  return s;
}

// Every register of the map, one a line: its name, address, width, value
// and phrase (a part of a wider register indented under it).
std::string register_list(Session& session) {
  std::string out = "labsim: the peripheral registers (monitor reg NAME shows one by field)\n";
  for (const NamedRegister& r : named_registers()) {
    const std::optional<uint32_t> v = session.peek_register(*r.row);
    const unsigned digits = bytes_of(r.row->width) * 2;
    out += padded((r.whole ? "  " : "    ") + r.name, 20) + hex_of(r.row->address, 8) + "  " +
           padded(v ? hex_of(*v, digits) : std::string("unreadable"), 12) + r.row->phrase + "\n";
  }
  return out;
}

// One register by field: its value, then each field with its bits.
std::string register_fields(Session& session, std::string_view name) {
  std::vector<const RegisterInfo*> candidates;
  const RegisterInfo* row = find_register_by_name(name, &candidates);
  if (!row) {
    std::string why = "labsim: no register named " + as_word(name);
    if (!candidates.empty() && candidates.size() <= 12) {
      why += "; did you mean";
      for (size_t i = 0; i < candidates.size(); ++i) {
        why += (i == 0 ? " " : ", ") + register_short_name(*candidates[i]) + " (" + candidates[i]->phrase + ")";
      }
    } else {
      why += " ('monitor reg' lists them)";
    }
    return why + "\n";
  }
  const std::optional<uint32_t> v = session.peek_register(*row);
  const std::string head = register_short_name(*row) + " (" + row->phrase + ", " + hex_of(row->address, 8) + ", " +
                           std::to_string(bits_of(row->width)) + " bits)";
  if (!v) return "labsim: " + head + " cannot be read\n";
  std::string out = head + " = " + hex_of(*v, bytes_of(row->width) * 2) + "\n";
  for (const RegisterField& f : decode_register(*row, *v)) {
    out += "  " + padded(field_bits(f), 8) + padded(f.name, 36) + f.meaning + "\n";
  }
  return out;
}

}  // namespace

Target::MonitorResult run_monitor(Session& session, std::string_view line) {
  std::vector<std::string_view> words;
  for (std::string_view w : split(line, ' ')) {
    if (!w.empty()) words.push_back(w);
  }
  if (words.empty() || words[0] == "help") return {kMonitorHelp};
  const std::string cmd(words[0]);
  // The board's inputs take the words of a script's actions.
  if (cmd == "press" || cmd == "release" || cmd == "switches" || cmd == "flag") {
    bool understood = false;
    const std::string reason = session.input(words, &understood);
    if (reason.empty()) return {};
    // This board cannot take it: the session's sentence, as every face gives it.
    if (understood) return {"labsim: " + reason + "\n"};
    const char* example = cmd == "switches" ? "0x5a" : cmd == "flag" ? "0" : "6";
    return {"labsim: " + reason + "; for example: monitor " + cmd + " " + example + "\n"};
  }
  if (cmd == "reset") {
    session.reset();  // in place: the breakpoints, watches and the access log stay
    return {"labsim: board reset; the core is at startup (gdb still shows the old registers until 'maintenance flush "
            "register-cache')\n",
            true};
  }
  if (cmd == "display") {
    std::string text;
    for (const std::string& row : session.display_rows()) text += row + "\n";
    return {text};
  }
  if (cmd == "devices") return {session.device_text()};
  if (cmd == "who-wrote" || cmd == "who-lit" || cmd == "who-pin") return {"labsim: " + session.who_did(words) + "\n"};
  if (cmd == "reg" || cmd == "register" || cmd == "registers") {
    if (words.size() == 1) return {register_list(session)};
    // The name is the rest of the line: a phrase holds blanks.
    return {register_fields(session, line.substr(static_cast<size_t>(words[1].data() - line.data())))};
  }
  if (cmd == "io-log") {
    if (words.size() >= 2 && words[1] == "off") {
      session.stop_debugger_log();
      return {"labsim: access log off\n"};
    }
    if (words.size() >= 2 && words[1] == "on") {
      // The file is the whole rest of the line: a name may hold spaces.
      std::string file;
      if (words.size() >= 3) {
        std::string_view rest = line.substr(static_cast<size_t>(words[2].data() - line.data()));
        rest = rest.substr(0, rest.find_last_not_of(' ') + 1);
        file = std::string(rest);
      }
      if (std::string error = session.start_debugger_log(file); !error.empty()) return {"labsim: " + error + "\n"};
      return {"labsim: access log on, to " + (file.empty() ? std::string("labsim's stderr") : file) + "\n"};
    }
    return {"labsim: monitor io-log on [FILE] | off\n"};
  }
  // The word as the debugger's console can show it: escaped and cut.
  return {"labsim: unknown monitor command " + as_word(cmd) + "\n" + kMonitorHelp};
}

}  // namespace labsim::gdb
