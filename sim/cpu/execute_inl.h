// The instruction handlers: each follows the manual's operation pseudocode
// for its encoding. Flags are set only where the instruction defines them.
// Included once, by cpu.cpp (the run loop inlines them into its dispatch).
#pragma once

#include <array>
#include <bit>
#include <cstdio>

#include "sim/cpu/alu.h"
#include "sim/cpu/cycles.h"
#include "sim/cpu/hex.h"
#include "sim/cpu/decoder.h"
#include "sim/cpu/execute.h"

// Always inlined into the run loop's dispatch; the exec:: functions of
// execute.h are thin out-of-line copies for the handler table.
#define LABSIM_INLINE [[gnu::always_inline]] inline

namespace labsim::exec::inl {

// A faulting handler has moved r[15] back to the instruction.
constexpr uint32_t kFaulted = cycles::kFaultingInstruction | kPcWritten;

namespace {

LABSIM_INLINE unsigned f3(uint32_t op, unsigned shift) { return (op >> shift) & 7u; }

LABSIM_INLINE void set_nzcv(Core& c, AddResult a) {
  c.set_nz(a.value);
  c.c_flag = a.carry;
  c.v_flag = a.overflow;
}
LABSIM_INLINE void set_nzc(Core& c, ShiftResult s) {
  c.set_nz(s.value);
  c.c_flag = s.carry;
}


// An UNPREDICTABLE form that this core turns into a HardFault.
LABSIM_INLINE uint32_t unpredictable(Core& c, uint32_t op) {
  c.raise_fault("unpredictable instruction " + hex16(op));
  return kFaulted;
}

// ALUWritePC for MOV/ADD to the pc: a plain branch (bit 0 ignored).
LABSIM_INLINE void write_reg_alu(Core& c, unsigned d, uint32_t v) {
  if (d == 13) v &= ~3u;
  if (d == 15) v &= ~1u;
  c.r[d] = v;
}

// Single loads and stores: the bus log wants the instruction's address.
template <Width W>
LABSIM_INLINE uint32_t do_load(Core& c, unsigned t, uint32_t addr) {
  c.insn_pc = c.r[15] - 2;
  uint32_t v;
  if (!c.load(addr, W, v)) return kFaulted;
  c.r[t] = v;
  return cycles::kLoadStore;
}
template <Width W, unsigned kSignBits>
LABSIM_INLINE uint32_t do_load_signed(Core& c, unsigned t, uint32_t addr) {
  c.insn_pc = c.r[15] - 2;
  uint32_t v;
  if (!c.load(addr, W, v)) return kFaulted;
  c.r[t] = sign_extend(v, kSignBits);
  return cycles::kLoadStore;
}
template <Width W>
LABSIM_INLINE uint32_t do_store(Core& c, unsigned t, uint32_t addr) {
  c.insn_pc = c.r[15] - 2;
  uint32_t v = c.r[t];
  if constexpr (W == Width::k8) v &= 0xFFu;
  if constexpr (W == Width::k16) v &= 0xFFFFu;
  if (!c.store(addr, W, v)) return kFaulted;
  return cycles::kLoadStore;
}

// The word transfers of PUSH/STM and POP/LDM: the registers of `list`
// (numbers below kRegs) in ascending order at ascending addresses from
// `addr`. False when an access faulted; the rest is not transferred.
template <unsigned kRegs>
LABSIM_INLINE bool store_multiple(Core& c, uint32_t addr, uint32_t list) {
  c.insn_pc = c.r[15] - 2;
  for (unsigned i = 0; i < kRegs; ++i) {
    if ((list >> i) & 1u) {
      if (!c.store(addr, Width::k32, c.r[i])) return false;
      addr += 4;
    }
  }
  return true;
}
// Loads every word into `values` first and writes r0-r7 only when none
// faulted, so a faulting load leaves the registers as they were.
template <unsigned kRegs>
LABSIM_INLINE bool load_multiple(Core& c, uint32_t addr, uint32_t list, uint32_t* values) {
  c.insn_pc = c.r[15] - 2;
  for (unsigned i = 0; i < kRegs; ++i) {
    if ((list >> i) & 1u) {
      if (!c.load(addr, Width::k32, values[i])) return false;
      addr += 4;
    }
  }
  for (unsigned i = 0; i < 8; ++i) {
    if ((list >> i) & 1u) c.r[i] = values[i];
  }
  return true;
}

}  // namespace

LABSIM_INLINE uint32_t bl(Core& c, uint32_t w);
LABSIM_INLINE uint32_t undefined32(Core& c, uint32_t w);

// ---- Shift (immediate), add, subtract, move and compare

// LSLS <Rd>, <Rm>, #<imm5>   (imm5 = 0 is MOVS <Rd>, <Rm>)
LABSIM_INLINE uint32_t lsl_imm(Core& c, uint32_t op) {
  set_nzc(c, lsl_imm_c(c.r[f3(op, 3)], (op >> 6) & 31u, c.c_flag));
  c.r[f3(op, 0)] = c.n_value;
  return cycles::kDataProcessing;
}
// LSRS <Rd>, <Rm>, #<imm5>   (imm5 = 0 shifts by 32)
LABSIM_INLINE uint32_t lsr_imm(Core& c, uint32_t op) {
  set_nzc(c, lsr_imm_c(c.r[f3(op, 3)], (op >> 6) & 31u, c.c_flag));
  c.r[f3(op, 0)] = c.n_value;
  return cycles::kDataProcessing;
}
// ASRS <Rd>, <Rm>, #<imm5>   (imm5 = 0 shifts by 32)
LABSIM_INLINE uint32_t asr_imm(Core& c, uint32_t op) {
  set_nzc(c, asr_imm_c(c.r[f3(op, 3)], (op >> 6) & 31u, c.c_flag));
  c.r[f3(op, 0)] = c.n_value;
  return cycles::kDataProcessing;
}
// ADDS <Rd>, <Rn>, <Rm>
LABSIM_INLINE uint32_t add_reg_t1(Core& c, uint32_t op) {
  AddResult a = add_with_carry(c.r[f3(op, 3)], c.r[f3(op, 6)], false);
  set_nzcv(c, a);
  c.r[f3(op, 0)] = a.value;
  return cycles::kDataProcessing;
}
// SUBS <Rd>, <Rn>, <Rm>
LABSIM_INLINE uint32_t sub_reg(Core& c, uint32_t op) {
  AddResult a = add_with_carry(c.r[f3(op, 3)], ~c.r[f3(op, 6)], true);
  set_nzcv(c, a);
  c.r[f3(op, 0)] = a.value;
  return cycles::kDataProcessing;
}
// ADDS <Rd>, <Rn>, #<imm3>
LABSIM_INLINE uint32_t add_imm_t1(Core& c, uint32_t op) {
  AddResult a = add_with_carry(c.r[f3(op, 3)], f3(op, 6), false);
  set_nzcv(c, a);
  c.r[f3(op, 0)] = a.value;
  return cycles::kDataProcessing;
}
// SUBS <Rd>, <Rn>, #<imm3>
LABSIM_INLINE uint32_t sub_imm_t1(Core& c, uint32_t op) {
  AddResult a = add_with_carry(c.r[f3(op, 3)], ~f3(op, 6), true);
  set_nzcv(c, a);
  c.r[f3(op, 0)] = a.value;
  return cycles::kDataProcessing;
}
// MOVS <Rd>, #<imm8>   (C and V unchanged)
LABSIM_INLINE uint32_t mov_imm(Core& c, uint32_t op) {
  uint32_t v = op & 0xFFu;
  c.set_nz(v);
  c.r[f3(op, 8)] = v;
  return cycles::kDataProcessing;
}
// CMP <Rn>, #<imm8>
LABSIM_INLINE uint32_t cmp_imm(Core& c, uint32_t op) {
  set_nzcv(c, add_with_carry(c.r[f3(op, 8)], ~(op & 0xFFu), true));
  return cycles::kDataProcessing;
}
// ADDS <Rdn>, #<imm8>
LABSIM_INLINE uint32_t add_imm_t2(Core& c, uint32_t op) {
  unsigned d = f3(op, 8);
  AddResult a = add_with_carry(c.r[d], op & 0xFFu, false);
  set_nzcv(c, a);
  c.r[d] = a.value;
  return cycles::kDataProcessing;
}
// SUBS <Rdn>, #<imm8>
LABSIM_INLINE uint32_t sub_imm_t2(Core& c, uint32_t op) {
  unsigned d = f3(op, 8);
  AddResult a = add_with_carry(c.r[d], ~(op & 0xFFu), true);
  set_nzcv(c, a);
  c.r[d] = a.value;
  return cycles::kDataProcessing;
}

// ---- Data processing (register): <op>S <Rdn>, <Rm>

// ANDS: N, Z; C and V unchanged (no shift)
LABSIM_INLINE uint32_t and_reg(Core& c, uint32_t op) {
  uint32_t v = c.r[f3(op, 0)] & c.r[f3(op, 3)];
  c.set_nz(v);
  c.r[f3(op, 0)] = v;
  return cycles::kDataProcessing;
}
LABSIM_INLINE uint32_t eor_reg(Core& c, uint32_t op) {
  uint32_t v = c.r[f3(op, 0)] ^ c.r[f3(op, 3)];
  c.set_nz(v);
  c.r[f3(op, 0)] = v;
  return cycles::kDataProcessing;
}
// LSLS <Rdn>, <Rm>: shift by the bottom byte of Rm
LABSIM_INLINE uint32_t lsl_reg(Core& c, uint32_t op) {
  set_nzc(c, lsl_c(c.r[f3(op, 0)], c.r[f3(op, 3)] & 0xFFu, c.c_flag));
  c.r[f3(op, 0)] = c.n_value;
  return cycles::kDataProcessing;
}
LABSIM_INLINE uint32_t lsr_reg(Core& c, uint32_t op) {
  set_nzc(c, lsr_c(c.r[f3(op, 0)], c.r[f3(op, 3)] & 0xFFu, c.c_flag));
  c.r[f3(op, 0)] = c.n_value;
  return cycles::kDataProcessing;
}
LABSIM_INLINE uint32_t asr_reg(Core& c, uint32_t op) {
  set_nzc(c, asr_c(c.r[f3(op, 0)], c.r[f3(op, 3)] & 0xFFu, c.c_flag));
  c.r[f3(op, 0)] = c.n_value;
  return cycles::kDataProcessing;
}
LABSIM_INLINE uint32_t adc_reg(Core& c, uint32_t op) {
  AddResult a = add_with_carry(c.r[f3(op, 0)], c.r[f3(op, 3)], c.c_flag != 0);
  set_nzcv(c, a);
  c.r[f3(op, 0)] = a.value;
  return cycles::kDataProcessing;
}
LABSIM_INLINE uint32_t sbc_reg(Core& c, uint32_t op) {
  AddResult a = add_with_carry(c.r[f3(op, 0)], ~c.r[f3(op, 3)], c.c_flag != 0);
  set_nzcv(c, a);
  c.r[f3(op, 0)] = a.value;
  return cycles::kDataProcessing;
}
LABSIM_INLINE uint32_t ror_reg(Core& c, uint32_t op) {
  set_nzc(c, ror_c(c.r[f3(op, 0)], c.r[f3(op, 3)] & 0xFFu, c.c_flag));
  c.r[f3(op, 0)] = c.n_value;
  return cycles::kDataProcessing;
}
// TST <Rn>, <Rm>
LABSIM_INLINE uint32_t tst_reg(Core& c, uint32_t op) {
  c.set_nz(c.r[f3(op, 0)] & c.r[f3(op, 3)]);
  return cycles::kDataProcessing;
}
// RSBS <Rd>, <Rn>, #0
LABSIM_INLINE uint32_t rsb_imm(Core& c, uint32_t op) {
  AddResult a = add_with_carry(~c.r[f3(op, 3)], 0, true);
  set_nzcv(c, a);
  c.r[f3(op, 0)] = a.value;
  return cycles::kDataProcessing;
}
// CMP <Rn>, <Rm>
LABSIM_INLINE uint32_t cmp_reg_t1(Core& c, uint32_t op) {
  set_nzcv(c, add_with_carry(c.r[f3(op, 0)], ~c.r[f3(op, 3)], true));
  return cycles::kDataProcessing;
}
// CMN <Rn>, <Rm>
LABSIM_INLINE uint32_t cmn_reg(Core& c, uint32_t op) {
  set_nzcv(c, add_with_carry(c.r[f3(op, 0)], c.r[f3(op, 3)], false));
  return cycles::kDataProcessing;
}
LABSIM_INLINE uint32_t orr_reg(Core& c, uint32_t op) {
  uint32_t v = c.r[f3(op, 0)] | c.r[f3(op, 3)];
  c.set_nz(v);
  c.r[f3(op, 0)] = v;
  return cycles::kDataProcessing;
}
// MULS <Rdm>, <Rn>, <Rdm>: N, Z; C and V unchanged
LABSIM_INLINE uint32_t mul(Core& c, uint32_t op) {
  uint32_t v = c.r[f3(op, 0)] * c.r[f3(op, 3)];
  c.set_nz(v);
  c.r[f3(op, 0)] = v;
  return cycles::kMultiply;
}
LABSIM_INLINE uint32_t bic_reg(Core& c, uint32_t op) {
  uint32_t v = c.r[f3(op, 0)] & ~c.r[f3(op, 3)];
  c.set_nz(v);
  c.r[f3(op, 0)] = v;
  return cycles::kDataProcessing;
}
LABSIM_INLINE uint32_t mvn_reg(Core& c, uint32_t op) {
  uint32_t v = ~c.r[f3(op, 3)];
  c.set_nz(v);
  c.r[f3(op, 0)] = v;
  return cycles::kDataProcessing;
}

// ---- Special data instructions and branch and exchange

// ADD <Rdn>, <Rm> (any registers; no flags). With Rd = pc it is a branch.
LABSIM_INLINE uint32_t add_reg_t2(Core& c, uint32_t op) {
  unsigned d = ((op >> 4) & 8u) | (op & 7u);
  unsigned m = (op >> 3) & 15u;
  write_reg_alu(c, d, c.read_reg(d) + c.read_reg(m));
  return d == 15 ? cycles::kWritePc | kPcWritten : cycles::kDataProcessing;
}
// CMP <Rn>, <Rm> with a high register. Both low (UNPREDICTABLE) compares
// as written; the pc reads as the instruction's address + 4.
LABSIM_INLINE uint32_t cmp_reg_t2(Core& c, uint32_t op) {
  unsigned n = ((op >> 4) & 8u) | (op & 7u);
  unsigned m = (op >> 3) & 15u;
  set_nzcv(c, add_with_carry(c.read_reg(n), ~c.read_reg(m), true));
  return cycles::kDataProcessing;
}
// MOV <Rd>, <Rm> (no flags). With Rd = pc it is a branch.
LABSIM_INLINE uint32_t mov_reg_t1(Core& c, uint32_t op) {
  unsigned d = ((op >> 4) & 8u) | (op & 7u);
  write_reg_alu(c, d, c.read_reg((op >> 3) & 15u));
  return d == 15 ? cycles::kWritePc | kPcWritten : cycles::kDataProcessing;
}
// BX <Rm>: interworking branch, or exception return in handler mode
LABSIM_INLINE uint32_t bx(Core& c, uint32_t op) {
  return c.bx_write_pc(c.read_reg((op >> 3) & 15u), cycles::kBranchExchange);
}
// BLX <Rm>. BLX pc is UNPREDICTABLE: HardFault.
LABSIM_INLINE uint32_t blx_reg(Core& c, uint32_t op) {
  unsigned m = (op >> 3) & 15u;
  if (m == 15) return unpredictable(c, op);
  uint32_t target = c.r[m];
  c.r[14] = c.r[15] | 1u;
  c.thumb = (target & 1u) != 0;
  if (!c.thumb) c.update_attention();
  c.r[15] = target & ~1u;
  return cycles::kBranchExchange | kPcWritten;
}

// ---- Loads and stores

// LDR <Rt>, [pc, #<imm8*4>]
LABSIM_INLINE uint32_t ldr_lit(Core& c, uint32_t op) {
  return do_load<Width::k32>(c, f3(op, 8), ((c.r[15] + 2) & ~3u) + (op & 0xFFu) * 4);
}
#define REG_ADDR (c.r[f3(op, 3)] + c.r[f3(op, 6)])
LABSIM_INLINE uint32_t str_reg(Core& c, uint32_t op) { return do_store<Width::k32>(c, f3(op, 0), REG_ADDR); }
LABSIM_INLINE uint32_t strh_reg(Core& c, uint32_t op) { return do_store<Width::k16>(c, f3(op, 0), REG_ADDR); }
LABSIM_INLINE uint32_t strb_reg(Core& c, uint32_t op) { return do_store<Width::k8>(c, f3(op, 0), REG_ADDR); }
LABSIM_INLINE uint32_t ldrsb_reg(Core& c, uint32_t op) { return do_load_signed<Width::k8, 8>(c, f3(op, 0), REG_ADDR); }
LABSIM_INLINE uint32_t ldr_reg(Core& c, uint32_t op) { return do_load<Width::k32>(c, f3(op, 0), REG_ADDR); }
LABSIM_INLINE uint32_t ldrh_reg(Core& c, uint32_t op) { return do_load<Width::k16>(c, f3(op, 0), REG_ADDR); }
LABSIM_INLINE uint32_t ldrb_reg(Core& c, uint32_t op) { return do_load<Width::k8>(c, f3(op, 0), REG_ADDR); }
LABSIM_INLINE uint32_t ldrsh_reg(Core& c, uint32_t op) { return do_load_signed<Width::k16, 16>(c, f3(op, 0), REG_ADDR); }
#undef REG_ADDR
#define IMM5_ADDR(scale) (c.r[f3(op, 3)] + ((op >> 6) & 31u) * (scale))
LABSIM_INLINE uint32_t str_imm_t1(Core& c, uint32_t op) { return do_store<Width::k32>(c, f3(op, 0), IMM5_ADDR(4)); }
LABSIM_INLINE uint32_t ldr_imm_t1(Core& c, uint32_t op) { return do_load<Width::k32>(c, f3(op, 0), IMM5_ADDR(4)); }
LABSIM_INLINE uint32_t strb_imm(Core& c, uint32_t op) { return do_store<Width::k8>(c, f3(op, 0), IMM5_ADDR(1)); }
LABSIM_INLINE uint32_t ldrb_imm(Core& c, uint32_t op) { return do_load<Width::k8>(c, f3(op, 0), IMM5_ADDR(1)); }
LABSIM_INLINE uint32_t strh_imm(Core& c, uint32_t op) { return do_store<Width::k16>(c, f3(op, 0), IMM5_ADDR(2)); }
LABSIM_INLINE uint32_t ldrh_imm(Core& c, uint32_t op) { return do_load<Width::k16>(c, f3(op, 0), IMM5_ADDR(2)); }
#undef IMM5_ADDR
// STR/LDR <Rt>, [sp, #<imm8*4>]
LABSIM_INLINE uint32_t str_imm_t2(Core& c, uint32_t op) {
  return do_store<Width::k32>(c, f3(op, 8), c.r[13] + (op & 0xFFu) * 4);
}
LABSIM_INLINE uint32_t ldr_imm_t2(Core& c, uint32_t op) {
  return do_load<Width::k32>(c, f3(op, 8), c.r[13] + (op & 0xFFu) * 4);
}
// ADR <Rd>, <label>
LABSIM_INLINE uint32_t adr(Core& c, uint32_t op) {
  c.r[f3(op, 8)] = ((c.r[15] + 2) & ~3u) + (op & 0xFFu) * 4;
  return cycles::kDataProcessing;
}
// ADD <Rd>, sp, #<imm8*4>
LABSIM_INLINE uint32_t add_sp_imm_t1(Core& c, uint32_t op) {
  c.r[f3(op, 8)] = c.r[13] + (op & 0xFFu) * 4;
  return cycles::kDataProcessing;
}

// ---- Miscellaneous

// ADD sp, sp, #<imm7*4>
LABSIM_INLINE uint32_t add_sp_imm_t2(Core& c, uint32_t op) {
  c.r[13] += (op & 0x7Fu) * 4;
  return cycles::kDataProcessing;
}
// SUB sp, sp, #<imm7*4>
LABSIM_INLINE uint32_t sub_sp_imm(Core& c, uint32_t op) {
  c.r[13] -= (op & 0x7Fu) * 4;
  return cycles::kDataProcessing;
}
LABSIM_INLINE uint32_t sxth(Core& c, uint32_t op) {
  c.r[f3(op, 0)] = sign_extend(c.r[f3(op, 3)], 16);
  return cycles::kDataProcessing;
}
LABSIM_INLINE uint32_t sxtb(Core& c, uint32_t op) {
  c.r[f3(op, 0)] = sign_extend(c.r[f3(op, 3)], 8);
  return cycles::kDataProcessing;
}
LABSIM_INLINE uint32_t uxth(Core& c, uint32_t op) {
  c.r[f3(op, 0)] = c.r[f3(op, 3)] & 0xFFFFu;
  return cycles::kDataProcessing;
}
LABSIM_INLINE uint32_t uxtb(Core& c, uint32_t op) {
  c.r[f3(op, 0)] = c.r[f3(op, 3)] & 0xFFu;
  return cycles::kDataProcessing;
}
// PUSH <registers>: r0-r7 and LR (bit 8). An empty list is UNPREDICTABLE: HardFault.
LABSIM_INLINE uint32_t push(Core& c, uint32_t op) {
  uint32_t list = (op & 0xFFu) | ((op & 0x100u) << 6);
  if (list == 0) return unpredictable(c, op);
  unsigned count = static_cast<unsigned>(std::popcount(list));
  uint32_t addr = c.r[13] - 4 * count;
  if (!store_multiple<15>(c, addr, list)) return kFaulted;
  c.r[13] = addr;
  return cycles::kMultipleBase + count;
}
// CPSIE i / CPSID i. Other values of the (0)(0)(1)(0) bits are UNPREDICTABLE: HardFault.
LABSIM_INLINE uint32_t cps(Core& c, uint32_t op) {
  if ((op & 0xFu) != 0x2u) return unpredictable(c, op);
  c.primask = (op >> 4) & 1u;
  c.update_attention();
  return cycles::kStatusRegister;
}
LABSIM_INLINE uint32_t rev(Core& c, uint32_t op) {
  c.r[f3(op, 0)] = byte_reverse(c.r[f3(op, 3)]);
  return cycles::kDataProcessing;
}
LABSIM_INLINE uint32_t rev16(Core& c, uint32_t op) {
  uint32_t v = c.r[f3(op, 3)];
  c.r[f3(op, 0)] = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
  return cycles::kDataProcessing;
}
LABSIM_INLINE uint32_t revsh(Core& c, uint32_t op) {
  uint32_t v = c.r[f3(op, 3)];
  c.r[f3(op, 0)] = sign_extend(((v & 0xFFu) << 8) | ((v >> 8) & 0xFFu), 16);
  return cycles::kDataProcessing;
}
// POP <registers>: r0-r7 and pc (bit 8). The pc is loaded as by BX (an
// EXC_RETURN value returns from the handler). Empty list: HardFault.
LABSIM_INLINE uint32_t pop(Core& c, uint32_t op) {
  uint32_t list = (op & 0xFFu) | ((op & 0x100u) << 7);
  if (list == 0) return unpredictable(c, op);
  unsigned count = static_cast<unsigned>(std::popcount(list));
  uint32_t values[16] = {};
  if (!load_multiple<16>(c, c.r[13], list, values)) return kFaulted;
  c.r[13] += 4 * count;
  uint32_t cycles = cycles::kMultipleBase + count;
  if ((list >> 15) & 1u) return c.bx_write_pc(values[15], cycles + cycles::kPopPcExtra);
  return cycles;
}
// BKPT #<imm8>: stops the core with the pc at the BKPT
LABSIM_INLINE uint32_t bkpt(Core& c, uint32_t /*op*/) {
  c.r[15] -= 2;
  c.pending_stop = CpuStop::kBkpt;
  c.attention.store(0, std::memory_order_relaxed);
  return cycles::kBreakpoint | kPcWritten;
}
LABSIM_INLINE uint32_t nop(Core&, uint32_t) { return cycles::kHint; }
LABSIM_INLINE uint32_t yield(Core&, uint32_t) { return cycles::kHint; }
LABSIM_INLINE uint32_t hint_reserved(Core&, uint32_t) { return cycles::kHint; }
// WFE: sleeps until an event unless the event register is set (then clears it)
LABSIM_INLINE uint32_t wfe(Core& c, uint32_t) {
  if (c.event_register) {
    c.event_register = false;
  } else {
    c.idle = Idle::kWfe;
    c.attention.store(0, std::memory_order_relaxed);
  }
  return cycles::kHint;
}
// WFI: sleeps until an exception could be taken (time skips, no busy loop)
LABSIM_INLINE uint32_t wfi(Core& c, uint32_t) {
  c.idle = Idle::kWfi;
  c.attention.store(0, std::memory_order_relaxed);
  return cycles::kHint;
}
LABSIM_INLINE uint32_t sev(Core& c, uint32_t) {
  c.event_register = true;
  return cycles::kHint;
}

// ---- Load/store multiple

// STM <Rn>!, <registers>. A base in the list that is not its lowest
// register is UNPREDICTABLE; this core stores the base's original value.
// An empty list: HardFault.
LABSIM_INLINE uint32_t stm(Core& c, uint32_t op) {
  unsigned n = f3(op, 8);
  uint32_t list = op & 0xFFu;
  if (list == 0) return unpredictable(c, op);
  unsigned count = static_cast<unsigned>(std::popcount(list));
  if (!store_multiple<8>(c, c.r[n], list)) return kFaulted;
  c.r[n] += 4 * count;
  return cycles::kMultipleBase + count;
}
// LDM <Rn>{!}, <registers>: writeback unless the base is in the list (then
// the loaded value stays). An empty list: HardFault.
LABSIM_INLINE uint32_t ldm(Core& c, uint32_t op) {
  unsigned n = f3(op, 8);
  uint32_t list = op & 0xFFu;
  if (list == 0) return unpredictable(c, op);
  unsigned count = static_cast<unsigned>(std::popcount(list));
  uint32_t values[8] = {};
  if (!load_multiple<8>(c, c.r[n], list, values)) return kFaulted;
  if (((list >> n) & 1u) == 0) c.r[n] += 4 * count;
  return cycles::kMultipleBase + count;
}

// ---- Branches and supervisor call

// B<cond> <label>: one handler per condition, each testing only its flags.
template <unsigned kCond>
LABSIM_INLINE uint32_t b_if(Core& c, uint32_t op) {
  if (!condition_passed(kCond, c.flag_n(), c.flag_z(), c.c_flag != 0, c.v_flag != 0)) {
    return cycles::kBranchNotTaken;
  }
  c.r[15] = c.r[15] + 2 + sign_extend((op & 0xFFu) << 1, 9);
  return cycles::kBranchTaken | kPcWritten;
}
LABSIM_INLINE uint32_t b_eq(Core& c, uint32_t op) { return b_if<0>(c, op); }
LABSIM_INLINE uint32_t b_ne(Core& c, uint32_t op) { return b_if<1>(c, op); }
LABSIM_INLINE uint32_t b_cs(Core& c, uint32_t op) { return b_if<2>(c, op); }
LABSIM_INLINE uint32_t b_cc(Core& c, uint32_t op) { return b_if<3>(c, op); }
LABSIM_INLINE uint32_t b_mi(Core& c, uint32_t op) { return b_if<4>(c, op); }
LABSIM_INLINE uint32_t b_pl(Core& c, uint32_t op) { return b_if<5>(c, op); }
LABSIM_INLINE uint32_t b_vs(Core& c, uint32_t op) { return b_if<6>(c, op); }
LABSIM_INLINE uint32_t b_vc(Core& c, uint32_t op) { return b_if<7>(c, op); }
LABSIM_INLINE uint32_t b_hi(Core& c, uint32_t op) { return b_if<8>(c, op); }
LABSIM_INLINE uint32_t b_ls(Core& c, uint32_t op) { return b_if<9>(c, op); }
LABSIM_INLINE uint32_t b_ge(Core& c, uint32_t op) { return b_if<10>(c, op); }
LABSIM_INLINE uint32_t b_lt(Core& c, uint32_t op) { return b_if<11>(c, op); }
LABSIM_INLINE uint32_t b_gt(Core& c, uint32_t op) { return b_if<12>(c, op); }
LABSIM_INLINE uint32_t b_le(Core& c, uint32_t op) { return b_if<13>(c, op); }
// UDF #<imm8>: permanently undefined
LABSIM_INLINE uint32_t udf(Core& c, uint32_t op) {
  c.raise_fault("undefined instruction " + hex16(op));
  return kFaulted;
}
// SVC #<imm8>: an environment service in place, or the SVCall exception;
// both happen in the run loop's slow checks right after this instruction.
LABSIM_INLINE uint32_t svc(Core& c, uint32_t op) {
  c.insn_pc = c.r[15] - 2;
  c.svc_number = static_cast<uint8_t>(op & 0xFFu);
  c.svc_waiting = true;
  c.attention.store(0, std::memory_order_relaxed);
  return cycles::kSupervisorCall;
}
// B <label>. A branch to itself idles the core until something can happen.
LABSIM_INLINE uint32_t b(Core& c, uint32_t op) {
  uint32_t target = c.r[15] + 2 + sign_extend((op & 0x7FFu) << 1, 12);
  if (target == c.r[15] - 2) [[unlikely]] {
    c.idle = Idle::kSpin;
    c.attention.store(0, std::memory_order_relaxed);
  }
  c.r[15] = target;
  return cycles::kBranchTaken | kPcWritten;
}

// ---- 32-bit instructions

LABSIM_INLINE uint32_t wide(Core& c, uint32_t op) {
  uint32_t pc2 = c.r[15];
  if (pc2 - Bus::kSramBase >= Bus::kSramSize) {
    c.raise_fault_at("execution from non-executable address " + hex32(pc2), c.r[15] - 2);
    return kFaulted;
  }
  uint16_t hw2;
  std::memcpy(&hw2, c.sram + (pc2 - Bus::kSramBase), 2);
  c.r[15] = pc2 + 2;
  uint32_t word = (op << 16) | hw2;
  // BL first: it is by far the most frequent 32-bit instruction.
  // The pc moved past the second halfword: always reload it.
  if ((word & 0xF800D000u) == 0xF000D000u) return bl(c, word) | kPcWritten;
  const Encoding* e = match32(word);
  return (e != nullptr ? e->handler(c, word) : undefined32(c, word)) | kPcWritten;
}
// BL <label>
LABSIM_INLINE uint32_t bl(Core& c, uint32_t w) {
  c.r[14] = c.r[15] | 1u;
  c.r[15] = c.r[15] + bl_offset(w);
  return cycles::kBranchWithLink;
}
// MSR <spec_reg>, <Rn>. Rn = sp or pc is UNPREDICTABLE: HardFault.
// Reserved SYSm values are ignored.
LABSIM_INLINE uint32_t msr(Core& c, uint32_t w) {
  unsigned n = (w >> 16) & 15u;
  unsigned sysm = w & 0xFFu;
  if (n >= 13) {
    c.raise_fault_at("unpredictable instruction " + hex32(w), c.r[15] - 4);
    return kFaulted;
  }
  uint32_t v = c.r[n];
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
// Reserved SYSm values read as 0; the EPSR reads as 0.
LABSIM_INLINE uint32_t mrs(Core& c, uint32_t w) {
  unsigned d = (w >> 8) & 15u;
  unsigned sysm = w & 0xFFu;
  if (d >= 13) {
    c.raise_fault_at("unpredictable instruction " + hex32(w), c.r[15] - 4);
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
  c.r[d] = v;
  return cycles::kStatusRegister;
}
LABSIM_INLINE uint32_t dsb(Core&, uint32_t) { return cycles::kBarrier; }
LABSIM_INLINE uint32_t dmb(Core&, uint32_t) { return cycles::kBarrier; }
LABSIM_INLINE uint32_t isb(Core&, uint32_t) { return cycles::kBarrier; }
LABSIM_INLINE uint32_t udf_w(Core& c, uint32_t w) {
  c.raise_fault_at("undefined instruction " + hex32(w), c.r[15] - 4);
  return kFaulted;
}

// ---- Undefined encodings: HardFault, never a silent NOP

LABSIM_INLINE uint32_t undefined16(Core& c, uint32_t op) {
  c.raise_fault("undefined instruction " + hex16(op));
  return kFaulted;
}
LABSIM_INLINE uint32_t undefined32(Core& c, uint32_t w) {
  c.raise_fault_at("undefined instruction " + hex32(w), c.r[15] - 4);
  return kFaulted;
}

}  // namespace labsim::exec::inl

namespace labsim::exec {
#define LABSIM_WRAP(name, ...) \
  uint32_t name(Core& c, uint32_t op) { return inl::name(c, op); }
LABSIM_HANDLERS_16(LABSIM_WRAP)
LABSIM_HANDLERS_32(LABSIM_WRAP)
#undef LABSIM_WRAP
}  // namespace labsim::exec
