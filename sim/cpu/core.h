// The core's internal state and the helpers every instruction handler uses:
// register file, lazily formed flags, memory access with fault capture and
// the exception bookkeeping. Only sim/cpu and its tests include this file.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/bus/scheduler.h"
#include "sim/cpu/counting_loop.h"
#include "sim/cpu/cpu.h"
#include "sim/cpu/jit/jit.h"

namespace labsim {

struct Core;
// An instruction handler: executes one decoded instruction and returns its
// cycles (with kPcWritten when it changed r[15] other than by faulting).
// r[15] already holds the address of the next halfword.
using Handler = uint32_t (*)(Core& c, uint32_t op);

// Set in a handler's result when it wrote r[15] (a branch): the run loop
// keeps the pc in a register and reloads it only then.
inline constexpr uint32_t kPcWritten = 1u << 31;
inline constexpr uint32_t kCycleMask = ~kPcWritten;

enum class Idle : uint8_t { kNone, kWfi, kWfe, kSpin };

inline constexpr unsigned kNumIrqs = kNumExceptions - 16;
inline constexpr unsigned kHardFault = 3;
inline constexpr unsigned kSvCall = 11;
inline constexpr unsigned kPendSv = 14;
inline constexpr unsigned kSysTick = 15;
inline constexpr int kThreadPriority = 256;  // below every configurable priority
// IPSR's width: ARMv6-M's 6 bits cannot hold the chip's exception numbers
// (up to 97), so the field is 9 bits wide as on the chip's own core.
inline constexpr uint32_t kIpsrMask = 0x1FFu;

// One halfword of SRAM as the block cache holds it: the run loop's label for
// its handler and its operands, or the label that decodes it (block_cache.h).
struct DecodedOp;

// The core's state as a value: what a copy of it must hold to put the core
// back where it was (Cpu::save and Cpu::restore, the session's history).
// Core derives from it, so the handlers name the fields directly; a field of
// the running machine's state belongs here, a run's wiring and its caches in
// Core.
struct CoreState {
  // ---- architectural state
  uint32_t r[16] = {};
  // Flags: N and Z from one value, the result sign-extended: N is its sign,
  // Z is set when its low 32 bits are 0 (-2^63 holds N and Z both set, as
  // MSR can write them). C and V are 0/1.
  int64_t nz = 1;
  uint8_t c_flag = 0, v_flag = 0;
  uint32_t ipsr = 0;
  bool thumb = true;
  uint32_t other_sp = 0;  // the banked stack pointer that r[13] is not
  uint32_t primask = 0;
  uint32_t control = 0;   // bit 1 SPSEL
  bool event_register = false;

  // ---- exception state (bit n of exception n)
  struct Exceptions {
    uint64_t pending[2] = {};
    uint64_t active[2] = {};
    uint64_t enabled[2] = {};  // IRQs only (exceptions 16..97)
    uint8_t priority[kNumExceptions] = {};
    bool line_high[kNumIrqs] = {};  // the interrupt lines' levels
    bool armed[16] = {};            // system exceptions whose source can fire
    bool operator==(const Exceptions&) const = default;
  };
  Exceptions exc;

  // ---- run state that outlasts a run
  uint64_t instructions = 0;
  bool take_ready = false;  // a pending exception can preempt now
  Idle idle = Idle::kNone;
  bool locked_up = false;
  CpuStop pending_stop = CpuStop::kNone;  // set by a handler (BKPT, trap)
  // An SVC waits for its service between instructions, where the counter
  // and the instruction count are up to date for the environment.
  bool svc_waiting = false;
  uint8_t svc_number = 0;
  // Where the last run stopped at an address breakpoint: the next run
  // resumes over that one breakpoint (and stops at every other, the first
  // instruction of a run included).
  uint32_t break_pc = 0;
  bool at_break = false;
  unsigned trap_exception = 0;
  uint32_t trap_return = 0;
  std::string last_fault;
  uint32_t last_fault_pc = 0;

  bool operator==(const CoreState&) const = default;
};

struct Core : CodeCache, CoreState {
  Core(Cpu& owner, Bus& bus, Scheduler& scheduler);
  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // ---- run state
  Cpu& owner;
  Bus& bus;
  Scheduler& sched;
  uint64_t* now;
  uint8_t* sram;
  uint32_t insn_pc = 0;     // address of the instruction being executed (bus log context)
  uint64_t limit = 0;       // the current run's cycle limit
  // The hot loop leaves for the slow checks when the counter reaches this:
  // the earlier of the run's limit and the scheduler's next event, or 0
  // while something needs attention. The scheduler lowers it when a device
  // access schedules an earlier event; exception state changes recompute it.
  std::atomic<uint64_t> attention{0};
  std::atomic<bool> stop_requested{false};
  // Another thread wants the machine: run() returns at the next instruction
  // boundary as if its limit were reached (no stop, no halt).
  std::atomic<bool> yield_requested{false};
  SvcHandler* svc = nullptr;
  ExceptionObserver* observer = nullptr;

