// Differential test against an independent reference: instructions made
// from the decoder's own table (sim/cpu/thumb_table.h), every encoding with
// seeded random operands, run on this core through each of its ways of
// executing and on Unicorn (QEMU's ARM code, Cortex-M0 model); the
// registers, NZCV, PRIMASK, CONTROL, both stack pointers, how the run
// stopped (breakpoint, or which exception and where) and the whole of SRAM
// must match. Operands that ARMv6-M leaves UNPREDICTABLE are not drawn;
// UNDEFINED encodings and faults (unaligned, bad state) are drawn and must
// raise the same exception.
//
// A failure prints the case's seed; LABSIM_DIFF_SEED=N runs the whole test
// from another base seed.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/cpu/decoder.h"
#include "sim/cpu/thumb_table.h"
#include "tests/cpu/thumb_asm.h"

namespace labsim::thumb {
namespace {

// ---- The memory of a case -------------------------------------------------
// Code: a window of BKPT #random halfwords with the case's code at kAt, so
// that wherever a branch lands in the window both engines stop at a
// breakpoint there (and a literal load reads known bytes). Data and stack:
// random bytes. The vector table holds the environment's trap addresses, so
// an exception entry stops this core at the trap of its number.
constexpr uint32_t kSram = Bus::kSramBase;
constexpr uint32_t kCodeBase = 0x20000000u, kCodeEnd = 0x20003000u;
constexpr uint32_t kAt = 0x20001800u;
constexpr uint32_t kDataBase = 0x20010000u, kDataEnd = 0x20010800u;
constexpr uint32_t kStackTop = 0x20018000u;  // sp; the stack window is 4 KB each side
constexpr uint32_t kStackBase = kStackTop - 0x1000u, kStackEnd = kStackTop + 0x1000u;
constexpr uint32_t kProcessStack = kStackTop - 0x800u;  // psp, in case CONTROL selects it
constexpr uint32_t kIndex = 0x40;  // r6 in sequences: a register offset
constexpr unsigned kCasesPerEncoding = 300;
constexpr unsigned kSequences = 6000;
constexpr unsigned kSequenceLength = 24;
constexpr unsigned kReportedPerEncoding = 2;  // failures printed in full (all are counted)
constexpr unsigned kReportedSequences = 8;

// ---- The table, as this test reads it ------------------------------------
struct Row {
  const char* handler;
  const char* name;
  const char* pattern;  // nullptr: the halfwords no pattern claims
};
#define DIFF_ROW(handler, name, pattern, syntax) Row{#handler, name, pattern},
#define DIFF_FIRST_ROW(handler, kind, name, pattern, syntax) DIFF_ROW(handler, name, pattern, syntax)
constexpr Row kRows[] = {LABSIM_THUMB16(DIFF_FIRST_ROW, DIFF_ROW) LABSIM_THUMB32(DIFF_FIRST_ROW)
                             Row{"undefined16", "undefined 16-bit halfword", nullptr}};
#undef DIFF_FIRST_ROW
#undef DIFF_ROW

// The bits that the manual marks "(0)" or "(1)" and the table leaves free
// ('x'), in the order of the pattern's x's: the values ARMv6-M requires
// (anything else is UNPREDICTABLE). The 32-bit instruction prefixes ("wide")
// take random ones: they stand for every second halfword.
struct ShouldBe {
  std::string_view handler, bits;
};
constexpr ShouldBe kShouldBe[] = {
    {"bx", "000"},      {"blx_reg", "000"},   {"cps", "0010"},         {"msr", "001000"},
    {"mrs", "011110"},  {"dsb", "111101111"}, {"dmb", "111101111"},    {"isb", "111101111"},
};

// ---- An instruction made from a pattern -----------------------------------
struct Inst {
  const Row* row = nullptr;
  uint32_t word = 0;  // a halfword, or hw1 << 16 | hw2
  bool wide() const { return row->pattern != nullptr && std::string_view(row->pattern).size() == 32; }
  unsigned bits() const { return wide() ? 32 : 16; }
  // The field of `letter`: the bits the pattern marks with it, most significant first.
  uint32_t field(char letter) const {
    uint32_t v = 0;
    const std::string_view p = row->pattern;
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i] == letter) v = (v << 1) | ((word >> (p.size() - 1 - i)) & 1u);
    }
    return v;
  }
  unsigned width(char letter) const {
    return static_cast<unsigned>(std::count(row->pattern, row->pattern + std::string_view(row->pattern).size(), letter));
  }
  void set(char letter, uint32_t v) {
    const std::string_view p = row->pattern;
    for (size_t i = p.size(); i-- > 0;) {
      if (p[i] != letter) continue;
      const uint32_t bit = 1u << (p.size() - 1 - i);
      word = (v & 1u) ? (word | bit) : (word & ~bit);
      v >>= 1;
    }
  }
  void append_to(std::vector<uint16_t>& code) const {
    if (wide()) code.push_back(static_cast<uint16_t>(word >> 16));
    code.push_back(static_cast<uint16_t>(word));
  }
};

// ---- Machine state ---------------------------------------------------------
struct State {
  uint32_t r[16] = {};  // r13: the current stack pointer
  uint32_t apsr = 0;    // NZCV in bits 31-28
  uint32_t primask = 0, control = 0, msp = 0, psp = 0;
};

std::string dump(const State& s) {
  std::string out;
  char buf[160];
  for (unsigned i = 0; i < 13; ++i) {
    std::snprintf(buf, sizeof buf, "r%-2u %08X  ", i, s.r[i]);
    out += buf;
    if (i % 4 == 3) out += "\n";
  }
  std::snprintf(buf, sizeof buf, "sp %08X  lr %08X  pc %08X  nzcv %X  primask %u  control %u  msp %08X  psp %08X\n",
                s.r[13], s.r[14], s.r[15], s.apsr >> 28, s.primask, s.control, s.msp, s.psp);
  return out + buf;
}

// How a run ended: at a BKPT (pc at it), or taking an exception (its
// number; pc the address it would return to).
struct Outcome {
  enum class End { kBreakpoint, kException, kOther } end = End::kOther;
  unsigned exception = 0;
  uint32_t pc = 0;
  State state;
  std::vector<uint8_t> sram;
  std::string note;  // what else was seen (the reference's error, this core's stop)
};

