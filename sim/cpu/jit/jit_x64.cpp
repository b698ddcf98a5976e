// The basic-block JIT for x86-64 hosts (Xbyak). A block is the straight
// run of instructions from one address up to a branch or an instruction it
// does not compile; it becomes host code with the guest's r0-r7 and sp in
// host registers, one check of the attention mark on entry (every
// instruction of the block starts before it, as the interpreter checks
// before each one), and one cycle and instruction addition on each way
// out. Static branches jump straight to the block of their target once it
// is compiled; other branches look their target up in a table.
//
// Anything the host code does not do itself leaves for this file's loop,
// which runs that one instruction through the handler table, exactly as
// the block cache's loop does near the mark: an access that is not plain
// SRAM (a device, the access log, a fault, a store into decoded code), an
// exception return, and every instruction of kind full except a few that
// only move registers. The flags stay in the core (N and Z as one value, C
// and V as bytes) and are written only where a later instruction of the
// block, or anything after the block, can read them; a conditional branch
// right after the instruction that set its flags tests the host's flags.
#include <xbyak/xbyak.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "sim/cpu/core.h"
#include "sim/cpu/cycles.h"
#include "sim/cpu/decoder.h"
#include "sim/cpu/execute.h"
#include "sim/cpu/execute_inl.h"
#include "sim/cpu/jit/jit.h"

namespace labsim::jit {

bool available() { return true; }

bool on_by_default() {
  const char* off = std::getenv("LABSIM_NO_JIT");
  return off == nullptr || *off == '\0';
}

namespace {

using namespace Xbyak::util;
using exec::HandlerId;
using exec::HandlerId32;

constexpr uint32_t kBase = Bus::kSramBase;
constexpr uint32_t kHalfwords = Bus::kSramSize / 2;
constexpr size_t kCodeSize = size_t{16} << 20;
constexpr size_t kBlockRoom = size_t{256} << 10;  // more than any block and its stubs take
constexpr unsigned kMaxInsns = 48;
constexpr uint32_t kNoBlock = 0, kUncompilable = 0xFFFFFFFFu;

// Why compiled code came back to the loop (the low byte of its result; the
// rest is a detail): kNext: r[15] holds the next instruction. kInterpret:
// r[15] holds an instruction the handler table runs. kProbe: an armed
// probe site of a backward branch (its index in sites_ in the upper half).
// kLink: a static branch to a block not compiled yet (the offset of its jump
// in the code buffer in the upper half), to be linked.
enum : uint64_t { kNext = 0, kInterpret = 1, kProbe = 2, kLink = 3 };

// Flags as the decoder's FlagUse: N Z C V in bits 3..0.
constexpr uint8_t kN = 8, kZ = 4, kC = 2, kV = 1, kAll = 15;

struct Insn {
  uint32_t pc = 0;
  bool wide = false;
  HandlerId id = HandlerId::undefined16;
  HandlerId32 id32 = HandlerId32::undefined32;
  exec::Operands o;
  uint32_t cycles = 0;  // its cycles (a conditional branch: not taken)
  uint8_t reads = 0, writes = 0;
  bool may_exit = false;  // leaves for the handler table when not plain SRAM
  bool ends = false;      // a branch: the block ends with it
};

const Xbyak::Reg32 kGuest32[8] = {r8d, r9d, r10d, r11d, r12d, r13d, r14d, r15d};
const Xbyak::Reg16 kGuest16[8] = {r8w, r9w, r10w, r11w, r12w, r13w, r14w, r15w};
const Xbyak::Reg8 kGuest8[8] = {r8b, r9b, r10b, r11b, r12b, r13b, r14b, r15b};

using Decode = exec::Operands (*)(uint32_t op, uint32_t pc);
constexpr Decode kOperands16[] = {
#define LABSIM_DECODER(name, ...) &exec::inl::operands_##name,
    LABSIM_HANDLERS_16(LABSIM_DECODER)};
constexpr Decode kOperands32[] = {LABSIM_HANDLERS_32(LABSIM_DECODER)};
#undef LABSIM_DECODER

unsigned cond_of(HandlerId id) { return static_cast<unsigned>(id) - static_cast<unsigned>(HandlerId::b_eq); }
bool is_cond_branch(HandlerId id) {
  return static_cast<unsigned>(id) >= static_cast<unsigned>(HandlerId::b_eq) &&
         static_cast<unsigned>(id) <= static_cast<unsigned>(HandlerId::b_le);
}
static_assert(static_cast<unsigned>(HandlerId::b_le) - static_cast<unsigned>(HandlerId::b_eq) == 13);

uint8_t cond_reads(unsigned cond) {
  switch (cond >> 1) {
    case 0: return kZ;
    case 1: return kC;
    case 2: return kN;
    case 3: return kV;
    case 4: return kC | kZ;
    case 5: return kN | kV;
    default: return kN | kZ | kV;
  }
}

class X64Jit final : public Jit, Xbyak::CodeGenerator {
 public:
  explicit X64Jit(Core& core)
      : Xbyak::CodeGenerator(kCodeSize), c_(core),
        block_of_(static_cast<uint32_t*>(std::calloc(kHalfwords, sizeof(uint32_t)))),
        code_(static_cast<const uint8_t**>(std::calloc(kHalfwords, sizeof(uint8_t*)))),
        granules_(Bus::kCodeGranules) {
    auto at = [&](const void* p) {
      return static_cast<int32_t>(reinterpret_cast<const char*>(p) - reinterpret_cast<const char*>(&c_));
    };
    off_r_ = at(&c_.r[0]);
    off_nz_ = at(&c_.nz);
    off_c_ = at(&c_.c_flag);
    off_v_ = at(&c_.v_flag);
    off_insns_ = at(&c_.instructions);
    off_attention_ = at(&c_.attention);
    off_event_ = at(&c_.event_register);
    fast_end_ = c_.bus.fast_end();
    fast_registers_ = c_.bus.fast_registers_on();
    fast_base_ = c_.bus.fast_register_base();
    ff_on_ = c_.ff.on;
    start_over();
  }
  ~X64Jit() override {
    std::free(block_of_);
    std::free(code_);
  }

  CpuStop run() override;
  void code_written(uint32_t begin, uint32_t end) override;

 private:
  struct Block {
    uint32_t pc;
    int32_t lead;  // cycles from the block's start to the start of its last instruction
    uint8_t* entry;
    const uint8_t* dropped;  // where its entry jumps once dropped
    uint32_t end;            // SRAM offset just past its last instruction's halfwords
    bool valid;
  };

  // ---- the loop's side
  void start_over();
  uint32_t block_at(uint32_t pc);  // compiles if needed: index + 1, or kUncompilable
  void interpret_one();
  void link(uint32_t site, uint32_t target);
  static void patch_jump(uint8_t* site, const uint8_t* to) {
    const int32_t rel = static_cast<int32_t>(to - (site + 5));
    site[0] = 0xE9;
    std::memcpy(site + 1, &rel, 4);
  }

  // ---- the translator
  bool decode(uint32_t pc, Insn* in) const;
  uint32_t compile(uint32_t pc);
  void emit(const Insn& in, uint8_t live_after, uint32_t cyc_before, unsigned n_before, bool last);

  // Guest registers: r0-r7 and sp in host registers, the rest in the core.
  bool in_host(unsigned n) const { return n < 8 || n == 13; }
  Xbyak::Reg32 host(unsigned n) const { return n == 13 ? esi : kGuest32[n]; }
  Xbyak::Address mem_reg(unsigned n) { return dword[rbx + off_r_ + 4 * static_cast<int32_t>(n)]; }
  void read_reg(const Xbyak::Reg32& dst, unsigned n, uint32_t pc) {
    if (n == 15) {
      mov(dst, pc + 4);
    } else if (in_host(n)) {
      mov(dst, host(n));
    } else {
      mov(dst, mem_reg(n));
    }
  }
  void write_reg(unsigned n, const Xbyak::Reg32& src) {
    if (n == 13) {
      mov(esi, src);
      and_(esi, ~3u);
    } else if (in_host(n)) {
      mov(host(n), src);
    } else {
      mov(mem_reg(n), src);
    }
  }

  // The flags after an x86 operation whose result is in `res`: N Z from the
  // result, C from CF (inverted after a subtraction: ARM's carry is NOT
  // borrow), V from OF; `store` says which the core must hold.
  void store_flags(const Xbyak::Reg32& res, uint8_t store, bool carry_inverted) {
    if (store & kC) {
      if (carry_inverted) {
        setnc(byte[rbx + off_c_]);
      } else {
        setc(byte[rbx + off_c_]);
      }
    }
    if (store & kV) seto(byte[rbx + off_v_]);
    if (store & (kN | kZ)) {
      movsxd(rdx, res);
      mov(qword[rbx + off_nz_], rdx);
    }
  }
  void store_nz(const Xbyak::Reg32& res, uint8_t store) {
    if (store & (kN | kZ)) {
      movsxd(rdx, res);
      mov(qword[rbx + off_nz_], rdx);
    }
  }

