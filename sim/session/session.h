// One owner of a running board: the machine, the runner that paces it on a
// thread of its own (an injected clock), the input actions and the script,
// the access-log files, the debugger's breakpoints and watches (the
// machine's one list) and the reports. Every front end drives the board
// through the commands below and never reaches around them; each command
// takes the machine through the runner's lock, so faces on other threads
// (the terminal UI and the gdb stub at the same time) share it safely.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus/register_map.h"
#include "sim/cpu/disasm.h"
#include "sim/env/machine.h"
#include "sim/session/access_log.h"
#include "sim/session/clock.h"
#include "sim/session/debug_info.h"
#include "sim/session/history.h"
#include "sim/session/recording.h"
#include "sim/session/lines.h"
#include "sim/session/pace.h"
#include "sim/session/runner.h"
#include "sim/session/script.h"
#include "sim/session/source_step.h"
#include "sim/session/vcd.h"

namespace labsim {

// Register numbers of the command interface (and of the gdb target
// description): r0-r15, then the special registers.
enum : unsigned {
  kRegXpsr = 16,
  kRegMsp = 17,
  kRegPsp = 18,
  kRegPrimask = 19,
  kRegControl = 20,
  kNumRegisters = 21,
};

// What a debugger face tells the other faces (the terminal UI shows it).
struct DebuggerState {
  std::atomic<bool> listening{false};  // a debugger face serves a port
  std::atomic<bool> connected{false};  // a debugger is attached now
  std::string address;                 // "127.0.0.1:3333", set before listening
};

// The display as a face shows it: the live screen or one finished frame of
// the history, with the counts to page through it.
struct DisplayView {
  Display::Frame frame;
  uint64_t frames = 0;  // frames finished so far (each clear screen ends one)
  uint64_t oldest = 0;  // the oldest frame number still kept, 0 when none is
  uint64_t shown = 0;   // the frame number shown, 0 for the live screen
};

// The instruction at an address as every debugger view lists it: the
// decoder's fields (sim/cpu/disasm.h) and what they name in the image.
struct DecodedInstruction {
  Disassembly parts;                      // text, size, branch target, call, literal address
  std::string target_symbol;              // "delay_milli" for a target inside a symbol
  std::optional<uint32_t> literal_value;  // the word the literal load reads, where readable
  // "bl 0x20000120 <delay_milli>", "ldr r3, [pc, #8] =0x40020C00".
  std::string listing() const;
};

// `first`/`second` the instruction's halfwords at `addr`; `image` names the
// target. The literal's value is left for the caller that reads memory.
DecodedInstruction decode_instruction(const ElfImage& image, uint32_t addr, uint16_t first, uint16_t second);

// The core as a debugger view shows it.
struct CpuView {
  std::array<uint32_t, 16> regs{};  // r0-r12, sp, lr, pc
  uint32_t xpsr = 0;
  std::optional<DecodedInstruction> decoded;  // the instruction at the pc (none: no memory there)
  std::string instruction;  // its listing: "bl 0x20000120 <delay_milli>"
  std::string where;        // the pc's symbol: "main+0x4", "" where none holds it
};

// "0x20000028 (init_app+0x18, pressonce.cpp:18)": the address with its
// symbol and, where `lines` has it, its source line.
std::string describe_with_line(const Machine& machine, const LineTable& lines, uint32_t address);

// The machine's registers and memory as the debug information reads them
// (peeks: nothing changes). For use under the machine's lock.
DebugTarget debug_target(Machine& machine);

class Session {
 public:
  // pace: the runner's pacing (nullopt: the program's default pace from the
  // program table); `clock` paces the runner and run_paced().
  explicit Session(std::unique_ptr<Machine> machine, std::optional<Pace> pace = std::nullopt,
                   Clock& clock = Clock::steady());
  ~Session();  // stops the runner's thread first
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The machine itself, for set-up before any face runs and for reports
  // after they stopped; while the runner's thread may run, use the
  // commands or inspect(). The runner itself is for tests that drive it.
  Machine& machine() { return *machine_; }
  Runner& runner() { return runner_; }
  Clock& clock() { return clock_; }
  const Wiring& wiring() const { return machine_->wiring(); }
  DebuggerState& debugger() { return debugger_; }

