// Stepping by source line over the machine: single instructions inside the
// line, the return point of a call or an interrupt reached at full speed
// under the bus's temporary breakpoint.
#include "sim/session/source_step.h"

#include "sim/cpu/disasm.h"

namespace labsim {
namespace {

uint32_t ipsr_of(Machine& m) { return m.cpu().xpsr() & 0x1FFu; }

bool stops_run(Halt h) { return h != Halt::kNone; }

// Whether the step just taken entered an exception from level `ipsr`: the
// core is at another level with an EXC_RETURN value in LR (an exception
// return, by contrast, leaves LR as the handler had it).
bool entered_exception(Machine& m, uint32_t ipsr) {
  const uint32_t now = ipsr_of(m);
  return now != 0 && now != ipsr && (m.cpu().reg(14) & 0xFFFFFFF0u) == 0xFFFFFFF0u;
}

}  // namespace

const char* source_step_name(SourceStepKind kind) {
  switch (kind) {
    case SourceStepKind::kLine: return "step";
    case SourceStepKind::kOver: return "step over";
    case SourceStepKind::kOut: return "step out";
  }
  return "step";
}

const SourceStep::Decoded& SourceStep::decode(Machine& m, uint32_t pc) {
  const BusResult a = m.bus().peek(pc, Width::k16);
  const BusResult b = m.bus().peek(pc + 2, Width::k16);
  const uint16_t first = static_cast<uint16_t>(a.value), second = static_cast<uint16_t>(b.fault == Fault::kNone ? b.value : 0);
  Decoded& d = decoded_[pc];
  if (d.first != first || d.second != second || d.size == 0) {
    const Disassembly parts = disassemble_parts(pc, first, second);
    d = Decoded{first, second, parts.call, parts.ret, parts.size, parts.target};
  }
  return d;
}

LineTable::Spot SourceStep::line_of(uint32_t pc) const {
  // A step over goes over the register accessors inlined from the board's
  // headers as part of the statement; a step goes into them, as into the
  // accessors that are called.
  return kind_ == SourceStepKind::kOver ? lines_.statement(pc) : lines_.spot(pc);
}

void SourceStep::begin(Machine& m) {
  const uint32_t pc = m.cpu().reg(15);
  line_ = line_of(pc);
  depth_ = 0;
  entering_ = false;
  fast_ = {};
  end_ = End::kGoing;
  halt_ = Halt::kNone;
  no_line_start_ = kind_ != SourceStepKind::kOut && !line_.known();
  start_inline_ = inline_depth_ && kind_ == SourceStepKind::kOver ? inline_depth_(pc) : 0;
}

bool SourceStep::deeper_inline(uint32_t pc) const {
  return kind_ == SourceStepKind::kOver && inline_depth_ && inline_depth_(pc) > start_inline_;
}

SourceStep::End SourceStep::advance(Machine& m, uint64_t cycles, const std::function<bool()>& interrupted) {
  if (end_ != End::kGoing) return end_;
  const uint64_t until = m.cycles() + cycles;
  for (unsigned n = 1; m.cycles() < until; ++n) {
    const bool going = fast_.active ? fast(m, until - m.cycles()) : one(m);
    if (!going) return end_;
    // A single step spends the core's yield: whoever waits for the machine
    // is asked after every few instructions and after each fast run.
    if ((fast_.active || n % 256 == 0) && interrupted && interrupted()) break;
  }
  return end_;
}

bool SourceStep::fast(Machine& m, uint64_t cycles) {
  DebugPoints& points = m.bus().debug_points();
  points.set_temporary_breakpoint(fast_.pc);
  const Halt h = m.run(cycles);
  points.set_temporary_breakpoint(std::nullopt);
  const uint32_t pc = m.cpu().reg(15);
  if (h == Halt::kNone) return true;  // the cycles ran out on the way
  if (h != Halt::kAddressBreak) return finish(End::kHalted, h);
  // The return point, but perhaps of a deeper call of the same function
  // (recursion) or inside an interrupt: only at the caller's stack and
  // exception level is it the return.
  const bool returned = pc == fast_.pc && m.cpu().reg(13) >= fast_.sp && ipsr_of(m) == fast_.ipsr;
  if (points.is_breakpoint(pc)) {
    fast_.active = false;
    return finish(End::kBreakpoint, h);
  }
  if (returned) {
    // The step's own stop, no breakpoint of the list: the faces tell the
    // step's end instead.
    fast_.active = false;
    m.forget_address_break();
    return depth_ > 0 || !stops_here(m);
  }
  if (pc != fast_.pc) return finish(End::kHalted, h);
  // Over the return point of the deeper call; the run goes on after it.
  const Halt s = m.step();
  if (stops_run(s)) return finish(End::kHalted, s);
  return true;
}

void SourceStep::run_through_exception(Machine& m, uint32_t ipsr) {
  // The exception's frame: the return address at +24, the xPSR at +28 (its
  // bit 9 says the frame was padded to 8 bytes), eight words in all.
  const uint32_t frame = m.cpu().reg(13);
  const BusResult ret = m.bus().peek(frame + 24, Width::k32);
  const BusResult psr = m.bus().peek(frame + 28, Width::k32);
  fast_ = {true, ret.value & ~1u, frame + 32 + ((psr.value >> 9) & 1u) * 4, ipsr};
}

bool SourceStep::one(Machine& m) {
  ++singles_;
  Cpu& cpu = m.cpu();
  const uint32_t pc = cpu.reg(15), sp = cpu.reg(13), ipsr = ipsr_of(m);
  const Decoded d = decode(m, pc);
  if (d.call) {
    // BL has its target in the instruction, BLX in its register.
    const uint32_t target = d.target ? *d.target : cpu.reg((m.bus().peek(pc, Width::k16).value >> 3) & 0xFu) & ~1u;
    // A function of the program's sources; the library's routines (in
    // assembly, or without lines) are gone through instruction by
    // instruction, since some return elsewhere than after the call (the
    // case tables add to the return address).
    const LineTable::Spot callee = lines_.spot(target);
    const bool has_lines = callee.known() && !lines_.is_assembly(callee.file);
    const Halt h = m.step();
    if (stops_run(h)) return finish(End::kHalted, h);
    if (entered_exception(m, ipsr)) {
      // An interrupt came before the call: it runs through, and the call is
      // looked at again after it.
      run_through_exception(m, ipsr);
      return true;
    }
    if (depth_ == 0 && kind_ == SourceStepKind::kLine && has_lines) {
      // Into the function: the step ends after its first line (its
      // prologue), where gdb's step stops.
      line_ = lines_.spot(cpu.reg(15));
      entering_ = true;
      entry_ = lines_.after_prologue(cpu.reg(15));
      if (m.debug_points().is_breakpoint(cpu.reg(15))) return finish(End::kBreakpoint, Halt::kAddressBreak);
      return !stops_here(m);
    }
    if (has_lines) {
      // A function with lines returns where it was called from: run to there.
      fast_ = {true, pc + d.size, sp, ipsr};
      return true;
    }
    ++depth_;
    if (m.debug_points().is_breakpoint(cpu.reg(15))) return finish(End::kBreakpoint, Halt::kAddressBreak);
    return true;
  }
  const Halt h = m.step();
  if (stops_run(h)) return finish(End::kHalted, h);
  if (entered_exception(m, ipsr)) {
    // An exception was taken (an interrupt before the instruction, an SVC or
    // a fault by it): the handler runs through to the stacked return point.
    run_through_exception(m, ipsr);
    return true;
  }
  if (m.debug_points().is_breakpoint(cpu.reg(15))) return finish(End::kBreakpoint, Halt::kAddressBreak);
  if (d.ret) {
    if (depth_ > 0) {
      --depth_;
      return depth_ > 0 || !stops_here(m);
    }
    // The function the step was in has returned: the step ends in its
    // caller, in the middle of the caller's line as gdb's does.
    return finish(lines_.spot(cpu.reg(15)).known() || kind_ == SourceStepKind::kOut ? End::kReturned : End::kNoLine);
  }
  if (depth_ > 0) return true;
  return !stops_here(m);
}

bool SourceStep::stops_here(Machine& m) {
  if (kind_ == SourceStepKind::kOut || no_line_start_) return false;  // only the return ends these
  const uint32_t pc = m.cpu().reg(15);
  const LineTable::Spot s = line_of(pc);
  if (!s.known() || lines_.is_assembly(s.file)) {
    finish(End::kNoLine);
    return true;
  }
  if (entering_) {
    // In the function just entered: through its prologue.
    if (pc == entry_) {
      finish(End::kArrived);
      return true;
    }
    return false;
  }
  if (pc >= line_.start && pc < line_.end) return false;
  // Inside an inlined call that the step over began outside of: on through
  // it, as through a call (looked at only where a row begins or is left).
  if (deeper_inline(pc)) return false;
  const bool same_line = s.file == line_.file && s.line == line_.line;
  if (pc == s.start && s.stmt && !same_line) {
    finish(End::kArrived);
    return true;
  }
  // In the middle of a line, at a row that is no statement, or in another
  // stretch of the same line: on to its end. The line the step compares
  // with becomes this one (not for a row that is no statement).
  const uint32_t file = line_.file, line = line_.line;
  line_ = s;
  if (pc == s.start && !s.stmt) {
    line_.file = file;
    line_.line = line;
  }
  return false;
}

}  // namespace labsim
