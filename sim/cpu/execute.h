// The instruction handlers of the table in thumb_table.h, named after the
// architecture manual's instruction and encoding. Each is split in two: its
// operands, taken from the instruction's bits once (register numbers,
// immediates scaled, pc-relative addresses and branch targets computed), and
// its execution from those operands. They are defined in execute_inl.h:
// the run loop inlines them (it decodes each instruction once into its block
// cache and runs from the operands); the handler table of decoder.h decodes
// and executes in one call (handlers.cpp).
#pragma once

#include "sim/cpu/core.h"
#include "sim/cpu/thumb_table.h"

namespace labsim::exec {

#define LABSIM_SKIP(...)
// Every handler once, in the table's order (the 16-bit ones are the run
// loop's label table): X(handler, kind, name, pattern, syntax).
#define LABSIM_HANDLERS_16(X) LABSIM_THUMB16(X, LABSIM_SKIP) LABSIM_THUMB16_UNDEFINED(X)
#define LABSIM_HANDLERS_32(X) LABSIM_THUMB32(X) LABSIM_THUMB32_UNDEFINED(X)

// Decode and execute one instruction (the halfword, or hw1 << 16 | hw2 for
// the 32-bit ones) with r[15] at the next halfword: the handler table's form.
#define LABSIM_DECLARE(name, ...) uint32_t name(Core& c, uint32_t op);
LABSIM_HANDLERS_16(LABSIM_DECLARE)
LABSIM_HANDLERS_32(LABSIM_DECLARE)
#undef LABSIM_DECLARE

// What a handler executes from. Which field holds what is each handler's
// own (see its operands in execute_inl.h); unused fields are 0.
struct Operands {
  uint8_t d = 0;     // destination or transfer register (Rd, Rdn, Rt)
  uint8_t n = 0;     // first operand or base register (Rn, Rm of a one-source form)
  uint32_t imm = 0;  // immediate, offset, address, register list or branch
                     // target; the second register (Rm) of the three-register forms
};

enum class HandlerId : uint8_t {
#define LABSIM_ID(name, ...) name,
  LABSIM_HANDLERS_16(LABSIM_ID)
#undef LABSIM_ID
  kCount
};
enum class HandlerId32 : uint8_t {
#define LABSIM_ID(name, ...) name,
  LABSIM_HANDLERS_32(LABSIM_ID)
#undef LABSIM_ID
  kCount
};

// Variants for the run loop's block cache: a handler of the table above
// with what its decoded operands `o` prove (the fact), which lets the
// compiler drop the handler's other cases and often the run loop's stores
// around it (its kind). The decoder takes the first variant whose fact
// holds; each runs its base handler. X(variant, base, kind, fact).
#define LABSIM_VARIANTS(X)                                                              \
  X(lsl_imm_move, lsl_imm, pure, o.imm == 0)         /* MOVS <Rd>, <Rm> */             \
  X(lsl_imm_short, lsl_imm, pure, o.imm != 0)        /* by 1..31 */                    \
  X(lsr_imm_short, lsr_imm, pure, o.imm != 0)        /* by 1..31 (0 is 32) */          \
  X(asr_imm_short, asr_imm, pure, o.imm != 0)                                          \
  X(add_reg_t2_no_pc, add_reg_t2, pure, o.d != 15 && o.imm != 15)                     \
  X(cmp_reg_t2_no_pc, cmp_reg_t2, pure, o.d != 15 && o.imm != 15)                     \
  X(mov_reg_t1_no_pc, mov_reg_t1, pure, o.d != 15 && o.imm != 15)                     \
  X(ldr_lit_plain, ldr_lit, pure, o.n != 0)          /* read in place (see ldr_lit) */

enum class VariantId : uint8_t {
#define LABSIM_ID(name, ...) name,
  LABSIM_VARIANTS(LABSIM_ID)
#undef LABSIM_ID
  kCount
};

enum class Kind : uint8_t { pure, branch, memory, full };
constexpr Kind kind_of(HandlerId id) {
#define LABSIM_KIND_CASE(name, kind, ...) \
  if (id == HandlerId::name) return Kind::kind;
  LABSIM_HANDLERS_16(LABSIM_KIND_CASE)
#undef LABSIM_KIND_CASE
  return Kind::full;
}
constexpr Kind kind_of(VariantId id) {
#define LABSIM_KIND_CASE(name, base, kind, ...) \
  if (id == VariantId::name) return Kind::kind;
  LABSIM_VARIANTS(LABSIM_KIND_CASE)
#undef LABSIM_KIND_CASE
  return Kind::full;
}
constexpr bool is_pure_alu(HandlerId id) { return kind_of(id) == Kind::pure; }

// The flags (N Z C V as bits 3..0) that a pure handler reads and those it
// sets, for the block cache's dead-flag analysis; the rest touch none.
struct FlagUse {
  uint8_t reads = 0, writes = 0;
};
inline constexpr uint8_t kFlagsNZ = 0xC, kFlagsNZC = 0xE, kFlagsNZCV = 0xF, kFlagC = 0x2;
constexpr FlagUse flag_use(HandlerId id) {
  switch (id) {
    case HandlerId::lsl_imm:  // #0 keeps C
    case HandlerId::lsl_reg:  // a shift by 0 keeps C
    case HandlerId::lsr_reg:
    case HandlerId::asr_reg:
    case HandlerId::ror_reg: return {kFlagC, kFlagsNZC};
    case HandlerId::lsr_imm:
    case HandlerId::asr_imm: return {0, kFlagsNZC};
    case HandlerId::adc_reg:
    case HandlerId::sbc_reg: return {kFlagC, kFlagsNZCV};
    case HandlerId::add_reg_t1:
    case HandlerId::sub_reg:
    case HandlerId::add_imm_t1:
    case HandlerId::sub_imm_t1:
    case HandlerId::cmp_imm:
    case HandlerId::add_imm_t2:
    case HandlerId::sub_imm_t2:
    case HandlerId::rsb_imm:
    case HandlerId::cmp_reg_t1:
    case HandlerId::cmn_reg: return {0, kFlagsNZCV};
    case HandlerId::mov_imm:
    case HandlerId::and_reg:
    case HandlerId::eor_reg:
    case HandlerId::tst_reg:
    case HandlerId::orr_reg:
    case HandlerId::mul:
    case HandlerId::bic_reg:
    case HandlerId::mvn_reg: return {0, kFlagsNZ};
    default: return {};
  }
}
constexpr FlagUse flag_use(VariantId id) {
  switch (id) {
    case VariantId::lsl_imm_move: return {0, kFlagsNZ};
    case VariantId::lsl_imm_short:
    case VariantId::lsr_imm_short:
    case VariantId::asr_imm_short: return {0, kFlagsNZC};
    case VariantId::cmp_reg_t2_no_pc: return {0, kFlagsNZCV};
    default: return {};
  }
}
// Whether the block cache runs the halfword `hw` at `pc` as a pure
// instruction (its handler or a variant), and the flags it then reads and
// sets (block_cache.cpp; for the table's test).
bool block_flag_use(uint16_t hw, uint32_t pc, FlagUse* use);

// A branch that may close a loop (the fast-forward's candidates).
constexpr bool is_loop_branch(HandlerId id) { return kind_of(id) == Kind::branch; }

}  // namespace labsim::exec
