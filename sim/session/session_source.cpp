// The session's steps by source line (source_step.h): on the runner's
// thread for the faces, on the caller's for tests and scripts, and the
// sentence that tells how each ended.
#include "sim/session/session.h"

namespace labsim {

void Session::set_step_note(std::string note, uint64_t cycle) {
  std::lock_guard<std::mutex> lock(step_note_mutex_);
  step_note_ = std::move(note);
  step_note_cycle_ = cycle;
}

std::string Session::source_step_note() {
  const Runner::Status st = runner_.status();
  std::lock_guard<std::mutex> lock(step_note_mutex_);
  // Told only while the board stands where the step left it.
  if (!st.paused || st.cycles != step_note_cycle_) return "";
  return step_note_;
}

std::string Session::step_sentence(Machine& m, const SourceStep& step) {
  const std::string name = source_step_name(step.kind());
  const uint32_t pc = m.cpu().reg(15);
  const std::string here = describe_with_line(m, lines(), pc);
  std::string s = name + ": ";
  if (step.started_without_line()) s += "no source line where it began, so it ran until that function returned; ";
  switch (step.end()) {
    case SourceStep::End::kArrived: return s + "at " + here;
    case SourceStep::End::kReturned: return s + "returned to " + here;
    case SourceStep::End::kNoLine: return s + "stopped at " + here + ", which has no source line";
    case SourceStep::End::kBreakpoint: return s + "stopped at the breakpoint at " + here;
    case SourceStep::End::kHalted: return s + m.halt_message();
    case SourceStep::End::kGoing: break;
  }
  return s + "stopped at " + here;
}

std::string Session::source_step(SourceStepKind kind) {
  const LineTable& table = lines();
  if (table.empty()) return "the image has no line information: step by instruction instead";
  lift_temporary();
  runner_.pause();
  if (Runner::halt_is_final(runner_.status().halt)) return "the program has ended: reset runs it again";
  auto step = std::make_shared<SourceStep>(table, kind);
  const DebugInfo& info = debug_info();  // read now, not in the runner's slice
  step->set_inline_depth([&info](uint32_t pc) { return info.inline_depth(pc); });
  runner_.with_machine([&](Machine& m) { step->begin(m); });
  set_step_note("", 0);
  runner_.run_job([this, step](Machine& m, uint64_t cycles, const std::function<bool()>& interrupted) {
    const SourceStep::End e = step->advance(m, cycles, interrupted);
    if (e == SourceStep::End::kGoing) return Halt::kNone;
    set_step_note(step_sentence(m, *step), m.cycles());
    // The machine's own halt where it halted; else a stop of the runner's.
    return e == SourceStep::End::kHalted ? step->halt() : Halt::kStopped;
  });
  return "";
}

Session::SourceStepResult Session::source_step_now(SourceStepKind kind, uint64_t max_cycles) {
  SourceStepResult r;
  const LineTable& table = lines();
  if (table.empty()) {
    r.message = "the image has no line information: step by instruction instead";
    return r;
  }
  lift_temporary();
  runner_.pause();
  set_step_note("", 0);
  const DebugInfo& info = debug_info();
  return runner_.with_machine([&](Machine& m) {
    SourceStep step(table, kind);
    step.set_inline_depth([&info](uint32_t pc) { return info.inline_depth(pc); });
    step.begin(m);
    const uint64_t start = m.cycles();
    // In parts, so that the count of single steps is looked at between them.
    constexpr uint64_t kPart = Scheduler::kCpuHz / 1000;
    while (step.end() == SourceStep::End::kGoing && m.cycles() - start < max_cycles &&
           step.single_steps() < kMaxSourceSingleSteps) {
      step.advance(m, std::min(kPart, max_cycles - (m.cycles() - start)));
    }
    r.end = step.end();
    r.halt = step.halt();
    if (r.end == SourceStep::End::kGoing) {
      r.message = std::string(source_step_name(kind)) + ": the line did not end within " +
                  std::to_string((m.cycles() - start) / (Scheduler::kCpuHz / 1000)) + " ms of board time and " +
                  std::to_string(step.single_steps()) +
                  " instructions (a loop on one line, or a wait for an input): stopped at " +
                  describe_with_line(m, table, m.cpu().reg(15));
    } else {
      r.message = step_sentence(m, step);
    }
    set_step_note(r.message, m.cycles());
    return r;
  });
}

}  // namespace labsim
