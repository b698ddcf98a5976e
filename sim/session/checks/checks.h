// Check files: a teacher's declarative description of what a lab image must
// do, as named cases of timed inputs, a run limit and expectations. The
// format is YAML (checks.yaml next to each program); read_checks() turns a
// file into these structures or refuses it with "FILE:LINE: one sentence".
//
//   program: pressonce            # the wiring the cases run with
//   cases:
//     - name: a held key is shown once
//       inputs: [at 1ms press 6, at 3ms release 6]   # also: at 1ms set count 5
//       limit: 5ms                # simulated time or cycles; until: returned
//       expect:
//         - at: 2ms
//           output: 0x7D          # the port D low output byte
//         - sequence: setup       # setup | handler | repeat
//           accesses:
//             - W32 port D mode register = 0x55005555
//
// An access pattern is "R|W WIDTH ADDRESS-OR-PHRASE [= VALUE]"; VALUE is a
// number, "|M" (the value read before by the same pattern list at that
// address with M set; every bit of M set when there was no read), "&~M"
// (likewise with M cleared), "*" (any value) or a function's name (its
// address with the Thumb bit, for vector slots).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/session/script.h"

namespace labsim::checks {

struct ValueSpec {
  enum class Kind : uint8_t { kAny, kEquals, kOrBits, kClearBits, kFunction };
  Kind kind = Kind::kAny;
  uint32_t value = 0;    // the number, or the mask of |M and &~M
  std::string function;  // kFunction
};

struct AccessPattern {
  bool write = false;
  Width width = Width::k32;
  std::optional<uint32_t> address;  // given as a number
  std::string phrase;               // given as a register phrase
  ValueSpec value;
  std::string text;  // as written, for messages
  int line = 0;
};

// A point in a run that a case can end at, take a state at or apply an
// input at: the N-th display frame closed, the N-th access that matches a
// pattern, the N-th entry of a function (each counted from `after`), or
// main's return.
//
//   until: {frame: 70}                                   # the 70th frame closes
//   until: {access: "W8 port D high output byte = 0", nth: 5}
//   until: {entered: out7seg, nth: 2, after: 1ms}
//   until: returned
struct Event {
  enum class Kind : uint8_t { kReturned, kFrame, kAccess, kEntered };
  Kind kind = Kind::kReturned;
  uint64_t nth = 1;    // which one, from 1
  uint64_t after = 0;  // counted from this time
  AccessPattern access;  // kAccess
  std::string function;  // kEntered
  int line = 0;
};

// "frame 70", "the 5th W8 port D high output byte = 0x0 from 1 ms", ...
std::string describe(const Event& event);

// The kinds of run warnings (lint.h says what each is about).
enum class WarningKind : uint8_t {
  kUnlisted,     // an access the register map does not list (another width, an unlisted offset)
  kReadOnly,     // a write to a read-only register
  kTrap,         // an interrupt enabled while its vector slot holds the environment's trap
  kStorm,        // a handler that returns without clearing its pending source
  kDisplay,      // display calls off the screen or before initialise
  kStack,        // the stack pointer below the stack room, into the image's data
  kCode,         // a store into the image's code
  kEnvironment,  // anything else the environment reports
};
// "unlisted", "read-only", ...: the names check files use.
const char* warning_kind_name(WarningKind kind);

struct Expectation {
  enum class Kind : uint8_t {
    kState,     // pins, devices and symbols at a time (or at the end)
    kReached,   // a function entered (or not), optionally how often
    kDisplay,   // frames, a frame's rows or PNG, pixel count, blank at the end
    kHalt,      // how the run ended
    kSequence,  // an ordered list of accesses
    kInterval,  // cycles from one access to the next access of another pattern
    kPeriod,    // cycles between successive entries of a function
    kNoWarnings,
    kCount,     // how many accesses match a pattern, in the run or between marks
  };
  Kind kind = Kind::kState;
  int line = 0;

  // kState: at a time, or at an event (neither: at the end of the run).
  std::optional<uint64_t> at;
  std::optional<Event> at_event;
  size_t event_index = 0;  // kState with at_event: its place among the case's events
  std::optional<uint8_t> output;         // port D low output byte (pins 0-7)
  std::optional<uint8_t> high_output;    // port D high output byte (pins 8-15)
  std::optional<uint8_t> port_e_output;  // port E output byte (pins 0-7)
  std::optional<uint8_t> segment;        // seven-segment pattern
  std::optional<char> digit;             // the digit the seven-segment display shows
  std::optional<uint8_t> leds;
  std::optional<uint8_t> two_digit;
  std::vector<std::pair<std::string, uint32_t>> symbols;

