// What the gdb packet handler needs of a board: registers, memory,
// breakpoints and watches, run control and monitor commands. Narrow on
// purpose, so that the protocol is tested on strings against any target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/env/machine.h"

namespace labsim::gdb {

class Target {
 public:
  virtual ~Target() = default;

  // Registers by the target description's numbers (r0-r15, xpsr, msp, psp,
  // primask, control).
  virtual uint32_t read_register(unsigned n) = 0;
  virtual void write_register(unsigned n, uint32_t value) = 0;
  // Bytes up to the first that cannot be read; false when a write fails.
  virtual std::string read_memory(uint32_t addr, uint32_t len) = 0;
  virtual bool write_memory(uint32_t addr, std::string_view bytes) = 0;

  // "" when set, else the sentence why not (the limit is reached).
  virtual std::string add_breakpoint(uint32_t addr) = 0;
  virtual void remove_breakpoint(uint32_t addr) = 0;
  virtual bool at_breakpoint() = 0;  // the pc sits on one
  virtual std::string add_watch(uint32_t addr, uint32_t len, WatchKind kind) = 0;
  virtual void remove_watch(uint32_t addr, uint32_t len, WatchKind kind) = 0;
  virtual std::vector<Watch> watches() = 0;
  virtual WatchHit take_watch_hit() = 0;  // after a kWatchpoint halt

  // Run control. hold() keeps the program where it is until go(); step()
  // executes one instruction (passing a breakpoint at the pc); go() lets
  // it run until it halts (poll_halt() then tells it) or interrupt().
  virtual void hold() = 0;
  virtual Halt step() = 0;
  virtual void go() = 0;
  virtual Halt poll_halt() = 0;  // kNone while it runs on
  // Brings a running program to a stop and holds it; returns the halt it
  // had reached by then (kNone or kStopped: the interrupt stopped it).
  virtual Halt interrupt() = 0;
  virtual std::string halt_message() = 0;

  // Reverse execution over the run's history (gdb's bs and bc): one
  // instruction back, or back to the last breakpoint or watched change
  // before the present. kBegin: the history's start was reached first (a
  // target without a history is always there).
  struct BackStop {
    enum class Kind : uint8_t { kStep, kBreakpoint, kWatch, kBegin } kind = Kind::kBegin;
    WatchHit hit{};  // kWatch
  };
  virtual BackStop reverse_step() { return {}; }
  virtual BackStop reverse_continue() { return {}; }

  // A `monitor` command line: what it prints, and whether it reset the
  // board (the program then stands at its entry point).
  struct MonitorResult {
    std::string text;
    bool board_reset = false;
  };
  virtual MonitorResult monitor(std::string_view command) = 0;
  // The debugger left (its own breakpoints and watches are taken out
  // first, one by one): its access log goes.
  virtual void release() = 0;
};

}  // namespace labsim::gdb
