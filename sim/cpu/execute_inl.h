// The instruction handlers: each follows the manual's operation pseudocode
// for its encoding. Flags are set only where the instruction defines them.
// Every handler comes in two parts: LABSIM_OPERANDS(name) takes its operands
// from the instruction's bits and address (once per instruction in the run
// loop's block cache), LABSIM_HANDLER(name) executes from them. Included
// by run_loop.cpp (the run loop inlines them into its dispatch) and by
// block_cache.cpp (the decoder of segments takes the operands) and by
// handlers.cpp (the handler table).
#pragma once

#include <array>
#include <bit>
#include <cstdio>

#include "sim/cpu/alu.h"
#include "sim/cpu/cycles.h"
#include "sim/cpu/hex.h"
#include "sim/cpu/decoder.h"
#include "sim/cpu/execute.h"
#include "sim/cpu/fields.h"

// Always inlined into the run loop's dispatch; the exec:: functions of
// execute.h are thin out-of-line copies for the handler table (handlers.cpp).
#define LABSIM_INLINE [[gnu::always_inline]] inline

// The operands of one instruction: `op` is the halfword (or hw1 << 16 | hw2
// for a 32-bit instruction), `pc` its address.
// The body takes each field by its pattern letter: field<kPattern, 'd'>(op)
// (fields.h).
#define LABSIM_OPERANDS(name)                                          \
  template <const std::string_view& kPattern = patterns::name>         \
  LABSIM_INLINE constexpr Operands operands_##name([[maybe_unused]] uint32_t op, [[maybe_unused]] uint32_t pc)
// Executes with r[15] at the next halfword (after a 32-bit instruction: at
// the halfword after it). `sync` is the run loop's side: sync.to_core()
// brings r[15] and the cycle counter up to date where the run loop keeps
// them in registers, sync.from_core() takes back what the core may have
// changed meanwhile (the attention mark). A memory handler calls them around
// anything that needs them (a device access, a fault); every other handler
// finds r[15] and the counter up to date. Sync::kPlainSram: nothing watches
// or probes SRAM reads on this path (the run loop without breakpoints and
// watches), so a literal in SRAM below the vector table is read in place.
#define LABSIM_HANDLER(name) \
  template <class Sync>      \
  LABSIM_INLINE uint32_t name([[maybe_unused]] Core& c, [[maybe_unused]] Operands o, [[maybe_unused]] Sync& sync)