  // --- inputs: each checked here against the wiring, once for every face
  // (input_refusal in sim/session/script.h): "" when applied, else the one
  // sentence that refuses it ("no keypad on this board (wired as for
  // bytecopy)"), and the board is left as it was.
  std::string press(unsigned key);
  std::string release(unsigned key);
  std::string set_switches(unsigned value);
  std::string toggle_switch(unsigned n);  // switch n (0-7) flips
  std::string flag(unsigned n);           // flip-flop button n (0-2)
  std::string apply(const ScriptEvent& event);
  // The refusal apply() would give, without applying anything.
  std::string input_refusal(const ScriptEvent& event) const;
  // The words of a script action ("press 6", "switches 0x5a"): applied, or
  // the reason it cannot be: the script parser's words for what is not an
  // action, the wiring's refusal for what this board cannot take.
  // *understood (when given) tells the two apart.
  std::string input(const std::vector<std::string_view>& words, bool* understood = nullptr);
  // Arms timed inputs on the machine (before a run; kept across reset).
  void arm_script(const std::vector<ScriptEvent>& events);

  // --- run control -----------------------------------------------------
  // Starts the runner's thread, paused or running; again, it only sets
  // paused or running.
  void start(bool paused);
  void reset();     // in place: breakpoints, watches, access log and script stay
  void pause();
  void resume();    // the runner runs on (not after a final halt)
  Halt step();      // one instruction, the runner paused; a breakpoint at the pc is passed
  // Runs `cycles` on the caller's thread with the runner paused.
  Halt run_for(uint64_t cycles);
  // Runs on the caller's thread until the machine halts (its limits
  // included), at `pace` against the clock. `interrupted` is asked between slices of 1 ms of board time;
  // when it says yes the run stops (reason "stopped").
  Halt run_paced(Pace pace, const std::function<bool()>& interrupted);
  Runner::Status status() const { return runner_.status(); }
  void set_pace(Pace pace);  // the runner's pacing
  Pace pace() const;         // the runner's pacing now
  // The debugger's hold ("halted by debugger" in every face): holding
  // returns once no slice runs any more; letting go lets the runner run on
  // unless it is paused.
  void hold_for_debugger(bool held);
  // Resumes with a one-time stop at `addr` besides the breakpoints (step
  // over a call, run to a function): the temporary breakpoint of the one
  // list, lifted by the next command that runs, steps, pauses or resets.
  // "" or the sentence that refuses (after a final halt).
  std::string run_to(uint32_t addr);

  // --- breakpoints and watches: "" or the sentence that refuses ---------
  std::string add_breakpoint(uint32_t addr);
  bool remove_breakpoint(uint32_t addr);
  std::string add_watch(uint32_t addr, uint32_t len, WatchKind kind);
  bool remove_watch(uint32_t addr, uint32_t len, WatchKind kind);
  void clear_debug_points();
  std::vector<uint32_t> breakpoints();
  std::vector<Watch> watches();
  bool at_breakpoint();       // the pc sits on a breakpoint of the list
  // After a kWatchpoint halt: the access that hit a watch, taken (once).
  WatchHit take_watch_hit();
  std::string halt_message();  // the machine's sentence for its halt

  // --- memory and registers ---------------------------------------------
  // Bytes from `addr`, each register with its own width, up to the first
  // that cannot be read (empty: none can).
  std::string read_memory(uint32_t addr, uint32_t len);
  bool write_memory(uint32_t addr, std::string_view bytes);
  uint32_t read_register(unsigned n);  // kNumRegisters numbering; 0 beyond
  // A row of the register map (register_fields.h names and decodes it) as
  // a debugger reads it: peeked at its width, so that reading for a view
  // never changes the device (SysTick's count flag stays); nullopt where
  // the bus cannot give it.
  std::optional<uint32_t> peek_register(const RegisterInfo& row);
  void write_register(unsigned n, uint32_t value);

  // --- access log ------------------------------------------------------
  // The command line's --io-log file: created or truncated, as always.
  std::string open_run_log(const std::string& path);
  std::string close_run_log();
  // A debugger's log: to `path` (created new: an existing file or a
  // symbolic link is refused), or to stderr when `path` is empty. It takes
  // the place of the run log while it is on.
  std::string start_debugger_log(const std::string& path);
  void stop_debugger_log();
  // A face's live view of the accesses (the web page's access log): `tap`
  // hears each access on the runner's thread, under the machine's lock,
  // besides the log file in force; nullptr takes it off.
  void set_access_tap(AccessSink* tap);