  // ---- fast-forward of wait loops (run loop only: the checked loop that
  // breakpoints and watches use never skips, so that each of them sees
  // every pass; the access log gets the skipped passes' accesses written out)
  struct FastForward {
    bool enabled = true;  // Cpu::set_fast_forward
    bool on = false;      // enabled, for this run
    uint64_t passes = 0;  // passes skipped since reset
    uint64_t probes = 0;  // passes probed since reset
    // Hints per halfword of SRAM, by the address of a backward branch: the
    // arrivals to let pass before the next probe, and the failed probes in
    // a row (a loop that changes state is probed more and more rarely).
    std::vector<uint16_t> wait = std::vector<uint16_t>(Bus::kSramSize / 2, 0);
    std::vector<uint8_t> fails = std::vector<uint8_t>(Bus::kSramSize / 2, 0);
    // The probed pass, one entry per instruction (counting loops).
    std::vector<TraceEntry> trace;
    std::vector<uint32_t> changed;  // the SRAM words it changed
    // The granules of the probed pass's code, each with its count.
    std::vector<std::pair<uint32_t, uint32_t>> code;
    // Proven passes by their closing branch (fast_forward.h): a cache that
    // checks everything it depends on, so a copy of the core need not keep it.
    std::unique_ptr<struct WaitMemory> memory;
  };
  FastForward ff;
  // Per 32-byte granule of SRAM: how many times a store changed it after
  // code was decoded (or probed) there, or SRAM was written behind the
  // bus's back; a remembered pass of older code is stale.
  std::vector<uint32_t> code_writes;
  // A later arrival in a remembered state: takes the pass's facts (true),
  // or false when the pass must be probed.
  bool take_remembered(uint32_t branch_pc, const struct LoopState& before);
  bool same_inputs(const struct RememberedPass& p, uint32_t delta) const;
  // The hints after a probe: `repeats` when the pass was proven.
  void fast_forward_hint(uint32_t branch_pc, bool repeats);
  void remember_pass(uint32_t branch_pc, const struct LoopState& before, uint64_t t0, uint64_t n0,
                     uint64_t period, uint64_t last, const CountingPass* counting);
  // Runs one pass of the loop that the backward branch at branch_pc closes
  // (r[15] at its head) while the bus watches it; when the pass left the
  // machine as it found it, advances time by as many further passes as end
  // before anything is due, as if each had run.
  void fast_forward_loop(uint32_t branch_pc);


  // ---- flags
  bool flag_n() const { return nz < 0; }
  bool flag_z() const { return static_cast<uint32_t>(nz) == 0; }
  void set_nz(uint32_t v) { nz = static_cast<int32_t>(v); }
  void set_nz_flags(bool n, bool z) { nz = n ? (z ? INT64_MIN : -1) : (z ? 0 : 1); }
  uint32_t apsr() const {
    return (flag_n() ? 1u << 31 : 0) | (flag_z() ? 1u << 30 : 0) | (uint32_t{c_flag} << 29) | (uint32_t{v_flag} << 28);
  }
  void set_apsr(uint32_t v) {
    set_nz_flags((v & 0x80000000u) != 0, (v & 0x40000000u) != 0);
    c_flag = static_cast<uint8_t>((v >> 29) & 1u);
    v_flag = static_cast<uint8_t>((v >> 28) & 1u);
  }
  uint32_t xpsr() const { return apsr() | ipsr | (thumb ? 1u << 24 : 0); }

  // ---- registers as operands: the pc reads as the instruction's address + 4
  uint32_t read_reg(unsigned n) const { return n == 15 ? r[15] + 2 : r[n]; }
  bool handler_mode() const { return ipsr != 0; }
  bool using_psp() const { return !handler_mode() && (control & 2u) != 0; }
  uint32_t msp() const { return using_psp() ? other_sp : r[13]; }
  uint32_t psp() const { return using_psp() ? r[13] : other_sp; }
  void set_msp(uint32_t v) { (using_psp() ? other_sp : r[13]) = v & ~3u; }
  void set_psp(uint32_t v) { (using_psp() ? r[13] : other_sp) = v & ~3u; }
  // Switches which stack pointer r13 is (mode or SPSEL change).
  void select_stack(bool psp_after) {
    if (psp_after != using_psp()) std::swap(r[13], other_sp);
  }