  // Flags an instruction of the block set that only a way out can read (a
  // load or store that leaves for the handler table): the hot path does not
  // store them; each way out taken before they are set again works them
  // out from the registers the instruction left (see pay_owed).
  struct Owed {
    Insn in;
    uint8_t flags;
  };
  // Leaves for the loop with r[15] = pc and the cycles and instructions
  // before it counted.
  struct Stub {
    Xbyak::Label label;
    uint32_t pc = 0;
    uint32_t cycles = 0;
    unsigned insns = 0;
    uint64_t reason = kNext;
    std::vector<Owed> owed;
    // A load or store for the handler table, run from the compiled code
    // (see run_handler), which goes on at `resume` where it can.
    Xbyak::Label* resume = nullptr;
    uint32_t insn_cycles = 0;
    // A word load (1) or store (2) of register `reg`, which tries the bus's
    // fast registers first (see fast_load).
    uint8_t fast = 0, reg = 0;
  };
  // A word load or store of a device's fast register (Bus::FastRegisters)
  // straight from the compiled code, with the clock made exact for it:
  // kNotFast where `addr` is not one (nothing done), else a load's value,
  // with kLeaveAfter where a mark moved before the block's (the block
  // leaves after the instruction).
  static constexpr uint64_t kNotFast = uint64_t{1} << 63, kLeaveAfter = uint64_t{1} << 62;
  static uint64_t fast_load(X64Jit* jit, uint32_t addr, uint32_t cycles_before, int64_t left);
  static uint64_t fast_store(X64Jit* jit, uint32_t addr, uint32_t cycles_before, int64_t left, uint32_t value);
  // What run_handler tells the compiled code: the cycles to the mark, and
  // whether the block goes on after the instruction (else it leaves with
  // r[15], the count and the clock as the handler left them).
  struct Resumed {
    int64_t left;
    uint64_t go_on;
  };
  // `packed`: the instruction's pc (bits 0-31), the cycles and the
  // instructions of its block before it (32-47, 48-55), its own cycles (56-63).
  static Resumed run_handler(X64Jit* jit, uint64_t packed);
  Xbyak::Label& stub(uint32_t pc, uint32_t cycles, unsigned insns, uint64_t reason) {
    Stub& s = stubs_.emplace_back();
    s.pc = pc;
    s.cycles = cycles;
    s.insns = insns;
    s.reason = reason;
    s.owed = owed_;
    return s.label;
  }
  // The low registers whose values the flags of `in` are worked out from
  // after it ran, or kNotRedone where they cannot be (`flags` the ones owed).
  static constexpr unsigned kNotRedone = 0x100;
  static unsigned redo_needs(const Insn& in, uint8_t flags);
  // The low registers `in` may write (all of them where it is not known).
  static unsigned low_regs_written(const Insn& in);
  // Whether the flags `owed` of insns[i] can be left to the ways out: no
  // way out before they are set again finds a register they come from
  // changed.
  static bool can_owe(const Insn* insns, unsigned count, unsigned i, uint8_t owed);
  // At a way out: the owed flags into the core.
  void pay_owed(const Owed& o);
  void account(uint32_t cycles, unsigned insns) {
    if (cycles != 0) sub(rdi, cycles);
    if (insns != 0) add(qword[rbx + off_insns_], insns);
  }
  // Where a static jump to `target` (its jump at offset `site` of the code
  // buffer) goes: the target's entry once compiled, else a way out that
  // links the jump (or, where nothing compiles, leaves).
  struct Destination {
    const uint8_t* entry = nullptr;
    Xbyak::Label* way_out = nullptr;
  };
  Destination destination(uint32_t target, uint32_t site);
  void jmp_to(const Destination& d) {
    if (d.entry != nullptr) {
      jmp(d.entry, T_NEAR);
    } else {
      jmp(*d.way_out, T_NEAR);
    }
  }
  // Ends the block at a static target (its cycles already counted).
  void jump_to(uint32_t target) { jmp_to(destination(target, static_cast<uint32_t>(getSize()))); }
  // Ends the block at the target in ecx (bit 0 clear; counted).
  void jump_indirect();
  // The branch target in ecx: to `out` (the handler table) where it lacks
  // the Thumb bit or, with `exception_return`, is an exception return
  // (0xF in its top four bits).
  void leave_unless_thumb_target(Xbyak::Label& out, bool exception_return) {
    if (exception_return) {
      mov(eax, ecx);
      shr(eax, 28);
      cmp(eax, 0xF);
      je(out, T_NEAR);
    }
    test(cl, 1);
    jz(out, T_NEAR);
  }
  // Ends the block at a taken backward branch to `target` (its cycles
  // counted, `pass` of them from the block's start): a stop or yield asked
  // for from another thread leaves there; with the fast-forward on, the jump
  // is a probe site (see Site).
  void jump_back(uint32_t branch_pc, uint32_t target, uint32_t pass);
  // Jumps to `taken` when condition `cond` holds (host flags where the
  // instruction before set them, else the core's).
  void branch_if(unsigned cond, Xbyak::Label& taken);
  // The SRAM offset of an access of `bytes` at edx (an address less the
  // SRAM's base), or a jump to `slow` where it is not plain SRAM; a store
  // also leaves where it would change decoded code.
  void check_access(unsigned bytes, bool store, Xbyak::Label& slow);

  // A backward branch's jump, while the fast-forward is on: armed, it
  // leaves for a probe of the loop; disarmed, it goes on to its target.
  // A probe that finds no wait loop disarms it for the hint's count of
  // passes (taken as that many times a pass's cycles, seen between two
  // arrivals), after which the loop arms it again: the hint costs the
  // passes between nothing.
  struct Site {
    uint32_t at;           // the jump's offset in the code buffer
    uint32_t branch_pc;
    uint32_t pass;         // the cycles of a pass: as last seen, at first the branch's block's
    const uint8_t* probe;  // the way out that asks for the probe
    const uint8_t* on;     // the target's entry, or the way out that links it
    uint64_t last_arrival; // the cycle of the last arrival, where a probe failed, or kNoCycle
  };
  static constexpr uint64_t kNoCycle = ~uint64_t{0};
  std::vector<Site> sites_;
  std::unordered_map<uint32_t, uint32_t> site_at_;  // jump offset -> index in sites_
  // Disarmed sites by the cycle they are armed again (soonest first).
  std::priority_queue<std::pair<uint64_t, uint32_t>, std::vector<std::pair<uint64_t, uint32_t>>,
                      std::greater<>> rearm_;
  // While compiling: the sites of the block, to be told their ways out.
  struct NewSite {
    uint32_t index;
    Xbyak::Label* probe;
    Destination on;
  };
  std::vector<NewSite> new_sites_;
  void after_probe(uint32_t site);
  void rearm_due();
  uint64_t next_rearm() const { return rearm_.empty() ? ~uint64_t{0} : rearm_.top().first; }

