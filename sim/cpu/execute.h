// The instruction handlers, one per encoding of the decoder table, named
// after the architecture manual's instruction and encoding. They are
// defined in execute_inl.h, compiled into the run loop's translation unit
// so that its threaded dispatch can inline them.
#pragma once

#include "sim/cpu/core.h"

namespace labsim::exec {

// Every handler, one per encoding of the decoder table (the 16-bit ones
// in the order of the run loop's label table), each group under its
// heading in the manual.
#define LABSIM_HANDLERS_16(X) \
  /* Shift (immediate), add, subtract, move and compare */ \
  X(lsl_imm) \
  X(lsr_imm) \
  X(asr_imm) \
  X(add_reg_t1) \
  X(sub_reg) \
  X(add_imm_t1) \
  X(sub_imm_t1) \
  X(mov_imm) \
  X(cmp_imm) \
  X(add_imm_t2) \
  X(sub_imm_t2) \
  /* Data processing (register) */ \
  X(and_reg) \
  X(eor_reg) \
  X(lsl_reg) \
  X(lsr_reg) \
  X(asr_reg) \
  X(adc_reg) \
  X(sbc_reg) \
  X(ror_reg) \
  X(tst_reg) \
  X(rsb_imm) \
  X(cmp_reg_t1) \
  X(cmn_reg) \
  X(orr_reg) \
  X(mul) \
  X(bic_reg) \
  X(mvn_reg) \
  /* Special data instructions and branch and exchange */ \
  X(add_reg_t2) \
  X(cmp_reg_t2) \
  X(mov_reg_t1) \
  X(bx) \
  X(blx_reg) \
  /* Loads and stores */ \
  X(ldr_lit) \
  X(str_reg) \
  X(strh_reg) \
  X(strb_reg) \
  X(ldrsb_reg) \
  X(ldr_reg) \
  X(ldrh_reg) \
  X(ldrb_reg) \
  X(ldrsh_reg) \
  X(str_imm_t1) \
  X(ldr_imm_t1) \
  X(strb_imm) \
  X(ldrb_imm) \
  X(strh_imm) \
  X(ldrh_imm) \
  X(str_imm_t2) \
  X(ldr_imm_t2) \
  X(adr) \
  X(add_sp_imm_t1) \
  /* Miscellaneous */ \
  X(add_sp_imm_t2) \
  X(sub_sp_imm) \
  X(sxth) \
  X(sxtb) \
  X(uxth) \
  X(uxtb) \
  X(push) \
  X(cps) \
  X(rev) \
  X(rev16) \
  X(revsh) \
  X(pop) \
  X(bkpt) \
  X(nop) \
  X(yield) \
  X(wfe) \
  X(wfi) \
  X(sev) \
  X(hint_reserved) \
  /* Load/store multiple, branches, supervisor call */ \
  X(stm) \
  X(ldm) \
  X(b_cond) \
  X(udf) \
  X(svc) \
  X(b) \
  /* 32-bit instructions: the first halfword; the handler fetches the second */ \
  X(wide) \
  /* Encodings the architecture leaves undefined */ \
  X(undefined16)

// The 32-bit handlers, reached through `wide`; they get (first halfword
// << 16) | second halfword.
#define LABSIM_HANDLERS_32(X) \
  X(bl) \
  X(msr) \
  X(mrs) \
  X(dsb) \
  X(dmb) \
  X(isb) \
  X(udf_w) \
  X(undefined32)

// Handlers that neither read nor write the pc, touch no memory and never
// fault: the run loop skips storing the pc and the counter before them.
#define LABSIM_PURE_ALU(X)                                                               \
  X(lsl_imm) X(lsr_imm) X(asr_imm) X(add_reg_t1) X(sub_reg) X(add_imm_t1) X(sub_imm_t1)   \
  X(mov_imm) X(cmp_imm) X(add_imm_t2) X(sub_imm_t2) X(and_reg) X(eor_reg) X(lsl_reg)      \
  X(lsr_reg) X(asr_reg) X(adc_reg) X(sbc_reg) X(ror_reg) X(tst_reg) X(rsb_imm)            \
  X(cmp_reg_t1) X(cmn_reg) X(orr_reg) X(mul) X(bic_reg) X(mvn_reg) X(add_sp_imm_t1)       \
  X(add_sp_imm_t2) X(sub_sp_imm) X(sxth) X(sxtb) X(uxth) X(uxtb) X(rev) X(rev16)          \
  X(revsh) X(nop) X(yield) X(sev) X(hint_reserved)

#define LABSIM_DECLARE(name) uint32_t name(Core& c, uint32_t op);
LABSIM_HANDLERS_16(LABSIM_DECLARE)
LABSIM_HANDLERS_32(LABSIM_DECLARE)
#undef LABSIM_DECLARE

enum class HandlerId : uint8_t {
#define LABSIM_ID(name) name,
  LABSIM_HANDLERS_16(LABSIM_ID)
#undef LABSIM_ID
  kCount
};

constexpr bool is_pure_alu(HandlerId id) {
#define LABSIM_PURE_CASE(name) if (id == HandlerId::name) return true;
  LABSIM_PURE_ALU(LABSIM_PURE_CASE)
#undef LABSIM_PURE_CASE
  return false;
}

}  // namespace labsim::exec