  // kReached / kPeriod: the function.
  std::string function;
  bool reached = true;
  std::optional<uint64_t> times;  // kReached: exactly this many entries

  // kDisplay.
  std::optional<uint64_t> frames;
  std::optional<uint64_t> frame;  // which closed frame (from 1); nullopt: the screen at the end
  std::vector<std::string> rows;  // 64 rows of 128 '#'/'.'
  std::string png;                // a picture to compare with, relative to the check file
  std::optional<uint64_t> pixels;
  bool blank = false;

  // kHalt: "returned", "no-fault" or "limit".
  std::string halt;

  // kSequence.
  enum class Mode : uint8_t { kSetup, kHandler, kRepeat };
  Mode mode = Mode::kSetup;
  bool nothing_between = true;  // false: "anything between"
  std::vector<AccessPattern> accesses;
  uint64_t from = 0;            // kSetup / kRepeat: the window starts at this time
  std::string handler;          // kHandler: the handler function
  uint64_t entry = 0;           // kHandler: which entry (from 1); 0 every entry
  uint64_t repeat_times = 2;    // kRepeat: at least this many passes in a row

  // kInterval: from_access, then the next to_access.
  AccessPattern from_access, to_access;
  // kInterval and kPeriod.
  uint64_t cycles = 0;
  uint64_t tolerance = 0;  // in cycles
  uint64_t skip = 0;       // kPeriod: intervals left out at the start; kInterval: matches left out
  uint64_t count = 0;      // kInterval / kPeriod: how many intervals are checked (0: every one, at least one)

  // kNoWarnings.
  std::vector<WarningKind> warnings;

  // kCount: the accesses matching `counted`, from `from` on, in the whole
  // run or (per) in every span between two successive frames closed or
  // two successive matches of `per_access`.
  enum class Per : uint8_t { kRun, kFrame, kAccess };
  AccessPattern counted;
  Per per = Per::kRun;
  AccessPattern per_access;
  std::optional<uint64_t> exactly, at_least, at_most;
};

// "at T set NAME VALUE" or "at T set NAME+OFFSET VALUE": the check puts a
// value into a variable of the program (a 32-bit word at OFFSET bytes into
// it with an offset), to start an edge case without waiting for it.
struct SetVariable {
  uint64_t cycle = 0;
  std::string symbol;
  std::optional<uint32_t> offset;
  uint32_t value = 0;
  int line = 0;
};

// An input given at an event instead of a time:
//   {access: "W8 port D high output byte = 0", after: 2ms, do: press B}
struct EventInput {
  Event when;
  ScriptEvent action;  // its cycle unused
  size_t event_index = 0;  // its place among the case's events
};

struct Case {
  std::string name;
  int line = 0;
  int limit_line = 0;
  std::vector<ScriptEvent> inputs;
  std::vector<EventInput> event_inputs;
  std::vector<SetVariable> sets;
  uint64_t limit = 0;           // cycles
  bool until_returned = false;  // stop when main returns (the limit is the ceiling)
  uint64_t points = 100;        // what the case is worth, in hundredths of a point (points: 1.5)
  std::string visibility = "visible";  // as Gradescope shows it: visible, hidden, after_due_date, after_published
  std::optional<Event> until;   // stop at this event (the limit is the ceiling)
  size_t until_index = 0;       // with until: its place among the case's events
  std::vector<Event> events;    // every event the case names (until, at, inputs)
  std::vector<std::string> input_texts;  // each input as the report shows it, in the file's order
  std::string limit_text;                // "2ms" as written
  std::vector<Expectation> expect;
};

struct CheckFile {
  std::string path;
  std::string program;  // wiring name
  std::vector<Case> cases;
};

// Reads a check file; on refusal nullopt and "FILE:LINE: sentence" in `error`.
std::optional<CheckFile> read_checks(const std::string& path, std::string* error);
// The same from text; `name` stands for the file in messages and `dir` is
// where relative PNG paths are found.
std::optional<CheckFile> parse_checks(const std::string& text, const std::string& name,
                                      const std::string& dir, std::string* error);

// "W32 port D mode register = 0x55005555" (line for messages); nullopt and
// the reason (without file and line) in `error`.
std::optional<AccessPattern> parse_access(const std::string& text, std::string* error);

// "W32 0x40020c00 (port D mode register) = 0x55005555".
std::string describe(const AccessPattern& pattern);

}  // namespace labsim::checks
