// The run loop. The hot loop runs from the block cache (block_cache.h) and
// looks at one mark (attention); everything rare (events, exception entry,
// sleeping, stops, limits) is handled in slow_checks(). Single steps and the
// checked loop of breakpoints and watches fetch and decode every instruction
// through the handler table.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <iterator>

#include "sim/cpu/block_cache.h"
#include "sim/cpu/core.h"
#include "sim/cpu/cycles.h"
#include "sim/cpu/decoder.h"
#include "sim/cpu/execute.h"
#include "sim/cpu/execute_inl.h"
#include "sim/cpu/hex.h"

namespace labsim {

namespace {

bool is_trap_address(uint32_t pc) {
  return pc >= kTrapBase && pc < kTrapBase + 2 * kNumExceptions;
}

}  // namespace

// Everything the hot loop does not do. Returns true when the run ends.
bool Core::slow_checks(CpuStop* stop, bool single) {
  for (;;) {
    if (locked_up) {
      *stop = CpuStop::kLockup;
      return true;
    }
    if (*now >= sched.next_event()) {
      sched.run_due();
      update_attention();
    }
    if (svc_waiting) {
      svc_waiting = false;
      service_svc();
      continue;
    }
    if (pending_stop != CpuStop::kNone) {
      *stop = pending_stop;
      pending_stop = CpuStop::kNone;
      update_attention();
      return true;
    }
    // Each request is looked at with a plain load first: the exchange is a
    // locked instruction, and the slow checks run on every SVC.
    if (stop_requested.load(std::memory_order_relaxed) && stop_requested.exchange(false, std::memory_order_relaxed)) {
      update_attention();
      *stop = CpuStop::kStopRequested;
      return true;
    }
    // A step always executes its instruction: a yield asked for a run is spent.
    if (yield_requested.load(std::memory_order_relaxed) && yield_requested.exchange(false, std::memory_order_relaxed) &&
        !single) {
      update_attention();
      *stop = CpuStop::kNone;
      return true;
    }
    if (!thumb) {
      // The branch that cleared bit 0 has completed; the instruction at its
      // target faults (INVSTATE).
      thumb = true;
      raise_fault_at("execution in ARM state at " + hex32(r[15]) +
                         " (branch target without the Thumb bit)",
                     r[15]);
      continue;
    }
    if (take_ready) {
      int prio = 0;
      unsigned n = best_pending(&prio);
      if (!enter_exception(n)) continue;  // locked up: reported above
      if (single) {
        *stop = CpuStop::kNone;
        return true;
      }
      continue;
    }
    if (idle != Idle::kNone) {
      bool spin = idle == Idle::kSpin;
      if (!spin && could_wake()) {
        idle = Idle::kNone;
        update_attention();
        continue;
      }
      if (spin && parked()) {
        idle = Idle::kNone;  // the pc stays at the branch itself
        update_attention();
        *stop = CpuStop::kParked;
        return true;
      }
      // Sleep: skip time to the next event (or the run's end); nothing polls.
      uint64_t wake = std::min(sched.next_event(), limit);
      if (wake == Scheduler::kNever) {
        *stop = CpuStop::kParked;
        return true;
      }
      if (*now < wake) *now = wake;
      if (spin) idle = Idle::kNone;  // execute the branch again after the skip
      if (*now >= sched.next_event()) continue;
      update_attention();
      if (*now >= limit) {
        *stop = CpuStop::kNone;
        return true;
      }
      if (single) {
        *stop = CpuStop::kNone;
        return true;
      }
      continue;
    }
    if (*now >= limit) {
      *stop = CpuStop::kNone;
      return true;
    }
    update_attention();
    return false;
  }
}

// A pc outside SRAM: an environment trap address, or a HardFault.
bool Core::fetch_outside_sram(CpuStop* stop) {
  uint32_t pc = r[15];
  if (is_trap_address(pc)) {
    trap_exception = (pc - kTrapBase) / 2;
    BusResult ret = bus.peek(r[13] + 24, Width::k32);
    trap_return = ret.value;
    *stop = CpuStop::kTrap;
    return true;
  }
  raise_fault_at("execution from non-executable address " + hex32(pc), pc);
  return false;
}

bool Core::execute_one(CpuStop* stop) {
  uint32_t pc = r[15];
  uint32_t off = pc - Bus::kSramBase;
  if (off >= Bus::kSramSize) return fetch_outside_sram(stop);
  uint16_t op;
  std::memcpy(&op, sram + off, 2);
  r[15] = pc + 2;
  ++instructions;
  uint32_t cyc = thumb16_handlers()[op](*this, op) & kCycleMask;
  *now += cyc;
  if (bus.watch_hit_pending()) {
    *stop = CpuStop::kWatchpoint;
    return true;
  }
  return false;
}

CpuStop Core::run_checked() {
  CpuStop stop = CpuStop::kNone;
  bool first = true;
  const bool resume_over = at_break;
  at_break = false;
  // The run resumes over the breakpoint it last stopped at; an exception
  // entry taken before that first instruction lands on a new address,
  // whose breakpoint does count.
  for (;;) {
    if (*now >= attention.load(std::memory_order_relaxed) || *now >= sched.next_event()) {
      if (slow_checks(&stop, false)) return stop;
    }
    if (bus.debug_points().is_breakpoint(r[15]) && !(first && resume_over && r[15] == break_pc)) {
      at_break = true;
      break_pc = r[15];
      return CpuStop::kAddressBreak;
    }
    first = false;
    if (execute_one(&stop)) return stop;
  }
}

namespace {

// The handlers' view of run_blocks: r[15] (the next halfword) and the
// counter for the instruction at e, and the attention mark after a device
// access (see the clock in run_blocks); no watch or probe sees SRAM there.
struct BlockSync {
  static constexpr bool kPlainSram = true;
  static constexpr bool kFlags = true;
  static constexpr uint64_t kFarCycles = uint64_t{1} << 62;
  Core& core;
  const DecodedOp*& e;
  uint64_t& mark;
  int64_t& left;
  uintptr_t bias;
  uint64_t now() const { return mark - static_cast<uint64_t>(left); }
  // The mark, capped at kFarCycles from the counter so that `left` stays a
  // positive signed number until it is reached (a run that long ends in
  // the slow checks, which load it anew).
  void load_mark(uint64_t counter) {
    mark = std::min(core.attention.load(std::memory_order_relaxed), counter + kFarCycles);
    left = static_cast<int64_t>(mark - counter);
  }
  void to_core() {
    core.r[15] = static_cast<uint32_t>((reinterpret_cast<uintptr_t>(e) - bias) >> 3) + 2;
    *core.now = now();
  }
  void from_core() { load_mark(now()); }
};

}  // namespace

CpuStop Core::run_blocks() {
  // Threaded dispatch over the block cache: every handler's inlined body
  // ends with its own copy of the dispatch, an indirect jump through the
  // next entry, so the branch predictor sees one jump site per instruction
  // kind. The clock (the counter and the instruction count) and the entry
  // of the instruction (which gives its pc) live in registers. Before every
  // handler of kind full the pc and the counter are stored (so a device
  // read sees the exact time); a memory handler stores them itself when an
  // access leaves plain SRAM; other handlers skip that. Handlers never move
  // the counter themselves (what does, runs in slow_checks). The entry is
  // taken from r[15] again after a branch (kPcWritten) and the slow checks.
  //
  // Below the handlers' bodies (op_*, variant_*, op32_*, and the pure ones'
  // unchecked_* and flagless_*) come the ways out of the hot path:
  // op_decode (an entry not decoded yet), op_end_of_sram (the guard entry),
  // near_mark (the mark falls inside the next segment), stop_seen (a stop
  // requested from another thread), probe (a backward branch whose hint is
  // due), and left_sram, slow, checks and outside (everything slow_checks()
  // and fetch_outside_sram() see to).
  // The labels by slot (Core::BlockLabels): every handler checked, the
  // pure ones also unchecked and flagless (their bodies are below).
#define LABSIM_OP(name, ...) &&op_##name,
#define LABSIM_VARIANT(name, ...) &&variant_##name,
#define LABSIM_OP32(name, ...) &&op32_##name,
#define LABSIM_UNCHECKED_OP(name, ...) &&unchecked_##name,
#define LABSIM_UNCHECKED_VARIANT(name, ...) &&unchecked_variant_##name,
#define LABSIM_FLAGLESS_OP(name, ...) &&flagless_##name,
#define LABSIM_FLAGLESS_VARIANT(name, ...) &&flagless_variant_##name,
  static const void* const kChecked[] = {LABSIM_HANDLERS_16(LABSIM_OP) LABSIM_VARIANTS(LABSIM_VARIANT)
                                             LABSIM_HANDLERS_32(LABSIM_OP32)};
  static const void* const kUnchecked[] = {LABSIM_HANDLERS_16(LABSIM_UNCHECKED_OP)
                                               LABSIM_VARIANTS(LABSIM_UNCHECKED_VARIANT)};
  static const void* const kFlagless[] = {LABSIM_HANDLERS_16(LABSIM_FLAGLESS_OP)
                                              LABSIM_VARIANTS(LABSIM_FLAGLESS_VARIANT)};
#undef LABSIM_FLAGLESS_VARIANT
#undef LABSIM_FLAGLESS_OP
#undef LABSIM_UNCHECKED_VARIANT
#undef LABSIM_UNCHECKED_OP
#undef LABSIM_OP32
#undef LABSIM_VARIANT
#undef LABSIM_OP
  static_assert(std::size(kChecked) == kSlots && std::size(kUnchecked) == kSlots16 + kSlotsVariant);
  const BlockLabels labels{kChecked, kUnchecked, kFlagless};
  if (!blocks.entries) attach_block_cache(&&op_decode, &&op_end_of_sram);
  // Entry i is the halfword at kSramBase + 2 * i: the entry of pc is at
  // 8 * pc from a biased base, and the pc of an entry at an eighth of its
  // distance from there.
  const uintptr_t bias = reinterpret_cast<uintptr_t>(blocks.entries.get()) - uintptr_t{Bus::kSramBase} * 8;
  auto entry_of = [bias](uint32_t pc) { return reinterpret_cast<const DecodedOp*>(bias + uintptr_t{pc} * 8); };
  auto pc_of = [bias](const DecodedOp* e) {
    return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(e) - bias) >> 3);
  };

  CpuStop stop = CpuStop::kNone;
  at_break = false;
  const DecodedOp* e = nullptr;  // the instruction being executed (or next)
  uint32_t result = 0;
  uint32_t probe_branch = 0;  // the backward branch that sent the loop to probe
  // The clock: the cycles left until the attention mark rather than the
  // counter, so that one subtraction both advances time and tells when the
  // mark is reached; the counter is mark - left. The instruction count is
  // the counter minus `skew`, the cycles instructions took beyond one each,
  // so that a one-cycle instruction moves `left` alone. Only a handler that
  // is not pure (a device access, exception state) can lower the mark on
  // this thread, so it is loaded again after those and after every exit
  // from the hot path. A stop requested from another thread lowers it too;
  // that one is seen at the next backward branch (every loop has one, or a
  // handler of kind full).
  uint64_t mark = 0;
  int64_t left = 0;
  uint64_t skew = 0;
  BlockSync sync{*this, e, mark, left, bias};
  // An instruction of `cycles` cycles.