  // --- pin trace ---------------------------------------------------------
  // `trace` listens to the board's pins and interrupt lines (one trace at a
  // time; nullptr: none). It stays across reset(); take it off before it goes.
  void set_pin_trace(PinTrace* trace);

  // --- views for the faces (each a copy taken under the machine's lock) ---
  DeviceView device_view();
  // `frame`: 0 for the live screen, else a frame number from 1 (the first
  // finished), moved into the kept history where it lies outside it.
  DisplayView display_view(uint64_t frame);
  CpuView cpu_view();
  // The image's symbols (fixed for the session's life: no lock needed).
  // The address of function `name` (without the Thumb bit), or nullopt.
  std::optional<uint32_t> function_address(const std::string& name) const;
  // "main+0x4" for an address inside a symbol, "" when none holds it.
  std::string symbolize(uint32_t address) const;
  std::vector<std::string> function_names() const;  // sorted by name

  // --- reports ---------------------------------------------------------
  // The report's "warnings" so far: the machine's own (environment, bus,
  // display service), then its lint (sim/env/lint.h), addresses with their
  // symbol and, where the image has line information, the source line.
  std::vector<std::string> warnings();
  // "0x20000028 (init_app+0x18, pressonce.cpp:18)".
  std::string describe_address(uint32_t address);
  // "bytecopy.cpp:30": the source line of the instruction at `address`, ""
  // where the image has none.
  std::string source_line(uint32_t address);
  // With symbols asked, its "writers" tell for each the instruction that
  // last changed it, from the run's history (null where none did):
  // {"cycle": N, "pc": N, "function": "main", "line": "file.cpp:12"}.
  std::string report_json(const std::vector<std::string>& symbols);
  std::string device_text();                 // ports and devices, one line each
  std::vector<std::string> display_rows();   // the screen, '#' set, '.' clear
  std::string write_screenshot(const std::string& path);  // "" or the error
  std::string write_frames(const std::string& dir);

  // --- the run's history (history.h; session_history.cpp) ----------------
  // Each pauses the runner first. step_back: one instruction back (false at
  // the history's beginning); continue_back: back to the last breakpoint or
  // watched change before the present; go_to_cycle: "" or why not.
  bool step_back();
  History::BackStop continue_back();
  std::string go_to_cycle(uint64_t cycle);
  // Who last changed bytes [addr, addr + len), pin `pin` of port `port`, or
  // the display's pixel (x, y); the machine comes back to where it was.
  // `progress` (may be nullptr) tells how far the search has got and
  // cancels it (History::SearchProgress).
  History::Change who_wrote(uint32_t addr, uint32_t len, History::SearchProgress* progress = nullptr);
  History::Change who_set_pin(char port, unsigned pin, History::SearchProgress* progress = nullptr);
  History::Change who_lit(int x, int y, History::SearchProgress* progress = nullptr);
  // "the store at 0x20000134 (main+0x20, bytecopy.cpp:30) in cycle 1234
  // (0x12 -> 0x34)", or why there is none.
  std::string describe_change(const History::Change& change);
  // The words of a "who" command, answered in one sentence:
  // "who-wrote ADDRESS|SYMBOL [LEN]", "who-lit X Y", "who-pin PORT PIN".
  std::string who_did(const std::vector<std::string_view>& words);
  // Back to the instruction before the display call that closed the last
  // frame finished before the present (the screen shows that frame whole):
  // false when no frame closed in the history, the machine left as it was.
  bool step_back_frame();
  // Back to the first instruction of the source line that ran before the
  // present one (gdb's reverse-step, calls not stepped over), by steps back
  // of at most kMaxLineSteps instructions: false when the image has no line
  // information or the history none before, the machine left as it was.
  static constexpr size_t kMaxLineSteps = 200'000;
  bool step_back_line();
  // The board at the first instruction boundary at or after `cycle`, taken
  // into the recorded run (a timeline's moment): "" or why not.
  std::string travel_to(uint64_t cycle);
  struct HistoryFigures {
    uint64_t begin = 0, end = 0, now = 0;
    size_t moments = 0, inputs = 0, bytes = 0, budget = 0;
  };
  HistoryFigures history_figures();
  void set_history(bool on);

  // --- source-level views (debug_info.h; session_locals.cpp) -------------
  // The image's debug information, read when first asked (fixed for the
  // session's life, so a face may keep the reference).
  const DebugInfo& debug_info();
  // The frame at the pc now: its function, its arguments and locals.
  DebugFrame current_frame();
  std::vector<DebugValue> globals_view();
  // `name` as the source line at the pc sees it: a local or argument of the
  // current frame, else a global; nullopt when none has that name.
  std::optional<DebugValue> variable(const std::string& name);

