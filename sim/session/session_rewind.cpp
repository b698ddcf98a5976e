// The session's step back by a frame of the display: over the run's
// history (history.h), the machine taken back to where the screen last
// held a finished picture.
#include <algorithm>
#include <optional>
#include <set>

#include "sim/session/session.h"

namespace labsim {
namespace {

// While the step runs the past again: the faces hear nothing and the
// debugger's breakpoints and watches are out of the way (as the history's
// own replays have them).
struct Hush {
  Machine& m;
  std::function<void(bool)> quiet;
  std::set<uint32_t> breakpoints;
  std::set<Watch> watches;
  Hush(Machine& machine, std::function<void(bool)> q) : m(machine), quiet(std::move(q)) {
    quiet(true);
    breakpoints = m.debug_points().breakpoints();
    watches = m.debug_points().watches();
    m.clear_debug_points();
  }
  ~Hush() {
    m.set_service_observer({});
    for (uint32_t a : breakpoints) m.add_breakpoint(a);
    for (const Watch& w : watches) m.add_watch(w.addr, w.len, w.kind);
    quiet(false);
  }
  Hush(const Hush&) = delete;
  Hush& operator=(const Hush&) = delete;
};

// Cycles before the closing call that go by single steps.
constexpr uint64_t kStepMargin = 2048;

}  // namespace

bool Session::step_back_frame() {
  lift_temporary();
  runner_.pause();
  return runner_.with_machine([&](Machine& m) { return frame_back(m); });
}

bool Session::step_back_line() {
  lift_temporary();
  runner_.pause();
  const LineTable& table = lines();
  if (table.empty()) return false;
  return runner_.with_machine([&](Machine& m) {
    const uint64_t now = m.cycles();
    auto line = [&] { return table.where(m.cpu().reg(15)); };
    const std::string start = line();
    std::string target;  // the line before the present one
    std::optional<uint64_t> first;  // the earliest instruction of its run found so far
    for (size_t n = 0; n < kMaxLineSteps && history_.step_back(); ++n) {
      const std::string here = line();
      if (here.empty()) continue;  // code without a line (startup, a library's)
      if (target.empty()) {
        if (here == start) continue;
        target = here;
      } else if (here != target) {
        break;
      }
      first = m.cycles();
    }
    if (!first || !history_.go_to(*first)) {
      history_.go_to(now);
      return false;
    }
    return true;
  });
}

std::string Session::travel_to(uint64_t cycle) {
  lift_temporary();
  runner_.pause();
  return runner_.with_machine([&](Machine& m) -> std::string {
    if (!history_.enabled()) return "the history is off";
    cycle = std::clamp(cycle, history_.begin(), std::max(history_.end(), m.cycles()));
    std::string error;
    // A cycle inside an instruction leaves the board at the boundary after it.
    if (history_.go_to(cycle, &error) || m.cycles() >= cycle) return "";
    return error;
  });
}

bool Session::frame_back(Machine& m) {
  const uint64_t now = m.cycles();
  const uint64_t frames_now = m.display().frames();
  if (!history_.enabled() || frames_now == 0) return false;
  // The newest moment before `hi` whose frame count is below the present's
  // holds the closing call between it and `hi`.
  uint64_t hi = now;
  std::optional<uint64_t> from;
  while (hi > 0) {
    const std::optional<MachineState> st = history_.saved_at_or_before(hi - 1);
    if (!st) break;
    if (st->display.frames_ < frames_now) {
      from = st->cycle();
      break;
    }
    hi = st->cycle();
  }
  if (!from || !history_.go_to(*from)) {
    history_.go_to(now);
    return false;
  }
  auto quiet = [this](bool q) { quiet_faces(q); };
  // The run from there to `hi`: the last call that closed a frame, by the
  // frame count it left (each close adds one).
  uint64_t closed = 0;  // the count after the last close, 0: none
  uint64_t seen_at = 0;  // the cycle the service observer heard it in
  {
    Hush hush(m, quiet);
    uint64_t count = m.display().frames();
    m.set_service_observer([&](uint8_t, uint32_t) {
      if (m.display().frames() == count) return;
      count = m.display().frames();
      closed = count;
      seen_at = m.cycles();
    });
    while (m.cycles() < hi) {
      const uint64_t at = m.cycles();
      const Halt h = m.run(hi - m.cycles());
      if (h == Halt::kWatchpoint) m.bus().take_watch_hit();
      if (Runner::halt_is_final(h) || m.cycles() == at) break;
    }
  }
  if (closed == 0) {
    history_.go_to(now);
    return false;
  }
  // Again from the moment: the boundary before the instruction whose call
  // made the count `closed`.
  history_.go_to(*from);
  uint64_t before = m.cycles();
  {
    Hush hush(m, quiet);
    while (m.cycles() + kStepMargin < seen_at) {
      const uint64_t at = m.cycles();
      const Halt h = m.run(seen_at - kStepMargin - m.cycles());
      if (h == Halt::kWatchpoint) m.bus().take_watch_hit();
      if (Runner::halt_is_final(h) || m.cycles() == at) break;
    }
    while (m.display().frames() < closed && m.cycles() < hi) {
      before = m.cycles();
      const Halt h = m.step();
      if (h == Halt::kWatchpoint) m.bus().take_watch_hit();
      if (Runner::halt_is_final(h) || m.cycles() == before) break;
    }
  }
  if (m.display().frames() < closed || !history_.go_to(before)) {
    history_.go_to(now);
    return false;
  }
  return true;
}

}  // namespace labsim