std::string describe(const Outcome& o) {
  char buf[96];
  switch (o.end) {
    case Outcome::End::kBreakpoint: std::snprintf(buf, sizeof buf, "breakpoint at %08X", o.pc); break;
    case Outcome::End::kException:
      std::snprintf(buf, sizeof buf, "%s returning to %08X", exception_name(o.exception).c_str(), o.pc);
      break;
    case Outcome::End::kOther: std::snprintf(buf, sizeof buf, "no stop"); break;
  }
  return std::string(buf) + (o.note.empty() ? "" : " (" + o.note + ")");
}

// ---- The reference: Unicorn's Cortex-M0 -------------------------------------
class Reference {
 public:
  Reference() { open(); }
  ~Reference() {
    if (uc_ != nullptr) uc_close(uc_);
  }
  bool ok() const { return ok_; }

  Outcome run(const std::vector<uint8_t>& sram, const State& in) {
    Outcome o = run_once(sram, in);
    if (o.note != kNotTaken) return o;
    // A case left the model where its registers no longer take writes
    // (Unicorn's M0 runs an ARMv7-M instruction that drops privilege, for
    // one): a fresh model.
    open();
    return run_once(sram, in);
  }

 private:
  static constexpr const char* kNotTaken = "the reference did not take the initial state";

  void open() {
    if (uc_ != nullptr) uc_close(uc_);
    ok_ = uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) == UC_ERR_OK &&
          uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0) == UC_ERR_OK &&
          uc_mem_map(uc_, kSram, Bus::kSramSize, UC_PROT_ALL) == UC_ERR_OK &&
          uc_hook_add(uc_, &hook_, UC_HOOK_INTR, reinterpret_cast<void*>(&on_interrupt), this, 1, 0) == UC_ERR_OK;
  }

  Outcome run_once(const std::vector<uint8_t>& sram, const State& in) {
    uc_mem_write(uc_, kSram, sram.data(), sram.size());
    uc_ctl_remove_cache(uc_, kCodeBase, kCodeEnd);
    uint32_t zero = 0;
    uc_reg_write(uc_, UC_ARM_REG_CONTROL, &zero);
    uc_reg_write(uc_, UC_ARM_REG_MSP, &in.msp);
    uc_reg_write(uc_, UC_ARM_REG_PSP, &in.psp);
    for (unsigned i = 0; i < 15; ++i) uc_reg_write(uc_, kRegs[i], &in.r[i]);
    uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &in.primask);
    const uint32_t xpsr = in.apsr | (1u << 24);
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
    interrupt_ = -1;
    uint32_t control = 1, msp = 0;
    uc_reg_read(uc_, UC_ARM_REG_CONTROL, &control);
    uc_reg_read(uc_, UC_ARM_REG_MSP, &msp);
    if (control != 0 || msp != in.msp) {
      Outcome o;
      o.note = kNotTaken;
      return o;
    }
    // No end address: the run ends at an exception (a BKPT is one) or
    // after 1000 instructions.
    const uc_err err = uc_emu_start(uc_, kAt | 1u, 0, 0, 1000);
    Outcome o;
    for (unsigned i = 0; i < 15; ++i) uc_reg_read(uc_, kRegs[i], &o.state.r[i]);
    uc_reg_read(uc_, UC_ARM_REG_PC, &o.state.r[15]);
    uint32_t x = 0;
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &x);
    o.state.apsr = x & 0xF0000000u;
    uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &o.state.primask);
    uc_reg_read(uc_, UC_ARM_REG_CONTROL, &o.state.control);
    uc_reg_read(uc_, UC_ARM_REG_MSP, &o.state.msp);
    uc_reg_read(uc_, UC_ARM_REG_PSP, &o.state.psp);
    o.sram.resize(Bus::kSramSize);
    uc_mem_read(uc_, kSram, o.sram.data(), o.sram.size());
    o.pc = o.state.r[15] & ~1u;
    if (interrupt_ == kExcpBkpt) {
      o.end = Outcome::End::kBreakpoint;
    } else if (interrupt_ >= 0) {
      // ARMv6-M escalates every fault to HardFault; an SVC is SVCall.
      o.end = Outcome::End::kException;
      o.exception = interrupt_ == kExcpSwi ? 11 : 3;
      o.note = "reference exception " + std::to_string(interrupt_);
    } else if (err != UC_ERR_OK) {
      o.end = Outcome::End::kException;  // an access or fetch outside memory: a bus fault
      o.exception = 3;
      o.note = std::string("reference: ") + uc_strerror(err);
    }
    return o;
  }

  // QEMU's exception numbers (target/arm/cpu.h): EXCP_SWI and EXCP_BKPT;
  // the others that reach here are faults (UDEF, aborts, INVSTATE, NOCP).
  static constexpr int kExcpSwi = 2, kExcpBkpt = 7;
  static void on_interrupt(uc_engine* uc, uint32_t intno, void* self) {
    static_cast<Reference*>(self)->interrupt_ = static_cast<int>(intno);
    uc_emu_stop(uc);
  }
  static constexpr int kRegs[15] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,
                                    UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,
                                    UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
  uc_engine* uc_ = nullptr;
  uc_hook hook_ = 0;
  int interrupt_ = -1;
  bool ok_ = false;
};

// ---- This core, through each way it executes ------------------------------
// A lane is one core with its own bus, kept from case to case so that a
// lane's caches carry over as they do in a session.
struct Lane {
  Bus bus;
  Scheduler sched;
  Cpu cpu{bus, sched};
};

// One way of executing. Adding a way is one line in kPaths.
struct Path {
  const char* name;
  bool in_place;  // the case's memory written through the bus, only the words that differ
  CpuStop (*run)(Lane&);
  bool jit = false;  // run() with the JIT (a path of its own only where the build has one)
};

constexpr uint64_t kCycles = 20000;

CpuStop run_blocks(Lane& l) { return l.cpu.run(l.sched.now() + kCycles); }
CpuStop run_checked(Lane& l) {
  // A breakpoint that is never reached selects the checked loop.
  l.bus.debug_points().add_breakpoint(0x2001F000);
  const CpuStop stop = l.cpu.run(l.sched.now() + kCycles);
  l.bus.clear_debug_points();
  return stop;
}
CpuStop run_steps(Lane& l) {
  for (int i = 0; i < 2000; ++i) {
    const CpuStop stop = l.cpu.step();
    if (stop != CpuStop::kNone) return stop;
  }
  return CpuStop::kNone;
}