#define LABSIM_STEP(cycles)                  \
  do {                                       \
    const uint32_t step_cycles = (cycles);   \
    left -= step_cycles;                     \
    skew += uint64_t{step_cycles} - 1;       \
  } while (0)
  // The clock into the core, and back from it, around the slow paths.
#define LABSIM_STORE_CLOCK()            \
  do {                                  \
    *now = sync.now();                  \
    instructions = sync.now() - skew;   \
  } while (0)
#define LABSIM_LOAD_CLOCK()             \
  do {                                  \
    skew = *now - instructions;         \
    sync.load_mark(*now);               \
  } while (0)
  LABSIM_LOAD_CLOCK();
  // The fast-forward's hint of the backward branch at entry e (ff.wait at
  // blocks.wait_bias + e / 8): whether this arrival is the one to probe,
  // else one arrival fewer to wait for.
  auto probe_due = [hints = blocks.wait_bias](const DecodedOp* at) {
    uint16_t& wait = *reinterpret_cast<uint16_t*>(hints + (reinterpret_cast<uintptr_t>(at) >> 3));
    if (wait == 0) return true;
    --wait;
    return false;
  };

  // The pc leaves SRAM only by a branch (checked there) or by running off
  // its end into the guard entry, so stepping on needs no bounds check.
  // The check before an entry covers its segment (see DecodedOp).