namespace labsim::exec::inl {

// A faulting handler has moved r[15] back to the instruction.
constexpr uint32_t kFaulted = cycles::kFaultingInstruction | kPcWritten;

// The paths that keep r[15] and the counter in the core all along (and
// may watch every access).
struct NoSync {
  static constexpr bool kPlainSram = false;
  static constexpr bool kFlags = true;
  void to_core() const {}
  void from_core() const {}
};
// A pure handler in the block cache, whose flags, if kFlags is false, the
// next instructions set again before anything reads them.
template <bool kSetFlags>
struct PureSync {
  static constexpr bool kPlainSram = true;
  static constexpr bool kFlags = kSetFlags;
  void to_core() const {}
  void from_core() const {}
};

namespace {

LABSIM_INLINE constexpr Operands operands([[maybe_unused]] uint32_t op, unsigned d, unsigned n, uint32_t imm) {
  Operands o;
  o.d = static_cast<uint8_t>(d);
  o.n = static_cast<uint8_t>(n);
  o.imm = imm;
  return o;
}
LABSIM_INLINE constexpr Operands operands32(uint32_t word, unsigned d, unsigned n, uint32_t imm) {
  return operands(word, d, n, imm);
}

// The flags an instruction sets, unless Sync::kFlags says that nothing
// reads them before the next instructions set them again (see the run
// loop's block cache).
template <class Sync>
LABSIM_INLINE void set_nz(Core& c, uint32_t v) {
  if constexpr (Sync::kFlags) c.set_nz(v);
}
template <class Sync>
LABSIM_INLINE void set_nzcv(Core& c, AddResult a) {
  if constexpr (Sync::kFlags) {
    c.set_nz(a.value);
    c.c_flag = a.carry;
    c.v_flag = a.overflow;
  }
}
// Sets N, Z and C from a shift and gives its value.
template <class Sync>
LABSIM_INLINE uint32_t set_nzc(Core& c, ShiftResult s) {
  if constexpr (Sync::kFlags) {
    c.set_nz(s.value);
    c.c_flag = s.carry;
  }
  return s.value;
}

// The halfword of the instruction being executed (for fault messages; the
// block cache keeps its operands only).
LABSIM_INLINE uint16_t this_halfword(const Core& c) {
  uint16_t h;
  std::memcpy(&h, c.sram + (c.r[15] - 2 - Bus::kSramBase), 2);
  return h;
}

// An UNPREDICTABLE form that this core turns into a HardFault.
template <class Sync>
LABSIM_INLINE uint32_t unpredictable(Core& c, Sync& sync) {
  sync.to_core();
  c.raise_fault("unpredictable instruction " + hex16(this_halfword(c)));
  sync.from_core();
  return kFaulted;
}

// ALUWritePC for MOV/ADD to the pc: a plain branch (bit 0 ignored).
LABSIM_INLINE void write_reg_alu(Core& c, unsigned d, uint32_t v) {
  if (d == 13) v &= ~3u;
  if (d == 15) v &= ~1u;
  c.r[d] = v;
}

// Single loads and stores.
template <Width W, class Sync>
LABSIM_INLINE uint32_t do_load(Core& c, unsigned t, uint32_t addr, Sync& sync) {
  uint32_t v;
  if (!c.load(addr, W, v, sync)) return kFaulted;
  c.r[t] = v;
  return cycles::kLoadStore;
}
template <Width W, unsigned kSignBits, class Sync>
LABSIM_INLINE uint32_t do_load_signed(Core& c, unsigned t, uint32_t addr, Sync& sync) {
  uint32_t v;
  if (!c.load(addr, W, v, sync)) return kFaulted;
  c.r[t] = sign_extend(v, kSignBits);
  return cycles::kLoadStore;
}
template <class Sync>
LABSIM_INLINE uint32_t do_load_sb(Core& c, unsigned t, uint32_t addr, Sync& sync) {
  return do_load_signed<Width::k8, 8>(c, t, addr, sync);
}
template <class Sync>
LABSIM_INLINE uint32_t do_load_sh(Core& c, unsigned t, uint32_t addr, Sync& sync) {
  return do_load_signed<Width::k16, 16>(c, t, addr, sync);
}
template <Width W, class Sync>
LABSIM_INLINE uint32_t do_store(Core& c, unsigned t, uint32_t addr, Sync& sync) {
  uint32_t v = c.r[t];
  if constexpr (W == Width::k8) v &= 0xFFu;
  if constexpr (W == Width::k16) v &= 0xFFFFu;
  if (!c.store(addr, W, v, sync)) return kFaulted;
  return cycles::kLoadStore;
}

// The word transfers of PUSH/STM and POP/LDM: the registers of `list`
// (numbers below kRegs) in ascending order at ascending addresses from
// `addr`. False when an access faulted; the rest is not transferred.
template <unsigned kRegs, class Sync>
LABSIM_INLINE bool store_multiple(Core& c, uint32_t addr, uint32_t list, Sync& sync) {
  for (unsigned i = 0; i < kRegs; ++i) {
    if ((list >> i) & 1u) {
      if (!c.store(addr, Width::k32, c.r[i], sync)) return false;
      addr += 4;
    }
  }
  return true;
}
// Loads every word into `values` first and writes r0-r7 only when none
// faulted, so a faulting load leaves the registers as they were.
template <unsigned kRegs, class Sync>
LABSIM_INLINE bool load_multiple(Core& c, uint32_t addr, uint32_t list, uint32_t* values, Sync& sync) {
  for (unsigned i = 0; i < kRegs; ++i) {
    if ((list >> i) & 1u) {
      if (!c.load(addr, Width::k32, values[i], sync)) return false;
      addr += 4;
    }
  }
  for (unsigned i = 0; i < 8; ++i) {
    if ((list >> i) & 1u) c.r[i] = values[i];
  }
  return true;
}

}  // namespace


// ---- Shift (immediate), add, subtract, move and compare

// LSLS <Rd>, <Rm>, #<imm5>   (imm5 = 0 is MOVS <Rd>, <Rm>)
LABSIM_OPERANDS(lsl_imm) { return operands(op, field<kPattern, 'd'>(op), field<kPattern, 'm'>(op), field<kPattern, 'i'>(op)); }
LABSIM_HANDLER(lsl_imm) {
  c.r[o.d] = set_nzc<Sync>(c, lsl_imm_c(c.r[o.n], o.imm, c.c_flag));
  return cycles::kDataProcessing;
}
// LSRS <Rd>, <Rm>, #<imm5>   (imm5 = 0 shifts by 32)
LABSIM_OPERANDS(lsr_imm) { return operands(op, field<kPattern, 'd'>(op), field<kPattern, 'm'>(op), field<kPattern, 'i'>(op)); }
LABSIM_HANDLER(lsr_imm) {
  c.r[o.d] = set_nzc<Sync>(c, lsr_imm_c(c.r[o.n], o.imm, c.c_flag));
  return cycles::kDataProcessing;
}
// ASRS <Rd>, <Rm>, #<imm5>   (imm5 = 0 shifts by 32)
LABSIM_OPERANDS(asr_imm) { return operands(op, field<kPattern, 'd'>(op), field<kPattern, 'm'>(op), field<kPattern, 'i'>(op)); }
LABSIM_HANDLER(asr_imm) {
  c.r[o.d] = set_nzc<Sync>(c, asr_imm_c(c.r[o.n], o.imm, c.c_flag));
  return cycles::kDataProcessing;
}
// ADDS <Rd>, <Rn>, <Rm>
LABSIM_OPERANDS(add_reg_t1) { return operands(op, field<kPattern, 'd'>(op), field<kPattern, 'n'>(op), field<kPattern, 'm'>(op)); }
LABSIM_HANDLER(add_reg_t1) {
  AddResult a = add_flags(c.r[o.n], c.r[o.imm]);
  set_nzcv<Sync>(c, a);
  c.r[o.d] = a.value;
  return cycles::kDataProcessing;
}
// SUBS <Rd>, <Rn>, <Rm>
LABSIM_OPERANDS(sub_reg) { return operands(op, field<kPattern, 'd'>(op), field<kPattern, 'n'>(op), field<kPattern, 'm'>(op)); }
LABSIM_HANDLER(sub_reg) {
  AddResult a = sub_flags(c.r[o.n], c.r[o.imm]);
  set_nzcv<Sync>(c, a);
  c.r[o.d] = a.value;
  return cycles::kDataProcessing;
}
// ADDS <Rd>, <Rn>, #<imm3>
LABSIM_OPERANDS(add_imm_t1) { return operands(op, field<kPattern, 'd'>(op), field<kPattern, 'n'>(op), field<kPattern, 'i'>(op)); }
LABSIM_HANDLER(add_imm_t1) {
  AddResult a = add_flags(c.r[o.n], o.imm);
  set_nzcv<Sync>(c, a);
  c.r[o.d] = a.value;
  return cycles::kDataProcessing;
}
// SUBS <Rd>, <Rn>, #<imm3>
LABSIM_OPERANDS(sub_imm_t1) { return operands(op, field<kPattern, 'd'>(op), field<kPattern, 'n'>(op), field<kPattern, 'i'>(op)); }
LABSIM_HANDLER(sub_imm_t1) {
  AddResult a = sub_flags(c.r[o.n], o.imm);
  set_nzcv<Sync>(c, a);
  c.r[o.d] = a.value;
  return cycles::kDataProcessing;
}
// MOVS <Rd>, #<imm8>   (C and V unchanged)
LABSIM_OPERANDS(mov_imm) { return operands(op, field<kPattern, 'd'>(op), 0, field<kPattern, 'i'>(op)); }
LABSIM_HANDLER(mov_imm) {
  set_nz<Sync>(c, o.imm);
  c.r[o.d] = o.imm;
  return cycles::kDataProcessing;
}
// CMP <Rn>, #<imm8>
LABSIM_OPERANDS(cmp_imm) { return operands(op, 0, field<kPattern, 'n'>(op), field<kPattern, 'i'>(op)); }
LABSIM_HANDLER(cmp_imm) {
  set_nzcv<Sync>(c, sub_flags(c.r[o.n], o.imm));
  return cycles::kDataProcessing;
}
// ADDS <Rdn>, #<imm8>
LABSIM_OPERANDS(add_imm_t2) { return operands(op, field<kPattern, 'd'>(op), 0, field<kPattern, 'i'>(op)); }
LABSIM_HANDLER(add_imm_t2) {
  AddResult a = add_flags(c.r[o.d], o.imm);
  set_nzcv<Sync>(c, a);
  c.r[o.d] = a.value;
  return cycles::kDataProcessing;
}
// SUBS <Rdn>, #<imm8>
LABSIM_OPERANDS(sub_imm_t2) { return operands(op, field<kPattern, 'd'>(op), 0, field<kPattern, 'i'>(op)); }
LABSIM_HANDLER(sub_imm_t2) {
  AddResult a = sub_flags(c.r[o.d], o.imm);
  set_nzcv<Sync>(c, a);
  c.r[o.d] = a.value;
  return cycles::kDataProcessing;
}

// ---- Data processing (register): <op>S <Rdn>, <Rm> (Rdn in d, Rm in imm)

#define LABSIM_DP_OPERANDS(name, rdn, rm) \
  LABSIM_OPERANDS(name) { return operands(op, field<kPattern, rdn>(op), 0, field<kPattern, rm>(op)); }

// ANDS: N, Z; C and V unchanged (no shift)
LABSIM_DP_OPERANDS(and_reg, 'd', 'm')
LABSIM_HANDLER(and_reg) {
  uint32_t v = c.r[o.d] & c.r[o.imm];
  set_nz<Sync>(c, v);
  c.r[o.d] = v;
  return cycles::kDataProcessing;
}
LABSIM_DP_OPERANDS(eor_reg, 'd', 'm')
LABSIM_HANDLER(eor_reg) {
  uint32_t v = c.r[o.d] ^ c.r[o.imm];
  set_nz<Sync>(c, v);
  c.r[o.d] = v;
  return cycles::kDataProcessing;
}
// LSLS <Rdn>, <Rm>: shift by the bottom byte of Rm
LABSIM_DP_OPERANDS(lsl_reg, 'd', 'm')
LABSIM_HANDLER(lsl_reg) {
  c.r[o.d] = set_nzc<Sync>(c, lsl_c(c.r[o.d], c.r[o.imm] & 0xFFu, c.c_flag));
  return cycles::kDataProcessing;
}
LABSIM_DP_OPERANDS(lsr_reg, 'd', 'm')
LABSIM_HANDLER(lsr_reg) {
  c.r[o.d] = set_nzc<Sync>(c, lsr_c(c.r[o.d], c.r[o.imm] & 0xFFu, c.c_flag));
  return cycles::kDataProcessing;
}
LABSIM_DP_OPERANDS(asr_reg, 'd', 'm')
LABSIM_HANDLER(asr_reg) {
  c.r[o.d] = set_nzc<Sync>(c, asr_c(c.r[o.d], c.r[o.imm] & 0xFFu, c.c_flag));
  return cycles::kDataProcessing;
}
LABSIM_DP_OPERANDS(adc_reg, 'd', 'm')
LABSIM_HANDLER(adc_reg) {
  AddResult a = add_with_carry(c.r[o.d], c.r[o.imm], c.c_flag != 0);
  set_nzcv<Sync>(c, a);
  c.r[o.d] = a.value;
  return cycles::kDataProcessing;
}
LABSIM_DP_OPERANDS(sbc_reg, 'd', 'm')
LABSIM_HANDLER(sbc_reg) {
  AddResult a = add_with_carry(c.r[o.d], ~c.r[o.imm], c.c_flag != 0);
  set_nzcv<Sync>(c, a);
  c.r[o.d] = a.value;
  return cycles::kDataProcessing;
}
LABSIM_DP_OPERANDS(ror_reg, 'd', 'm')
LABSIM_HANDLER(ror_reg) {
  c.r[o.d] = set_nzc<Sync>(c, ror_c(c.r[o.d], c.r[o.imm] & 0xFFu, c.c_flag));
  return cycles::kDataProcessing;
}
// TST <Rn>, <Rm>
LABSIM_DP_OPERANDS(tst_reg, 'n', 'm')
LABSIM_HANDLER(tst_reg) {
  set_nz<Sync>(c, c.r[o.d] & c.r[o.imm]);
  return cycles::kDataProcessing;
}
// RSBS <Rd>, <Rn>, #0
LABSIM_DP_OPERANDS(rsb_imm, 'd', 'n')
LABSIM_HANDLER(rsb_imm) {
  AddResult a = sub_flags(0, c.r[o.imm]);
  set_nzcv<Sync>(c, a);
  c.r[o.d] = a.value;
  return cycles::kDataProcessing;
}
// CMP <Rn>, <Rm>
LABSIM_DP_OPERANDS(cmp_reg_t1, 'n', 'm')
LABSIM_HANDLER(cmp_reg_t1) {
  set_nzcv<Sync>(c, sub_flags(c.r[o.d], c.r[o.imm]));
  return cycles::kDataProcessing;
}
// CMN <Rn>, <Rm>
LABSIM_DP_OPERANDS(cmn_reg, 'n', 'm')
LABSIM_HANDLER(cmn_reg) {
  set_nzcv<Sync>(c, add_flags(c.r[o.d], c.r[o.imm]));
  return cycles::kDataProcessing;
}
LABSIM_DP_OPERANDS(orr_reg, 'd', 'm')
LABSIM_HANDLER(orr_reg) {
  uint32_t v = c.r[o.d] | c.r[o.imm];
  set_nz<Sync>(c, v);
  c.r[o.d] = v;
  return cycles::kDataProcessing;
}
// MULS <Rdm>, <Rn>, <Rdm>: N, Z; C and V unchanged
LABSIM_DP_OPERANDS(mul, 'd', 'n')
LABSIM_HANDLER(mul) {
  uint32_t v = c.r[o.d] * c.r[o.imm];
  set_nz<Sync>(c, v);
  c.r[o.d] = v;
  return cycles::kMultiply;
}
LABSIM_DP_OPERANDS(bic_reg, 'd', 'm')
LABSIM_HANDLER(bic_reg) {
  uint32_t v = c.r[o.d] & ~c.r[o.imm];
  set_nz<Sync>(c, v);
  c.r[o.d] = v;
  return cycles::kDataProcessing;
}
LABSIM_DP_OPERANDS(mvn_reg, 'd', 'm')
LABSIM_HANDLER(mvn_reg) {
  uint32_t v = ~c.r[o.imm];
  set_nz<Sync>(c, v);
  c.r[o.d] = v;
  return cycles::kDataProcessing;
}
#undef LABSIM_DP_OPERANDS

// ---- Special data instructions and branch and exchange (Rdn in d, Rm in imm)

#define LABSIM_HI_OPERANDS(name, rdn) \
  LABSIM_OPERANDS(name) { return operands(op, field<kPattern, rdn>(op), 0, field<kPattern, 'm'>(op)); }

// ADD <Rdn>, <Rm> (any registers; no flags). With Rd = pc it is a branch.
LABSIM_HI_OPERANDS(add_reg_t2, 'd')
LABSIM_HANDLER(add_reg_t2) {
  write_reg_alu(c, o.d, c.read_reg(o.d) + c.read_reg(o.imm));
  return o.d == 15 ? cycles::kWritePc | kPcWritten : cycles::kDataProcessing;
}
// CMP <Rn>, <Rm> with a high register. Both low (UNPREDICTABLE) compares
// as written; the pc reads as the instruction's address + 4.
LABSIM_HI_OPERANDS(cmp_reg_t2, 'n')
LABSIM_HANDLER(cmp_reg_t2) {
  set_nzcv<Sync>(c, sub_flags(c.read_reg(o.d), c.read_reg(o.imm)));
  return cycles::kDataProcessing;
}
// MOV <Rd>, <Rm> (no flags). With Rd = pc it is a branch.
LABSIM_HI_OPERANDS(mov_reg_t1, 'd')
LABSIM_HANDLER(mov_reg_t1) {
  write_reg_alu(c, o.d, c.read_reg(o.imm));
  return o.d == 15 ? cycles::kWritePc | kPcWritten : cycles::kDataProcessing;
}
#undef LABSIM_HI_OPERANDS
// BX <Rm>: interworking branch, or exception return in handler mode
LABSIM_OPERANDS(bx) { return operands(op, 0, 0, field<kPattern, 'm'>(op)); }
LABSIM_HANDLER(bx) { return c.bx_write_pc(c.read_reg(o.imm), cycles::kBranchExchange); }
// BLX <Rm>. BLX pc is UNPREDICTABLE: HardFault.
LABSIM_OPERANDS(blx_reg) { return operands(op, 0, 0, field<kPattern, 'm'>(op)); }
LABSIM_HANDLER(blx_reg) {
  if (o.imm == 15) return unpredictable(c, sync);
  uint32_t target = c.r[o.imm];
  c.r[14] = c.r[15] | 1u;
  c.thumb = (target & 1u) != 0;
  if (!c.thumb) c.update_attention();
  c.r[15] = target & ~1u;
  return cycles::kBranchExchange | kPcWritten;
}

// ---- Loads and stores (Rt in d)

// LDR <Rt>, [pc, #<imm8*4>]: the literal's address in imm; n is 1 where it
// lies in SRAM below the vector table, which only the access log and
// watches can tell from plain memory.
LABSIM_OPERANDS(ldr_lit) {
  const uint32_t addr = ((pc + 4) & ~3u) + field<kPattern, 'i'>(op) * 4;
  return operands(op, field<kPattern, 't'>(op), addr - Bus::kSramBase < Bus::kVectorTable - Bus::kSramBase ? 1 : 0, addr);
}
LABSIM_HANDLER(ldr_lit) {
  if constexpr (Sync::kPlainSram) {
    if (o.n != 0) {
      std::memcpy(&c.r[o.d], c.sram + (o.imm - Bus::kSramBase), 4);
      return cycles::kLoadStore;
    }
  }
  return do_load<Width::k32>(c, o.d, o.imm, sync);
}
// <op> <Rt>, [<Rn>, <Rm>]
#define LABSIM_REG_ACCESS(name, access)                                                  \
  LABSIM_OPERANDS(name) { return operands(op, field<kPattern, 't'>(op), field<kPattern, 'n'>(op), field<kPattern, 'm'>(op)); } \
  LABSIM_HANDLER(name) { return access(c, o.d, c.r[o.n] + c.r[o.imm], sync); }
LABSIM_REG_ACCESS(str_reg, do_store<Width::k32>)
LABSIM_REG_ACCESS(strh_reg, do_store<Width::k16>)
LABSIM_REG_ACCESS(strb_reg, do_store<Width::k8>)
LABSIM_REG_ACCESS(ldrsb_reg, do_load_sb)
LABSIM_REG_ACCESS(ldr_reg, do_load<Width::k32>)
LABSIM_REG_ACCESS(ldrh_reg, do_load<Width::k16>)
LABSIM_REG_ACCESS(ldrb_reg, do_load<Width::k8>)
LABSIM_REG_ACCESS(ldrsh_reg, do_load_sh)
#undef LABSIM_REG_ACCESS
// <op> <Rt>, [<Rn>, #<imm5 * scale>]: the offset in imm
#define LABSIM_IMM5_ACCESS(name, access, scale)                                                      \
  LABSIM_OPERANDS(name) { return operands(op, field<kPattern, 't'>(op), field<kPattern, 'n'>(op), field<kPattern, 'i'>(op) * (scale)); } \
  LABSIM_HANDLER(name) { return access(c, o.d, c.r[o.n] + o.imm, sync); }
LABSIM_IMM5_ACCESS(str_imm_t1, do_store<Width::k32>, 4)
LABSIM_IMM5_ACCESS(ldr_imm_t1, do_load<Width::k32>, 4)
LABSIM_IMM5_ACCESS(strb_imm, do_store<Width::k8>, 1)
LABSIM_IMM5_ACCESS(ldrb_imm, do_load<Width::k8>, 1)
LABSIM_IMM5_ACCESS(strh_imm, do_store<Width::k16>, 2)
LABSIM_IMM5_ACCESS(ldrh_imm, do_load<Width::k16>, 2)
#undef LABSIM_IMM5_ACCESS
// STR/LDR <Rt>, [sp, #<imm8*4>]
LABSIM_OPERANDS(str_imm_t2) { return operands(op, field<kPattern, 't'>(op), 0, field<kPattern, 'i'>(op) * 4); }
LABSIM_HANDLER(str_imm_t2) { return do_store<Width::k32>(c, o.d, c.r[13] + o.imm, sync); }
LABSIM_OPERANDS(ldr_imm_t2) { return operands(op, field<kPattern, 't'>(op), 0, field<kPattern, 'i'>(op) * 4); }
LABSIM_HANDLER(ldr_imm_t2) { return do_load<Width::k32>(c, o.d, c.r[13] + o.imm, sync); }
// ADR <Rd>, <label>: the address in imm
LABSIM_OPERANDS(adr) { return operands(op, field<kPattern, 'd'>(op), 0, ((pc + 4) & ~3u) + field<kPattern, 'i'>(op) * 4); }
LABSIM_HANDLER(adr) {
  c.r[o.d] = o.imm;
  return cycles::kDataProcessing;
}
// ADD <Rd>, sp, #<imm8*4>
LABSIM_OPERANDS(add_sp_imm_t1) { return operands(op, field<kPattern, 'd'>(op), 0, field<kPattern, 'i'>(op) * 4); }
LABSIM_HANDLER(add_sp_imm_t1) {
  c.r[o.d] = c.r[13] + o.imm;
  return cycles::kDataProcessing;
}

// ---- Miscellaneous

// ADD sp, sp, #<imm7*4>
LABSIM_OPERANDS(add_sp_imm_t2) { return operands(op, 0, 0, field<kPattern, 'i'>(op) * 4); }
LABSIM_HANDLER(add_sp_imm_t2) {
  c.r[13] += o.imm;
  return cycles::kDataProcessing;
}
// SUB sp, sp, #<imm7*4>
LABSIM_OPERANDS(sub_sp_imm) { return operands(op, 0, 0, field<kPattern, 'i'>(op) * 4); }
LABSIM_HANDLER(sub_sp_imm) {
  c.r[13] -= o.imm;
  return cycles::kDataProcessing;
}
// Extends and byte reversal: <op> <Rd>, <Rm> (Rm in n)
#define LABSIM_EXTEND_OPERANDS(name) \
  LABSIM_OPERANDS(name) { return operands(op, field<kPattern, 'd'>(op), field<kPattern, 'm'>(op), 0); }
LABSIM_EXTEND_OPERANDS(sxth)
LABSIM_HANDLER(sxth) {
  c.r[o.d] = sign_extend(c.r[o.n], 16);
  return cycles::kDataProcessing;
}
LABSIM_EXTEND_OPERANDS(sxtb)
LABSIM_HANDLER(sxtb) {
  c.r[o.d] = sign_extend(c.r[o.n], 8);
  return cycles::kDataProcessing;
}
LABSIM_EXTEND_OPERANDS(uxth)
LABSIM_HANDLER(uxth) {
  c.r[o.d] = c.r[o.n] & 0xFFFFu;
  return cycles::kDataProcessing;
}
LABSIM_EXTEND_OPERANDS(uxtb)
LABSIM_HANDLER(uxtb) {
  c.r[o.d] = c.r[o.n] & 0xFFu;
  return cycles::kDataProcessing;
}
// PUSH <registers>: r0-r7 and LR (bit 8; bit 14 of the list in imm). An
// empty list is UNPREDICTABLE: HardFault.
LABSIM_OPERANDS(push) { return operands(op, 0, 0, field<kPattern, 'r'>(op) | (field<kPattern, 'M'>(op) << 14)); }
LABSIM_HANDLER(push) {
  const uint32_t list = o.imm;
  if (list == 0) return unpredictable(c, sync);
  unsigned count = static_cast<unsigned>(std::popcount(list));
  uint32_t addr = c.r[13] - 4 * count;
  if (!store_multiple<15>(c, addr, list, sync)) return kFaulted;
  c.r[13] = addr;
  return cycles::kMultipleBase + count;
}
// CPSIE i / CPSID i. Other values of the (0)(0)(1)(0) bits are UNPREDICTABLE: HardFault.
// d: 1 where the (0)(0)(1)(0) bits are as they must be; n: the new PRIMASK.
LABSIM_OPERANDS(cps) { return operands(op, (op & 0xFu) == 0x2u ? 1 : 0, (op >> 4) & 1u, 0); }
LABSIM_HANDLER(cps) {
  if (o.d == 0) return unpredictable(c, sync);
  c.primask = o.n;
  c.update_attention();
  return cycles::kStatusRegister;
}
LABSIM_EXTEND_OPERANDS(rev)
LABSIM_HANDLER(rev) {
  c.r[o.d] = byte_reverse(c.r[o.n]);
  return cycles::kDataProcessing;
}
LABSIM_EXTEND_OPERANDS(rev16)
LABSIM_HANDLER(rev16) {
  uint32_t v = c.r[o.n];
  c.r[o.d] = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
  return cycles::kDataProcessing;
}
LABSIM_EXTEND_OPERANDS(revsh)
LABSIM_HANDLER(revsh) {
  uint32_t v = c.r[o.n];
  c.r[o.d] = sign_extend(((v & 0xFFu) << 8) | ((v >> 8) & 0xFFu), 16);
  return cycles::kDataProcessing;
}
#undef LABSIM_EXTEND_OPERANDS
// POP <registers>: r0-r7 and pc (bit 8; bit 15 of the list in imm). The pc
// is loaded as by BX (an EXC_RETURN value returns from the handler). Empty
// list: HardFault.
LABSIM_OPERANDS(pop) { return operands(op, 0, 0, field<kPattern, 'r'>(op) | (field<kPattern, 'P'>(op) << 15)); }
LABSIM_HANDLER(pop) {
  const uint32_t list = o.imm;
  if (list == 0) return unpredictable(c, sync);
  unsigned count = static_cast<unsigned>(std::popcount(list));
  uint32_t values[16] = {};
  if (!load_multiple<16>(c, c.r[13], list, values, sync)) return kFaulted;
  c.r[13] += 4 * count;
  uint32_t cycles = cycles::kMultipleBase + count;
  if ((list >> 15) & 1u) {
    sync.to_core();
    const uint32_t result = c.bx_write_pc(values[15], cycles + cycles::kPopPcExtra);
    sync.from_core();
    return result;
  }
  return cycles;
}
// BKPT #<imm8>: stops the core with the pc at the BKPT
LABSIM_OPERANDS(bkpt) { return operands(op, 0, 0, field<kPattern, 'i'>(op)); }
LABSIM_HANDLER(bkpt) {
  c.r[15] -= 2;
  c.pending_stop = CpuStop::kBkpt;
  c.attention.store(0, std::memory_order_relaxed);
  return cycles::kBreakpoint | kPcWritten;
}
LABSIM_OPERANDS(nop) { return operands(op, 0, 0, 0); }
LABSIM_HANDLER(nop) { return cycles::kHint; }
LABSIM_OPERANDS(yield) { return operands(op, 0, 0, 0); }
LABSIM_HANDLER(yield) { return cycles::kHint; }
LABSIM_OPERANDS(hint_reserved) { return operands(op, 0, 0, 0); }
LABSIM_HANDLER(hint_reserved) { return cycles::kHint; }
// WFE: sleeps until an event unless the event register is set (then clears it)
LABSIM_OPERANDS(wfe) { return operands(op, 0, 0, 0); }
LABSIM_HANDLER(wfe) {
  if (c.event_register) {
    c.event_register = false;
  } else {
    c.idle = Idle::kWfe;
    c.attention.store(0, std::memory_order_relaxed);
  }
  return cycles::kHint;
}
// WFI: sleeps until an exception could be taken (time skips, no busy loop)
LABSIM_OPERANDS(wfi) { return operands(op, 0, 0, 0); }
LABSIM_HANDLER(wfi) {
  c.idle = Idle::kWfi;
  c.attention.store(0, std::memory_order_relaxed);
  return cycles::kHint;
}
LABSIM_OPERANDS(sev) { return operands(op, 0, 0, 0); }
LABSIM_HANDLER(sev) {
  c.event_register = true;
  return cycles::kHint;
}

// ---- Load/store multiple (Rn in n, the list in imm)

// STM <Rn>!, <registers>. A base in the list that is not its lowest
// register is UNPREDICTABLE; this core stores the base's original value.
// An empty list: HardFault.
LABSIM_OPERANDS(stm) { return operands(op, 0, field<kPattern, 'n'>(op), field<kPattern, 'r'>(op)); }
LABSIM_HANDLER(stm) {
  const uint32_t list = o.imm;
  if (list == 0) return unpredictable(c, sync);
  unsigned count = static_cast<unsigned>(std::popcount(list));
  if (!store_multiple<8>(c, c.r[o.n], list, sync)) return kFaulted;
  c.r[o.n] += 4 * count;
  return cycles::kMultipleBase + count;
}
// LDM <Rn>{!}, <registers>: writeback unless the base is in the list (then
// the loaded value stays). An empty list: HardFault.
LABSIM_OPERANDS(ldm) { return operands(op, 0, field<kPattern, 'n'>(op), field<kPattern, 'r'>(op)); }
LABSIM_HANDLER(ldm) {
  const uint32_t list = o.imm;
  if (list == 0) return unpredictable(c, sync);
  unsigned count = static_cast<unsigned>(std::popcount(list));
  uint32_t values[8] = {};
  if (!load_multiple<8>(c, c.r[o.n], list, values, sync)) return kFaulted;
  if (((list >> o.n) & 1u) == 0) c.r[o.n] += 4 * count;
  return cycles::kMultipleBase + count;
}

// ---- Branches and supervisor call

// The branches' d: kBackward where the target lies before the branch (a
// loop's closing branch, for the run loop's fast-forward), kSelf where it
// is the branch itself.
constexpr uint8_t kBackward = 1, kSelf = 2;
LABSIM_INLINE constexpr Operands branch_operands(uint32_t op, uint32_t pc, uint32_t target) {
  return operands(op, (target < pc ? kBackward : 0) | (target == pc ? kSelf : 0), 0, target);
}

// B<cond> <label>: one handler per condition, each testing only its flags;
// the target in imm.
template <unsigned kCond>
LABSIM_INLINE uint32_t b_if(Core& c, Operands o) {
  if (!condition_passed(kCond, c.flag_n(), c.flag_z(), c.c_flag != 0, c.v_flag != 0)) {
    return cycles::kBranchNotTaken;
  }
  c.r[15] = o.imm;
  return cycles::kBranchTaken | kPcWritten;
}
#define LABSIM_B_COND(name, cond)                                                              \
  LABSIM_OPERANDS(name) { return branch_operands(op, pc, pc + 4 + sign_extend(field<kPattern, 'i'>(op) << 1, 9)); } \
  LABSIM_HANDLER(name) { return b_if<cond>(c, o); }
LABSIM_B_COND(b_eq, 0)
LABSIM_B_COND(b_ne, 1)
LABSIM_B_COND(b_cs, 2)
LABSIM_B_COND(b_cc, 3)
LABSIM_B_COND(b_mi, 4)
LABSIM_B_COND(b_pl, 5)
LABSIM_B_COND(b_vs, 6)
LABSIM_B_COND(b_vc, 7)
LABSIM_B_COND(b_hi, 8)
LABSIM_B_COND(b_ls, 9)
LABSIM_B_COND(b_ge, 10)
LABSIM_B_COND(b_lt, 11)
LABSIM_B_COND(b_gt, 12)
LABSIM_B_COND(b_le, 13)
#undef LABSIM_B_COND
// UDF #<imm8>: permanently undefined
LABSIM_OPERANDS(udf) { return operands(op, 0, 0, field<kPattern, 'i'>(op)); }
LABSIM_HANDLER(udf) {
  c.raise_fault("undefined instruction " + hex16(this_halfword(c)));
  return kFaulted;
}
// SVC #<imm8>: an environment service in place, or the SVCall exception;
// both happen in the run loop's slow checks right after this instruction.
LABSIM_OPERANDS(svc) { return operands(op, 0, 0, field<kPattern, 'i'>(op)); }
LABSIM_HANDLER(svc) {
  c.insn_pc = c.r[15] - 2;
  c.svc_number = static_cast<uint8_t>(o.imm);
  c.svc_waiting = true;
  c.attention.store(0, std::memory_order_relaxed);
  return cycles::kSupervisorCall;
}
// B <label>, the target in imm. A branch to itself idles the core until
// something can happen.
LABSIM_OPERANDS(b) { return branch_operands(op, pc, pc + 4 + sign_extend(field<kPattern, 'i'>(op) << 1, 12)); }
LABSIM_HANDLER(b) {
  if ((o.d & kSelf) != 0) [[unlikely]] {
    c.idle = Idle::kSpin;
    c.attention.store(0, std::memory_order_relaxed);
  }
  c.r[15] = o.imm;
  return cycles::kBranchTaken | kPcWritten;
}

// ---- 32-bit instructions

// BL <label>: the target in imm
LABSIM_OPERANDS(bl) {
  // S:I1:I2:imm10:imm11:'0' with I1 = NOT(J1 EOR S), I2 = NOT(J2 EOR S).
  const uint32_t s = field<kPattern, 's'>(op);
  const uint32_t i1 = ~(field<kPattern, 'j'>(op) ^ s) & 1u;
  const uint32_t i2 = ~(field<kPattern, 'k'>(op) ^ s) & 1u;
  const uint32_t offset = sign_extend((s << 24) | (i1 << 23) | (i2 << 22) | (field<kPattern, 'i'>(op) << 1), 25);
  return operands32(op, 0, 0, pc + 4 + offset);
}
LABSIM_HANDLER(bl) {
  c.r[14] = c.r[15] | 1u;
  c.r[15] = o.imm;
  return cycles::kBranchWithLink | kPcWritten;
}
// MSR <spec_reg>, <Rn>. Rn = sp or pc is UNPREDICTABLE: HardFault.
// Reserved SYSm values are ignored. The whole instruction in imm.
LABSIM_OPERANDS(msr) { return operands32(op, 0, field<kPattern, 'n'>(op), op); }
LABSIM_HANDLER(msr) {
  unsigned sysm = o.imm & 0xFFu;
  if (o.n == 13 || o.n == 15) {
    c.raise_fault_at("unpredictable instruction " + hex32(o.imm), c.r[15] - 4);
    return kFaulted;
  }
  uint32_t v = c.r[o.n];
  if (sysm <= 7) {
    if ((sysm & 4u) == 0) c.set_apsr(v);  // APSR, IAPSR (EPSR and IPSR ignore writes)
  } else if (sysm == 8) {
    c.set_msp(v);
  } else if (sysm == 9) {
    c.set_psp(v);
  } else if (sysm == 16) {
    c.primask = v & 1u;
    c.update_attention();
  } else if (sysm == 20) {
    // SPSEL changes only in thread mode; nPRIV is not implemented (always privileged).
    if (!c.handler_mode()) {
      bool psp_after = (v & 2u) != 0;
      c.select_stack(psp_after);
      c.control = (c.control & ~2u) | (v & 2u);
    }
  }
  return cycles::kStatusRegister;
}
// MRS <Rd>, <spec_reg>. Rd = sp or pc is UNPREDICTABLE: HardFault.
// Reserved SYSm values read as 0; the EPSR reads as 0. The whole
// instruction in imm.
LABSIM_OPERANDS(mrs) { return operands32(op, field<kPattern, 'd'>(op), 0, op); }
LABSIM_HANDLER(mrs) {
  unsigned sysm = o.imm & 0xFFu;
  if (o.d == 13 || o.d == 15) {
    c.raise_fault_at("unpredictable instruction " + hex32(o.imm), c.r[15] - 4);
    return kFaulted;
  }
  uint32_t v = 0;
  if (sysm <= 7) {
    if ((sysm & 1u) != 0) v |= c.ipsr;
    if ((sysm & 4u) == 0) v |= c.apsr();
  } else if (sysm == 8) {
    v = c.msp();
  } else if (sysm == 9) {
    v = c.psp();
  } else if (sysm == 16) {
    v = c.primask & 1u;
  } else if (sysm == 20) {
    v = c.control & 2u;
  }
  c.r[o.d] = v;
  return cycles::kStatusRegister;
}
LABSIM_OPERANDS(dsb) { return operands32(op, 0, 0, 0); }
LABSIM_HANDLER(dsb) { return cycles::kBarrier; }
LABSIM_OPERANDS(dmb) { return operands32(op, 0, 0, 0); }
LABSIM_HANDLER(dmb) { return cycles::kBarrier; }
LABSIM_OPERANDS(isb) { return operands32(op, 0, 0, 0); }
LABSIM_HANDLER(isb) { return cycles::kBarrier; }
LABSIM_OPERANDS(udf_w) { return operands32(op, 0, 0, op); }
LABSIM_HANDLER(udf_w) {
  c.raise_fault_at("undefined instruction " + hex32(o.imm), c.r[15] - 4);
  return kFaulted;
}

// ---- Undefined encodings: HardFault, never a silent NOP

LABSIM_OPERANDS(undefined16) { return operands(op, 0, 0, 0); }
LABSIM_HANDLER(undefined16) {
  c.raise_fault("undefined instruction " + hex16(this_halfword(c)));
  return kFaulted;
}
LABSIM_OPERANDS(undefined32) { return operands32(op, 0, 0, op); }
LABSIM_HANDLER(undefined32) {
  c.raise_fault_at("undefined instruction " + hex32(o.imm), c.r[15] - 4);
  return kFaulted;
}

// The first halfword of a 32-bit instruction, where the run loop did not
// decode the pair (the handler table; a second halfword outside SRAM).
LABSIM_OPERANDS(wide) { return operands(op, 0, 0, op); }
LABSIM_HANDLER(wide) {
  uint32_t pc2 = c.r[15];
  if (pc2 - Bus::kSramBase >= Bus::kSramSize) {
    c.raise_fault_at("execution from non-executable address " + hex32(pc2), c.r[15] - 2);
    return kFaulted;
  }
  uint16_t hw2;
  std::memcpy(&hw2, c.sram + (pc2 - Bus::kSramBase), 2);
  c.r[15] = pc2 + 2;
  uint32_t word = (o.imm << 16) | hw2;
  // BL first: it is by far the most frequent 32-bit instruction.
  // The pc moved past the second halfword: always reload it.
  if ((word & 0xF800D000u) == 0xF000D000u) return bl(c, operands_bl(word, pc2 - 2), sync) | kPcWritten;
  const Encoding* e = match32(word);
  if (e == nullptr) return undefined32(c, operands_undefined32(word, pc2 - 2), sync) | kPcWritten;
  return e->handler(c, word) | kPcWritten;
}

// ---- The block cache's variants (execute.h): the base handler, told the fact

#define LABSIM_VARIANT_HANDLER(name, base, kind, fact) \
  LABSIM_HANDLER(name) {                               \
    if (!(fact)) __builtin_unreachable();              \
    return base(c, o, sync);                           \
  }
LABSIM_VARIANTS(LABSIM_VARIANT_HANDLER)
#undef LABSIM_VARIANT_HANDLER

// The first variant of `id` whose fact its operands hold, or kCount.
LABSIM_INLINE constexpr VariantId variant_of(HandlerId id, Operands o) {
#define LABSIM_VARIANT_CASE(name, base, kind, fact) \
  if (id == HandlerId::base && (fact)) return VariantId::name;
  LABSIM_VARIANTS(LABSIM_VARIANT_CASE)
#undef LABSIM_VARIANT_CASE
  return VariantId::kCount;
}

}  // namespace labsim::exec::inl
