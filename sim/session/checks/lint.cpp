// Lint of a case's run from its trace (see lint.h).
#include "sim/session/checks/lint.h"

#include <map>
#include <set>
#include <tuple>

#include "sim/env/lint.h"

namespace labsim::checks {

std::vector<LintWarning> lint(const Trace& t) {
  Machine& m = *t.machine;
  std::vector<LintWarning> out;

  // Accesses the register map does not list, as the bus saw them, in the
  // sentence every face gives (sim/env/lint.h); counted here by place (pc,
  // address, width, direction) from the log.
  std::map<std::tuple<uint32_t, uint32_t, unsigned, bool>, uint64_t> counts;
  for (const TraceAccess& a : t.log) counts[{a.pc, a.address, bits_of(a.width), a.write}]++;
  std::set<std::string> unlisted;  // as the machine's warnings() words them, to skip there
  for (const Bus::UnlistedAccess& u : m.bus().unlisted()) {
    const uint64_t n = counts[{u.pc, u.address, bits_of(u.width), u.write}];
    const WarningKind kind = unlisted_kind(u) == UnlistedKind::kReadOnly ? WarningKind::kReadOnly : WarningKind::kUnlisted;
    out.push_back({kind, unlisted_warning(u, [&t](uint32_t a) { return pc_text(t, a); }, n)});
    unlisted.insert(unlisted_warning(u, [&m](uint32_t a) { return m.describe_pc(a); }));
  }
  for (const std::string& w : m.warnings()) {
    if (unlisted.count(w)) continue;
    if (w.rfind("display:", 0) == 0) {
      out.push_back({WarningKind::kDisplay, w});
    } else {
      out.push_back({WarningKind::kEnvironment, w});
    }
  }

  // The machine's own lint: the off-screen display calls by place and the
  // interrupts enabled over their traps; its stores into code come last.
  std::vector<RunLint::Finding> found = m.lint().findings([&t](uint32_t a) { return pc_text(t, a); });
  auto take = [&](RunLint::Kind kind, WarningKind as) {
    for (const RunLint::Finding& f : found) {
      if (f.kind == kind) out.push_back({as, f.text});
    }
  };
  take(RunLint::Kind::kDisplay, WarningKind::kDisplay);
  take(RunLint::Kind::kTrap, WarningKind::kTrap);

  if (t.ending.kind == "interrupt storm" && !t.entries.empty()) {
    uint32_t handler = t.entries.back().address;
    out.push_back({WarningKind::kStorm, "the handler " + pc_text(t, handler) +
                                            " returns without clearing its pending source, so it is taken again at once and "
                                            "the main program no longer runs"});
  }

  // The stack pointer below the stack room (the linker script's
  // __stack_room_start; without it, the end of the image's data).
  uint32_t floor = 0;
  if (const Symbol* room = m.image().find("__stack_room_start")) {
    floor = room->address;
  } else {
    for (const Segment& s : m.image().segments()) {
      if (s.address + s.memsz <= Bus::kVectorTable) floor = std::max(floor, s.address + s.memsz);
    }
  }
  if (t.lowest_sp < floor) {
    out.push_back({WarningKind::kStack, "the stack pointer went down to " + lint_hex(t.lowest_sp) + " at pc " +
                                            pc_text(t, t.lowest_sp_pc) + ", below the stack room, which begins at " +
                                            lint_hex(floor)});
  }

  take(RunLint::Kind::kCode, WarningKind::kCode);
  return out;
}

}  // namespace labsim::checks