#define LABSIM_DISPATCH()                                              \
  do {                                                                 \
    if (left <= static_cast<int64_t>(e->ahead)) [[unlikely]] goto near_mark; \
    goto* e->label;                                                    \
  } while (0)
  // On at the instruction at r[15], in SRAM or not (after a branch, the
  // slow checks, a probe).
#define LABSIM_RESUME()                                                 \
  do {                                                                  \
    if (r[15] - Bus::kSramBase >= Bus::kSramSize) goto left_sram;      \
    e = entry_of(r[15]);                                                \
    LABSIM_DISPATCH();                                                  \
  } while (0)
  // After a handler that may have set r[15] (result & kPcWritten), or one
  // that did not, `halfwords` long.
#define LABSIM_NEXT(halfwords)                                                 \
  do {                                                                         \
    if (result & kPcWritten) {                                                 \
      if (r[15] - Bus::kSramBase >= Bus::kSramSize) [[unlikely]] goto left_sram; \
      e = entry_of(r[15]);                                                     \
    } else {                                                                   \
      e += (halfwords);                                                        \
    }                                                                          \
    LABSIM_DISPATCH();                                                         \
  } while (0)

  LABSIM_RESUME();

  // `kind` of the handler `name`; a branch to itself (B) sets the mark.
#define LABSIM_BODY(at, name, kind_value, self_branch)                                 \
  at : {                                                                               \
    constexpr exec::Kind kind = kind_value;                                            \
    const exec::Operands o = operands_of(e);                                           \
    if constexpr (kind == exec::Kind::full) sync.to_core();                            \
    result = exec::inl::name(*this, o, sync);                                          \
    LABSIM_STEP(result & kCycleMask);                                                  \
    if constexpr (kind == exec::Kind::full || self_branch) {                           \
      sync.load_mark(sync.now());                                                      \
    }                                                                                  \
    if constexpr (kind == exec::Kind::branch) {                                        \
      /* A taken backward branch closes a loop: where a stop requested */              \
      /* from another thread is seen, and a candidate for the */                       \
      /* fast-forward, probed as its hints say. */                                     \
      if ((result & kPcWritten) && (o.d & exec::inl::kBackward) != 0) {                \
        if (ff.on && probe_due(e)) {                                                   \
          probe_branch = pc_of(e);                                                     \
          goto probe;                                                                  \
        }                                                                              \
        if (stop_requested.load(std::memory_order_relaxed)) [[unlikely]] goto stop_seen; \
      }                                                                                \
    }                                                                                  \
    LABSIM_NEXT(1);                                                                    \
  }
  // A pure instruction inside a segment: no check, and its flags only when
  // kFlags (`flags` a PureSync).
