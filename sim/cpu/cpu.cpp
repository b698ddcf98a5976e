// The run loop and the public face of the core. The hot loop runs from the
// block cache (each halfword of SRAM decoded once into its handler and
// operands, dropped when a store changes it) and looks at one mark
// (attention); everything rare (events, exception entry, sleeping, stops,
// limits) is handled in slow_checks(). Single steps, the checked loop of
// breakpoints and watches, and the fast-forward's probe fetch and decode
// every instruction through the handler table.
#include <algorithm>
#include <array>
#include <cassert>
#include <cstdio>
#include <iterator>
#include <mutex>

#include "sim/cpu/core.h"
#include "sim/cpu/cycles.h"
#include "sim/cpu/hex.h"
#include "sim/cpu/decoder.h"
#include "sim/cpu/execute.h"
#include "sim/cpu/execute_inl.h"
#include "sim/cpu/fast_forward.h"

namespace labsim {

namespace {

bool is_trap_address(uint32_t pc) {
  return pc >= kTrapBase && pc < kTrapBase + 2 * kNumExceptions;
}

}  // namespace

Core::Core(Cpu& owner_cpu, Bus& b, Scheduler& s)
    : owner(owner_cpu), bus(b), sched(s), now(s.counter()), sram(b.sram()),
      ff_wait(Bus::kSramSize / 2, 0), ff_fails(Bus::kSramSize / 2, 0), code_writes(Bus::kCodeGranules, 0) {
  bus.set_context(now, &insn_pc);
  bus.set_stack_context(&r[13]);
  bus.set_code_cache(this);
  // An event scheduled by a device access lowers the mark itself, so a
  // device access does not force the slow path.
  sched.set_attention_mark(&attention);
}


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
    if (stop_requested.exchange(false, std::memory_order_relaxed)) {
      update_attention();
      *stop = CpuStop::kStopRequested;
      return true;
    }
    // A step always executes its instruction: a yield asked for a run is spent.
    if (yield_requested.exchange(false, std::memory_order_relaxed) && !single) {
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

// The block cache: entry i holds the halfword at kSramBase + 2 * i, so the
// run loop finds the entry of pc at 8 * pc from a biased base; one guard
// entry after SRAM catches a run off its end.
//
// Entries are decoded a segment at a time: the pure instructions from the
// one to run up to the next that is not pure (a load or store, a branch,
// anything that may leave the hot path) or that ends its 32-byte granule,
// that one included. The run loop checks once, before a segment's first
// pure instruction, that all of them and the instruction that ends it start
// before the attention mark (`ahead` holds the most cycles they take), and
// runs them without checks; nothing can stop the core in between, so a
// flag that one of them sets and a later one sets again before anything
// reads it is not set at all. A segment never crosses a granule, so a store
// into a granule drops whole segments (and the 32-bit instruction that
// may end in it).
struct DecodedOp {
  const void* label;
  uint32_t imm;
  uint8_t d, n;
  uint8_t ahead;  // the cycles of this and the next pure instructions of its segment (0: not one)
  uint8_t unused;
};
static_assert(sizeof(DecodedOp) == 16, "the run loop addresses entries as 8 * pc");
constexpr size_t kDecodedEntries = Bus::kSramSize / 2 + 1;

namespace {

exec::Operands operands_of(const DecodedOp* e) {
  exec::Operands o;
  o.d = e->d;
  o.n = e->n;
  o.imm = e->imm;
  return o;
}

// The most cycles a pure handler takes (a literal load; the rest take one).
constexpr uint32_t kPureCycles = cycles::kLoadStore;
static_assert(cycles::kDataProcessing <= kPureCycles && cycles::kMultiply <= kPureCycles &&
              cycles::kHint <= kPureCycles);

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

// A handler as the decoder places it: slots 0.. are the 16-bit handlers,
// then their variants, then the 32-bit handlers.
constexpr unsigned kSlots16 = static_cast<unsigned>(exec::HandlerId::kCount);
constexpr unsigned kSlotsVariant = static_cast<unsigned>(exec::VariantId::kCount);
constexpr unsigned kSlots32 = static_cast<unsigned>(exec::HandlerId32::kCount);
constexpr unsigned kSlots = kSlots16 + kSlotsVariant + kSlots32;

struct SlotInfo {
  bool pure = false;
  exec::FlagUse flags;
};
constexpr std::array<SlotInfo, kSlots> kSlotInfo = [] {
  std::array<SlotInfo, kSlots> t{};
  for (unsigned i = 0; i < kSlots16; ++i) {
    const auto id = static_cast<exec::HandlerId>(i);
    t[i] = {exec::kind_of(id) == exec::Kind::pure, exec::flag_use(id)};
  }
  for (unsigned i = 0; i < kSlotsVariant; ++i) {
    const auto id = static_cast<exec::VariantId>(i);
    t[kSlots16 + i] = {exec::kind_of(id) == exec::Kind::pure, exec::flag_use(id)};
  }
  return t;
}();

}  // namespace

bool exec::block_flag_use(uint16_t hw, uint32_t pc, FlagUse* use) {
  using Decode = Operands (*)(uint32_t op, uint32_t pc);
  static constexpr Decode kOperands16[] = {
#define LABSIM_DECODER(name, ...) &inl::operands_##name,
      LABSIM_HANDLERS_16(LABSIM_DECODER)};
#undef LABSIM_DECODER
  const uint8_t id = thumb16_handler_ids()[hw];
  const VariantId variant = inl::variant_of(static_cast<HandlerId>(id), kOperands16[id](hw, pc));
  const SlotInfo& info = kSlotInfo[variant != VariantId::kCount ? kSlots16 + static_cast<unsigned>(variant) : id];
  *use = info.flags;
  return info.pure;
}

// The run loop's labels by slot: each handler checked (it may end a
// segment), and the pure ones unchecked inside a segment, setting their
// flags or not.
struct Core::BlockLabels {
  const void* const* checked;
  const void* const* unchecked;
  const void* const* flagless;
};

namespace {

// Block caches of cores that are gone, for the next ones: a fresh cache
// touches a megabyte before its first instruction, longer than the whole
// run of a short program. Each comes back with every entry undecoded. Never
// destroyed (a core may outlive static destruction).
class SpareCaches {
 public:
  std::unique_ptr<DecodedOp[]> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.empty()) return nullptr;
    std::unique_ptr<DecodedOp[]> c = std::move(spare_.back());
    spare_.pop_back();
    return c;
  }
  void give(std::unique_ptr<DecodedOp[]> c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.size() < kMaxSpare) spare_.push_back(std::move(c));
  }

