// A lab board with a loaded image: core, bus, chip, devices, display
// service and the execution environment's vector traps, run with limits
// and halt reasons. This is the C++ API that tests and the session layer
// (sim/session) use; front ends reach it through a Session.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/bus/scheduler.h"
#include "sim/cpu/cpu.h"
#include "sim/cpu/scs.h"
#include "sim/devices/display.h"
#include "sim/env/board.h"
#include "sim/env/elf.h"
#include "sim/env/lint.h"

namespace labsim {


enum class Halt : uint8_t {
  kNone,                 // not halted: a cycle limit of run() was reached, or a step done
  kCycleLimit,           // the run's overall cycle limit (set_cycle_limit) was reached
  kTimeLimit,            // the run's overall time limit (set_time_limit) was reached
  kBreakpoint,           // BKPT
  kReturned,             // parked in a branch-to-self that nothing can wake (main returned)
  kFault,                // a fault escalated to an unset HardFault slot, or lockup
  kUnhandledException,   // an exception taken through a slot the program did not set
  kAddressBreak,         // an address or symbol breakpoint was reached
  kWatchpoint,           // a bus watch was hit
  kStopped,              // request_stop() (front end, debugger)
};

// "cycle-limit", "time-limit", "breakpoint", "returned", "fault",
// "unhandled-exception", ... as the JSON report spells them.
const char* halt_name(Halt h);

// One moment of the machine as a value (Machine::save): the core, SRAM,
// the chip and the devices, the display's screen and counts, the
// scheduler's times, the lint, the bus's warnings and the halt. SRAM is
// held in pages, each shared with the moment before where it did not
// change; the display's finished frames are not in it (the session's
// history keeps each frame once and gives them back to restore()).
struct MachineState {
  static constexpr uint32_t kPageSize = 1024;
  using Page = std::array<uint8_t, kPageSize>;
  std::vector<std::shared_ptr<const Page>> sram;
  Cpu::Saved cpu;
  ScsState scs;
  Scheduler::Times times;
  BoardState board;
  DisplayState display;
  RunLintState lint;
  Bus::State bus;
  Halt halt = Halt::kNone;
  std::string message;

  uint64_t cycle() const { return times.now; }
  // Equal when every part is; pages by their bytes.
  bool operator==(const MachineState& other) const;
  // The bytes this moment holds besides the pages it shares with `before`
  // (nullptr: all of them), for the history's memory figure.
  size_t bytes_beyond(const MachineState* before) const;
};

class Machine {
 public:
  // Loads an image; `wiring` names the wiring ("" chooses it from the image's
  // file name, "none" when no program matches). On refusal returns nullptr
  // with one clear sentence in `error`.
  static std::unique_ptr<Machine> load(const std::string& path, const std::string& wiring,
                                       std::string* error);
  ~Machine();

  // Back to the load state, in place: memory reloaded, chip and devices
  // reset, core at the entry point, time 0. Held inputs are released. The
  // breakpoints, watches, access sink and timed actions stay, and so do the
  // core, bus, scheduler and board: references from cpu(), bus(),
  // scheduler() and board() remain valid.
  void reset();

  // Runs at most `cycles` more cycles; returns kNone when they ran out, else
  // why it halted. A halted machine stays halted until reset() or, for
  // kAddressBreak / kWatchpoint / kStopped / kBreakpoint, the next run().
  Halt run(uint64_t cycles);
  // Runs until halted or the overall limit set below (kCycleLimit/kTimeLimit).
  Halt run_to_end();
  Halt step();
  // Runs until the function `name` has been entered the nth time (n from 1),
  // then stops before its first instruction (kAddressBreak). Returns other
  // halts as they happen, kNone when `max_cycles` ran out first.
  Halt run_to_symbol(const std::string& name, unsigned nth, uint64_t max_cycles);

  void set_cycle_limit(uint64_t cycles);  // Scheduler::kNever: none
  // The same as a cycle count of simulated time (168 cycles a microsecond);
  // reaching it halts with kTimeLimit. Both limits count from time 0 and
  // survive reset().
  void set_time_limit(uint64_t cycles);
  void request_stop();                    // thread-safe
  // Thread-safe: a run() going on elsewhere returns kNone at the next
  // instruction boundary, as if its cycles had run out (Cpu::request_yield).
  // The runner uses it so that a face waiting for the machine need not wait
  // for the end of a long slice; it takes back an unspent one with
  // clear_yield() before anyone else runs the machine.
  void request_yield();
  void clear_yield();