  // ---- memory with fault capture: false when the access faulted (the
  // fault is raised and the handler returns at once). Plain SRAM is read
  // and written in place; any other access first calls sync.to_core() (the
  // run loop stores the pc and the counter it keeps in registers), names
  // the instruction for the bus's log, and ends with sync.from_core() (the
  // run loop reloads the attention mark, which a device may have moved).
  template <class Sync>
  [[gnu::always_inline]] bool load(uint32_t addr, Width w, uint32_t& out, Sync& sync) {
    if (bus.try_read_sram(addr, w, out)) [[likely]] return true;
    return load_slow(addr, w, out, sync);
  }
  template <class Sync>
  [[gnu::always_inline]] bool store(uint32_t addr, Width w, uint32_t value, Sync& sync) {
    if (bus.try_write_sram(addr, w, value)) [[likely]] return true;
    return store_slow(addr, w, value, sync);
  }
  template <class Sync>
  bool load_slow(uint32_t addr, Width w, uint32_t& out, Sync& sync) {
    sync.to_core();
    insn_pc = r[15] - 2;
    BusResult res = bus.read_slow(addr, w);
    if (res.fault != Fault::kNone) data_fault(addr, w, false, res.fault);
    sync.from_core();
    out = res.value;
    return res.fault == Fault::kNone;
  }
  template <class Sync>
  bool store_slow(uint32_t addr, Width w, uint32_t value, Sync& sync) {
    sync.to_core();
    insn_pc = r[15] - 2;
    BusResult res = bus.write_slow(addr, w, value);
    if (res.fault != Fault::kNone) data_fault(addr, w, true, res.fault);
    sync.from_core();
    return res.fault == Fault::kNone;
  }

  // ---- control flow
  void branch(uint32_t target) { r[15] = target & ~1u; }
  // BXWritePC: interworking branch; EXC_RETURN values return from a handler.
  // Returns the cycles of the branch (exception return costs its own figure).
  uint32_t bx_write_pc(uint32_t target, uint32_t branch_cycles);

  // ---- faults and exceptions (exceptions.cpp)
  void data_fault(uint32_t addr, Width w, bool write, Fault f);
  // A synchronous fault of the current instruction: escalates to HardFault
  // (return address = the instruction), or locks up inside HardFault.
  void raise_fault(std::string text);
  void raise_fault_at(std::string text, uint32_t pc);
  int exception_priority(unsigned n) const;
  int execution_priority(bool with_primask = true) const;
  // The pending exception that would be taken, or 0.
  unsigned best_pending(int* prio) const;
  // Recomputes take_ready and the attention mark after any change.
  void update_attention();
  bool is_pending(unsigned n) const { return (exc.pending[n >> 6] >> (n & 63)) & 1u; }
  bool is_active(unsigned n) const { return (exc.active[n >> 6] >> (n & 63)) & 1u; }
  bool is_enabled(unsigned n) const { return n < 16 || ((exc.enabled[n >> 6] >> (n & 63)) & 1u); }
  void set_bit(uint64_t* set, unsigned n, bool v) {
    uint64_t m = uint64_t{1} << (n & 63);
    set[n >> 6] = v ? set[n >> 6] | m : set[n >> 6] & ~m;
  }
  void set_pending(unsigned n, bool v);
  // A level-sensitive line that is still high keeps its interrupt pending
  // while the interrupt is not active (after a clear or a return).
  void hold_level_pending(unsigned n) {
    if (n >= 16 && exc.line_high[n - 16] && !is_active(n)) set_bit(exc.pending, n, true);
  }
  // Exception entry (stacking, vector fetch); false when the core locked up.
  bool enter_exception(unsigned n);
  uint32_t exception_return(uint32_t exc_return);
  void service_svc();
  bool could_wake() const;  // for WFI/WFE
  bool parked() const;      // branch-to-self that nothing can wake

  // ---- the block cache (run loop only): one DecodedOp per halfword of
  // SRAM and a guard after them, decoded a segment at a time on first
  // execution and dropped by the bus when a store changes the memory they
  // were decoded from (block_cache.cpp). Passed on to the next core when
  // this one goes.
  struct BlockCache {
    std::unique_ptr<DecodedOp[]> entries;
    const void* decode_label = nullptr;  // the run loop's label that decodes a halfword
    uintptr_t wait_bias = 0;             // where the run loop finds ff.wait of an entry
  };
  BlockCache blocks;
  void code_written(uint32_t begin, uint32_t end) override;
  // Decodes the segment from pc into its entries.
  struct BlockLabels;
  void decode_at(uint32_t pc, const BlockLabels& labels);
  // The cache for the first run (every entry the label `decode`, the guard
  // `end_of_sram`), and its hand-over to the next core when this one goes.
  void attach_block_cache(const void* decode, const void* end_of_sram);
  void release_block_cache();

  // ---- running (run_loop.cpp)
  CpuStop run(uint64_t cycle_limit);
  CpuStop step();
  // The JIT (sim/cpu/jit/): whether run() uses it where the build has one,
  // and the one it made at its first run (nullptr before, or without).
  bool jit_on = jit::on_by_default();
  std::unique_ptr<jit::Jit> jit;
  // Breakpoints or watches set: every instruction fetched and checked.
  CpuStop run_checked();
  // The hot loop over the block cache.
  CpuStop run_blocks();
  // Handles everything the hot loop left for: due events, stops, exception
  // entry, sleeping, the limit. Returns true with *stop when run() ends.
  bool slow_checks(CpuStop* stop, bool single);
  // Fetches and executes one instruction with every check (stepping,
  // breakpoints, watches); returns true with *stop when the run ends.
  bool execute_one(CpuStop* stop);
  bool fetch_outside_sram(CpuStop* stop);
};

}  // namespace labsim