  Core& c_;
  uint32_t* block_of_;    // per halfword of SRAM: the block starting there (index + 1), 0, or kUncompilable
  const uint8_t** code_;  // per halfword: its block's entry, for indirect branches
  std::vector<std::vector<uint32_t>> granules_;  // the blocks with code in each granule
  std::vector<Block> blocks_;
  std::deque<Stub> stubs_;
  std::vector<Owed> owed_;  // while emitting: the flags owed before the next instruction
  std::deque<Xbyak::Label> resumes_;  // while emitting: where the handler's ways out go on
  // While the compiled code runs: the mark its `left` counts to, and `left`
  // when it calls the handler table; whether a store there changed code.
  uint64_t mark_ = 0;
  int64_t left_ = 0;
  bool code_changed_ = false;
  const uint8_t* enter_ = nullptr;
  const uint8_t* exit_ = nullptr;
  const uint8_t* handler_call_ = nullptr;
  const uint8_t* fast_load_ = nullptr;
  const uint8_t* fast_store_ = nullptr;
  uint64_t generation_ = 0;  // counts start_over()
  uint32_t fast_end_ = 0;    // the bus's plain-SRAM limit the blocks were compiled for
  bool fast_registers_ = false;  // whether the bus's fast registers were on, and where they begin
  uint32_t fast_base_ = 0;
  bool ff_on_ = false;       // and whether their backward branches keep the fast-forward's hints
  int32_t off_r_ = 0, off_nz_ = 0, off_c_ = 0, off_v_ = 0, off_insns_ = 0, off_attention_ = 0, off_event_ = 0;
  // The host flags as the last emitted instruction left them: which guest
  // flags they show, and whether CF is the inverse of C.
  uint8_t host_flags_ = 0;
  bool host_carry_inverted_ = false;
};

// ---- the trampoline: enter_(core, code, &left) runs blocks until one
// leaves; `left` (cycles to the attention mark) lives in rdi meanwhile.
void X64Jit::start_over() {
  reset();
  ++generation_;
  std::memset(block_of_, 0, kHalfwords * sizeof(uint32_t));
  std::memset(code_, 0, kHalfwords * sizeof(uint8_t*));
  for (auto& g : granules_) g.clear();
  blocks_.clear();
  sites_.clear();
  site_at_.clear();
  rearm_ = {};
  enter_ = getCurr();
  push(rbx);
  push(rbp);
  push(r12);
  push(r13);
  push(r14);
  push(r15);
  push(rdx);
  mov(rbx, rdi);
  mov(rbp, reinterpret_cast<uint64_t>(c_.sram));
  mov(rax, rsi);
  mov(rdi, qword[rdx]);
  for (unsigned i = 0; i < 8; ++i) mov(kGuest32[i], mem_reg(i));
  mov(esi, mem_reg(13));
  jmp(rax);
  align(16);
  exit_ = getCurr();
  for (unsigned i = 0; i < 8; ++i) mov(mem_reg(i), kGuest32[i]);
  mov(mem_reg(13), esi);
  pop(rdx);
  mov(qword[rdx], rdi);
  pop(r15);
  pop(r14);
  pop(r13);
  pop(r12);
  pop(rbp);
  pop(rbx);
  ret();
  align(16);
  // The ways out of a load or store that the compiled code runs itself
  // (called from its stub, which goes on or leaves by what they return).
  // handler_call_: rax holds the stub's facts packed (see run_handler);
  // the registers go into the core for the handler and back (it may have
  // written one), `left` as it says; edx: whether the block goes on.
  handler_call_ = getCurr();
  for (unsigned i = 0; i < 8; ++i) mov(mem_reg(i), kGuest32[i]);
  mov(mem_reg(13), esi);
  mov(rcx, reinterpret_cast<uint64_t>(&left_));
  mov(qword[rcx], rdi);
  mov(rdi, reinterpret_cast<uint64_t>(this));
  mov(rsi, rax);
  sub(rsp, 8);  // called from a block (rsp a multiple of 16): to one again
  mov(rax, reinterpret_cast<uint64_t>(&X64Jit::run_handler));
  call(rax);
  add(rsp, 8);
  mov(rdi, rax);
  for (unsigned i = 0; i < 8; ++i) mov(kGuest32[i], mem_reg(i));
  mov(esi, mem_reg(13));
  ret();
  align(16);
  // fast_load_, fast_store_: eax the cycles before the instruction in its
  // block, edx the address less SRAM's base, ecx a store's value; the
  // caller-saved registers that hold guest state kept on the stack (a
  // store's stack check reads sp from the core).
  for (const bool store : {false, true}) {
    (store ? fast_store_ : fast_load_) = getCurr();
    if (store) mov(mem_reg(13), esi);
    const Xbyak::Reg64 kept[] = {r8, r9, r10, r11, rsi, rdi};
    for (const auto& r : kept) push(r);
    mov(r8d, ecx);
    mov(rcx, rdi);
    lea(esi, ptr[rdx + static_cast<int32_t>(kBase)]);
    mov(edx, eax);
    mov(rdi, reinterpret_cast<uint64_t>(this));
    sub(rsp, 8);
    mov(rax, store ? reinterpret_cast<uint64_t>(&X64Jit::fast_store) : reinterpret_cast<uint64_t>(&X64Jit::fast_load));
    call(rax);
    add(rsp, 8);
    for (size_t i = std::size(kept); i-- > 0;) pop(kept[i]);
    ret();
    align(16);
  }
}

// ---- decoding: what the JIT compiles, with its cycles and flags

bool X64Jit::decode(uint32_t pc, Insn* in) const {
  const uint32_t off = pc - kBase;
  if (off + 2 > Bus::kSramSize) return false;
  uint16_t hw;
  std::memcpy(&hw, c_.sram + off, 2);
  in->pc = pc;
  in->id = static_cast<HandlerId>(thumb16_handler_ids()[hw]);
  if (in->id == HandlerId::wide) {
    if (off + 4 > Bus::kSramSize) return false;
    uint16_t hw2;
    std::memcpy(&hw2, c_.sram + off + 2, 2);
    const uint32_t word = (uint32_t{hw} << 16) | hw2;
    in->wide = true;
    if ((word & 0xF800D000u) == 0xF000D000u) {
      in->id32 = HandlerId32::bl;
      in->o = kOperands32[static_cast<unsigned>(HandlerId32::bl)](word, pc);
      in->cycles = cycles::kBranchWithLink;
      in->ends = true;
      return true;
    }
    const Encoding* m = match32(word);
    if (m == nullptr) return false;
    in->id32 = static_cast<HandlerId32>(m - thumb32_encodings().data());
    if (in->id32 == HandlerId32::dsb || in->id32 == HandlerId32::dmb || in->id32 == HandlerId32::isb) {
      in->cycles = cycles::kBarrier;
      return true;
    }
    return false;
  }
  const exec::Operands o = kOperands16[static_cast<unsigned>(in->id)](hw, pc);
  in->o = o;
  const exec::FlagUse use = exec::flag_use(in->id);
  in->reads = use.reads;
  in->writes = use.writes;
  in->cycles = cycles::kDataProcessing;
  switch (in->id) {
    case HandlerId::lsl_imm:
      if (o.imm == 0) in->reads = 0, in->writes = kN | kZ;  // MOVS: C kept
      else in->reads = 0;
      return true;
    case HandlerId::lsr_imm: case HandlerId::asr_imm:
    case HandlerId::add_reg_t1: case HandlerId::sub_reg: case HandlerId::add_imm_t1: case HandlerId::sub_imm_t1:
    case HandlerId::mov_imm: case HandlerId::cmp_imm: case HandlerId::add_imm_t2: case HandlerId::sub_imm_t2:
    case HandlerId::and_reg: case HandlerId::eor_reg: case HandlerId::lsl_reg: case HandlerId::lsr_reg:
    case HandlerId::asr_reg: case HandlerId::adc_reg: case HandlerId::sbc_reg: case HandlerId::ror_reg:
    case HandlerId::tst_reg: case HandlerId::rsb_imm: case HandlerId::cmp_reg_t1: case HandlerId::cmn_reg:
    case HandlerId::orr_reg: case HandlerId::mul: case HandlerId::bic_reg: case HandlerId::mvn_reg:
    case HandlerId::adr: case HandlerId::add_sp_imm_t1: case HandlerId::add_sp_imm_t2: case HandlerId::sub_sp_imm:
    case HandlerId::sxth: case HandlerId::sxtb: case HandlerId::uxth: case HandlerId::uxtb:
    case HandlerId::rev: case HandlerId::rev16: case HandlerId::revsh:
    case HandlerId::nop: case HandlerId::yield: case HandlerId::hint_reserved: case HandlerId::sev:
      return true;
    case HandlerId::cmp_reg_t2:
      in->writes = kAll;
      return true;
    case HandlerId::add_reg_t2: case HandlerId::mov_reg_t1:
      if (o.d == 15) {
        in->cycles = cycles::kWritePc;
        in->ends = true;
      }
      return true;
    case HandlerId::ldr_lit:
      // A literal the loop reads in place; one past the plain-SRAM limit
      // (logged, or outside SRAM) is the handler table's.
      if (o.imm - kBase >= fast_end_) return false;
      in->cycles = cycles::kLoadStore;
      return true;
    case HandlerId::str_reg: case HandlerId::strh_reg: case HandlerId::strb_reg: case HandlerId::ldrsb_reg:
    case HandlerId::ldr_reg: case HandlerId::ldrh_reg: case HandlerId::ldrb_reg: case HandlerId::ldrsh_reg:
    case HandlerId::str_imm_t1: case HandlerId::ldr_imm_t1: case HandlerId::strb_imm: case HandlerId::ldrb_imm:
    case HandlerId::strh_imm: case HandlerId::ldrh_imm: case HandlerId::str_imm_t2: case HandlerId::ldr_imm_t2:
      in->cycles = cycles::kLoadStore;
      in->may_exit = true;
      return true;
    case HandlerId::push: case HandlerId::pop: case HandlerId::stm: case HandlerId::ldm: {
      if (o.imm == 0) return false;  // UNPREDICTABLE: the handler faults
      const unsigned count = static_cast<unsigned>(std::popcount(o.imm));
      in->cycles = cycles::kMultipleBase + count;
      in->may_exit = true;
      if (in->id == HandlerId::pop && (o.imm & 0x8000u) != 0) {
        in->cycles += cycles::kPopPcExtra;
        in->ends = true;
      }
      return true;
    }
    case HandlerId::bx:
      in->cycles = cycles::kBranchExchange;
      in->may_exit = true;
      in->ends = true;
      return true;
    case HandlerId::blx_reg:
      if (o.imm == 15) return false;
      in->cycles = cycles::kBranchExchange;
      in->may_exit = true;
      in->ends = true;
      return true;
    case HandlerId::b:
      if ((o.d & exec::inl::kSelf) != 0) return false;  // the loop idles the core there
      in->cycles = cycles::kBranchTaken;
      in->ends = true;
      return true;
    default:
      if (is_cond_branch(in->id)) {
        in->reads = cond_reads(cond_of(in->id));
        in->cycles = cycles::kBranchNotTaken;
        in->ends = true;
        return true;
      }
      return false;
  }
}

// ---- emitting

void X64Jit::check_access(unsigned bytes, bool store, Xbyak::Label& slow) {
  if (fast_end_ == Bus::kSramSize) {
    // All of SRAM (a power of two): one test for the range and the alignment.
    static_assert((Bus::kSramSize & (Bus::kSramSize - 1)) == 0);
    test(edx, ~(Bus::kSramSize - 1) | (bytes - 1));
    jnz(slow, T_NEAR);
  } else {
    cmp(edx, fast_end_);
    jae(slow, T_NEAR);
    if (bytes > 1) {
      test(dl, bytes - 1);
      jnz(slow, T_NEAR);
    }
  }
  if (store) {
    mov(ecx, edx);
    shr(ecx, Bus::kCodeGranuleBits);
    mov(rax, reinterpret_cast<uint64_t>(c_.bus.code_map()));
    cmp(byte[rax + rcx], 0);
    jne(slow, T_NEAR);
  }
}

X64Jit::Destination X64Jit::destination(uint32_t target, uint32_t site) {
  const uint32_t off = target - kBase;
  if (off < Bus::kSramSize && code_[off / 2] != nullptr) return {code_[off / 2], nullptr};
  if (off >= Bus::kSramSize || block_of_[off / 2] == kUncompilable) return {nullptr, &stub(target, 0, 0, kNext)};
  return {nullptr, &stub(target, 0, 0, kLink | (uint64_t{site} << 32))};
}

void X64Jit::jump_indirect() {
  mov(mem_reg(15), ecx);
  sub(ecx, kBase);
  cmp(ecx, Bus::kSramSize);
  Xbyak::Label out;
  jae(out, T_NEAR);
  mov(rax, reinterpret_cast<uint64_t>(code_));
  mov(rax, qword[rax + rcx * 4]);  // entries of 8 bytes per halfword: 4 per byte of offset
  test(rax, rax);
  jz(out, T_NEAR);
  jmp(rax);
  L(out);
  mov(eax, kNext);
  jmp(exit_, T_NEAR);
}

void X64Jit::jump_back(uint32_t branch_pc, uint32_t target, uint32_t pass) {
  // Another thread's stop or yield (each lowers the mark to 0) leaves here,
  // to the loop's slow checks.
  cmp(qword[rbx + off_attention_], 0);
  je(stub(target, 0, 0, kNext), T_NEAR);
  if (!ff_on_) {
    jump_to(target);
    return;
  }
  const uint32_t index = static_cast<uint32_t>(sites_.size());
  const uint32_t at = static_cast<uint32_t>(getSize());
  const NewSite ns{index, &stub(target, 0, 0, kProbe | (uint64_t{index} << 32)), destination(target, at)};
  // Armed where the hint asks for a probe on this arrival; else disarmed
  // for as many passes as it says to wait.
  const uint16_t wait = c_.ff.wait[(branch_pc - kBase) / 2];
  if (wait == 0) {
    jmp(*ns.probe, T_NEAR);
  } else {
    jmp_to(ns.on);
  }
  sites_.push_back({at, branch_pc, std::max<uint32_t>(pass, 1), nullptr, nullptr, kNoCycle});
  site_at_[at] = index;
  new_sites_.push_back(ns);
  if (wait != 0) rearm_.push({*c_.now + uint64_t{wait} * sites_.back().pass, index});
}

void X64Jit::after_probe(uint32_t index) {
  Site& site = sites_[index];
  const uint64_t before = *c_.now;
  // From the last arrival here to this one (the site armed between, and
  // the probe there skipping nothing): one pass of the loop, however many
  // heads it passes on the way.
  if (site.last_arrival != kNoCycle) {
    site.pass = static_cast<uint32_t>(std::clamp<uint64_t>(before - site.last_arrival, 1, UINT32_MAX));
  }
  site.last_arrival = kNoCycle;
  c_.fast_forward_loop(site.branch_pc);
  // The hint as the probe left it: 0 probes the next arrival too (the site
  // stays armed), else that many passes go by first.
  const uint32_t slot = (site.branch_pc - kBase) / 2;
  if (c_.ff.wait[slot] == 0) {
    if (c_.ff.fails[slot] != 0) site.last_arrival = before;  // it failed: nothing was skipped
    return;
  }
  patch_jump(const_cast<uint8_t*>(getCode()) + site.at, site.on);
  rearm_.push({*c_.now + uint64_t{c_.ff.wait[slot]} * site.pass, index});
}

void X64Jit::rearm_due() {
  while (!rearm_.empty() && rearm_.top().first <= *c_.now) {
    const Site& site = sites_[rearm_.top().second];
    rearm_.pop();
    patch_jump(const_cast<uint8_t*>(getCode()) + site.at, site.probe);
  }
}

void X64Jit::branch_if(unsigned cond, Xbyak::Label& taken) {
  const uint8_t need = cond_reads(cond);
  const bool neg = (cond & 1u) != 0;
  if ((host_flags_ & need) == need) {
    const bool inv = host_carry_inverted_;
    switch (cond) {
      case 0: je(taken, T_NEAR); return;
      case 1: jne(taken, T_NEAR); return;
      case 2: if (inv) jae(taken, T_NEAR); else jc(taken, T_NEAR); return;
      case 3: if (inv) jb(taken, T_NEAR); else jnc(taken, T_NEAR); return;
      case 4: js(taken, T_NEAR); return;
      case 5: jns(taken, T_NEAR); return;
      case 6: jo(taken, T_NEAR); return;
      case 7: jno(taken, T_NEAR); return;
      case 8: if (inv) { ja(taken, T_NEAR); return; } break;
      case 9: if (inv) { jbe(taken, T_NEAR); return; } break;
      case 10: jge(taken, T_NEAR); return;
      case 11: jl(taken, T_NEAR); return;
      case 12: jg(taken, T_NEAR); return;
      case 13: jle(taken, T_NEAR); return;
      default: break;
    }
  }
  // From the core's flags: al = the condition without its negation.
  switch (cond >> 1) {
    case 0:
      cmp(dword[rbx + off_nz_], 0);
      sete(al);
      break;
    case 1: mov(al, byte[rbx + off_c_]); break;
    case 2:
      cmp(qword[rbx + off_nz_], 0);
      setl(al);
      break;
    case 3: mov(al, byte[rbx + off_v_]); break;
    case 4:  // C and not Z
      cmp(dword[rbx + off_nz_], 0);
      setne(al);
      and_(al, byte[rbx + off_c_]);
      break;
    case 5:  // N == V
      cmp(qword[rbx + off_nz_], 0);
      setl(al);
      cmp(al, byte[rbx + off_v_]);
      sete(al);
      break;
    default:  // not Z and N == V
      cmp(qword[rbx + off_nz_], 0);
      setl(al);
      cmp(al, byte[rbx + off_v_]);
      sete(al);
      cmp(dword[rbx + off_nz_], 0);
      setne(cl);
      and_(al, cl);
      break;
  }
  test(al, al);
  if (neg) {
    jz(taken, T_NEAR);
  } else {
    jnz(taken, T_NEAR);
  }
}

void X64Jit::emit(const Insn& in, uint8_t live, uint32_t cyc, unsigned n, bool last) {
  const exec::Operands& o = in.o;
  const uint8_t store = in.writes & live;
  uint8_t host = 0;  // the guest flags the host flags show after this one
  bool inverted = false;
  auto gd = [&] { return kGuest32[o.d]; };
  auto gn = [&] { return kGuest32[o.n]; };
  auto gm = [&] { return kGuest32[o.imm]; };  // Rm of the three-register and data-processing forms
  // The way out to the handler table for this instruction, untouched.
  auto slow = [&]() -> Xbyak::Label& { return stub(in.pc, cyc, n, kInterpret); };
  // The same for a load or store, which the block runs through the handler
  // table without leaving and goes on after where it can.
  Xbyak::Label* resume_here = nullptr;
  auto call_slow = [&](uint8_t fast = 0) -> Xbyak::Label& {
    Xbyak::Label& l = stub(in.pc, cyc, n, kInterpret);
    Stub& s = stubs_.back();
    s.resume = resume_here = &resumes_.emplace_back();
    s.insn_cycles = in.cycles;
    s.fast = fast;
    s.reg = o.d;
    return l;
  };

  if (in.wide) {
    if (in.id32 == HandlerId32::bl) {
      mov(mem_reg(14), (in.pc + 4) | 1u);
      account(cyc + in.cycles, n + 1);
      jump_to(o.imm);
    }
    // DSB, DMB, ISB: nothing to wait for.
    host_flags_ = 0;
    return;
  }

  switch (in.id) {
    // ---- add and subtract: the value in eax
    case HandlerId::add_reg_t1: case HandlerId::sub_reg: case HandlerId::add_imm_t1: case HandlerId::sub_imm_t1:
    case HandlerId::cmp_imm: case HandlerId::add_imm_t2: case HandlerId::sub_imm_t2: case HandlerId::cmp_reg_t1:
    case HandlerId::cmn_reg: case HandlerId::rsb_imm: case HandlerId::adc_reg: case HandlerId::sbc_reg:
    case HandlerId::cmp_reg_t2: {
      // The value in the destination itself where the operation allows
      // (Rd is the first operand, or the second of an addition), else in eax.
      const bool nz_live = (store & (kN | kZ)) != 0;
      Xbyak::Reg32 res = eax;
      // The second operand: a guest register (is_reg) or an immediate.
      struct Src {
        bool is_reg;
        Xbyak::Reg32 reg;
        uint32_t imm;
      };
      auto reg_src = [&](const Xbyak::Reg32& r) { return Src{true, r, 0}; };
      auto imm_src = [&](uint32_t v) { return Src{false, eax, v}; };
      auto apply = [&](bool add_op, const Xbyak::Reg32& to, const Src& b) {
        if (b.is_reg) {
          if (add_op) {
            add(to, b.reg);
          } else {
            sub(to, b.reg);
          }
        } else if (add_op) {
          add(to, b.imm);
        } else {
          sub(to, b.imm);
        }
      };
      auto op2 = [&](bool add_op, const Xbyak::Reg32& a, const Src& b, unsigned d) {
        const Xbyak::Reg32 dst = kGuest32[d];
        const bool b_is_d = b.is_reg && b.reg.getIdx() == dst.getIdx();
        if (dst.getIdx() == a.getIdx()) {
          res = dst;
        } else if (b_is_d && add_op) {
          res = dst;
          add(res, a);
          return;
        } else if (!b_is_d) {
          res = dst;
          mov(res, a);
        } else {
          mov(eax, a);
        }
        apply(add_op, res, b);
      };
      auto compare = [&](bool add_op, const Xbyak::Reg32& a, const Src& b) {
        if (nz_live || add_op) {
          mov(eax, a);
          apply(add_op, eax, b);
        } else if (b.is_reg) {
          cmp(a, b.reg);
        } else {
          cmp(a, b.imm);
        }
      };
      switch (in.id) {
        case HandlerId::add_reg_t1: op2(true, gn(), reg_src(gm()), o.d); break;
        case HandlerId::sub_reg: op2(false, gn(), reg_src(gm()), o.d); inverted = true; break;
        case HandlerId::add_imm_t1: op2(true, gn(), imm_src(o.imm), o.d); break;
        case HandlerId::sub_imm_t1: op2(false, gn(), imm_src(o.imm), o.d); inverted = true; break;
        case HandlerId::cmp_imm: compare(false, gn(), imm_src(o.imm)); inverted = true; break;
        case HandlerId::add_imm_t2: op2(true, gd(), imm_src(o.imm), o.d); break;
        case HandlerId::sub_imm_t2: op2(false, gd(), imm_src(o.imm), o.d); inverted = true; break;
        case HandlerId::cmp_reg_t1: compare(false, gd(), reg_src(gm())); inverted = true; break;
        case HandlerId::cmn_reg: compare(true, gd(), reg_src(gm())); break;
        case HandlerId::rsb_imm: xor_(eax, eax); sub(eax, gm()); break;
        case HandlerId::adc_reg: mov(eax, gd()); bt(word[rbx + off_c_], 0); adc(eax, gm()); break;
        case HandlerId::sbc_reg:
          mov(eax, gd());
          bt(word[rbx + off_c_], 0);
          cmc();
          sbb(eax, gm());
          inverted = true;
          break;
        default:  // cmp_reg_t2
          read_reg(eax, o.d, in.pc);
          read_reg(ecx, o.imm, in.pc);
          sub(eax, ecx);
          inverted = true;
          break;
      }
      if (in.id == HandlerId::rsb_imm) inverted = true;
      store_flags(res, store, inverted);
      const bool writes_d = in.id != HandlerId::cmp_imm && in.id != HandlerId::cmp_reg_t1 &&
                            in.id != HandlerId::cmn_reg && in.id != HandlerId::cmp_reg_t2;
      if (writes_d && res.getIdx() != kGuest32[o.d].getIdx()) mov(kGuest32[o.d], res);
      host = kAll;
      break;
    }
    // ---- logic: N and Z
    case HandlerId::and_reg: case HandlerId::eor_reg: case HandlerId::orr_reg: case HandlerId::tst_reg:
      if (in.id == HandlerId::tst_reg) {
        if (store & (kN | kZ)) {
          mov(eax, gd());
          and_(eax, gm());
          store_nz(eax, store);
        } else {
          test(gd(), gm());
        }
      } else {
        if (in.id == HandlerId::eor_reg) {
          xor_(gd(), gm());
        } else if (in.id == HandlerId::orr_reg) {
          or_(gd(), gm());
        } else {
          and_(gd(), gm());
        }
        store_nz(gd(), store);
      }
      host = kN | kZ;
      break;
    case HandlerId::bic_reg:
      mov(ecx, gm());
      not_(ecx);
      and_(gd(), ecx);
      store_nz(gd(), store);
      host = kN | kZ;
      break;
    case HandlerId::mvn_reg:
      if (o.d != o.imm) mov(gd(), gm());
      not_(gd());
      store_nz(gd(), store);
      break;
    case HandlerId::mul:
      imul(gd(), gm());
      store_nz(gd(), store);
      break;
    case HandlerId::mov_imm:
      mov(gd(), o.imm);
      if (store & (kN | kZ)) mov(qword[rbx + off_nz_], o.imm);
      break;
    // ---- shifts by an immediate (Rm in n)
    case HandlerId::lsl_imm:
      if (o.d != o.n) mov(gd(), gn());
      if (o.imm != 0) {
        shl(gd(), o.imm);
        if (store & kC) setc(byte[rbx + off_c_]);
        host = kN | kZ | kC;
      }
      store_nz(gd(), store);
      break;
    case HandlerId::lsr_imm: case HandlerId::asr_imm:
      if (o.imm != 0) {
        if (o.d != o.n) mov(gd(), gn());
        if (in.id == HandlerId::lsr_imm) {
          shr(gd(), o.imm);
        } else {
          sar(gd(), o.imm);
        }
        if (store & kC) setc(byte[rbx + off_c_]);
        store_nz(gd(), store);
        host = kN | kZ | kC;
        break;
      }
      mov(eax, gn());
      {
        // A shift by 32: C is bit 31; LSR leaves 0, ASR the sign.
        if (store & kC) {
          mov(ecx, eax);
          shr(ecx, 31);
          mov(byte[rbx + off_c_], cl);
        }
        if (in.id == HandlerId::lsr_imm) {
          xor_(eax, eax);
        } else {
          sar(eax, 31);
        }
      }
      store_nz(eax, store);
      mov(gd(), eax);
      break;
    // ---- shifts by the bottom byte of Rm (Rdn in d, Rm in imm)
    case HandlerId::lsl_reg: case HandlerId::lsr_reg: case HandlerId::asr_reg: case HandlerId::ror_reg: {
      Xbyak::Label keep, big, set_c;
      mov(eax, gd());
      mov(ecx, gm());
      and_(ecx, 0xFF);
      jz(keep, T_NEAR);  // by 0: the value and C stay
      if (in.id == HandlerId::ror_reg) {
        and_(ecx, 31);
        ror(eax, cl);
        mov(edx, eax);
        shr(edx, 31);
        jmp(set_c, T_NEAR);
      } else {
        cmp(ecx, 32);
        jae(big, T_NEAR);
        if (in.id == HandlerId::lsl_reg) {
          shl(eax, cl);
        } else if (in.id == HandlerId::lsr_reg) {
          shr(eax, cl);
        } else {
          sar(eax, cl);
        }
        setc(dl);
        jmp(set_c, T_NEAR);
        L(big);
        if (in.id == HandlerId::lsl_reg) {  // by 32: C is bit 0; more: 0
          sete(dl);
          and_(dl, al);
          and_(dl, 1);
          xor_(eax, eax);
        } else if (in.id == HandlerId::lsr_reg) {  // by 32: C is bit 31; more: 0
          sete(dl);
          shr(eax, 31);
          and_(dl, al);
          xor_(eax, eax);
        } else {  // the sign everywhere, and in C
          sar(eax, 31);
          mov(edx, eax);
          and_(edx, 1);
        }
      }
      L(set_c);
      if (store & kC) mov(byte[rbx + off_c_], dl);
      L(keep);
      store_nz(eax, store);
      mov(gd(), eax);
      break;
    }
    // ---- moves, extends, byte reversal (Rm in n)
    case HandlerId::sxth: movsx(gd(), kGuest16[o.n]); break;
    case HandlerId::sxtb: movsx(gd(), kGuest8[o.n]); break;
    case HandlerId::uxth: movzx(gd(), kGuest16[o.n]); break;
    case HandlerId::uxtb: movzx(gd(), kGuest8[o.n]); break;
    case HandlerId::rev:
      mov(eax, gn());
      bswap(eax);
      mov(gd(), eax);
      break;
    case HandlerId::rev16:
      mov(eax, gn());
      mov(ecx, eax);
      shr(ecx, 8);
      and_(ecx, 0x00FF00FFu);
      shl(eax, 8);
      and_(eax, 0xFF00FF00u);
      or_(eax, ecx);
      mov(gd(), eax);
      break;
    case HandlerId::revsh:
      mov(eax, gn());
      rol(ax, 8);
      movsx(eax, ax);
      mov(gd(), eax);
      break;
    case HandlerId::adr: mov(gd(), o.imm); break;
    case HandlerId::add_sp_imm_t1: lea(gd(), ptr[rsi + o.imm]); break;
    case HandlerId::add_sp_imm_t2: add(esi, o.imm); break;
    case HandlerId::sub_sp_imm: sub(esi, o.imm); break;
    case HandlerId::nop: case HandlerId::yield: case HandlerId::hint_reserved: break;
    case HandlerId::sev: mov(byte[rbx + off_event_], 1); break;
    case HandlerId::add_reg_t2: case HandlerId::mov_reg_t1:
      read_reg(ecx, o.imm, in.pc);
      if (in.id == HandlerId::add_reg_t2) {
        read_reg(eax, o.d, in.pc);
        add(ecx, eax);
      }
      if (o.d == 15) {
        and_(ecx, ~1u);
        account(cyc + in.cycles, n + 1);
        jump_indirect();
      } else {
        write_reg(o.d, ecx);
      }
      break;

    // ---- loads and stores: edx the SRAM offset
    case HandlerId::ldr_lit: mov(gd(), dword[rbp + (o.imm - kBase)]); break;
    case HandlerId::str_reg: case HandlerId::strh_reg: case HandlerId::strb_reg: case HandlerId::ldrsb_reg:
    case HandlerId::ldr_reg: case HandlerId::ldrh_reg: case HandlerId::ldrb_reg: case HandlerId::ldrsh_reg:
    case HandlerId::str_imm_t1: case HandlerId::ldr_imm_t1: case HandlerId::strb_imm: case HandlerId::ldrb_imm:
    case HandlerId::strh_imm: case HandlerId::ldrh_imm: case HandlerId::str_imm_t2: case HandlerId::ldr_imm_t2: {
      const int32_t minus_base = -static_cast<int32_t>(kBase);
      switch (in.id) {
        case HandlerId::str_imm_t2: case HandlerId::ldr_imm_t2:
          lea(edx, ptr[rsi + static_cast<int32_t>(o.imm) + minus_base]);
          break;
        case HandlerId::str_imm_t1: case HandlerId::ldr_imm_t1: case HandlerId::strb_imm: case HandlerId::ldrb_imm:
        case HandlerId::strh_imm: case HandlerId::ldrh_imm:
          lea(edx, ptr[kGuest32[o.n].cvt64() + static_cast<int32_t>(o.imm) + minus_base]);
          break;
        default:
          lea(edx, ptr[kGuest32[o.n].cvt64() + kGuest32[o.imm].cvt64() + minus_base]);
          break;
      }
      unsigned bytes = 4;
      bool is_store = false;
      switch (in.id) {
        case HandlerId::strh_reg: case HandlerId::strh_imm: is_store = true; bytes = 2; break;
        case HandlerId::strb_reg: case HandlerId::strb_imm: is_store = true; bytes = 1; break;
        case HandlerId::str_reg: case HandlerId::str_imm_t1: case HandlerId::str_imm_t2: is_store = true; break;
        case HandlerId::ldrh_reg: case HandlerId::ldrh_imm: case HandlerId::ldrsh_reg: bytes = 2; break;
        case HandlerId::ldrb_reg: case HandlerId::ldrb_imm: case HandlerId::ldrsb_reg: bytes = 1; break;
        default: break;
      }
      check_access(bytes, is_store, call_slow(bytes == 4 ? (is_store ? 2 : 1) : 0));
      const Xbyak::Address at = ptr[rbp + rdx];
      switch (in.id) {
        case HandlerId::str_reg: case HandlerId::str_imm_t1: case HandlerId::str_imm_t2: mov(at, gd()); break;
        case HandlerId::strh_reg: case HandlerId::strh_imm: mov(at, kGuest16[o.d]); break;
        case HandlerId::strb_reg: case HandlerId::strb_imm: mov(at, kGuest8[o.d]); break;
        case HandlerId::ldrh_reg: case HandlerId::ldrh_imm: movzx(gd(), word[rbp + rdx]); break;
        case HandlerId::ldrsh_reg: movsx(gd(), word[rbp + rdx]); break;
        case HandlerId::ldrb_reg: case HandlerId::ldrb_imm: movzx(gd(), byte[rbp + rdx]); break;
        case HandlerId::ldrsb_reg: movsx(gd(), byte[rbp + rdx]); break;
        default: mov(gd(), dword[rbp + rdx]); break;
      }
      break;
    }
    // ---- load and store multiple: every word checked before any moves
    case HandlerId::push: case HandlerId::pop: case HandlerId::stm: case HandlerId::ldm: {
      const uint32_t list = o.imm;
      const unsigned count = static_cast<unsigned>(std::popcount(list));
      const int32_t span = static_cast<int32_t>(4 * count);
      const int32_t minus_base = -static_cast<int32_t>(kBase);
      const bool is_store = in.id == HandlerId::push || in.id == HandlerId::stm;
      if (in.id == HandlerId::push) {
        lea(edx, ptr[rsi - span + minus_base]);
      } else if (in.id == HandlerId::pop) {
        lea(edx, ptr[rsi + minus_base]);
      } else {
        lea(edx, ptr[kGuest32[o.n].cvt64() + minus_base]);
      }
      const bool pops_pc = in.id == HandlerId::pop && (list & 0x8000u) != 0;
      Xbyak::Label& out = pops_pc ? slow() : call_slow();
      test(dl, 3);
      jnz(out, T_NEAR);
      if (static_cast<int64_t>(fast_end_) < span) {
        jmp(out, T_NEAR);
      } else {
        cmp(edx, fast_end_ - static_cast<uint32_t>(span));
        ja(out, T_NEAR);
      }
      if (is_store) {
        // At most 36 bytes from a word boundary: two granules at most.
        mov(rax, reinterpret_cast<uint64_t>(c_.bus.code_map()));
        mov(ecx, edx);
        shr(ecx, Bus::kCodeGranuleBits);
        cmp(byte[rax + rcx], 0);
        jne(out, T_NEAR);
        lea(ecx, ptr[rdx + span - 4]);
        shr(ecx, Bus::kCodeGranuleBits);
        cmp(byte[rax + rcx], 0);
        jne(out, T_NEAR);
      }
      int32_t at = 0;
      if (is_store) {
        for (unsigned i = 0; i < 8; ++i) {
          if ((list >> i) & 1u) {
            mov(dword[rbp + rdx + at], kGuest32[i]);
            at += 4;
          }
        }
        if (in.id == HandlerId::push) {
          if (list & 0x4000u) {
            mov(eax, mem_reg(14));
            mov(dword[rbp + rdx + at], eax);
          }
          sub(esi, span);
        } else {
          add(kGuest32[o.n], span);
        }
        break;
      }
      if (in.id == HandlerId::pop && (list & 0x8000u) != 0) {
        // The pc first: an exception return or a target without the Thumb
        // bit is the handler table's, before anything moved.
        mov(ecx, dword[rbp + rdx + (span - 4)]);
        leave_unless_thumb_target(out, true);
      }
      for (unsigned i = 0; i < 8; ++i) {
        if ((list >> i) & 1u) {
          mov(kGuest32[i], dword[rbp + rdx + at]);
          at += 4;
        }
      }
      if (in.id == HandlerId::pop) {
        add(esi, span);
        if (list & 0x8000u) {
          and_(ecx, ~1u);
          account(cyc + in.cycles, n + 1);
          jump_indirect();
        }
      } else if (((list >> o.n) & 1u) == 0) {
        add(kGuest32[o.n], span);
      }
      break;
    }

    // ---- branches
    case HandlerId::bx: case HandlerId::blx_reg: {
      Xbyak::Label& out = slow();
      read_reg(ecx, o.imm, in.pc);
      leave_unless_thumb_target(out, in.id == HandlerId::bx);
      and_(ecx, ~1u);
      if (in.id == HandlerId::blx_reg) mov(mem_reg(14), (in.pc + 2) | 1u);
      account(cyc + in.cycles, n + 1);
      jump_indirect();
      break;
    }
    case HandlerId::b:
      account(cyc + in.cycles, n + 1);
      if ((o.d & exec::inl::kBackward) != 0) {
        jump_back(in.pc, o.imm, cyc + in.cycles);
      } else {
        jump_to(o.imm);
      }
      break;
    default: {
      // B<cond>
      Xbyak::Label taken;
      branch_if(cond_of(in.id), taken);
      account(cyc + cycles::kBranchNotTaken, n + 1);
      jump_to(in.pc + 2);
      L(taken);
      account(cyc + cycles::kBranchTaken, n + 1);
      if ((o.d & exec::inl::kBackward) != 0) {
        jump_back(in.pc, o.imm, cyc + cycles::kBranchTaken);
      } else {
        jump_to(o.imm);
      }
      break;
    }
  }
  (void)last;
  if (resume_here != nullptr) L(*resume_here);
  host_flags_ = host;
  host_carry_inverted_ = inverted;
}

// ---- the handler table from the compiled code

// The compiled code's clock runs in `left` (cycles to mark_), its count in
// the core at the block's start: the instruction at `pc`, which starts
// `cycles_before` cycles and `insns_before` instructions into its block,
// runs as the loop would run it, with the clock and count made exact for
// it. The block goes on after it when the instruction went on to the next
// one in `cycles` (as compiled) and nothing asks for the loop: no mark
// moved before the block's, nothing due, no code changed; else it leaves,
// everything as the handler left it.
X64Jit::Resumed X64Jit::run_handler(X64Jit* jit, uint64_t packed) {
  const uint32_t pc = static_cast<uint32_t>(packed);
  const uint32_t cycles_before = static_cast<uint32_t>(packed >> 32) & 0xFFFFu;
  const uint32_t insns_before = static_cast<uint32_t>(packed >> 48) & 0xFFu;
  const uint32_t cycles = static_cast<uint32_t>(packed >> 56);
  Core& c = jit->c_;
  const uint64_t start = jit->mark_ - static_cast<uint64_t>(jit->left_);
  *c.now = start + cycles_before;
  c.instructions += insns_before;
  c.r[15] = pc;
  jit->code_changed_ = false;
  const uint64_t before = *c.now;
  jit->interpret_one();
  const uint64_t attention = c.attention.load(std::memory_order_relaxed);
  if (c.r[15] == pc + 2 && *c.now - before == cycles && !jit->code_changed_ && attention >= jit->mark_ &&
      *c.now < attention) {
    c.instructions -= insns_before + 1;  // the block's way out counts them
    return {jit->left_, 1};
  }
  return {static_cast<int64_t>(jit->mark_ - *c.now), 0};
}

uint64_t X64Jit::fast_load(X64Jit* jit, uint32_t addr, uint32_t cycles_before, int64_t left) {
  Core& c = jit->c_;
  *c.now = jit->mark_ - static_cast<uint64_t>(left) + cycles_before;
  uint32_t v;
  if (!c.bus.read_fast_register(addr, &v)) return kNotFast;
  return v | (c.attention.load(std::memory_order_relaxed) < jit->mark_ ? kLeaveAfter : 0);
}

uint64_t X64Jit::fast_store(X64Jit* jit, uint32_t addr, uint32_t cycles_before, int64_t left, uint32_t value) {
  Core& c = jit->c_;
  *c.now = jit->mark_ - static_cast<uint64_t>(left) + cycles_before;
  if (!c.bus.write_fast_register(addr, value)) return kNotFast;
  return c.attention.load(std::memory_order_relaxed) < jit->mark_ ? kLeaveAfter : 0;
}

// ---- flags owed to the ways out

unsigned X64Jit::redo_needs(const Insn& in, uint8_t flags) {
  if (in.wide) return kNotRedone;
  const exec::Operands& o = in.o;
  const unsigned d = 1u << o.d, n = 1u << o.n, m = 1u << (o.imm & 7u);
  const bool nz_only = (flags & ~(kN | kZ)) == 0;
  switch (in.id) {
    case HandlerId::add_reg_t1: case HandlerId::sub_reg:
      // The operand the result overwrote comes back from the result and
      // the other one; with both the same it cannot.
      if (o.n == o.imm) return o.d == o.n ? kNotRedone : n;
      if (o.d != o.n && o.d != o.imm) return n | m;
      return d | n | m;
    case HandlerId::add_imm_t1: case HandlerId::sub_imm_t1: return o.d == o.n ? d : n;
    case HandlerId::add_imm_t2: case HandlerId::sub_imm_t2: return d;
    case HandlerId::cmp_imm: return n;
    case HandlerId::cmp_reg_t1: case HandlerId::cmn_reg: return d | m;
    case HandlerId::tst_reg: return nz_only ? d | m : kNotRedone;
    case HandlerId::mov_imm: return nz_only ? 0 : kNotRedone;
    case HandlerId::and_reg: case HandlerId::eor_reg: case HandlerId::orr_reg: case HandlerId::bic_reg:
    case HandlerId::mvn_reg: case HandlerId::mul: case HandlerId::lsl_imm: case HandlerId::lsr_imm:
    case HandlerId::asr_imm:
      // N and Z from the result; a shift's C is gone with its operand.
      return nz_only ? d : kNotRedone;
    default: return kNotRedone;
  }
}

unsigned X64Jit::low_regs_written(const Insn& in) {
  if (in.wide) return in.id32 == HandlerId32::bl ? 0 : 0xFF;
  const exec::Operands& o = in.o;
  switch (in.id) {
    case HandlerId::str_reg: case HandlerId::strh_reg: case HandlerId::strb_reg: case HandlerId::str_imm_t1:
    case HandlerId::strb_imm: case HandlerId::strh_imm: case HandlerId::str_imm_t2: case HandlerId::push:
    case HandlerId::cmp_imm: case HandlerId::cmp_reg_t1: case HandlerId::cmp_reg_t2: case HandlerId::cmn_reg:
    case HandlerId::tst_reg: case HandlerId::nop: case HandlerId::yield: case HandlerId::hint_reserved:
    case HandlerId::sev: case HandlerId::add_sp_imm_t2: case HandlerId::sub_sp_imm: case HandlerId::b:
      return 0;
    case HandlerId::stm: return 1u << o.n;
    case HandlerId::pop: return o.imm & 0xFFu;
    case HandlerId::ldm: return (o.imm & 0xFFu) | (1u << o.n);
    case HandlerId::add_reg_t2: case HandlerId::mov_reg_t1: return o.d < 8 ? 1u << o.d : 0;
    case HandlerId::ldr_reg: case HandlerId::ldrh_reg: case HandlerId::ldrb_reg: case HandlerId::ldrsb_reg:
    case HandlerId::ldrsh_reg: case HandlerId::ldr_imm_t1: case HandlerId::ldrb_imm: case HandlerId::ldrh_imm:
    case HandlerId::ldr_imm_t2: case HandlerId::ldr_lit:
    case HandlerId::lsl_imm: case HandlerId::lsr_imm: case HandlerId::asr_imm: case HandlerId::add_reg_t1:
    case HandlerId::sub_reg: case HandlerId::add_imm_t1: case HandlerId::sub_imm_t1: case HandlerId::mov_imm:
    case HandlerId::add_imm_t2: case HandlerId::sub_imm_t2: case HandlerId::and_reg: case HandlerId::eor_reg:
    case HandlerId::lsl_reg: case HandlerId::lsr_reg: case HandlerId::asr_reg: case HandlerId::adc_reg:
    case HandlerId::sbc_reg: case HandlerId::ror_reg: case HandlerId::rsb_imm: case HandlerId::orr_reg:
    case HandlerId::mul: case HandlerId::bic_reg: case HandlerId::mvn_reg: case HandlerId::adr:
    case HandlerId::add_sp_imm_t1: case HandlerId::sxth: case HandlerId::sxtb: case HandlerId::uxth:
    case HandlerId::uxtb: case HandlerId::rev: case HandlerId::rev16: case HandlerId::revsh:
      return 1u << o.d;
    default: return 0xFF;
  }
}

bool X64Jit::can_owe(const Insn* insns, unsigned count, unsigned i, uint8_t owed) {
  const unsigned needs = redo_needs(insns[i], owed);
  if (needs == kNotRedone) return false;
  unsigned written = 0;
  for (unsigned j = i + 1; j < count && owed != 0; ++j) {
    if (insns[j].may_exit && (written & needs) != 0) return false;
    written |= low_regs_written(insns[j]);
    owed = static_cast<uint8_t>(owed & ~insns[j].writes);
  }
  return true;
}

void X64Jit::pay_owed(const Owed& w) {
  const exec::Operands& o = w.in.o;
  const Xbyak::Reg32 d = kGuest32[o.d], n = kGuest32[o.n], m = kGuest32[o.imm & 7u];
  bool inverted = false;
  switch (w.in.id) {
    // Addition and subtraction again, on their operands as they were.
    case HandlerId::add_reg_t1: case HandlerId::sub_reg: {
      const bool add_op = w.in.id == HandlerId::add_reg_t1;
      if (o.d != o.n && o.d != o.imm) {
        mov(eax, n);
      } else if (o.d == o.n) {  // Rn was the result less (or plus) Rm
        mov(eax, d);
        if (add_op) sub(eax, m); else add(eax, m);
      } else if (add_op) {  // Rm was the result less Rn; the sum is the same
        mov(eax, d);
        sub(eax, n);
        add(eax, n);
        store_flags(eax, w.flags, false);
        return;
      } else {  // Rm was Rn less the result
        mov(ecx, n);
        sub(ecx, d);
        mov(eax, n);
        sub(eax, ecx);
        store_flags(eax, w.flags, true);
        return;
      }
      if (add_op) add(eax, m); else sub(eax, m);
      inverted = !add_op;
      break;
    }
    case HandlerId::add_imm_t1: case HandlerId::sub_imm_t1: case HandlerId::add_imm_t2: case HandlerId::sub_imm_t2: {
      const bool add_op = w.in.id == HandlerId::add_imm_t1 || w.in.id == HandlerId::add_imm_t2;
      const bool t1 = w.in.id == HandlerId::add_imm_t1 || w.in.id == HandlerId::sub_imm_t1;
      if (t1 && o.d != o.n) {
        mov(eax, n);
      } else {
        mov(eax, d);
        if (add_op) sub(eax, o.imm); else add(eax, o.imm);
      }
      if (add_op) add(eax, o.imm); else sub(eax, o.imm);
      inverted = !add_op;
      break;
    }
    case HandlerId::cmp_imm:
      mov(eax, n);
      sub(eax, o.imm);
      inverted = true;
      break;
    case HandlerId::cmp_reg_t1: case HandlerId::cmn_reg:
      mov(eax, d);
      if (w.in.id == HandlerId::cmn_reg) add(eax, m); else sub(eax, m);
      inverted = w.in.id == HandlerId::cmp_reg_t1;
      break;
    case HandlerId::tst_reg:
      mov(eax, d);
      and_(eax, m);
      break;
    case HandlerId::mov_imm:
      mov(qword[rbx + off_nz_], o.imm);
      return;
    default:  // N and Z of the result in Rd
      store_nz(d, w.flags);
      return;
  }
  store_flags(eax, w.flags, inverted);
}

uint32_t X64Jit::compile(uint32_t pc) {
  if (kCodeSize - getSize() < kBlockRoom) start_over();
  Insn insns[kMaxInsns];
  unsigned count = 0;
  uint32_t at = pc;
  while (count < kMaxInsns) {
    Insn in;
    if (!decode(at, &in)) break;
    insns[count++] = in;
    at += in.wide ? 4 : 2;
    if (in.ends) break;
  }
  const uint32_t h = (pc - kBase) / 2;
  c_.bus.mark_code(pc - kBase);
  if (count == 0) {
    block_of_[h] = kUncompilable;
    return kUncompilable;
  }
  // Flags each instruction must leave in the core: all of them where the
  // block may leave (its end, or an access that is not plain SRAM).
  // `read_after`: the flags something of the block or after it reads; the
  // rest of `live_after` only a way out can.
  uint8_t live_after[kMaxInsns], read_after[kMaxInsns];
  uint8_t live = kAll, read = kAll;
  for (unsigned i = count; i-- > 0;) {
    live_after[i] = live;
    read_after[i] = read;
    live = static_cast<uint8_t>((live & ~insns[i].writes) | insns[i].reads);
    read = static_cast<uint8_t>((read & ~insns[i].writes) | insns[i].reads);
    if (insns[i].may_exit) live = kAll;
  }
  int32_t lead = 0;
  for (unsigned i = 0; i + 1 < count; ++i) lead += static_cast<int32_t>(insns[i].cycles);

  const uint32_t index = static_cast<uint32_t>(blocks_.size());
  align(16);
  uint8_t* entry = const_cast<uint8_t*>(getCurr());
  Xbyak::Label& near_mark = stub(pc, 0, 0, kNext);
  cmp(rdi, lead);
  jle(near_mark, T_NEAR);
  host_flags_ = 0;
  uint32_t cyc = 0;
  bool ended = false;
  owed_.clear();
  for (unsigned i = 0; i < count; ++i) {
    const uint8_t owed = insns[i].writes & live_after[i] & ~read_after[i];
    const bool owes = owed != 0 && can_owe(insns, count, i, owed);
    emit(insns[i], owes ? read_after[i] : live_after[i], cyc, i, i + 1 == count);
    cyc += insns[i].cycles;
    ended = insns[i].ends;
    size_t kept = 0;
    for (Owed& o : owed_) {
      o.flags &= static_cast<uint8_t>(~insns[i].writes);
      if (o.flags != 0) owed_[kept++] = o;
    }
    owed_.resize(kept);
    if (owes) owed_.push_back({insns[i], owed});
  }
  owed_.clear();
  if (!ended) {
    account(cyc, count);
    jump_to(at);
  }
  // The ways out, after the block's hot code.
  for (Stub& s : stubs_) {
    L(s.label);
    for (const Owed& o : s.owed) pay_owed(o);
    if (s.resume != nullptr) {
      Xbyak::Label general;
      if (s.fast != 0 && fast_registers_) {
        // edx: the address less SRAM's base; one of the fast registers' 32
        // bytes as they lay when compiled (else the bus tells).
        lea(eax, ptr[rdx + static_cast<int32_t>(kBase - fast_base_)]);
        cmp(eax, Bus::kMaxFastRegisterBytes);
        jae(general, T_NEAR);
        mov(eax, s.cycles);
        if (s.fast == 2) mov(ecx, kGuest32[s.reg]);
        call(s.fast == 1 ? fast_load_ : fast_store_);
        bt(rax, 63);
        jc(general, T_NEAR);
        if (s.fast == 1) mov(kGuest32[s.reg], eax);
        bt(rax, 62);
        jnc(*s.resume, T_NEAR);
        mov(mem_reg(15), s.pc + 2);
        account(s.cycles + s.insn_cycles, s.insns + 1);
        mov(eax, kNext);
        jmp(exit_, T_NEAR);
        L(general);
      }
      mov(rax, uint64_t{s.pc} | uint64_t{s.cycles} << 32 | uint64_t{s.insns} << 48 | uint64_t{s.insn_cycles} << 56);
      call(handler_call_);
      test(edx, edx);
      jnz(*s.resume, T_NEAR);
      mov(eax, kNext);
      jmp(exit_, T_NEAR);
      continue;
    }
    mov(mem_reg(15), s.pc);
    account(s.cycles, s.insns);
    mov(rax, s.reason);
    jmp(exit_, T_NEAR);
  }
  for (const NewSite& ns : new_sites_) {
    sites_[ns.index].probe = ns.probe->getAddress();
    sites_[ns.index].on = ns.on.entry != nullptr ? ns.on.entry : ns.on.way_out->getAddress();
  }
  new_sites_.clear();
  stubs_.clear();
  resumes_.clear();
  const uint8_t* dropped = getCurr();
  mov(mem_reg(15), pc);
  mov(eax, kNext);
  jmp(exit_, T_NEAR);

  const Insn& last_insn = insns[count - 1];
  const uint32_t block_end = last_insn.pc - kBase + (last_insn.wide ? 4u : 2u);
  blocks_.push_back({pc, lead, entry, dropped, block_end, true});
  block_of_[h] = index + 1;
  code_[h] = entry;
  for (unsigned i = 0; i < count; ++i) {
    const uint32_t off = insns[i].pc - kBase;
    for (uint32_t b = off; b < off + (insns[i].wide ? 4u : 2u); b += 2) {
      c_.bus.mark_code(b);
      auto& list = granules_[b >> Bus::kCodeGranuleBits];
      if (list.empty() || list.back() != index) list.push_back(index);
    }
  }
  return index + 1;
}

// ---- the loop

uint32_t X64Jit::block_at(uint32_t pc) {
  const uint32_t got = block_of_[(pc - kBase) / 2];
  if (got != kNoBlock) return got;
  return compile(pc);
}

void X64Jit::link(uint32_t site, uint32_t target) {
  if (target - kBase >= Bus::kSramSize) return;
  const uint64_t generation = generation_;
  const uint32_t got = block_at(target);
  // Compiling it may have started the code buffer over, the site with it.
  if (got == kUncompilable || generation != generation_) return;
  patch_jump(const_cast<uint8_t*>(getCode()) + site, blocks_[got - 1].entry);
  // A probe site goes on to the entry from now on, when disarmed.
  if (const auto s = site_at_.find(site); s != site_at_.end()) sites_[s->second].on = blocks_[got - 1].entry;
}

void X64Jit::interpret_one() {
  const uint32_t pc = c_.r[15];
  uint16_t op;
  std::memcpy(&op, c_.sram + (pc - kBase), 2);
  c_.r[15] = pc + 2;
  ++c_.instructions;
  *c_.now += thumb16_handlers()[op](c_, op) & kCycleMask;
}

void X64Jit::code_written(uint32_t begin, uint32_t end) {
  code_changed_ = true;
  const uint32_t first = (begin >= 2 ? begin - 2 : 0) / 2;
  for (uint32_t h = first; h < end / 2 && h < kHalfwords; ++h) {
    if (block_of_[h] == kUncompilable) block_of_[h] = kNoBlock;
  }
  // Only the blocks whose own halfwords the store reached are dropped: data
  // that shares a granule with code (a global just after the last function)
  // is written all the time, and dropping the whole granule's blocks on each
  // such store had them compiled anew again and again. A granule's list
  // keeps the blocks the store missed. From the granule of the halfword
  // before: a 32-bit instruction there ends in the range.
  const uint32_t from = begin >= 2 ? begin - 2 : 0;
  const uint32_t last_granule = (end + (1u << Bus::kCodeGranuleBits) - 1) >> Bus::kCodeGranuleBits;
  for (uint32_t g = from >> Bus::kCodeGranuleBits; g < last_granule && g < Bus::kCodeGranules; ++g) {
    auto& list = granules_[g];
    size_t kept = 0;
    for (uint32_t index : list) {
      Block& b = blocks_[index];
      if (!b.valid) continue;
      const uint32_t start = b.pc - kBase;
      if (start < end && begin < b.end) {
        b.valid = false;
        const uint32_t h = start / 2;
        block_of_[h] = kNoBlock;
        code_[h] = nullptr;
        patch_jump(b.entry, b.dropped);
      } else {
        list[kept++] = index;
      }
    }
    list.resize(kept);
    // The bus forgot the granule as code before telling; what is kept
    // there must still be told of the next store.
    if (kept != 0) c_.bus.mark_code(g << Bus::kCodeGranuleBits);
  }
}

CpuStop X64Jit::run() {
  using Enter = uint64_t (*)(Core*, const uint8_t*, int64_t*);
  constexpr uint64_t kFarCycles = uint64_t{1} << 62;
  // What the blocks were compiled for: the bus's plain-SRAM limit (the
  // access log lowers it), its fast registers and whether this run
  // fast-forwards.
  if (c_.bus.fast_end() != fast_end_ || c_.ff.on != ff_on_ || c_.bus.fast_registers_on() != fast_registers_ ||
      c_.bus.fast_register_base() != fast_base_) {
    fast_end_ = c_.bus.fast_end();
    fast_registers_ = c_.bus.fast_registers_on();
    fast_base_ = c_.bus.fast_register_base();
    ff_on_ = c_.ff.on;
    start_over();
  }
  c_.at_break = false;
  CpuStop stop = CpuStop::kNone;
  for (;;) {
    if (*c_.now >= c_.attention.load(std::memory_order_relaxed)) {
      if (c_.slow_checks(&stop, false)) return stop;
    }
    const uint32_t pc = c_.r[15];
    if (pc - kBase >= Bus::kSramSize) {
      if (c_.fetch_outside_sram(&stop)) return stop;
      continue;
    }
    if (*c_.now >= next_rearm()) rearm_due();
    const uint32_t got = block_at(pc);
    if (got != kUncompilable) {
      const Block& b = blocks_[got - 1];
      const uint64_t now = *c_.now;
      // The compiled code runs to the attention mark, or to the next probe
      // site to arm again.
      const uint64_t mark =
          std::min({c_.attention.load(std::memory_order_relaxed), now + kFarCycles, next_rearm()});
      int64_t left = static_cast<int64_t>(mark - now);
      if (left > b.lead) {
        mark_ = mark;
        const uint64_t result = reinterpret_cast<Enter>(const_cast<uint8_t*>(enter_))(&c_, b.entry, &left);
        *c_.now = mark - static_cast<uint64_t>(left);
        switch (result & 0xFF) {
          case kInterpret: interpret_one(); break;
          case kProbe: after_probe(static_cast<uint32_t>(result >> 32)); break;
          case kLink: link(static_cast<uint32_t>(result >> 32), c_.r[15]); break;
          default: break;
        }
        continue;
      }
    }
    // Near the mark (or nothing compiled here): one instruction, as the
    // block cache's loop runs it.
    interpret_one();
  }
}

}  // namespace

std::unique_ptr<Jit> make(Core& core) {
  // A host that refuses memory both writable and executable (or any other
  // failure of the emitter's set-up) leaves the core on the interpreter.
  try {
    return std::make_unique<X64Jit>(core);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace labsim::jit
