// The web face's one door to the running board: every call into the
// Session is here, so that the server and the protocol know only snapshots
// and commands. Commands go through the session's command interface (the
// breakpoints into its one list); a look copies the board in one visit.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <cstdint>
#include <memory>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/bus/register_fields.h"
#include "sim/devices/display.h"
#include "sim/env/board.h"
#include "sim/session/runner.h"
#include "sim/session/session.h"
#include "sim/session/vcd.h"

namespace labsim::web {

// One access of the live access log, with its register phrase copied.
struct LogEntry {
  uint64_t cycle;
  uint32_t pc;
  bool write;
  uint8_t width;
  uint32_t address;
  uint32_t value;
  std::string name;  // "" where the map has none
};

// The live access log of one page: the accesses that its filter lets
// through, the newest kept, with the sequence number of the first and
// after the last (counted over the accesses it let through).
struct LogSlice {
  std::vector<LogEntry> entries;
  uint64_t first = 0, next = 0;
};

struct DisasmLine {
  uint32_t address;
  std::string label;  // "main" at a function's first instruction, else ""
  std::string text;   // "movs r0, #0x1"
};

// What the page shows, as of one moment.
struct BoardSnapshot {
  Runner::Status status;
  std::string state;  // "running", "paused", "halted by debugger", "returned", ...
  std::array<uint32_t, 16> regs{};
  uint32_t xpsr = 0;
  Display::Frame screen;
  uint64_t frames = 0;     // frames closed in all
  uint64_t frames_kept = 0;
  DeviceView devices;
  PortView port_d, port_e;
  // The code that holds the pc: the whole function (up to a limit), or
  // the instructions around the pc outside any function.
  std::vector<DisasmLine> disasm;
  std::string pc_where;            // "0x20000010 (main+0x4)"
  std::vector<std::pair<std::string, std::string>> vars;  // name, value text
  std::vector<uint32_t> breakpoints;
  // The newest access-log entries (while a page wants the log) and pin
  // changes, with the sequence number of the first and after the last.
  std::vector<LogEntry> log;
  uint64_t log_first = 0, log_next = 0;
  std::map<unsigned, LogSlice> logs;  // each open log's newest entries, by its number
  std::vector<PinEvent> trace;
  uint64_t trace_first = 0, trace_next = 0;
  uint64_t now = 0;  // the machine's cycle count
  std::vector<std::string> warnings;  // the run's warnings so far, as the report gives them
  Session::HistoryFigures history;    // the recorded run: its oldest moment, the present, where the board stands
  // The peripheral view: the value of each of WebBoard::periph_registers()
  // (in its order), peeked; nullopt where the bus gives none.
  std::vector<std::optional<uint32_t>> periph;
  // The locals pane: the frame at the pc (function, arguments, locals) and
  // the globals, from the image's debug information (none without it).
  DebugFrame frame;
  std::vector<DebugValue> globals;
  // The source view: the line of the pc (its file an index of the line
  // table's files, -1 where no line holds the pc), and how the last step by
  // source line ended while the board stands there ("" else).
  int source_file = -1;
  uint32_t source_line = 0;
  std::string step_note;
};

// A source file of the image for the source view: its text, or the
// sentence that says why it cannot be read; and each line with code with
// its first address (where a click on it sets a breakpoint).
struct SourceFile {
  std::string name, path;
  std::optional<std::string> text;
  std::string error;
  std::vector<std::pair<uint32_t, uint32_t>> code;
};

// "Who did this" for a part of the board the page was clicked on: the
// instruction that last changed it, from the run's history.
struct WhoDid {
  std::string subject;  // "pixel (10, 20)", "LED 3 (PD3)", "GPIOD_MODER", "memory 0x20000100"
  bool found = false;
  bool cancelled = false;  // the search was cancelled before it answered
  uint64_t cycle = 0;   // when the instruction began: a jump there stands before it
  uint32_t pc = 0;
  std::string function, line;  // "draw_line", "linedemo.cpp:42" ("" where none)
  // A pixel's display call: the instruction after the call in its caller.
  uint32_t caller = 0;
  std::string caller_function, caller_line;
  uint32_t before = 0, after = 0;
  std::string sentence;  // the answer in one sentence, found or not
};

struct FunctionInfo {
  std::string name;
  uint32_t address;
  uint32_t size;  // bytes, 0 where the symbol table does not say
};

class WebBoard {
 public:
  // `watched`: the variables shown at first (--symbol).
  WebBoard(Session& session, std::vector<std::string> watched);
  ~WebBoard();
  WebBoard(const WebBoard&) = delete;
  WebBoard& operator=(const WebBoard&) = delete;

