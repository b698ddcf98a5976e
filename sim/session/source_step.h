// Stepping by source line, as gdb's step, next and finish do: a step goes
// instruction by instruction while the pc stays in its line, a call that
// is stepped over runs at full speed to its return, an interrupt that comes
// in the middle runs through whole. Deterministic: the same board gives the
// same stop. It runs in parts (advance) so that a face can pause it, and
// it never looks at anything but the machine and the image's line table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "sim/env/machine.h"
#include "sim/session/lines.h"

namespace labsim {

enum class SourceStepKind {
  kLine,  // gdb's step: to the next source line, into the calls of functions with lines
  kOver,  // gdb's next: to the next line of this function or a caller, calls run through
  kOut,   // gdb's finish: until this function returns to its caller
};
// "step", "step over", "step out": as the faces name the kinds.
const char* source_step_name(SourceStepKind kind);

class SourceStep {
 public:
  enum class End {
    kGoing,      // not yet: advance() again
    kArrived,    // at the start of another source line
    kReturned,   // the function returned: in its caller, perhaps in the middle of a line
    kNoLine,     // in code without line information (a library's, the startup's)
    kBreakpoint, // a breakpoint of the list on the way
    kHalted,     // the machine halted (watch, BKPT, fault, the program's end, a limit)
  };

  SourceStep(const LineTable& lines, SourceStepKind kind) : lines_(lines), kind_(kind) {}
  // How many inlined functions' instances hold a pc (the debug
  // information's): a step over then goes over an inlined call as over a
  // call. Without it, only inlined headers' rows are gone over.
  void set_inline_depth(std::function<unsigned(uint32_t)> depth) { inline_depth_ = std::move(depth); }

  // Sets out from the machine's pc. A step or step over from code without
  // line information runs until its function returns (as gdb's does).
  void begin(Machine& m);
  // Runs on for about `cycles` of board time at most (a single step may go
  // a little over), or until `interrupted` says yes (it is asked now and
  // then); the end reached, kGoing when there is more to do.
  End advance(Machine& m, uint64_t cycles, const std::function<bool()>& interrupted = {});
  End end() const { return end_; }
  Halt halt() const { return halt_; }  // with kHalted: the machine's halt
  SourceStepKind kind() const { return kind_; }
  bool started_without_line() const { return no_line_start_; }
  uint64_t single_steps() const { return singles_; }  // instructions stepped one at a time so far

 private:
  // One instruction of the step: false when the step ended there.
  bool one(Machine& m);
  // The run at full speed to `fast_`'s return point, for up to `cycles`.
  bool fast(Machine& m, uint64_t cycles);
  // An exception was just taken: its handler runs at full speed to the
  // return point stacked in its frame (the thread's `ipsr` again).
  void run_through_exception(Machine& m, uint32_t ipsr);
  // After an instruction at the same depth: does the step end at the pc?
  bool stops_here(Machine& m);
  bool finish(End e, Halt h = Halt::kNone) {
    end_ = e;
    halt_ = h;
    return false;
  }
  LineTable::Spot line_of(uint32_t pc) const;

  const LineTable& lines_;
  SourceStepKind kind_;
  LineTable::Spot line_;       // the line the step is in (its range: where it goes on)
  int depth_ = 0;              // calls into code without lines, stepped through
  bool entering_ = false;      // just stepped into a function: to the end of its prologue
  uint32_t entry_ = 0;         // where the step stops in it (LineTable::after_prologue)
  bool no_line_start_ = false;
  std::function<unsigned(uint32_t)> inline_depth_;
  // What the stepping needs of the instruction at an address, decoded once
  // while its halfwords stay the same (decoding formats the listing too).
  struct Decoded {
    uint16_t first = 0, second = 0;
    bool call = false, ret = false;
    unsigned size = 0;  // 0: not decoded yet
    std::optional<uint32_t> target;
  };
  std::unordered_map<uint32_t, Decoded> decoded_;
  const Decoded& decode(Machine& m, uint32_t pc);
  unsigned start_inline_ = 0;  // the inline depth where the step began
  bool deeper_inline(uint32_t pc) const;
  uint64_t singles_ = 0;
  // The return point of a call or an interrupt that runs at full speed.
  struct Return {
    bool active = false;
    uint32_t pc = 0, sp = 0, ipsr = 0;
  } fast_;
  End end_ = End::kGoing;
  Halt halt_ = Halt::kNone;
};

}  // namespace labsim
