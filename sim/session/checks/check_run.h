// Running a check file's cases: run_case() drives one fresh machine through
// one case (inputs, limit, samples, the access log, function entries) and
// keeps what happened as a Trace; evaluate() compares a Trace with the
// case's expectations, and diverge() two Traces of the same inputs. The
// machine-driving part is run_case alone, so that it can move onto the
// session's one owner of a running board.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/display.h"
#include "sim/env/machine.h"
#include "sim/session/session.h"
#include "sim/session/checks/checks.h"
#include "sim/session/lines.h"

namespace labsim::checks {

// One logged access with the processor's context.
struct TraceAccess {
  uint64_t cycle;
  uint32_t pc;
  uint32_t address;
  uint32_t value;
  const char* name;  // register phrase (owned by the machine), or nullptr
  Width width;
  bool write;
  uint16_t ipsr;     // exception number, 0 in thread mode
  uint32_t entry;    // 1 + index into Trace::entries of the last function entry before it, 0 none
};

struct FunctionEntry {
  uint32_t address;  // the function's first instruction
  uint64_t cycle;
  uint16_t ipsr;     // the exception it runs in, 0 in thread mode
};

// The state at a sampling time.
struct Snapshot {
  uint64_t cycle = 0;
  uint32_t pc = 0;
  PortView d, e;
  DeviceView devices;
  std::map<std::string, std::optional<uint32_t>> symbols;
};

// How a run ended, for grading: "returned" (main returned into startup's
// loop), "endless loop" (a loop of the program's own that nothing can
// leave), "until" (the case's until event came), "limit reached", "fault",
// "lockup", "unhandled exception", "stuck in a handler", "interrupt storm",
// "no progress", "wall-clock limit", "interrupted".
struct Ending {
  std::string kind;
  std::string detail;  // one sentence with PC and symbol where there is one
};

// A display frame closed: when, and how many accesses the log held then.
struct FrameMark {
  uint64_t cycle;
  size_t log_size;
};

struct Trace {
  std::unique_ptr<Session> session;  // the run's board
  Machine* machine = nullptr;        // the session's machine
  std::vector<TraceAccess> log;
  bool log_full = false;  // the log stopped at RunLimits::max_log accesses
  std::vector<FunctionEntry> entries;  // entries of the watched functions, in time order
  std::map<uint64_t, Snapshot> snapshots;  // by requested time
  Snapshot end;
  Halt halt = Halt::kNone;  // kNone: the limit was reached
  std::string message;
  uint64_t cycles = 0;
  Ending ending;
  std::string set_error;  // a set input whose variable the image lacks
  LineTable lines;  // the image's source lines, empty without line information
  uint32_t lowest_sp = 0xFFFFFFFFu;  // sampled at each logged access and run slice
  uint32_t lowest_sp_pc = 0;
  std::vector<FrameMark> frames;  // every frame closed, in order
  // By the case's event index (Case::events): the cycle each happened at.
  std::vector<std::optional<uint64_t>> event_at;
  std::map<size_t, Snapshot> event_snapshots;  // states taken at events, by index
  // Counts of the case's count expectations, by expectation index, kept as
  // the run goes (they hold when the log is full): the whole run's, and
  // each span's between two successive marks (frames or accesses).
  struct CountSpan {
    uint64_t count, from_cycle, to_cycle;
  };
  struct Counted {
    uint64_t total = 0, current = 0, marks = 0, last_mark = 0;
    std::vector<CountSpan> spans;
  };
  std::map<size_t, Counted> counts;
  bool until_reached = false;  // the case's until event came (the run stopped there)
  uint32_t stop_pc = 0;  // where the program was when the run ended: a fault's instruction, a parked loop
};

struct RunLimits {
  double wall_seconds = 0;      // 0: none
  size_t max_log = 1'000'000;   // accesses kept (40 MB)
  const std::atomic<bool>* stop = nullptr;  // set: the run ends at its next sample ("interrupted")
};

// Loads `image` anew and runs case `c` of `file` on it. nullptr and the
// loader's sentence in `error` when the image is refused.
std::unique_ptr<Trace> run_case(const std::string& image, const CheckFile& file, const Case& c,
                                const RunLimits& limits, std::string* error);

struct CaseResult {
  std::string name;
  bool passed = false;
  int line = 0;             // the failing expectation's line in the check file
  std::string difference;   // the first difference, one sentence
  Ending ending;
  uint64_t cycles = 0;
  std::vector<std::string> excerpt;          // access-log lines up to the difference
  std::optional<Display::Frame> got_frame;   // a display difference: the frame that came
  std::optional<Display::Frame> want_frame;  // and the one expected
  // What the case gave and asked, for the reports: its inputs as written,
  // its limit (with the event it ends at), and the first difference split
  // into what was expected and what came.
  std::vector<std::string> inputs;
  std::string limit;
  std::string expected, got;
  std::string divergence;   // against a reference, when one was given
  std::vector<std::string> warnings;  // the run's lint (lint.h), kind first: "unlisted: ..."
};

CaseResult evaluate(const Case& c, const Trace& trace);

// The first point where `got`'s access log or display frames differ from
// `ref`'s, as one sentence with both sides and the accesses before it; ""
// when they agree.
std::string diverge(const Trace& got, const Trace& ref);

// A check file's own mistakes, found on the reference image before any
// submission is judged: a function or variable the file names that the
// reference lacks (a typo such as reached: shw), or a case the reference
// fails. "FILE:LINE: sentence", or "" when the reference passes every case.
// `shown` is the reference's name in the sentence.
std::string check_on_reference(const CheckFile& file, const std::string& reference, const std::string& shown,
                               const RunLimits& limits);

// Resolves every register phrase of `file` to its address on `machine`'s
// bus; "FILE:LINE: sentence" for a phrase the map does not have at that
// width, "" when all are known.
std::string resolve_phrases(CheckFile* file, Machine& machine);

// "0x20000028 (init_app+0x18, pressonce.cpp:18)": the address with its
// symbol and, where the image has line information, its source line.
std::string pc_text(const Trace& trace, uint32_t pc);

// "1234 0x20000010 W 8 0x40021014 0x70 port E output byte", as --io-log.
std::string format(const TraceAccess& a);

// Reads a PNG as a screen: 128 x 64 pixels, or labsim's own screenshot
// look (write_png at any scale). Returns an error sentence or "".
std::string read_png_frame(const std::string& path, Display::Frame* frame);

}  // namespace labsim::checks