// The JIT and the block cache (SRAM loaded behind the bus's back, so they
// compile and decode afresh; and written in place through the bus over the
// last case, so that only the bus's reports of stores into code keep them
// right), the checked loop (taken while a breakpoint or watch is set) and
// single steps.
constexpr Path kPaths[] = {
    {"JIT (memory loaded)", false, run_blocks, true},
    {"JIT (code rewritten through the bus)", true, run_blocks, true},
    {"block cache (memory loaded)", false, run_blocks},
    {"block cache (code rewritten through the bus)", true, run_blocks},
    {"checked loop", false, run_checked},
    {"single-step", false, run_steps},
};

Outcome run_lane(Lane& l, const Path& path, const std::vector<uint8_t>& sram, const State& in) {
  l.cpu.set_jit(path.jit);
  if (path.in_place) {
    const uint8_t* now = std::as_const(l.bus).sram();
    for (uint32_t off = 0; off < Bus::kSramSize; off += 4) {
      uint32_t want = 0, have = 0;
      std::memcpy(&want, sram.data() + off, 4);
      std::memcpy(&have, now + off, 4);
      if (want != have) l.bus.poke(kSram + off, Width::k32, want);
    }
  } else {
    std::memcpy(l.bus.sram(), sram.data(), sram.size());
  }
  l.cpu.reset(kAt | 1u, in.msp);
  l.cpu.set_psp(in.psp);
  for (unsigned i = 0; i < 15; ++i) l.cpu.set_reg(i, in.r[i]);
  l.cpu.set_xpsr(in.apsr | (1u << 24));
  l.cpu.set_primask(in.primask);
  const CpuStop stop = path.run(l);
  Outcome o;
  for (unsigned i = 0; i < 16; ++i) o.state.r[i] = l.cpu.reg(i);
  o.state.apsr = l.cpu.xpsr() & 0xF0000000u;
  o.state.primask = l.cpu.primask();
  o.state.control = l.cpu.control();
  o.state.msp = l.cpu.msp();
  o.state.psp = l.cpu.psp();
  const uint8_t* s = std::as_const(l.bus).sram();
  o.sram.assign(s, s + Bus::kSramSize);
  if (stop == CpuStop::kBkpt) {
    o.end = Outcome::End::kBreakpoint;
    o.pc = o.state.r[15];
  } else if (stop == CpuStop::kTrap) {
    o.end = Outcome::End::kException;
    o.exception = l.cpu.trap_exception();
    o.pc = l.cpu.trap_return_address() & ~1u;
    o.note = l.cpu.last_fault();
  } else {
    o.note = "stop " + std::to_string(static_cast<int>(stop));
  }
  return o;
}

// What differs between this core's outcome and the reference's, or "".
// After an exception only what the entry leaves alone is compared: this
// core has stacked its frame (below its new sp) and set lr and IPSR, the
// reference stops before the entry.
std::string differences(const Outcome& ours, const Outcome& ref) {
  std::string out;
  char buf[128];
  if (ours.end != ref.end || ours.exception != ref.exception || ours.pc != ref.pc) {
    out += "ends: this core " + describe(ours) + ", reference " + describe(ref) + "\n";
    return out;
  }
  const bool entered = ours.end == Outcome::End::kException;
  const unsigned regs = entered ? 13 : 16;
  for (unsigned i = 0; i < regs; ++i) {
    if (ours.state.r[i] != ref.state.r[i]) {
      std::snprintf(buf, sizeof buf, "r%u: %08X, reference %08X\n", i, ours.state.r[i], ref.state.r[i]);
      out += buf;
    }
  }
  auto check = [&](const char* what, uint32_t a, uint32_t b) {
    if (a == b) return;
    std::snprintf(buf, sizeof buf, "%s: %X, reference %X\n", what, a, b);
    out += buf;
  };
  check("nzcv", ours.state.apsr >> 28, ref.state.apsr >> 28);
  check("primask", ours.state.primask, ref.state.primask);
  if (!entered) {
    check("control", ours.state.control, ref.state.control);
    check("msp", ours.state.msp, ref.state.msp);
    check("psp", ours.state.psp, ref.state.psp);
  }
  // The frame an exception entry stacked: 8 words, and the word of
  // alignment above them.
  const uint32_t frame = entered ? std::min(ours.state.r[13] - kSram, Bus::kSramSize) : Bus::kSramSize;
  const uint32_t above = std::min(frame + 36, Bus::kSramSize);
  if (std::memcmp(ours.sram.data(), ref.sram.data(), frame) == 0 &&
      std::memcmp(ours.sram.data() + above, ref.sram.data() + above, Bus::kSramSize - above) == 0) {
    return out;
  }
  unsigned shown = 0;
  for (uint32_t off = 0; off < Bus::kSramSize; ++off) {
    if (off >= frame && off < frame + 36) continue;
    if (ours.sram[off] == ref.sram[off]) continue;
    if (shown++ < 6) {
      std::snprintf(buf, sizeof buf, "memory %08X: %02X, reference %02X\n", kSram + off, ours.sram[off], ref.sram[off]);
      out += buf;
    }
  }
  if (shown > 6) out += "(" + std::to_string(shown) + " bytes differ)\n";
  return out;
}

// ---- Making cases from the table -------------------------------------------
using Rng = std::mt19937;

uint32_t mix_seed(uint32_t base, uint32_t a, uint32_t b) {
  uint64_t x = (uint64_t{base} << 32) ^ (uint64_t{a} << 20) ^ b;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return static_cast<uint32_t>(x);
}

uint32_t base_seed() {
  if (const char* s = std::getenv("LABSIM_DIFF_SEED")) return static_cast<uint32_t>(std::strtoul(s, nullptr, 0));
  return 20270103u;
}

// The halfwords no pattern claims (the architecture leaves them undefined).
const std::vector<uint16_t>& unclaimed_halfwords() {
  static const std::vector<uint16_t> list = [] {
    std::vector<uint16_t> v;
    for (uint32_t h = 0; h < 0x10000; ++h) {
      if (match16(static_cast<uint16_t>(h)) == nullptr) v.push_back(static_cast<uint16_t>(h));
    }
    return v;
  }();
  return list;
}