  // Fixed for the run.
  const Wiring& wiring() const { return wiring_; }
  const std::string& program() const { return wiring_.name; }
  const ProgramPace& pace() const { return pace_; }
  const std::vector<FunctionInfo>& functions() const { return functions_; }
  const std::vector<std::string>& objects() const { return objects_; }

  BoardSnapshot snapshot();

  // Commands: "" when done, else one sentence for the page.
  std::string press_key(unsigned code);
  std::string release_key(unsigned code);
  std::string set_switches(unsigned value);
  std::string toggle_switch(unsigned index);
  std::string press_flag(unsigned button);
  std::string run();
  std::string pause();
  std::string step();
  std::string step_over();
  std::string run_to(const std::string& function);
  // Over the run's history, the board paused there: one instruction back,
  // back to the previous finished frame of the display, to the start of
  // the source line before, to a cycle.
  std::string step_back();
  std::string step_back_frame();
  std::string step_back_line();
  std::string go_to(uint64_t cycle);
  // --- the source view: steps by source line (the session's), the files
  // of the image's line table by their index (never a path from the page),
  // the instructions of one line.
  std::string source_step(SourceStepKind kind);
  std::optional<SourceFile> source_file(uint32_t file);
  std::optional<std::vector<DisasmLine>> line_code(uint32_t file, uint32_t line, std::string* error);
  std::string restart();
  std::string set_speed(double speed);
  std::string set_breakpoint(uint32_t address, bool on);
  std::string set_watched(const std::vector<std::string>& names);
  // The live access log costs a little on every peripheral access, so it
  // runs only while some page shows it: each call with true needs one with
  // false later (a tab that closes gives its own back).
  void want_log(bool on);
  // A page's own live log, filtered as the accesses come (before its ring,
  // so that rare accesses stay among the many): an access is kept when its
  // register phrase or its address ("0x40021014") holds `filter`, ignoring
  // case ("" keeps all). Its number names it in snapshots (`logs`); close
  // it when the page no longer shows it. A new filter starts the log anew.
  unsigned open_log(const std::string& filter);
  void set_log_filter(unsigned log, const std::string& filter);
  void close_log(unsigned log);

  // Memory at an address or a symbol: the bytes read (up to `length`), or
  // nullopt with the reason in `error`. `*address` is where it started.
  std::optional<std::string> memory(const std::string& at, unsigned length, uint32_t* address,
                                    std::string* error);
  // A closed frame by its number (1 = the first closed), or nullopt when
  // the history no longer holds it.
  std::optional<Display::Frame> history_frame(uint64_t number);
  // How many of the newest log entries and pin changes a snapshot copies.
  static constexpr size_t kSnapshotLog = 512;
  static constexpr size_t kSnapshotTrace = 2048;
  std::string trace_vcd();
  // The board (display and devices) as a PNG file's bytes.
  std::string board_png();

  // Whether the pin trace listens to the board now (tests).
  bool trace_attached();