 private:
  static constexpr size_t kMaxSpare = 4;
  std::mutex mutex_;
  std::vector<std::unique_ptr<DecodedOp[]>> spare_;
};

SpareCaches& spare_caches() {
  static SpareCaches* const caches = new SpareCaches;
  return *caches;
}

}  // namespace

Core::~Core() {
  sched.set_attention_mark(nullptr);
  if (decoded) {
    bus.forget_code();  // every entry decoded back to undecoded
    spare_caches().give(std::move(decoded));
  }
  bus.set_code_cache(nullptr);
}

void Core::code_written(uint32_t begin, uint32_t end) {
  for (uint32_t g = begin >> Bus::kCodeGranuleBits; g < (end + (1u << Bus::kCodeGranuleBits) - 1) >> Bus::kCodeGranuleBits; ++g) {
    ++code_writes[g];
  }
  if (!decoded) return;
  // From the halfword before: a 32-bit instruction there ends in this range.
  for (uint32_t h = (begin >= 2 ? begin - 2 : 0) / 2; h < end / 2; ++h) {
    decoded[h].label = decode_label;
    decoded[h].ahead = 0;
  }
}

void Core::decode_at(uint32_t pc, const BlockLabels& labels) {
  using Decode = exec::Operands (*)(uint32_t op, uint32_t pc);
  static constexpr Decode kOperands16[] = {
#define LABSIM_DECODER(name, ...) &exec::inl::operands_##name,
      LABSIM_HANDLERS_16(LABSIM_DECODER)};
  static constexpr Decode kOperands32[] = {LABSIM_HANDLERS_32(LABSIM_DECODER)};
#undef LABSIM_DECODER
  constexpr unsigned kGranule = 1u << Bus::kCodeGranuleBits;
  const uint8_t* const ids = thumb16_handler_ids();
  // Forward: the segment from pc, each entry with its slot.
  unsigned slots[kGranule / 2];
  DecodedOp* first = decoded.get() + (pc - Bus::kSramBase) / 2;
  unsigned count = 0;
  for (uint32_t off = pc - Bus::kSramBase;; off += 2) {
    DecodedOp* e = first + count;
    uint16_t hw;
    std::memcpy(&hw, sram + off, 2);
    bus.mark_code(off);
    const uint8_t id = ids[hw];
    unsigned slot = id;
    exec::Operands o;
    if (id == static_cast<uint8_t>(exec::HandlerId::wide) && off + 2 < Bus::kSramSize) {
      // A 32-bit instruction, decoded as a pair (one at the very end of
      // SRAM keeps the first halfword's handler, which faults).
      uint16_t hw2;
      std::memcpy(&hw2, sram + off + 2, 2);
      bus.mark_code(off + 2);
      const uint32_t word = (uint32_t{hw} << 16) | hw2;
      unsigned id32 = static_cast<unsigned>(exec::HandlerId32::undefined32);
      if ((word & 0xF800D000u) == 0xF000D000u) {
        id32 = static_cast<unsigned>(exec::HandlerId32::bl);
      } else if (const Encoding* m = match32(word)) {
        id32 = static_cast<unsigned>(m - thumb32_encodings().data());  // one encoding per handler
      }
      o = kOperands32[id32](word, Bus::kSramBase + off);
      slot = kSlots16 + kSlotsVariant + id32;
    } else {
      o = kOperands16[id](hw, Bus::kSramBase + off);
      const exec::VariantId variant = exec::inl::variant_of(static_cast<exec::HandlerId>(id), o);
      if (variant != exec::VariantId::kCount) slot = kSlots16 + static_cast<unsigned>(variant);
    }
    e->imm = o.imm;
    e->d = o.d;
    e->n = o.n;
    slots[count++] = slot;
    if (!kSlotInfo[slot].pure || (off + 2) % kGranule == 0) break;
  }
  // Backward: the instruction that ends the segment checked, with every
  // flag read after it (anything may follow); each pure one before it
  // unchecked, flagless where the flags it sets are set again unread.
  DecodedOp* last = first + count - 1;
  last->label = labels.checked[slots[count - 1]];
  last->ahead = 0;
  const SlotInfo& end = kSlotInfo[slots[count - 1]];
  uint8_t live = end.pure ? static_cast<uint8_t>((exec::kFlagsNZCV & ~end.flags.writes) | end.flags.reads)
                          : exec::kFlagsNZCV;
  unsigned ahead = 0;
  for (unsigned i = count - 1; i-- > 0;) {
    const SlotInfo& info = kSlotInfo[slots[i]];
    const bool dead = info.flags.writes != 0 && (info.flags.writes & live) == 0;
    first[i].label = (dead ? labels.flagless : labels.unchecked)[slots[i]];
    ahead += kPureCycles;
    first[i].ahead = static_cast<uint8_t>(ahead);
    live = static_cast<uint8_t>((live & ~info.flags.writes) | info.flags.reads);
  }
}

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
  static const void* const kChecked[] = {
#define LABSIM_LABEL(name, ...) &&op_##name,
      LABSIM_HANDLERS_16(LABSIM_LABEL)
#undef LABSIM_LABEL
#define LABSIM_LABEL(name, ...) &&variant_##name,
      LABSIM_VARIANTS(LABSIM_LABEL)
#undef LABSIM_LABEL
#define LABSIM_LABEL(name, ...) &&op32_##name,
      LABSIM_HANDLERS_32(LABSIM_LABEL)
#undef LABSIM_LABEL
  };
  static const void* const kUnchecked[] = {
#define LABSIM_LABEL(name, ...) &&unchecked_##name,
      LABSIM_HANDLERS_16(LABSIM_LABEL)
#undef LABSIM_LABEL
#define LABSIM_LABEL(name, ...) &&unchecked_variant_##name,
      LABSIM_VARIANTS(LABSIM_LABEL)
#undef LABSIM_LABEL
  };
  static const void* const kFlagless[] = {
#define LABSIM_LABEL(name, ...) &&flagless_##name,
      LABSIM_HANDLERS_16(LABSIM_LABEL)
#undef LABSIM_LABEL
#define LABSIM_LABEL(name, ...) &&flagless_variant_##name,
      LABSIM_VARIANTS(LABSIM_LABEL)
#undef LABSIM_LABEL
  };
  static_assert(std::size(kChecked) == kSlots && std::size(kUnchecked) == kSlots16 + kSlotsVariant);
  const BlockLabels labels{kChecked, kUnchecked, kFlagless};
  if (!decoded) {
    decode_label = &&op_decode;
    decoded = spare_caches().take();
    if (!decoded) {
      decoded = std::make_unique_for_overwrite<DecodedOp[]>(kDecodedEntries);
      for (size_t i = 0; i + 1 < kDecodedEntries; ++i) {
        decoded[i].label = &&op_decode;
        decoded[i].ahead = 0;
      }
      decoded[kDecodedEntries - 1].label = &&op_end_of_sram;
      decoded[kDecodedEntries - 1].ahead = 0;
    }
    // The fast-forward's hint of a branch at entry e (ff_wait has two bytes
    // per halfword, entries are 16 bytes and 8-aligned): at ff_bias + e / 8.
    static_assert(alignof(DecodedOp) >= 8);
    ff_bias = reinterpret_cast<uintptr_t>(ff_wait.data()) - (reinterpret_cast<uintptr_t>(decoded.get()) >> 3);
    bus.forget_code();  // nothing was decoded before
  }
  // Entry i is the halfword at kSramBase + 2 * i: the entry of pc is at
  // 8 * pc from a biased base, and the pc of an entry at an eighth of its
  // distance from there.
  const uintptr_t bias = reinterpret_cast<uintptr_t>(decoded.get()) - uintptr_t{Bus::kSramBase} * 8;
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

  // The pc leaves SRAM only by a branch (checked there) or by running off
  // its end into the guard entry, so stepping on needs no bounds check.
  // The check before an entry covers its segment (see DecodedOp).