// A case: its code at kAt, the state it starts in and all of SRAM.
struct Case {
  std::vector<uint16_t> code;
  State in;
  std::vector<uint8_t> sram;
  // What the outcome must be. Where Unicorn's Cortex-M0 model departs from
  // ARMv6-M, the architecture's outcome (which this core documents) is
  // expected instead: an unaligned word or halfword access, which Unicorn
  // performs, and an undefined encoding, which Unicorn runs as the ARMv7-M
  // instruction of that encoding (CBZ, IT, the 32-bit data processing
  // instructions) both raise HardFault at the instruction with nothing
  // changed; YIELD, which ends Unicorn's run as an invalid instruction, is
  // a hint that does nothing.
  enum class Expect { kReference, kHardFault, kNothing } expect = Expect::kReference;
  void store32(uint32_t addr, uint32_t v) { std::memcpy(sram.data() + (addr - kSram), &v, 4); }
};

class Maker {
 public:
  explicit Maker(uint32_t seed) : rng_(seed) {}

  unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
  bool chance(unsigned one_in) { return pick(one_in) == 0; }
  uint32_t word() { return rng_(); }

  // A register value: uniform, small (carries, zeros and overflows), a
  // shift amount or an edge of the range.
  uint32_t value() {
    switch (pick(6)) {
      case 0: return static_cast<uint32_t>(static_cast<int>(pick(5)) - 2);
      case 1: return pick(40);
      case 2: {
        static constexpr uint32_t kEdges[] = {0, 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xFFu, 0x8000u, 0xFFFF7FFFu};
        return kEdges[pick(8)];
      }
      default: return word();
    }
  }

  // Fresh memory and state: random data and stack windows, a code window of
  // BKPTs, the trap vectors; registers random, sp in the stack window.
  void begin(Case& c) {
    if (c.sram.empty()) c.sram.assign(Bus::kSramSize, 0);
    for (uint32_t a = kCodeBase; a < kCodeEnd; a += 2) {
      const uint16_t h = BKPT(pick(256));
      std::memcpy(c.sram.data() + (a - kSram), &h, 2);
    }
    for (uint32_t a = kDataBase; a < kDataEnd; ++a) c.sram[a - kSram] = static_cast<uint8_t>(rng_());
    for (uint32_t a = kStackBase; a < kStackEnd; ++a) c.sram[a - kSram] = static_cast<uint8_t>(rng_());
    for (unsigned n = 0; n < kNumExceptions; ++n) c.store32(Bus::kVectorTable + 4 * n, (kTrapBase + 2 * n) | 1u);
    for (unsigned i = 0; i < 15; ++i) c.in.r[i] = value();
    c.in.r[13] = c.in.msp = kStackTop;
    c.in.psp = kProcessStack;
    c.in.apsr = word() & 0xF0000000u;
    c.in.primask = pick(2);
    c.in.r[15] = kAt;
    c.code.clear();
    c.expect = Case::Expect::kReference;
    unaligned_ = false;
  }

  // An address in the data window for an access of `size` bytes: aligned,
  // or (one case in 12, in single cases) not, to see both engines fault.
  uint32_t data_address(unsigned size, bool may_misalign) {
    uint32_t a = kDataBase + 0x200 + (pick(0x400) & ~(size - 1));
    if (may_misalign && size > 1 && chance(12)) {
      a += 1 + pick(size - 1);
      unaligned_ = true;
    }
    return a;
  }
  // A branch target in the code window other than the case's own
  // instruction (a branch to itself would never stop).
  uint32_t code_target() {
    for (;;) {
      const uint32_t t = kCodeBase + 0x10 + 2 * pick((kCodeEnd - kCodeBase - 0x20) / 2);
      if (t != kAt) return t;
    }
  }

  // Random fields for `row`; bits the manual fixes as "(0)"/"(1)" as required.
  Inst instruction(const Row& row) {
    Inst i;
    i.row = &row;
    if (row.pattern == nullptr) {
      const auto& list = unclaimed_halfwords();
      i.word = list[pick(static_cast<unsigned>(list.size()))];
      return i;
    }
    const std::string_view p = row.pattern;
    std::string_view should_be;
    for (const ShouldBe& s : kShouldBe) {
      if (s.handler == row.handler) should_be = s.bits;
    }
    size_t x = 0;
    for (size_t k = 0; k < p.size(); ++k) {
      uint32_t bit = 0;
      if (p[k] == '1') bit = 1;
      else if (p[k] == 'x' && !should_be.empty()) bit = should_be[x++] == '1';
      else if (p[k] != '0') bit = rng_() & 1u;
      i.word = (i.word << 1) | bit;
    }
    // The 32-bit prefixes: a random second halfword.
    if (std::string_view(row.handler) == "wide") i.word = (i.word << 16) | (rng_() & 0xFFFFu);
    return i;
  }

  // A case of one instruction of `row` at kAt, operands drawn at random
  // (and redrawn while ARMv6-M calls them UNPREDICTABLE).
  void single(const Row& row, Case& c) {
    for (;;) {
      begin(c);
      Inst i = instruction(row);
      if (!fit_single(i, c)) continue;
      if (std::string_view(row.handler) == "wide") {
        c.code.push_back(static_cast<uint16_t>(i.word >> 16));
        c.code.push_back(static_cast<uint16_t>(i.word));
      } else {
        i.append_to(c.code);
      }
      break;
    }
    const std::string_view h = row.handler;
    if (unaligned_ || h == "wide" || h == "undefined16") c.expect = Case::Expect::kHardFault;
    if (h == "yield") c.expect = Case::Expect::kNothing;
    place(c);
  }

  // A case of one instruction of `row` with the UNPREDICTABLE operands that
  // this core documents as HardFault (their handlers' comments): BLX pc,
  // CPS with other (0)(0)(1)(0) bits, an empty register list, MSR and MRS
  // with sp or pc. The rest of the instruction and the state are random.
  // False: `row` has none.
  bool unpredictable(const Row& row, Case& c) {
    const std::string_view h = row.handler;
    begin(c);
    Inst i = instruction(row);
    if (h == "blx_reg") {
      i.set('m', 15);
    } else if (h == "cps") {
      const uint32_t x = pick(15);
      i.set('x', x < 2 ? x : x + 1);  // any but 0010
    } else if (h == "push" || h == "pop" || h == "stm" || h == "ldm") {
      i.set('r', 0);
      if (h == "push") i.set('M', 0);
      if (h == "pop") i.set('P', 0);
    } else if (h == "msr" || h == "mrs") {
      i.set(h == "msr" ? 'n' : 'd', chance(2) ? 13 : 15);
    } else {
      return false;
    }
    i.append_to(c.code);
    c.expect = Case::Expect::kHardFault;
    place(c);
    return true;
  }

