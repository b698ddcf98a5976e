// Timed inputs for a run (--script FILE) and the time values of the command
// line. A script is lines of "at T ACTION":
//   at T press K        key K (one hexadecimal digit 0-F) goes down
//   at T release K      key K comes up
//   at T switches V     the switch bank shows V (0xNN hexadecimal or decimal, 0-255)
//   at T flag N         flip-flop button N (0, 1 or 2) is pressed once
// T is simulated time from the start: a number with a unit s, ms, us or ns
// (fractions allowed: 1.5ms), or a plain number of processor cycles. '#'
// starts a comment; blank lines are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/env/board.h"

namespace labsim {

struct ScriptEvent {
  enum class Kind : uint8_t { kPress, kRelease, kSwitches, kFlag };
  uint64_t cycle;  // when, in processor cycles from the start
  Kind kind;
  unsigned value;  // key code, switch byte or flag number
  int line;        // line number in the script, from 1
};

// "10ms", "2s", "500us", "1.5ms", "40ns" -> processor cycles at 168 MHz,
// rounded down; a plain number is a cycle count when allow_cycles, else
// refused. nullopt for anything else; `*too_large` tells a time of that form
// that is only too long to count (more than 18 significant digits before the
// point, or past Scheduler::kNever) from one that is malformed. Leading and
// trailing zeros do not count, and a fraction may have any number of digits.
std::optional<uint64_t> parse_time(std::string_view text, bool allow_cycles, bool* too_large = nullptr);

// Parses one input action, the words after "at T" ("press 6", "switches
// 0x5a", "flag 2"); the debugger's monitor commands take the same words.
// Returns the event at cycle 0, or nullopt with the reason in `error`.
std::optional<ScriptEvent> parse_action(const std::vector<std::string_view>& words, std::string* error);

// Parses a script's text, whose lines end in LF, CR LF or CR; `name` is used
// in error messages ("FILE:LINE: reason", bad words quoted with quote_text). Events come back in time order (lines at the same time in file
// order).
std::optional<std::vector<ScriptEvent>> parse_script(std::string_view text, const std::string& name,
                                                     std::string* error);
// Reads and parses the file at `path`.
std::optional<std::vector<ScriptEvent>> load_script(const std::string& path, std::string* error);

// The one rule of the board's inputs, which the session applies to every
// face's input (terminal UI, web page, gdb monitor) and the script reader
// to every line: "" when the board wired as `wiring` takes `event`, else
// the sentence that refuses it, "no keypad on this board (wired as for
// bytecopy)", or a key, switch value or button that is not there.
std::string input_refusal(const ScriptEvent& event, const Wiring& wiring);

// Checks that the wiring takes every event ("FILE:LINE: no keypad on this
// board (wired as for bytecopy)"); "" when all is well.
std::string check_script(const std::vector<ScriptEvent>& events, const Wiring& wiring,
                         const std::string& name);

}  // namespace labsim