#define LABSIM_UNCHECKED(at, name, kind_value, flags)                                  \
  at : {                                                                               \
    if constexpr (kind_value != exec::Kind::pure) __builtin_unreachable();             \
    flags pure;                                                                        \
    result = exec::inl::name(*this, operands_of(e), pure);                             \
    assert((result & kCycleMask) <= kPureCycles && (result & kPcWritten) == 0);        \
    LABSIM_STEP(result & kCycleMask);                                                  \
    ++e;                                                                               \
    goto* e->label;                                                                    \
  }
#define LABSIM_BODY16(name, ...)                                                                  \
  LABSIM_BODY(op_##name, name, exec::kind_of(exec::HandlerId::name), exec::HandlerId::name == exec::HandlerId::b) \
  LABSIM_UNCHECKED(unchecked_##name, name, exec::kind_of(exec::HandlerId::name), exec::inl::PureSync<true>) \
  LABSIM_UNCHECKED(flagless_##name, name, exec::kind_of(exec::HandlerId::name), exec::inl::PureSync<false>)
#define LABSIM_BODY_VARIANT(name, ...)                                                             \
  LABSIM_BODY(variant_##name, name, exec::kind_of(exec::VariantId::name), false)                   \
  LABSIM_UNCHECKED(unchecked_variant_##name, name, exec::kind_of(exec::VariantId::name), exec::inl::PureSync<true>) \
  LABSIM_UNCHECKED(flagless_variant_##name, name, exec::kind_of(exec::VariantId::name), exec::inl::PureSync<false>)
  LABSIM_HANDLERS_16(LABSIM_BODY16)
  LABSIM_VARIANTS(LABSIM_BODY_VARIANT)
#undef LABSIM_BODY_VARIANT
#undef LABSIM_BODY16
#undef LABSIM_UNCHECKED
#undef LABSIM_BODY

  // A 32-bit instruction decoded as a pair: r[15] is the address after it,
  // as its handler expects.
#define LABSIM_BODY32(name, ...)                            \
  op32_##name : {                                           \
    const exec::Operands o = operands_of(e);                \
    r[15] = pc_of(e) + 4;                                   \
    *now = sync.now();                                      \
    result = exec::inl::name(*this, o, sync);               \
    LABSIM_STEP(result & kCycleMask);                       \
    sync.load_mark(sync.now());                             \
    LABSIM_NEXT(2);                                         \
  }
  LABSIM_HANDLERS_32(LABSIM_BODY32)
#undef LABSIM_BODY32

op_decode : {
  // First execution of this halfword (or the first since a store changed
  // it): its segment, then the check that covers it.
  decode_at(pc_of(e), labels);
  LABSIM_DISPATCH();
}
op_end_of_sram:
  // Ran off the end of SRAM: not an instruction.
  r[15] = Bus::kSramBase + Bus::kSramSize;
  goto left_sram;

near_mark:
  // The mark is reached, or it falls inside the segment that begins at e
  // (then a pure instruction): that one runs alone, through the handler
  // table, and the check comes again at the next.
  if (left <= 0) goto slow;
  {
    const uint32_t pc = pc_of(e);
    uint16_t hw;
    std::memcpy(&hw, sram + (pc - Bus::kSramBase), 2);
    r[15] = pc + 2;
    result = thumb16_handlers()[hw](*this, hw);
    LABSIM_STEP(result & kCycleMask);
  }
  ++e;
  LABSIM_DISPATCH();

stop_seen:
  // Another thread asked to stop (and lowered the mark): the slow checks
  // see to it before the instruction at r[15].
  if (r[15] - Bus::kSramBase >= Bus::kSramSize) goto left_sram;
  e = entry_of(r[15]);
  goto slow;

probe:
  // r[15] holds the loop head.
  LABSIM_STORE_CLOCK();
  fast_forward_loop(probe_branch);
  LABSIM_LOAD_CLOCK();
  LABSIM_RESUME();
left_sram:
  // r[15] outside SRAM: what is due comes first (as for any instruction),
  // then the fetch there.
  LABSIM_STORE_CLOCK();
  if (*now >= attention.load(std::memory_order_relaxed)) goto checks;
  goto outside;
slow:
  // Something needs attention before the instruction at e.
  r[15] = pc_of(e);
  LABSIM_STORE_CLOCK();
checks:
  if (slow_checks(&stop, false)) return stop;
  LABSIM_LOAD_CLOCK();
  if (r[15] - Bus::kSramBase < Bus::kSramSize) {
    e = entry_of(r[15]);
    LABSIM_DISPATCH();
  }
outside:
  if (fetch_outside_sram(&stop)) return stop;
  LABSIM_LOAD_CLOCK();
  LABSIM_RESUME();
#undef LABSIM_NEXT
#undef LABSIM_RESUME
#undef LABSIM_DISPATCH
#undef LABSIM_LOAD_CLOCK
#undef LABSIM_STORE_CLOCK
#undef LABSIM_STEP
}

CpuStop Core::run(uint64_t cycle_limit) {
  limit = cycle_limit;
  ff.on = ff.enabled;
  update_attention();
  if (locked_up) return CpuStop::kLockup;
  if (bus.debug_points().has_breakpoints() || bus.has_watches()) return run_checked();
  // SRAM written behind the bus's back: decode everything afresh.
  if (bus.take_sram_exposed()) bus.forget_code();
  if (jit_on) {
    if (!jit) jit = jit::make(*this);
    if (jit) return jit->run();
    jit_on = false;  // the host gave the JIT no room: the interpreter from now on
  }
  return run_blocks();
}

CpuStop Core::step() {
  at_break = false;
  limit = Scheduler::kNever;
  update_attention();
  CpuStop stop = CpuStop::kNone;
  if (*now >= attention.load(std::memory_order_relaxed) || *now >= sched.next_event()) {
    if (slow_checks(&stop, true)) return stop;
  }
  if (execute_one(&stop)) return stop;
  if (svc_waiting) {
    svc_waiting = false;
    service_svc();
    update_attention();
  }
  if (pending_stop != CpuStop::kNone) {
    stop = pending_stop;
    pending_stop = CpuStop::kNone;
    update_attention();
    return stop;
  }
  if (locked_up) return CpuStop::kLockup;
  return CpuStop::kNone;
}

}  // namespace labsim