  // A sequence of instructions of every encoding that can run inside one
  // (no exception, no wait, no branch out of it), with forward branches
  // over the next few: r7 is the data base and r6 an offset, never
  // written; lists and destinations are r0-r5 (and r8-r12). One in three
  // runs its body 1-3 times, counted down in r5 (then not written) by a
  // backward branch, so that code already decoded or compiled runs again
  // from another state and its blocks chain to themselves.
  void sequence(Case& c, const std::vector<const Row*>& rows) {
    begin(c);
    c.in.r[6] = kIndex;
    c.in.r[7] = kDataBase + 0x200;
    const bool loop = chance(3);
    writable_ = loop ? 5 : 6;
    if (loop) c.in.r[5] = 1 + pick(3);
    while (c.code.size() < kSequenceLength) {
      const Row& row = *rows[pick(static_cast<unsigned>(rows.size()))];
      Inst i = instruction(row);
      if (!fit_sequence(i)) continue;
      const std::string_view h = row.handler;
      const bool branch = h.substr(0, 2) == "b_" || h == "b" || h == "bl";
      if (!branch) {
        i.append_to(c.code);
        continue;
      }
      // Over the next 0-3 instructions, each 16 bits.
      const unsigned skip = pick(4);
      if (h == "bl") {
        i.set('s', 0), i.set('j', 1), i.set('k', 1), i.set('i', skip);  // offset 2 * skip
      } else {
        i.set('i', static_cast<uint32_t>(static_cast<int>(skip) - 1));  // from pc + 4
      }
      i.append_to(c.code);
      for (unsigned k = 0; k < skip;) {
        Inst filler = instruction(*rows[pick(static_cast<unsigned>(rows.size()))]);
        const std::string_view fh = filler.row->handler;
        if (filler.wide() || fh.substr(0, 2) == "b_" || fh == "b" || !fit_sequence(filler)) continue;
        filler.append_to(c.code);
        ++k;
      }
    }
    if (loop) {
      c.code.push_back(SUBSi8(5, 1));
      const int back = -static_cast<int>(2 * c.code.size() + 4);  // to kAt from this branch's pc + 4
      c.code.push_back(Bc(1, back));                              // bne
    }
    place(c);
  }

 private:
  void place(Case& c) {
    std::memcpy(c.sram.data() + (kAt - kSram), c.code.data(), 2 * c.code.size());
  }

  static unsigned access_size(std::string_view h) {
    if (h.substr(0, 4) == "ldrh" || h.substr(0, 4) == "strh" || h.substr(0, 5) == "ldrsh") return 2;
    if (h.substr(0, 4) == "ldrb" || h.substr(0, 4) == "strb" || h.substr(0, 5) == "ldrsb") return 1;
    return 4;
  }
  static bool is_data_access(std::string_view h) {
    return (h.substr(0, 3) == "ldr" || h.substr(0, 3) == "str") && h != "ldr_lit" && h != "ldr_imm_t2" &&
           h != "str_imm_t2";
  }

  // Operands and values for a single case; false: UNPREDICTABLE, draw again.
  bool fit_single(Inst& i, Case& c) {
    const std::string_view h = i.row->handler;
    uint32_t* r = c.in.r;
    if (is_data_access(h)) {
      const unsigned size = access_size(h);
      const uint32_t addr = data_address(size, true);
      const unsigned n = i.field('n');
      if (i.width('m') > 0) {  // [Rn, Rm]
        const unsigned m = i.field('m');
        if (n == m) {
          if (addr & 1u) return false;
          r[n] = addr / 2;
        } else {
          r[m] = pick(0x100) & ~(size - 1);
          r[n] = addr - r[m];
        }
      } else {  // [Rn, #imm]
        r[n] = addr - i.field('i') * size;
      }
      return true;
    }
    if (h == "push" || h == "pop") {
      const bool pc_or_lr = i.field(h == "push" ? 'M' : 'P') != 0;
      const uint32_t list = i.field('r');
      if (list == 0 && !pc_or_lr) return false;  // BitCount < 1
      if (h == "pop" && pc_or_lr) {
        uint32_t target = code_target() | 1u;
        if (chance(8)) target &= ~1u;  // to ARM state: a fault
        c.store32(kStackTop + 4 * static_cast<uint32_t>(std::popcount(list)), target);
      }
      return true;
    }
    if (h == "stm" || h == "ldm") {
      const unsigned n = i.field('n');
      const uint32_t list = i.field('r');
      if (list == 0) return false;
      // STM with the base in the list but not lowest stores an unknown value.
      if (h == "stm" && (list >> n & 1u) != 0 && (list & ((1u << n) - 1)) != 0) return false;
      r[n] = data_address(4, true);
      return true;
    }
    if (h == "add_reg_t2" || h == "mov_reg_t1") {
      const unsigned d = i.field('d'), m = i.field('m');
      if (h == "add_reg_t2" && d == 15 && m == 15) return false;
      if (d == 13) {  // sp bits 1:0 must stay zero
        if (m != 13 && m != 15) r[m] &= ~3u;
      } else if (d == 15) {  // a branch into the code window
        if (m == 13) return false;
        const uint32_t base = h == "add_reg_t2" ? kAt + 4 : 0;
        if (m == 15) return h == "mov_reg_t1";
        r[m] = code_target() - base + pick(2);
      }
      return true;
    }
    if (h == "cmp_reg_t2") {
      const unsigned n = i.field('n'), m = i.field('m');
      return !(n < 8 && m < 8) && n != 15 && m != 15;
    }
    if (h == "bx" || h == "blx_reg") {
      const unsigned m = i.field('m');
      if (m == 15) return false;
      if (m != 13) r[m] = code_target() | (chance(8) ? 0u : 1u);
      return true;
    }
    if (h.substr(0, 2) == "b_" || h == "b") {
      const unsigned bits = i.width('i');
      const int32_t offset = static_cast<int32_t>(i.field('i') << (32 - bits)) >> (32 - bits - 1);
      return kAt + 4 + static_cast<uint32_t>(offset) != kAt;
    }
    if (h == "bl") {  // within the code window: S = I1 = I2, so J1 = J2 = 1
      const uint32_t s = i.field('s');
      i.set('j', 1), i.set('k', 1), i.set('i', (s ? 0x3FFu << 11 : 0) | (i.field('i') & 0x7FFu));
      return kAt + 4 + bl_offset(i.word) != kAt;
    }
    // The 32-bit prefixes stand for the second halfwords that no 32-bit
    // pattern claims (the claimed ones are their own rows).
    if (h == "wide") return match32(i.word) == nullptr;
    if (h == "msr" || h == "mrs") {
      static constexpr unsigned kSysm[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 16, 20};
      i.set('s', kSysm[pick(11)]);
      const unsigned reg = i.field(h == "msr" ? 'n' : 'd');
      if (reg == 13 || reg == 15) return false;
      // CONTROL: SPSEL (bit 1), set or clear. The other bits stay clear:
      // nPRIV (bit 0) exists only with the unprivileged extension and FPCA
      // (bit 2) only with an FPU, which a Cortex-M0 (and this core) does not
      // have and Unicorn's model takes.
      if (h == "msr" && i.field('s') == 20) r[i.field('n')] = 2u * pick(2);
      // MSP and PSP take bits 31:2 (ARMv6-M clears 1:0, as this core does;
      // Unicorn keeps them): word-aligned values.
      if (h == "msr" && (i.field('s') == 8 || i.field('s') == 9)) r[i.field('n')] &= ~3u;
      return true;
    }
    // An SVC that cannot be taken (PRIMASK set) escalates to HardFault,
    // which Unicorn's exception hook does not show (exceptions_test
    // covers it): SVCs run with PRIMASK clear.
    if (h == "svc") c.in.primask = 0;
    return true;
  }