  // --- recording (--record FILE; recording.h) ---------------------------
  // Writes every input from now on (and the script's armed ones) to `path`
  // as a script; stop_recording() writes the cycle reached. "" or the error.
  std::string start_recording(const std::string& path);
  std::string stop_recording();

  // --- source lines (lines.h; stepping by line: source_step.h,
  // session_source.cpp) ------------------------------------------------
  // The image's line table, read once (empty without line information).
  const LineTable& line_table() { return lines(); }
  // A step by source line on the runner's thread, as a run goes: paced,
  // taking inputs, ended early by pause() (or any command that runs) or a
  // breakpoint, the program's end. "" or the sentence that refuses it.
  std::string source_step(SourceStepKind kind);
  // The same on the caller's thread, the runner paused, for at most
  // `max_cycles` of board time and kMaxSourceSingleSteps instructions one
  // at a time (a line that loops on itself, a wait for an input): how it
  // ended, in one sentence, with the step's end (kGoing: the limit).
  static constexpr uint64_t kMaxSourceStepCycles = 5 * Scheduler::kCpuHz;
  static constexpr uint64_t kMaxSourceSingleSteps = 20'000'000;
  struct SourceStepResult {
    SourceStep::End end = SourceStep::End::kGoing;
    Halt halt = Halt::kNone;
    std::string message;
  };
  SourceStepResult source_step_now(SourceStepKind kind, uint64_t max_cycles = kMaxSourceStepCycles);
  // How the last step by source line ended ("step over: at 0x20000028
  // (main+0x18, pressonce.cpp:18)"), "" while one runs or after another
  // command ran the board.
  std::string source_step_note();

  // One visit to the machine for a face that copies much at once (the web
  // page's look, many times a second): `f(machine)` runs under the
  // machine's lock. For reading only: every command goes through the
  // methods above.
  template <class F>
  auto inspect(F&& f) {
    return runner_.with_machine(std::forward<F>(f));
  }

 private:
  std::unique_ptr<Machine> machine_;
  Clock& clock_;
  DebuggerState debugger_;
  AccessLogFile run_log_;
  bool run_log_open_ = false;
  std::unique_ptr<AccessLogFile> debugger_log_;
  // Where the bus's accesses go: the log file in force and the face's tap.
  struct AccessRoute final : AccessSink {
    AccessSink* log = nullptr;
    AccessSink* tap = nullptr;
    void on_access(const Access& a) override {
      if (log) log->on_access(a);
      if (tap) tap->on_access(a);
    }
    // Each hears them in its own way (the file every one, a tap perhaps only the newest).
    void on_skipped_passes(const Access* pass, size_t count, uint64_t passes, uint64_t period) override {
      if (log) log->on_skipped_passes(pass, count, passes, period);
      if (tap) tap->on_skipped_passes(pass, count, passes, period);
    }
  } route_;
  void route_accesses(Machine& m);  // machine lock held
  void lift_temporary();
  PinTrace* trace_ = nullptr;
  // The image's source lines, read when a warning first needs them.
  std::once_flag lines_read_;
  LineTable lines_;
  const LineTable& lines();
  void record_input(Machine& m, const HistoryInput& in);  // machine lock held
  // The faces hear nothing (true) while the past is run again, and hear
  // again (false) after: the history's quiet and step_back_frame's.
  void quiet_faces(bool quiet);  // machine lock held
  bool frame_back(Machine& m);   // machine lock held
  std::string with_writers(const std::string& report, const std::vector<std::string>& symbols);
  std::mutex step_note_mutex_;
  std::string step_note_;  // source_step_note(), as of the cycle
  uint64_t step_note_cycle_ = 0;
  void set_step_note(std::string note, uint64_t cycle);
  std::string step_sentence(Machine& m, const SourceStep& step);  // machine lock held
  // The report's "values": each symbol asked with its type and its value by field.
  std::string with_values(const std::string& report, const std::vector<std::string>& symbols);
  std::once_flag debug_read_;
  std::unique_ptr<DebugInfo> debug_;
  History history_;  // before the runner: the runner's thread stops first
  Recording recording_;
  std::vector<ScriptEvent> armed_;  // the script's inputs, for a recording
  Runner runner_;  // last: its thread stops before the rest goes
};

}  // namespace labsim