  Halt halt() const;
  // Forgets an address-breakpoint halt (a debugger's stop at its own
  // temporary breakpoint, told by the debugger in its own words): the
  // machine then stands as after a run that reached its cycles.
  void forget_address_break();
  // For a halt: one sentence ("unhandled exception 11 (SVCall) at 0x20000104
  // (main+0x10)", "unaligned 32-bit read at 0x20000003 at 0x2000001c (main+0x8)").
  const std::string& halt_message() const;

  // The machine's state now, sharing unchanged SRAM pages with `previous`;
  // restore() puts a saved moment back in place, with the display's
  // finished frames that went with it (the newest Display::kHistory). Both
  // between runs only. The breakpoints, watches, sinks, services and timed
  // actions are not part of a moment and stay as they are.
  MachineState save(const MachineState* previous = nullptr) const;
  void restore(const MachineState& state, std::deque<Display::Frame> frames);
  // Checkpoints for the session's history: `hook` runs between runs or
  // steps when the time has reached the next multiple of `every` cycles
  // (and at the first run or step after a reset); run() stops its core at
  // each multiple for it and goes on, which changes nothing of the run.
  // every 0 or an empty hook: none.
  void set_checkpoints(uint64_t every, std::function<void()> hook);
  // Hears each SVC that an environment service handled, after it ran, with
  // the pc of the SVC instruction (the history asks who drew a pixel).
  void set_service_observer(std::function<void(uint8_t number, uint32_t pc)> observer);

  // Calls `action` when simulated time reaches `cycle` (timed inputs). The
  // actions are armed again by reset(), so a restarted run gets them too.
  void at(uint64_t cycle, std::function<void()> action);

  // Environment services by SVC number (the display service holds
  // 0xF0-0xF3). A service returns true when it handled the call in place;
  // an SVC without a service takes the SVCall exception through the table.
  using Service = std::function<bool(Cpu&)>;
  void register_service(uint8_t number, Service service);
  // The service registered for `number` (an empty function when none), so
  // that a caller can wrap it: the case runner hears of each display call.
  Service service(uint8_t number) const;

  // The access log sink (nullptr: off). Kept across reset().
  void set_access_sink(AccessSink* sink);
  // The core's exact fast-forward of wait loops (Cpu::set_fast_forward), kept over reset.
  void set_fast_forward(bool on);
  // The core's JIT (Cpu::set_jit; labsim run --no-jit turns it off), kept over reset.
  void set_jit(bool on);
  // The board's one list of address breakpoints and bus watches, which the
  // core and the bus consult; kept across reset(). Each is stored once, up
  // to DebugPoints::kMaxBreakpoints / kMaxWatches.
  DebugPoints::Added add_breakpoint(uint32_t addr);
  bool remove_breakpoint(uint32_t addr);
  DebugPoints::Added add_watch(uint32_t addr, uint32_t len, WatchKind kind);
  bool remove_watch(uint32_t addr, uint32_t len, WatchKind kind);
  void clear_debug_points();
  const DebugPoints& debug_points() const;

  Cpu& cpu();
  Bus& bus();
  Scheduler& scheduler();
  Board& board();
  Display& display();
  const ElfImage& image() const;
  const Wiring& wiring() const;
  uint64_t cycles() const;

  // Symbols of the image: value read with the symbol's size (1, 2, 4 bytes).
  std::optional<uint32_t> read_symbol(const std::string& name) const;
  bool write_symbol(const std::string& name, uint32_t value);
  std::string symbolize(uint32_t address) const;
  // "0x20000010 (main+0x4)", or just the address where no symbol holds it.
  std::string describe_pc(uint32_t address) const;

  // How a warning names an address: "0x20000010 (main+0x4, main.cpp:12)".
  // Empty: describe_pc.
  using Where = std::function<std::string(uint32_t)>;
  // All warnings of the run: environment, bus (unlisted registers, worded by
  // unlisted_warning in lint.h, their pc by `where`), display.
  std::vector<std::string> warnings(const Where& where = {}) const;
  // The run's lint (lint.h), each place once, after warnings() in reports.
  std::vector<std::string> lint_warnings(const Where& where = {}) const;
  const RunLint& lint() const;

  // The JSON report of the command line, with the named symbols; its
  // "warnings" are warnings() then lint_warnings(where).
  std::string report_json(const std::vector<std::string>& symbols, const Where& where = {}) const;

 private:
  Machine();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace labsim