  // Operands for an instruction inside a sequence; false: not here.
  bool fit_sequence(Inst& i) {
    const std::string_view h = i.row->handler;
    auto low = [&](char f) {
      if (i.width(f) > 0) i.set(f, pick(writable_));
    };
    if (is_data_access(h)) {
      low('t');
      i.set('n', 7);
      if (i.width('m') > 0) i.set('m', 6);
      return true;
    }
    if (h == "ldr_lit" || h == "ldr_imm_t2" || h == "str_imm_t2") {
      low('t');
      return true;
    }
    if (h == "push" || h == "pop" || h == "stm" || h == "ldm") {
      i.set('r', i.field('r') & ((1u << writable_) - 1));
      if (h == "pop") i.set('P', 0);
      if (h == "stm" || h == "ldm") i.set('n', 7);
      return i.field('r') != 0 || (h == "push" && i.field('M') != 0);
    }
    if (h == "add_reg_t2" || h == "mov_reg_t1") {
      const unsigned d = pick(writable_ + 5);
      i.set('d', d < writable_ ? d : d - writable_ + 8);  // r0-r5 (or r4), r8-r12
      return !(h == "add_reg_t2" && i.field('m') == 15 && i.field('d') == 15);
    }
    if (h == "cmp_reg_t2") {
      const unsigned n = i.field('n'), m = i.field('m');
      return !(n < 8 && m < 8) && n != 15 && m != 15;
    }
    if (h == "msr") {  // the flags and PRIMASK, from a register other than sp and pc
      static constexpr unsigned kSysm[] = {0, 1, 2, 3, 5, 6, 7, 16};
      i.set('s', kSysm[pick(8)]);
      return i.field('n') != 13 && i.field('n') != 15;
    }
    if (h == "mrs") {
      // Not the APSR: an MSR before it may have written bit 27, which
      // ARMv6-M does not have (no Q flag) and Unicorn's model keeps.
      static constexpr unsigned kSysm[] = {5, 6, 7, 8, 9, 16, 20};
      i.set('s', kSysm[pick(7)]);
      i.set('d', pick(writable_));
      return true;
    }
    if (h.substr(0, 2) == "b_" || h == "b" || h == "bl") return true;  // the caller sets the offset
    // Everything else that writes a register writes r0-r5.
    low('d');
    return true;
  }

  Rng rng_;
  bool unaligned_ = false;
  unsigned writable_ = 6;  // a sequence writes r0 .. r(writable_ - 1) of the low registers
};

// What cannot run inside a sequence: the end of a run (exceptions, BKPT),
// waits, indirect branches, 32-bit prefixes and undefined halfwords.
bool runs_in_sequence(const Row& row) {
  static constexpr std::string_view kOut[] = {"bx",  "blx_reg", "bkpt", "udf",  "svc",   "udf_w",
                                              "wfe", "wfi",     "wide", "undefined16", "yield"};
  return std::find(std::begin(kOut), std::end(kOut), std::string_view(row.handler)) == std::end(kOut);
}

std::string listing(const std::vector<uint16_t>& code) {
  Program p;
  p.code = code;
  return p.listing(kAt);
}