  // --- the peripheral view and "who did this" (web_board_periph.cpp) ---
  // The registers the page shows, one per register of the map (its byte
  // parts are fields of it), in the map's order.
  const std::vector<const NamedRegister*>& periph_registers() const { return periph_registers_; }
  // Each pauses the run: the history is searched with the board at rest.
  // Not while the debugger holds the program (its run is gdb's to resume):
  // who_refusal() says so, "" when they may.
  std::string who_refusal();
  WhoDid who_pixel(int x, int y);
  WhoDid who_pin(char port, unsigned pin);
  WhoDid who_led(unsigned index);
  // `name` a register's short name: nullopt (with `error`) when none is.
  std::optional<WhoDid> who_register(const std::string& name, std::string* error);
  WhoDid who_memory(uint32_t address);
  // How far the who-did search under way has got (from any thread): the
  // stretch of the kept history being replayed of how many, newest first,
  // and the cycles replayed of how many. `searching` false: none runs.
  struct WhoProgress {
    bool searching = false;
    uint32_t stretch = 0, stretches = 0;
    uint64_t done = 0, total = 0;
  };
  WhoProgress who_progress() const;
  // Ends the search under way at once (from any thread): its answer says it
  // was cancelled, and the board is as it was before it (the same cycle and
  // state, running again if it ran). Nothing when none runs.
  void who_cancel();
  // Marks a search as under way before it begins on another thread, so
  // that a cancel sent meanwhile is not lost (the search arms itself
  // otherwise).
  void who_arm();
  // The armed search has ended (or was refused before it began).
  void who_disarm() { who_searching_ = false; }

 private:
  class LogRing;
  std::string refuse_while_held();
  DisasmLine line_at(uint32_t address, uint16_t first, uint16_t second, bool wide) const;
  // The lines of a whole function's code from `start`, literal pools as data.
  std::vector<DisasmLine> listing(uint32_t start, const std::vector<uint16_t>& code) const;
  void decode(BoardSnapshot& snap, uint32_t start, const std::vector<uint16_t>& code, bool whole) const;

  Session& session_;
  const ElfImage* image_ = nullptr;
  Wiring wiring_;
  ProgramPace pace_;
  std::vector<FunctionInfo> functions_;
  std::vector<std::string> objects_;
  std::vector<std::string> watched_;
  // The accesses go to every open log through one tap (the session takes one).
  class LogTap;
  std::map<unsigned, std::unique_ptr<LogRing>> logs_;  // 0: want_log's, unfiltered
  unsigned next_log_ = 1;
  std::unique_ptr<LogTap> tap_;
  int log_wanted_ = 0;
  std::set<unsigned> pages_;  // the pages' open logs
  void route_log(unsigned opened = 0);  // the logs as wanted, the tap on while any is open
  // The code view's last decoding, kept while the code is the same.
  mutable std::mutex decode_mutex_;
  mutable std::vector<uint16_t> decoded_code_;
  mutable uint32_t decoded_start_ = 0;
  mutable std::vector<DisasmLine> decoded_lines_;
  // The stop that a step over or a run to asked for, so that it is told as
  // such rather than as a breakpoint: 0 when none is pending.
  std::mutex stop_mutex_;
  uint32_t asked_stop_ = 0;
  std::string asked_what_;  // "step over", "run to main"
  void ask_stop(uint32_t address, std::string what);
  PinTrace trace_;
  std::mutex warnings_mutex_;
  std::vector<std::string> warnings_;  // as of warnings_at_
  std::chrono::steady_clock::time_point warnings_at_;
  bool warnings_taken_ = false;
  std::vector<const NamedRegister*> periph_registers_;
  void take_periph(Machine& m, BoardSnapshot& snap) const;  // machine lock held
  WhoDid answer(std::string subject, const History::Change& change, bool display_call);
  // Runs one who-did search, `ask(progress)`, with the run paused; a
  // cancelled one puts back the run and the stop asked for as they were.
  History::Change who_search(const std::function<History::Change(History::SearchProgress*)>& ask);
  History::SearchProgress who_search_;
  std::atomic<bool> who_searching_{false};
};

}  // namespace labsim::web
