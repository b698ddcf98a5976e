// The instruction handlers, one per encoding of the decoder table, named
// after the architecture manual's instruction and encoding. They are
// defined in execute_inl.h, compiled into the run loop's translation unit
// so that its switch can inline them.
#pragma once

#include "sim/cpu/core.h"

namespace labsim::exec {

#define LABSIM_HANDLER(name) uint32_t name(Core& c, uint32_t op)
// Shift (immediate), add, subtract, move and compare
LABSIM_HANDLER(lsl_imm);
LABSIM_HANDLER(lsr_imm);
LABSIM_HANDLER(asr_imm);
LABSIM_HANDLER(add_reg_t1);
LABSIM_HANDLER(sub_reg);
LABSIM_HANDLER(add_imm_t1);
LABSIM_HANDLER(sub_imm_t1);
LABSIM_HANDLER(mov_imm);
LABSIM_HANDLER(cmp_imm);
LABSIM_HANDLER(add_imm_t2);
LABSIM_HANDLER(sub_imm_t2);
// Data processing (register)
LABSIM_HANDLER(and_reg);
LABSIM_HANDLER(eor_reg);
LABSIM_HANDLER(lsl_reg);
LABSIM_HANDLER(lsr_reg);
LABSIM_HANDLER(asr_reg);
LABSIM_HANDLER(adc_reg);
LABSIM_HANDLER(sbc_reg);
LABSIM_HANDLER(ror_reg);
LABSIM_HANDLER(tst_reg);
LABSIM_HANDLER(rsb_imm);
LABSIM_HANDLER(cmp_reg_t1);
LABSIM_HANDLER(cmn_reg);
LABSIM_HANDLER(orr_reg);
LABSIM_HANDLER(mul);
LABSIM_HANDLER(bic_reg);
LABSIM_HANDLER(mvn_reg);
// Special data instructions and branch and exchange
LABSIM_HANDLER(add_reg_t2);
LABSIM_HANDLER(cmp_reg_t2);
LABSIM_HANDLER(mov_reg_t1);
LABSIM_HANDLER(bx);
LABSIM_HANDLER(blx_reg);
// Loads and stores
LABSIM_HANDLER(ldr_lit);
LABSIM_HANDLER(str_reg);
LABSIM_HANDLER(strh_reg);
LABSIM_HANDLER(strb_reg);
LABSIM_HANDLER(ldrsb_reg);
LABSIM_HANDLER(ldr_reg);
LABSIM_HANDLER(ldrh_reg);
LABSIM_HANDLER(ldrb_reg);
LABSIM_HANDLER(ldrsh_reg);
LABSIM_HANDLER(str_imm_t1);
LABSIM_HANDLER(ldr_imm_t1);
LABSIM_HANDLER(strb_imm);
LABSIM_HANDLER(ldrb_imm);
LABSIM_HANDLER(strh_imm);
LABSIM_HANDLER(ldrh_imm);
LABSIM_HANDLER(str_imm_t2);
LABSIM_HANDLER(ldr_imm_t2);
LABSIM_HANDLER(adr);
LABSIM_HANDLER(add_sp_imm_t1);
// Miscellaneous
LABSIM_HANDLER(add_sp_imm_t2);
LABSIM_HANDLER(sub_sp_imm);
LABSIM_HANDLER(sxth);
LABSIM_HANDLER(sxtb);
LABSIM_HANDLER(uxth);
LABSIM_HANDLER(uxtb);
LABSIM_HANDLER(push);
LABSIM_HANDLER(cps);
LABSIM_HANDLER(rev);
LABSIM_HANDLER(rev16);
LABSIM_HANDLER(revsh);
LABSIM_HANDLER(pop);
LABSIM_HANDLER(bkpt);
LABSIM_HANDLER(nop);
LABSIM_HANDLER(yield);
LABSIM_HANDLER(wfe);
LABSIM_HANDLER(wfi);
LABSIM_HANDLER(sev);
LABSIM_HANDLER(hint_reserved);
// Load/store multiple, branches, supervisor call
LABSIM_HANDLER(stm);
LABSIM_HANDLER(ldm);
LABSIM_HANDLER(b_cond);
LABSIM_HANDLER(udf);
LABSIM_HANDLER(svc);
LABSIM_HANDLER(b);
// 32-bit instructions: the first halfword; the handler fetches the second
LABSIM_HANDLER(wide);
// 32-bit handlers get (first halfword << 16) | second halfword
LABSIM_HANDLER(bl);
LABSIM_HANDLER(msr);
LABSIM_HANDLER(mrs);
LABSIM_HANDLER(dsb);
LABSIM_HANDLER(dmb);
LABSIM_HANDLER(isb);
LABSIM_HANDLER(udf_w);
// Encodings the architecture leaves undefined
LABSIM_HANDLER(undefined16);
LABSIM_HANDLER(undefined32);
#undef LABSIM_HANDLER

// The 16-bit handlers as a list, for the run loop's switch dispatch.
#define LABSIM_HANDLERS_16(X) \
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
  X(add_reg_t2) \
  X(cmp_reg_t2) \
  X(mov_reg_t1) \
  X(bx) \
  X(blx_reg) \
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
  X(stm) \
  X(ldm) \
  X(b_cond) \
  X(udf) \
  X(svc) \
  X(b) \
  X(wide) \
  X(undefined16)

// The 32-bit handlers (reached through `wide`).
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