// ---- The fixture -----------------------------------------------------------
class UnicornDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reference_.ok()) << "Unicorn's Cortex-M0 did not start";
    // The JIT's paths where the build has one.
    Lane probe;
    probe.cpu.set_jit(true);
    const bool jit_built = probe.cpu.jit();
    for (const Path& path : kPaths) {
      if (path.jit && !jit_built) continue;
      paths_.push_back(&path);
      lanes_.push_back(std::make_unique<Lane>());
    }
  }

  // Runs `c` on the reference and on every path; false when one differs
  // (reported with the case's seed).
  bool compare(const Case& c, const std::string& what, uint32_t seed) {
    const Outcome ref = c.expect == Case::Expect::kReference ? reference_.run(c.sram, c.in) : documented(c);
    documented_ += c.expect != Case::Expect::kReference;
    std::string paths, detail;
    for (size_t p = 0; p < paths_.size(); ++p) {
      const Path& path = *paths_[p];
      const Outcome ours = run_lane(*lanes_[p], path, c.sram, c.in);
      const std::string diff = differences(ours, ref);
      if (diff.empty()) continue;
      paths += std::string(paths.empty() ? "" : ", ") + path.name;
      if (detail.empty()) {
        detail = diff + "initial:\n" + dump(c.in) + "this core (" + describe(ours) + ", " + path.name +
                 "):\n" + dump(ours.state) + (c.expect == Case::Expect::kReference ? "reference (" : "documented (") + describe(ref) +
                 "):\n" + dump(ref.state);
      }
    }
    const bool same = paths.empty();
    if (!same) ++failures_;
    if (!same && report_budget_ > 0) {
      --report_budget_;
      ADD_FAILURE() << what << " differs through the " << paths << " (case seed " << seed << ", base seed "
                    << base_seed() << ")\n" << listing(c.code) << detail;
    }
    if (ref.end == Outcome::End::kBreakpoint) ++stopped_;
    else if (ref.end == Outcome::End::kException) ++faulted_;
    return same;
  }

  // HardFault at the instruction before it changed anything, or the
  // instruction done with nothing changed.
  static Outcome documented(const Case& c) {
    Outcome o;
    o.state = c.in;
    o.sram = c.sram;
    if (c.expect == Case::Expect::kHardFault) {
      o.end = Outcome::End::kException;
      o.exception = 3;
      o.pc = kAt;
    } else {
      o.end = Outcome::End::kBreakpoint;
      o.pc = o.state.r[15] = kAt + 2;
    }
    return o;
  }

  Reference reference_;
  std::vector<const Path*> paths_;  // each with its lane
  std::vector<std::unique_ptr<Lane>> lanes_;
  unsigned failures_ = 0, report_budget_ = 0;
  unsigned stopped_ = 0, faulted_ = 0, documented_ = 0;
};

// The test reads every encoding of the decoder's table.
TEST_F(UnicornDiff, TheCasesCoverEveryEncodingOfTheTable) {
  EXPECT_EQ(std::size(kRows), thumb16_encodings().size() + thumb32_encodings().size() + 1);
  for (const Row& row : kRows) {
    if (row.pattern == nullptr) continue;
    const bool found = std::any_of(thumb16_encodings().begin(), thumb16_encodings().end(),
                                   [&](const Encoding& e) { return std::string_view(e.pattern) == row.pattern; }) ||
                       std::any_of(thumb32_encodings().begin(), thumb32_encodings().end(),
                                   [&](const Encoding& e) { return std::string_view(e.pattern) == row.pattern; });
    EXPECT_TRUE(found) << row.name;
  }
  EXPECT_FALSE(unclaimed_halfwords().empty());
}

// Every encoding alone, with random operands: each instruction decodes,
// executes (or faults) and stops as the reference does.
TEST_F(UnicornDiff, EveryEncodingMatchesTheReference) {
  const uint32_t base = base_seed();
  Case c;
  unsigned cases = 0, encodings = 0;
  for (uint32_t r = 0; r < std::size(kRows); ++r) {
    report_budget_ = kReportedPerEncoding;
    const Row& row = kRows[r];
    // The waits: an instruction that sleeps with nothing to wake it is not
    // an instruction that ends at the next breakpoint.
    if (std::string_view(row.handler) == "wfi" || std::string_view(row.handler) == "wfe") continue;
    unsigned matched = 0;
    ++encodings;
    for (uint32_t k = 0; k < kCasesPerEncoding; ++k) {
      const uint32_t seed = mix_seed(base, r, k);
      Maker maker(seed);
      maker.single(row, c);
      matched += compare(c, row.name, seed);
      ++cases;
    }
    EXPECT_EQ(matched, kCasesPerEncoding) << row.name;
  }
  std::string names;
  for (const Path* p : paths_) names += std::string(names.empty() ? "" : "; ") + p->name;
  std::printf("%u cases of %u encodings through %zu paths (%s), base seed %u: %u against Unicorn, %u against the "
              "documented outcome; %u ended at a breakpoint, %u in an exception\n",
              cases, encodings, paths_.size(), names.c_str(), base, cases - documented_, documented_, stopped_,
              faulted_);
  EXPECT_EQ(failures_, 0u);
}

// The UNPREDICTABLE forms that this core turns into HardFault do so, at the
// instruction and with nothing changed, on every path.
TEST_F(UnicornDiff, UnpredictableFormsFaultAsDocumentedOnEveryPath) {
  const uint32_t base = base_seed();
  Case c;
  unsigned rows = 0;
  for (uint32_t r = 0; r < std::size(kRows); ++r) {
    report_budget_ = kReportedPerEncoding;
    for (uint32_t k = 0; k < 100; ++k) {
      const uint32_t seed = mix_seed(base, 0x800 + r, k);
      Maker maker(seed);
      if (!maker.unpredictable(kRows[r], c)) break;
      rows += k == 0;
      compare(c, std::string(kRows[r].name) + " (UNPREDICTABLE)", seed);
    }
  }
  EXPECT_EQ(rows, 8u);  // BLX, CPS, PUSH, POP, STM, LDM, MSR, MRS
  EXPECT_EQ(failures_, 0u);
}

// Random sequences of the encodings that run inside one, so that the block
// cache's segments (flags that a later instruction sets again, loads and
// stores between them) and forward branches meet.
TEST_F(UnicornDiff, RandomSequencesMatchTheReference) {
  const uint32_t base = base_seed();
  std::vector<const Row*> rows;
  for (const Row& row : kRows) {
    if (runs_in_sequence(row)) rows.push_back(&row);
  }
  Case c;
  report_budget_ = kReportedSequences;
  for (uint32_t k = 0; k < kSequences; ++k) {
    const uint32_t seed = mix_seed(base, 0xFFF, k);
    Maker maker(seed);
    maker.sequence(c, rows);
    compare(c, "sequence " + std::to_string(k), seed);
  }
  EXPECT_EQ(failures_, 0u);
  // The sequences run to their end (an exception would hide the rest).
  EXPECT_GT(stopped_, kSequences * 9 / 10);
}

