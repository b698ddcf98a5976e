// The exact fast-forward of wait loops (see Core::fast_forward_loop): the
// probe of one pass, the counting-loop check, the skip, and the memory of
// proven passes that spares a later arrival the probe.
#include <algorithm>

#include "sim/cpu/core.h"
#include "sim/cpu/decoder.h"
#include "sim/cpu/fast_forward.h"

namespace labsim {

LoopState loop_state(const Core& c) {
  LoopState s;
  std::memcpy(s.w, c.r, sizeof c.r);
  uint32_t* x = s.w + 16;
  x[0] = c.apsr();
  x[1] = c.ipsr;
  x[2] = c.other_sp;
  x[3] = c.primask;
  x[4] = c.control;
  x[5] = c.event_register;
  std::memcpy(x + 6, c.exc.pending, sizeof c.exc.pending);
  return s;
}

namespace {

// A longer pass is not worth watching (and is no wait loop).
constexpr unsigned kMaxPassInstructions = 4096;

// A counting pass: one register of r0-r12 changed by the step, every SRAM
// word the pass changed changed by the same step, the flags anyhow, the
// rest as it was; and the counter's path through the pass allows it.
bool counting_pass(const Core& c, const LoopState& before, const LoopState& after,
                   uint32_t branch_pc, CountingPass* out) {
  unsigned reg = 16;
  for (unsigned n = 0; n < 16; ++n) {
    if (before.w[n] == after.w[n]) continue;
    if (reg != 16 || n > 12) return false;
    reg = n;
  }
  if (reg == 16) return false;
  if (std::memcmp(before.w + 17, after.w + 17, sizeof before.w - 17 * sizeof(uint32_t)) != 0) {
    return false;
  }
  const uint32_t step = after.w[reg] - before.w[reg];
  for (const Bus::ProbeWord& w : c.bus.probe_words()) {
    uint32_t v;
    std::memcpy(&v, c.sram + (w.addr - Bus::kSramBase), 4);
    if (v != w.original && v - w.original != step) return false;
  }
  if (!analyse_counting_pass(c.ff.trace.data(), c.ff.trace.size(), branch_pc, reg, c.ff.changed,
                             c.sram, out)) {
    return false;
  }
  out->step = step;
  return true;
}

// The passes from the head at cycle `start` whose instructions all start
// before `mark`, the last of a pass starting `last` cycles after its first.
uint64_t passes_before(uint64_t mark, uint64_t start, uint64_t last, uint64_t period) {
  return mark > start + last ? (mark - start - last - 1) / period + 1 : 0;
}

}  // namespace

// The hints after a probe (or a remembered pass taken in its place): a
// wait loop is probed on every arrival; a loop that changes something
// (other than by counting) is probed more and more rarely.
void Core::fast_forward_hint(uint32_t branch_pc, bool repeats) {
  const uint32_t slot = (branch_pc - Bus::kSramBase) >> 1;
  if (repeats) {
    ff.wait[slot] = 0;
    ff.fails[slot] = 0;
    return;
  }
  // The first failure after a success is probed again at once: the pass
  // that enters a loop is often not like the rest (a counter saved by the
  // last pass of the loop's previous run still holds that run's value).
  if (ff.fails[slot] < 12) ++ff.fails[slot];
  ff.wait[slot] = ff.fails[slot] == 1 ? 0 : static_cast<uint16_t>((16u << ff.fails[slot]) - 1);
}

void Core::remember_pass(uint32_t branch_pc, const LoopState& before, uint64_t t0, uint64_t n0,
                         uint64_t period, uint64_t last, const CountingPass* counting) {
  if (!ff.memory) ff.memory = std::make_unique<WaitMemory>();
  RememberedPass p;
  p.before = before;
  p.code = ff.code;
  if (!bus.probe_rememberable()) return;
  p.inputs = bus.probe_sram_reads();
  {
    if (bus.probe_compared_states()) {
      // The devices came back to their states; only states that do not
      // follow time are taken again without running the pass (a timer
      // that runs on would be one pass ahead of the pass it skipped).
      for (const Bus::ProbeAccess& a : bus.probe_accesses()) {
        LoopProbe* d = bus.device_register(a.addr).probe;
        if (d != nullptr && std::find(p.state_devices.begin(), p.state_devices.end(), d) == p.state_devices.end()) {
          p.state_devices.push_back(d);
        }
      }
      std::vector<uint32_t>& other = ff.memory->scratch;
      other.clear();
      Bus::save_states_of(p.state_devices, p.device_states, *now);
      Bus::save_states_of(p.state_devices, other, *now + 1);
      if (other != p.device_states) return;
      p.states = true;
    }
    for (const auto& [begin, end] : bus.probe_sram_stores()) {
      if (std::find(ff.changed.begin(), ff.changed.end(), begin & ~3u) != ff.changed.end()) continue;
      const Width w = end - begin == 4 ? Width::k32 : end - begin == 2 ? Width::k16 : Width::k8;
      uint32_t v = 0;
      std::memcpy(&v, sram + (begin - Bus::kSramBase), end - begin);
      p.stored.push_back(Bus::ProbeSramRead{begin, v, w});
    }
    p.counts = counting != nullptr;
    if (counting != nullptr) {
      p.counting = *counting;
      p.changed = ff.changed;
      for (uint32_t addr : p.changed) {
        for (const Bus::ProbeWord& w : bus.probe_words()) {
          if (w.addr == addr) p.changed_before.push_back(w.original);
        }
      }
      if (p.changed_before.size() != p.changed.size()) return;
    }
    p.period = period;
    p.last = last;
    p.instructions = instructions - n0;
    p.accesses = bus.probe_accesses();
    // With the states compared, a read of a device that tells its state
    // repeats whatever its time (its state is checked on arrival), and a
    // write does what it did in the pass; any other read is checked on
    // arrival to give its value and stay so, and without the states any
    // write to be a no-op.
    for (Bus::ProbeAccess& a : p.accesses) {
      a.at -= t0;
      if (a.write) p.lowest_write_sp = std::min(p.lowest_write_sp, a.sp);
      if (a.write ? p.states : p.states && bus.device_tells_state(a.addr)) continue;
      p.checks.push_back(RememberedPass::Check{bus.device_register(a.addr), a.at, a.value, a.width, a.write});
    }
    p.sink = bus.access_sink();
    if (p.sink != nullptr) {
      p.log = bus.probe_log();
      for (Access& a : p.log) a.cycle -= t0;
    }
  }
  WaitMemory::Loop& loop = ff.memory->loops[branch_pc];
  loop.proven = true;
  for (unsigned i = 0; i < loop.used; ++i) {
    const RememberedPass& o = loop.passes[i];
    const bool same_reads = o.inputs.size() == p.inputs.size() &&
        std::equal(o.inputs.begin(), o.inputs.end(), p.inputs.begin(), [](const auto& a, const auto& b) {
          return a.addr == b.addr && a.value == b.value && a.width == b.width;
        });
    if (o.before == before && same_reads) {
      loop.passes[i] = std::move(p);
      return;
    }
  }
  if (loop.used < WaitMemory::kStatesPerLoop) {
    loop.passes[loop.used++] = std::move(p);
  } else {
    loop.passes[loop.next] = std::move(p);
    loop.next = (loop.next + 1) % WaitMemory::kStatesPerLoop;
  }
}

namespace {

// Whether the state `now` is the remembered pass's, or for a counting pass
// its state but for the counter (by *delta): every pass repeats the
// remembered one but for the counter and its saved copies (see
// counting_loop.h), so the pass from here is that pass shifted.
bool same_start(const RememberedPass& p, const LoopState& now, uint32_t* delta) {
  *delta = 0;
  if (!p.counts) return p.before == now;
  const unsigned reg = p.counting.reg;
  if (std::memcmp(p.before.w, now.w, reg * sizeof(uint32_t)) != 0) return false;
  if (std::memcmp(p.before.w + reg + 1, now.w + reg + 1, sizeof now.w - (reg + 1) * sizeof(uint32_t)) != 0) {
    return false;
  }
  *delta = now.w[reg] - p.before.w[reg];
  return true;
}

}  // namespace

// Whether the pass's code and its inputs from SRAM are as they were (the
// counter's saved copies shifted by delta, as the counter is).
bool Core::same_inputs(const RememberedPass& p, uint32_t delta) const {
  for (const auto& [granule, writes] : p.code) {
    if (code_writes[granule] != writes) return false;
  }
  for (const Bus::ProbeSramRead& in : p.inputs) {
    uint32_t v = 0;
    std::memcpy(&v, sram + (in.addr - Bus::kSramBase), bytes_of(in.width));
    uint32_t expected = in.value;
    if (delta != 0 && std::find(p.changed.begin(), p.changed.end(), in.addr & ~3u) != p.changed.end()) {
      if (in.width != Width::k32) return false;
      expected += delta;
    }
    if (v != expected) return false;
  }
  for (const Bus::ProbeSramRead& st : p.stored) {
    uint32_t v = 0;
    std::memcpy(&v, sram + (st.addr - Bus::kSramBase), bytes_of(st.width));
    if (v != st.value) return false;
  }
  for (size_t i = 0; i < p.changed.size(); ++i) {
    uint32_t v;
    std::memcpy(&v, sram + (p.changed[i] - Bus::kSramBase), 4);
    if (v != p.changed_before[i] + delta) return false;
  }
  return true;
}

bool Core::take_remembered(uint32_t branch_pc, const LoopState& before) {
  if (!ff.memory) return false;
  WaitMemory::Loop* found = ff.memory->find(branch_pc);
  if (found == nullptr) return false;
  WaitMemory::Loop& loop = *found;
  const RememberedPass* p = nullptr;
  uint32_t delta = 0;
  for (unsigned i = 0; i < loop.used && p == nullptr; ++i) {
    const RememberedPass& c = loop.passes[i];
    // The link register first (never a counter): the states a loop is
    // remembered from are mostly its callers'.
    if (c.before.w[14] != before.w[14]) continue;
    if (same_start(c, before, &delta) && same_inputs(c, delta)) p = &c;
  }
  if (p == nullptr) {
    // A loop that was proven from other states: the pass that enters it
    // is often unlike the rest (registers the caller left, which the pass
    // overwrites), so one pass runs before the probe.
    if (loop.proven && !loop.let_one_pass) {
      loop.let_one_pass = true;
      return true;
    }
    loop.let_one_pass = false;
    return false;
  }
  loop.let_one_pass = false;
  const uint64_t t0 = *now;
  const uint64_t mark = std::min(attention.load(std::memory_order_relaxed), sched.next_event());
  if (t0 >= mark || p->sink != bus.access_sink()) return false;
  if (p->states) {
    std::vector<uint32_t>& states = ff.memory->scratch;
    states.clear();
    Bus::save_states_of(p->state_devices, states, t0);
    if (states != p->device_states) return false;
  }
  uint64_t passes = passes_before(mark, t0, p->last, p->period);
  for (const RememberedPass::Check& c : p->checks) {
    if (c.write) {
      if (!Bus::device_write_is_noop(c.reg, c.width, c.value)) return false;
      continue;
    }
    // Pass i (from 0) makes this read `period * i` after its first.
    const uint64_t at = t0 + c.at;
    uint64_t until = 0;
    if (!Bus::device_read_repeats(c.reg, c.width, c.value, at, &until)) return false;
    passes = std::min(passes, passes_before(until, at, 0, p->period));
  }
  passes = std::min(passes, (Scheduler::kNever - 1 - t0) / p->period);
  CountingPass counting = p->counting;
  counting.compare_x += delta;
  // A counting loop ends where its closing branch falls through; the first
  // pass is the remembered one, whose branch was taken (shifted by delta,
  // it must be taken too).
  if (p->counts && passes > 0) {
    if (!counting_branch_taken(counting, counting.compare_x)) return false;
    passes = 1 + counting_passes(counting, passes - 1);
  }
  if (passes == 0) return false;
  bus.replay_remembered(p->log, p->accesses, p->lowest_write_sp, t0, passes, p->period);
  *now += passes * p->period;
  instructions += passes * p->instructions;
  ff.passes += passes;
  if (p->counts) {
    const uint32_t add = static_cast<uint32_t>(passes) * counting.step;
    r[counting.reg] += add;
    for (uint32_t addr : p->changed) {
      uint32_t v;
      std::memcpy(&v, sram + (addr - Bus::kSramBase), 4);
      bus.poke(addr, Width::k32, v + add);
    }
    if (counting.has_compare) {
      const uint32_t last_x = counting.compare_x + static_cast<uint32_t>(passes - 1) * counting.step;
      const unsigned f = counting_flags(counting, last_x);
      set_nz_flags((f & 8u) != 0, (f & 4u) != 0);
      c_flag = static_cast<uint8_t>((f >> 1) & 1u);
      v_flag = static_cast<uint8_t>(f & 1u);
    }
  }
  fast_forward_hint(branch_pc, true);
  return true;
}

// A wait loop: the pass starting at the loop head leaves registers, flags
// and memory as they were (its stores write what memory holds), its device
// writes change nothing and its device reads give values that stay the same
// until a known cycle. Then every further pass is the same pass, so time
// and the instruction count advance by whole passes: up to the last pass
// whose instructions all start before the run's attention mark (the limit
// or the next event) and whose device reads all happen before their values
// can change. The run loop goes on from the loop head at the exact cycle
// that many passes would have reached.
void Core::fast_forward_loop(uint32_t branch_pc) {
  const uint32_t head = r[15];
  const LoopState before = loop_state(*this);
  if (take_remembered(branch_pc, before)) return;
  ++ff.probes;
  const uint64_t t0 = *now;
  const uint64_t n0 = instructions;
  uint64_t last_start = t0;
  bool same = false;
  bool at_head = false;
  bus.begin_probe();
  ff.trace.clear();
  ff.code.clear();
  // Each granule of the pass's code, marked (a store into it moves its
  // count) and kept with its count.
  uint32_t last_granule = ~0u;  // most instructions follow one in their granule
  auto note_code = [this, &last_granule](uint32_t off) {
    const uint32_t g = off >> Bus::kCodeGranuleBits;
    last_granule = g;
    bus.mark_code(off);
    for (const auto& c : ff.code) {
      if (c.first == g) return;
    }
    ff.code.emplace_back(g, code_writes[g]);
  };
  for (unsigned k = 0; k < kMaxPassInstructions; ++k) {
    const uint64_t mark = attention.load(std::memory_order_relaxed);
    if (*now >= mark || *now >= sched.next_event()) break;  // the run loop attends to it
    const uint32_t pc = r[15];
    const uint32_t off = pc - Bus::kSramBase;
    if (off >= Bus::kSramSize) break;
    uint16_t op;
    std::memcpy(&op, sram + off, 2);
    // The code of a remembered pass: a store into it moves the generation.
    if ((off >> Bus::kCodeGranuleBits) != last_granule) note_code(off);
    if ((op >> 11) >= 0x1Du && off + 2 < Bus::kSramSize && ((off + 2) >> Bus::kCodeGranuleBits) != last_granule) {
      note_code(off + 2);
    }
    last_start = *now;
    ff.trace.emplace_back();
    std::memcpy(ff.trace.back().r, r, sizeof r);
    r[15] = pc + 2;
    ++instructions;
    *now += thumb16_handlers()[op](*this, op) & kCycleMask;
    if (!bus.probe_ok() || idle != Idle::kNone || svc_waiting || pending_stop != CpuStop::kNone ||
        locked_up || !thumb || ipsr != before.w[17] || attention.load(std::memory_order_relaxed) == 0) {
      break;
    }
    if (r[15] == head) {
      at_head = true;
      break;
    }
  }
  const bool clean = bus.end_probe();
  // The SRAM words the pass changed (a wait loop changes none).
  std::vector<uint32_t>& changed = ff.changed;
  changed.clear();
  for (const Bus::ProbeWord& w : bus.probe_words()) {
    uint32_t v;
    std::memcpy(&v, sram + (w.addr - Bus::kSramBase), 4);
    if (v != w.original) changed.push_back(w.addr);
  }
  CountingPass counting;
  bool counts = false;
  if (at_head && clean) {
    const LoopState after = loop_state(*this);
    same = changed.empty() && after == before;
    if (!same) counts = counting_pass(*this, before, after, branch_pc, &counting);
  }
  if (at_head && clean && (same || counts)) {
    remember_pass(branch_pc, before, t0, n0, *now - t0, last_start - t0, counts ? &counting : nullptr);
  }
  uint64_t passes = 0;
  if ((same || counts) && clean) {
    const uint64_t period = *now - t0;
    const uint64_t start = *now;  // the head of the first skipped pass
    // Every instruction of a skipped pass starts before the mark.
    const uint64_t mark = std::min(attention.load(std::memory_order_relaxed), sched.next_event());
    const uint64_t last = last_start - t0;
    passes = mark > start + last ? (mark - start - last - 1) / period + 1 : 0;
    // Each device read of skipped pass i (from 0) happens `period * (i + 1)`
    // after its recorded cycle, before the value it saw can change.
    for (unsigned i = 0; i < bus.probe_read_count(); ++i) {
      const Bus::ProbeRead& rd = bus.probe_reads()[i];
      const uint64_t p = rd.stable_until > rd.at ? (rd.stable_until - rd.at - 1) / period : 0;
      passes = std::min(passes, p);
    }
    passes = std::min(passes, (Scheduler::kNever - 1 - *now) / period);
    // A counting loop ends where its closing branch falls through.
    if (counts) passes = counting_passes(counting, passes);
    // With the access log on, the skipped passes' accesses are written out
    // (and a trace of the pins hears their changes).
    if (passes > 0) bus.replay_probe(passes, period);
    *now += passes * period;
    instructions += passes * (instructions - n0);
    ff.passes += passes;
    if (counts && passes > 0) {
      // The counter, its saved copies and the flags of the last skipped
      // pass's compare.
      const uint32_t add = static_cast<uint32_t>(passes) * counting.step;
      r[counting.reg] += add;
      for (uint32_t addr : changed) {
        uint32_t v;
        std::memcpy(&v, sram + (addr - Bus::kSramBase), 4);
        // Through the bus, so that code decoded from the word is dropped.
        bus.poke(addr, Width::k32, v + add);
      }
      if (counting.has_compare) {
        const unsigned f = counting_flags(counting, counting.compare_x + add);
        set_nz_flags((f & 8u) != 0, (f & 4u) != 0);
        c_flag = static_cast<uint8_t>((f >> 1) & 1u);
        v_flag = static_cast<uint8_t>(f & 1u);
      }
    }
  }
  // A probe that could not run a single instruction (something was due at
  // once) tells nothing.
  if ((same || counts) && clean) {
    fast_forward_hint(branch_pc, true);
  } else if (instructions != n0) {
    fast_forward_hint(branch_pc, false);
  }
}

}  // namespace labsim