#define LABSIM_DISPATCH()                                              \
  do {                                                                 \
    if (left <= static_cast<int64_t>(e->ahead)) [[unlikely]] goto near_mark; \
    goto* e->label;                                                    \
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

  if (r[15] - Bus::kSramBase >= Bus::kSramSize) goto left_sram;
  e = entry_of(r[15]);
  LABSIM_DISPATCH();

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
        if (ff_on) {                                                                   \
          uint16_t& wait = *reinterpret_cast<uint16_t*>(ff_bias + (reinterpret_cast<uintptr_t>(e) >> 3)); \
          if (wait == 0) {                                                             \
            probe_branch = pc_of(e);                                                   \
            goto probe;                                                                \
          }                                                                            \
          --wait;                                                                      \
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
  if (r[15] - Bus::kSramBase >= Bus::kSramSize) goto left_sram;
  e = entry_of(r[15]);
  LABSIM_DISPATCH();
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
  if (r[15] - Bus::kSramBase >= Bus::kSramSize) goto left_sram;
  e = entry_of(r[15]);
  LABSIM_DISPATCH();
#undef LABSIM_NEXT
#undef LABSIM_DISPATCH
#undef LABSIM_LOAD_CLOCK
#undef LABSIM_STORE_CLOCK
#undef LABSIM_STEP
}

CpuStop Core::run(uint64_t cycle_limit) {
  limit = cycle_limit;
  ff_on = fast_forward;
  update_attention();
  if (locked_up) return CpuStop::kLockup;
  if (bus.debug_points().has_breakpoints() || bus.has_watches()) return run_checked();
  // SRAM written behind the bus's back: decode everything afresh.
  if (bus.take_sram_exposed()) bus.forget_code();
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

// ---- Cpu: the public interface

struct Cpu::Impl : Core {
  Impl(Cpu& owner_cpu, Bus& b, Scheduler& s) : Core(owner_cpu, b, s) {}
};

Cpu::Cpu(Bus& bus, Scheduler& scheduler) : impl_(std::make_unique<Impl>(*this, bus, scheduler)) {}
Cpu::~Cpu() = default;

Cpu::Saved Cpu::save() const {
  Saved s;
  s.state_ = std::make_shared<const CoreState>(static_cast<const CoreState&>(*impl_));
  return s;
}

void Cpu::restore(const Saved& saved) {
  if (!saved.state_) return;
  Core& c = *impl_;
  static_cast<CoreState&>(c) = *saved.state_;
  c.stop_requested = false;
  c.yield_requested = false;
  c.update_attention();
}

bool Cpu::Saved::operator==(const Saved& other) const {
  if (!state_ || !other.state_) return state_ == other.state_;
  return *state_ == *other.state_;
}

void Cpu::reset(uint32_t entry, uint32_t sp) {
  Core& c = *impl_;
  std::fill(std::begin(c.r), std::end(c.r), 0u);
  c.r[13] = sp & ~3u;
  c.r[14] = 0xFFFFFFFFu;
  c.r[15] = entry & ~1u;
  c.other_sp = 0;
  c.set_apsr(0);
  c.ipsr = 0;
  c.thumb = true;
  c.primask = 0;
  c.control = 0;
  c.event_register = false;
  std::fill(std::begin(c.pending), std::end(c.pending), 0u);
  std::fill(std::begin(c.active), std::end(c.active), 0u);
  std::fill(std::begin(c.enabled), std::end(c.enabled), 0u);
  std::fill(std::begin(c.priority), std::end(c.priority), uint8_t{0});
  std::fill(std::begin(c.line_high), std::end(c.line_high), false);
  std::fill(std::begin(c.armed), std::end(c.armed), false);
  c.instructions = 0;
  c.idle = Idle::kNone;
  c.locked_up = false;
  c.stop_requested = false;
  c.yield_requested = false;
  c.pending_stop = CpuStop::kNone;
  c.trap_exception = 0;
  c.trap_return = 0;
  c.last_fault.clear();
  c.last_fault_pc = 0;
  c.at_break = false;
  c.ff_passes = 0;
  c.ff_probes = 0;
  std::fill(c.ff_wait.begin(), c.ff_wait.end(), uint16_t{0});
  std::fill(c.ff_fails.begin(), c.ff_fails.end(), uint8_t{0});
  if (c.ff_memory) c.ff_memory->clear();
  c.update_attention();
}

void Cpu::set_fast_forward(bool on) { impl_->fast_forward = on; }
uint64_t Cpu::fast_forwarded_passes() const { return impl_->ff_passes; }
uint64_t Cpu::fast_forward_probes() const { return impl_->ff_probes; }

CpuStop Cpu::run(uint64_t cycle_limit) { return impl_->run(cycle_limit); }
CpuStop Cpu::step() { return impl_->step(); }

uint32_t Cpu::reg(unsigned n) const { return n < 16 ? impl_->r[n] : 0; }
void Cpu::set_reg(unsigned n, uint32_t v) {
  if (n == 15) {
    impl_->r[15] = v & ~1u;
  } else if (n == 13) {
    impl_->r[13] = v & ~3u;
  } else if (n < 16) {
    impl_->r[n] = v;
  }
}
uint32_t Cpu::xpsr() const { return impl_->xpsr(); }
void Cpu::set_xpsr(uint32_t v) {
  impl_->set_apsr(v);
  impl_->thumb = ((v >> 24) & 1u) != 0;
  impl_->update_attention();
}
uint32_t Cpu::msp() const { return impl_->msp(); }
uint32_t Cpu::psp() const { return impl_->psp(); }
uint32_t Cpu::primask() const { return impl_->primask; }
uint32_t Cpu::control() const { return impl_->control; }
void Cpu::set_msp(uint32_t v) { impl_->set_msp(v); }
void Cpu::set_psp(uint32_t v) { impl_->set_psp(v); }
void Cpu::set_primask(uint32_t v) {
  impl_->primask = v & 1u;
  impl_->update_attention();
}
void Cpu::set_control(uint32_t v) {
  if (!impl_->handler_mode()) impl_->select_stack((v & 2u) != 0);
  impl_->control = v & 2u;
}
Mode Cpu::mode() const { return impl_->handler_mode() ? Mode::kHandler : Mode::kThread; }
uint64_t Cpu::instructions() const { return impl_->instructions; }

void Cpu::set_svc_handler(SvcHandler* handler) { impl_->svc = handler; }
void Cpu::set_exception_observer(ExceptionObserver* observer) { impl_->observer = observer; }

void Cpu::request_stop() {
  impl_->stop_requested.store(true, std::memory_order_relaxed);
  impl_->attention.store(0, std::memory_order_relaxed);
}

void Cpu::request_yield() {
  impl_->yield_requested.store(true, std::memory_order_relaxed);
  impl_->attention.store(0, std::memory_order_relaxed);
}

void Cpu::clear_yield() {
  impl_->yield_requested.store(false, std::memory_order_relaxed);
  impl_->update_attention();
}

unsigned Cpu::trap_exception() const { return impl_->trap_exception; }
uint32_t Cpu::trap_return_address() const { return impl_->trap_return; }
const std::string& Cpu::last_fault() const { return impl_->last_fault; }
uint32_t Cpu::last_fault_pc() const { return impl_->last_fault_pc; }

bool Cpu::exception_pending(unsigned exception) const {
  return exception < kNumExceptions && impl_->is_pending(exception);
}
bool Cpu::exception_active(unsigned exception) const {
  return exception < kNumExceptions && impl_->is_active(exception);
}
void Cpu::set_exception_pending(unsigned exception, bool pending) {
  impl_->set_pending(exception, pending);
}
bool Cpu::irq_enabled(unsigned irq) const {
  return irq < kNumIrqs && impl_->is_enabled(irq + 16);
}
void Cpu::set_irq_enabled(unsigned irq, bool enabled) {
  if (irq >= kNumIrqs) return;
  if (enabled && impl_->observer != nullptr && !impl_->is_enabled(irq + 16)) {
    impl_->observer->irq_enabled(irq, impl_->insn_pc);
  }
  impl_->set_bit(impl_->enabled, irq + 16, enabled);
  impl_->update_attention();
}
uint8_t Cpu::exception_priority(unsigned exception) const {
  return exception < kNumExceptions ? impl_->priority[exception] : 0;
}
void Cpu::set_exception_priority(unsigned exception, uint8_t priority) {
  // Reset, NMI and HardFault have fixed priorities; 4 bits are implemented.
  if (exception < 4 || exception >= kNumExceptions) return;
  impl_->priority[exception] = priority & 0xF0u;
  impl_->update_attention();
}

void Cpu::set_irq_line(unsigned irq, bool high) {
  if (irq >= kNumIrqs) return;
  Core& c = *impl_;
  bool rising = high && !c.line_high[irq];
  c.line_high[irq] = high;
  if (rising) {
    c.set_bit(c.pending, irq + 16, true);
    c.update_attention();
  }
}
unsigned Cpu::pending_exception() const { return impl_->best_pending(nullptr); }
unsigned Cpu::active_exception() const { return impl_->ipsr; }

void Cpu::pend_exception(unsigned exception) { impl_->set_pending(exception, true); }
void Cpu::set_exception_armed(unsigned exception, bool armed) {
  if (exception < 16) impl_->armed[exception] = armed;
}

}  // namespace labsim