// ---- The fast-forward's path -----------------------------------------------
class LoopDiff : public CoreFixture {
 protected:
  static constexpr uint32_t kDataWindow = 0x20010000u;  // r7
  static constexpr uint32_t kSp = 0x2001BC00u;
  void SetUp() override {
    ASSERT_EQ(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), UC_ERR_OK);
    ASSERT_EQ(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0), UC_ERR_OK);
    ASSERT_EQ(uc_mem_map(uc_, Bus::kSramBase, Bus::kSramSize, UC_PROT_ALL), UC_ERR_OK);
  }
  void TearDown() override {
    if (uc_ != nullptr) uc_close(uc_);
  }
  uc_engine* uc_ = nullptr;
};

// The fast-forward's path: random counting loops (a counter in r1 stepped
// by a constant, compared with a constant or r2 under a random condition,
// saved across an inner loop, with work that each pass repeats) run in the
// run loop (its block cache) with the fast-forward on, which skips most of
// their passes, and end as Unicorn ends them running every pass.
TEST_F(LoopDiff, CountingLoopsMatchTheReferenceWhenSkipped) {
  std::mt19937 rng(20261220);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  unsigned compared = 0, skipped_loops = 0, mismatches = 0;
  for (unsigned seq = 0; seq < 1500 && mismatches < 3; ++seq) {
    Program p;
    const uint32_t head = kCode;
    if (pick(3) == 0) {  // push {r1}; movs r1, #n; 1: subs r1, #1; bne 1b; pop {r1}
      p << PUSH(1u << 1) << MOVSi(1, 1 + pick(4)) << SUBSi8(1, 1) << Bc(1, -6) << POP(1u << 1);
    }
    if (pick(2) == 0) p << MOVSi(3, pick(256)) << ADDSr(3, 3, 2);  // r3 = k + r2, the same each pass
    if (pick(2) == 0) p << STRi(3, 7, 1) << LDRi(4, 7, 1);         // a store and a load that repeat
    const unsigned step = pick(2) == 0 ? 1 + pick(255) : 1 + pick(3);
    switch (pick(4)) {
      case 0: p << ADDSi8(1, step); break;
      case 1: p << SUBSi8(1, step); break;
      case 2: p << ADDSi3(1, 1, 1 + pick(7)); break;
      default: p << SUBSi3(1, 1, 1 + pick(7)); break;
    }
    if (pick(3) != 0) {
      if (pick(2) == 0) {
        p << CMPi(1, pick(256));
      } else {
        p << CMPr(1, 2);
      }
    }
    const uint32_t at = kCode + 2 * static_cast<uint32_t>(p.code.size());
    p << Bc(pick(14), static_cast<int>(head) - static_cast<int>(at + 4));
    const uint32_t end = kCode + 2 * static_cast<uint32_t>(p.code.size());

    uint32_t r1 = rng(), r2 = rng();
    if (pick(2) == 0) r1 %= 20000;
    if (pick(2) == 0) r2 %= 20000;
    const uint32_t nzcv = rng() & 0xF0000000u;

    // The reference first: loops that do not end within 300,000
    // instructions are not compared.
    uc_mem_write(uc_, kCode, p.code.data(), p.code.size() * 2);
    uc_ctl_remove_cache(uc_, kCode, kCode + 0x1000);
    std::vector<uint8_t> zeros(0x100, 0);
    uc_mem_write(uc_, kDataWindow, zeros.data(), zeros.size());
    uc_mem_write(uc_, kSp - 0x40, zeros.data(), 0x40);
    uint32_t regs[16] = {};
    regs[1] = r1;
    regs[2] = r2;
    regs[7] = kDataWindow;
    regs[13] = kSp;
    static const int kRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,
                                UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,
                                UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
    for (unsigned i = 0; i < 15; ++i) uc_reg_write(uc_, kRegs[i], &regs[i]);
    uint32_t xpsr = nzcv | (1u << 24);
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
    uc_err err = uc_emu_start(uc_, kCode | 1u, end, 0, 300'000);
    uint32_t ref_pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &ref_pc);
    if (err != UC_ERR_OK || ref_pc != end) continue;
    uint32_t ref[15];
    for (unsigned i = 0; i < 15; ++i) uc_reg_read(uc_, kRegs[i], &ref[i]);
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
    std::vector<uint8_t> ref_stack(0x40);
    uc_mem_read(uc_, kSp - 0x40, ref_stack.data(), ref_stack.size());

    std::memset(bus.sram(), 0, 0x1000);
    std::memset(bus.sram() + (kDataWindow - Bus::kSramBase), 0, 0x100);
    std::memset(bus.sram() + (kSp - 0x40 - Bus::kSramBase), 0, 0x40);
    p.code.push_back(BKPT());
    start(p);
    for (unsigned i = 0; i < 15; ++i) cpu.set_reg(i, regs[i]);
    cpu.set_xpsr(nzcv | (1u << 24));
    cpu.set_fast_forward(true);
    const uint64_t skipped_before = cpu.fast_forwarded_passes();
    CpuStop stop = cpu.run(sched.now() + 100'000'000);
    ++compared;
    if (cpu.fast_forwarded_passes() > skipped_before + 10) ++skipped_loops;
    uint32_t ours[15];
    for (unsigned i = 0; i < 15; ++i) ours[i] = cpu.reg(i);
    const bool ok = stop == CpuStop::kBkpt && cpu.reg(15) == end &&
                    std::memcmp(ours, ref, sizeof ours) == 0 &&
                    (cpu.xpsr() & 0xF0000000u) == (xpsr & 0xF0000000u) &&
                    std::memcmp(ref_stack.data(), bus.sram() + (kSp - 0x40 - Bus::kSramBase), 0x40) == 0;
    if (!ok) {
      ++mismatches;
      State a{}, b{};
      std::memcpy(a.r, ours, sizeof ours);
      a.apsr = cpu.xpsr() & 0xF0000000u;
      std::memcpy(b.r, ref, sizeof ref);
      b.apsr = xpsr & 0xF0000000u;
      ADD_FAILURE() << "loop " << seq << " differs (ours stop " << int(stop) << " at " << std::hex
                    << cpu.reg(15) << std::dec << ", r1 from " << r1 << ", r2 " << r2 << ")\n"
                    << p.listing(kCode) << "this core:\n" << dump(a) << "unicorn:\n" << dump(b);
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // Enough loops ended within the bound, and many ran long enough to be
  // skipped (the rest end after a few passes).
  EXPECT_GT(compared, 300u);
  EXPECT_GT(skipped_loops, 60u) << compared << " loops compared";
}

}  // namespace
}  // namespace labsim::thumb
