// The encoding tables of ARMv6-M Thumb (manual section A5) and their
// expansion into the handler table.
#include "sim/cpu/decoder.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "sim/cpu/execute.h"

namespace labsim {

namespace {

constexpr uint32_t pattern_mask(std::string_view p) {
  uint32_t m = 0;
  for (char ch : p) m = (m << 1) | ((ch == '0' || ch == '1') ? 1u : 0u);
  return m;
}
constexpr uint32_t pattern_value(std::string_view p) {
  uint32_t v = 0;
  for (char ch : p) v = (v << 1) | (ch == '1' ? 1u : 0u);
  return v;
}

#define ENC(name, pattern, syntax, handler) \
  Encoding { name, pattern, syntax, &exec::handler, pattern_mask(pattern), pattern_value(pattern) }

// 16-bit encodings. Field letters: d/n/m/t registers, i immediates, r
// register lists, c condition, M/P the LR/PC bits of PUSH/POP, s the CPS bit.
// The SBZ bits of BX/BLX are free here and ignored by the handlers.
constexpr Encoding kThumb16[] = {
    // Shift (immediate), add, subtract, move and compare
    ENC("LSL (immediate) T1", "00000iiiiimmmddd", "lsls %Rd, %Rm, #%Ii", lsl_imm),
    ENC("LSR (immediate) T1", "00001iiiiimmmddd", "lsrs %Rd, %Rm, #%Si", lsr_imm),
    ENC("ASR (immediate) T1", "00010iiiiimmmddd", "asrs %Rd, %Rm, #%Si", asr_imm),
    ENC("ADD (register) T1", "0001100mmmnnnddd", "adds %Rd, %Rn, %Rm", add_reg_t1),
    ENC("SUB (register) T1", "0001101mmmnnnddd", "subs %Rd, %Rn, %Rm", sub_reg),
    ENC("ADD (immediate) T1", "0001110iiinnnddd", "adds %Rd, %Rn, #%Ii", add_imm_t1),
    ENC("SUB (immediate) T1", "0001111iiinnnddd", "subs %Rd, %Rn, #%Ii", sub_imm_t1),
    ENC("MOV (immediate) T1", "00100dddiiiiiiii", "movs %Rd, #%Ii", mov_imm),
    ENC("CMP (immediate) T1", "00101nnniiiiiiii", "cmp %Rn, #%Ii", cmp_imm),
    ENC("ADD (immediate) T2", "00110dddiiiiiiii", "adds %Rd, #%Ii", add_imm_t2),
    ENC("SUB (immediate) T2", "00111dddiiiiiiii", "subs %Rd, #%Ii", sub_imm_t2),
    // Data processing (register)
    ENC("AND (register) T1", "0100000000mmmddd", "ands %Rd, %Rm", and_reg),
    ENC("EOR (register) T1", "0100000001mmmddd", "eors %Rd, %Rm", eor_reg),
    ENC("LSL (register) T1", "0100000010mmmddd", "lsls %Rd, %Rm", lsl_reg),
    ENC("LSR (register) T1", "0100000011mmmddd", "lsrs %Rd, %Rm", lsr_reg),
    ENC("ASR (register) T1", "0100000100mmmddd", "asrs %Rd, %Rm", asr_reg),
    ENC("ADC (register) T1", "0100000101mmmddd", "adcs %Rd, %Rm", adc_reg),
    ENC("SBC (register) T1", "0100000110mmmddd", "sbcs %Rd, %Rm", sbc_reg),
    ENC("ROR (register) T1", "0100000111mmmddd", "rors %Rd, %Rm", ror_reg),
    ENC("TST (register) T1", "0100001000mmmnnn", "tst %Rn, %Rm", tst_reg),
    ENC("RSB (immediate) T1", "0100001001nnnddd", "rsbs %Rd, %Rn, #0", rsb_imm),
    ENC("CMP (register) T1", "0100001010mmmnnn", "cmp %Rn, %Rm", cmp_reg_t1),
    ENC("CMN (register) T1", "0100001011mmmnnn", "cmn %Rn, %Rm", cmn_reg),
    ENC("ORR (register) T1", "0100001100mmmddd", "orrs %Rd, %Rm", orr_reg),
    ENC("MUL T1", "0100001101nnnddd", "muls %Rd, %Rn, %Rd", mul),
    ENC("BIC (register) T1", "0100001110mmmddd", "bics %Rd, %Rm", bic_reg),
    ENC("MVN (register) T1", "0100001111mmmddd", "mvns %Rd, %Rm", mvn_reg),
    // Special data instructions and branch and exchange (ADD T2 includes
    // the SP-plus-register forms, which behave the same)
    ENC("ADD (register) T2", "01000100dmmmmddd", "add %Rd, %Rm", add_reg_t2),
    ENC("CMP (register) T2", "01000101nmmmmnnn", "cmp %Rn, %Rm", cmp_reg_t2),
    ENC("MOV (register) T1", "01000110dmmmmddd", "mov %Rd, %Rm", mov_reg_t1),
    ENC("BX T1", "010001110mmmmxxx", "bx %Rm", bx),
    ENC("BLX (register) T1", "010001111mmmmxxx", "blx %Rm", blx_reg),
    // Load from literal pool
    ENC("LDR (literal) T1", "01001tttiiiiiiii", "ldr %Rt, [pc, #%Wi]", ldr_lit),
    // Load/store single data item
    ENC("STR (register) T1", "0101000mmmnnnttt", "str %Rt, [%Rn, %Rm]", str_reg),
    ENC("STRH (register) T1", "0101001mmmnnnttt", "strh %Rt, [%Rn, %Rm]", strh_reg),
    ENC("STRB (register) T1", "0101010mmmnnnttt", "strb %Rt, [%Rn, %Rm]", strb_reg),
    ENC("LDRSB (register) T1", "0101011mmmnnnttt", "ldrsb %Rt, [%Rn, %Rm]", ldrsb_reg),
    ENC("LDR (register) T1", "0101100mmmnnnttt", "ldr %Rt, [%Rn, %Rm]", ldr_reg),
    ENC("LDRH (register) T1", "0101101mmmnnnttt", "ldrh %Rt, [%Rn, %Rm]", ldrh_reg),
    ENC("LDRB (register) T1", "0101110mmmnnnttt", "ldrb %Rt, [%Rn, %Rm]", ldrb_reg),
    ENC("LDRSH (register) T1", "0101111mmmnnnttt", "ldrsh %Rt, [%Rn, %Rm]", ldrsh_reg),
    ENC("STR (immediate) T1", "01100iiiiinnnttt", "str %Rt, [%Rn, #%Wi]", str_imm_t1),
    ENC("LDR (immediate) T1", "01101iiiiinnnttt", "ldr %Rt, [%Rn, #%Wi]", ldr_imm_t1),
    ENC("STRB (immediate) T1", "01110iiiiinnnttt", "strb %Rt, [%Rn, #%Ii]", strb_imm),
    ENC("LDRB (immediate) T1", "01111iiiiinnnttt", "ldrb %Rt, [%Rn, #%Ii]", ldrb_imm),
    ENC("STRH (immediate) T1", "10000iiiiinnnttt", "strh %Rt, [%Rn, #%Hi]", strh_imm),
    ENC("LDRH (immediate) T1", "10001iiiiinnnttt", "ldrh %Rt, [%Rn, #%Hi]", ldrh_imm),
    ENC("STR (immediate) T2", "10010tttiiiiiiii", "str %Rt, [sp, #%Wi]", str_imm_t2),
    ENC("LDR (immediate) T2", "10011tttiiiiiiii", "ldr %Rt, [sp, #%Wi]", ldr_imm_t2),
    // PC- and SP-relative addresses
    ENC("ADR T1", "10100dddiiiiiiii", "adr %Rd, #%Wi", adr),
    ENC("ADD (SP plus immediate) T1", "10101dddiiiiiiii", "add %Rd, sp, #%Wi", add_sp_imm_t1),
    // Miscellaneous 16-bit instructions
    ENC("ADD (SP plus immediate) T2", "101100000iiiiiii", "add sp, #%Wi", add_sp_imm_t2),
    ENC("SUB (SP minus immediate) T1", "101100001iiiiiii", "sub sp, #%Wi", sub_sp_imm),
    ENC("SXTH T1", "1011001000mmmddd", "sxth %Rd, %Rm", sxth),
    ENC("SXTB T1", "1011001001mmmddd", "sxtb %Rd, %Rm", sxtb),
    ENC("UXTH T1", "1011001010mmmddd", "uxth %Rd, %Rm", uxth),
    ENC("UXTB T1", "1011001011mmmddd", "uxtb %Rd, %Rm", uxtb),
    ENC("PUSH T1", "1011010Mrrrrrrrr", "push %Lr", push),
    ENC("CPS T1", "10110110011sxxxx", "cps%Ps i", cps),
    ENC("REV T1", "1011101000mmmddd", "rev %Rd, %Rm", rev),
    ENC("REV16 T1", "1011101001mmmddd", "rev16 %Rd, %Rm", rev16),
    ENC("REVSH T1", "1011101011mmmddd", "revsh %Rd, %Rm", revsh),
    ENC("POP T1", "1011110Prrrrrrrr", "pop %Lr", pop),
    ENC("BKPT T1", "10111110iiiiiiii", "bkpt #%Ii", bkpt),
    ENC("NOP T1", "1011111100000000", "nop", nop),
    ENC("YIELD T1", "1011111100010000", "yield", yield),
    ENC("WFE T1", "1011111100100000", "wfe", wfe),
    ENC("WFI T1", "1011111100110000", "wfi", wfi),
    ENC("SEV T1", "1011111101000000", "sev", sev),
    // Unallocated hints execute as NOP
    ENC("hint (unallocated) 5", "1011111101010000", "hint #%Ii", hint_reserved),
    ENC("hint (unallocated) 6-7", "10111111011i0000", "hint #%Ii", hint_reserved),
    ENC("hint (unallocated) 8-15", "101111111iii0000", "hint #%Ii", hint_reserved),
    // Load/store multiple
    ENC("STM T1", "11000nnnrrrrrrrr", "stm %Rn!, %Lr", stm),
    ENC("LDM T1", "11001nnnrrrrrrrr", "ldm %Rn%!, %Lr", ldm),
    // Conditional branch, UDF and supervisor call (conditions 1110 and 1111
    // are UDF and SVC)
    ENC("B T1 (conditions 0-7)", "11010ccciiiiiiii", "b%Cc %Bi", b_cond),
    ENC("B T1 (conditions 8-11)", "110110cciiiiiiii", "b%Cc %Bi", b_cond),
    ENC("B T1 (conditions 12-13)", "1101110ciiiiiiii", "b%Cc %Bi", b_cond),
    ENC("UDF T1", "11011110iiiiiiii", "udf #%Ii", udf),
    ENC("SVC T1", "11011111iiiiiiii", "svc #%Ii", svc),
    // Unconditional branch
    ENC("B T2", "11100iiiiiiiiiii", "b %Bi", b),
    // First halfwords of 32-bit instructions
    ENC("32-bit instruction (11101)", "11101xxxxxxxxxxx", "", wide),
    ENC("32-bit instruction (11110)", "11110xxxxxxxxxxx", "", wide),
    ENC("32-bit instruction (11111)", "11111xxxxxxxxxxx", "", wide),
};

// 32-bit encodings (first halfword, then second). Bits the manual marks
// "(0)" or "(1)" are free here and ignored.
constexpr Encoding kThumb32[] = {
    ENC("BL T1", "11110siiiiiiiiii11j1kiiiiiiiiiii", "bl %Bi", bl),
    ENC("MSR T1", "11110011100xnnnn10x0xxxxssssssss", "msr %Ys, %Rn", msr),
    ENC("MRS T1", "11110011111xxxxx10x0ddddssssssss", "mrs %Rd, %Ys", mrs),
    ENC("DSB T1", "111100111011xxxx10x0xxxx0100iiii", "dsb", dsb),
    ENC("DMB T1", "111100111011xxxx10x0xxxx0101iiii", "dmb", dmb),
    ENC("ISB T1", "111100111011xxxx10x0xxxx0110iiii", "isb", isb),
    ENC("UDF T2", "111101111111iiii1010iiiiiiiiiiii", "udf.w #%Ii", udf_w),
};

#undef ENC

const std::array<Handler, 65536>& build_table() {
  static const std::array<Handler, 65536> table = [] {
    std::array<Handler, 65536> t{};
    std::array<const Encoding*, 65536> owner{};
    for (const Encoding& e : kThumb16) {
      // Enumerate the free bits of the pattern.
      uint32_t free = ~e.mask & 0xFFFFu;
      uint32_t sub = 0;
      do {
        uint32_t hw = e.value | sub;
        if (owner[hw] != nullptr) {
          std::fprintf(stderr, "decoder: %s and %s both claim 0x%04X\n", owner[hw]->name, e.name, hw);
          std::abort();
        }
        owner[hw] = &e;
        t[hw] = e.handler;
        sub = (sub - free) & free;
      } while (sub != 0);
    }
    for (unsigned hw = 0; hw < 65536; ++hw) {
      if (t[hw] == nullptr) t[hw] = &exec::undefined16;
    }
    return t;
  }();
  return table;
}

const std::array<uint8_t, 65536>& build_ids() {
  static const std::array<uint8_t, 65536> ids = [] {
    static constexpr Handler kById[] = {
#define LABSIM_PTR(name) &exec::name,
        LABSIM_HANDLERS_16(LABSIM_PTR)
#undef LABSIM_PTR
    };
    std::array<uint8_t, 65536> t{};
    const std::array<Handler, 65536>& handlers = build_table();
    for (unsigned hw = 0; hw < 65536; ++hw) {
      unsigned id = 0;
      while (kById[id] != handlers[hw]) ++id;
      t[hw] = static_cast<uint8_t>(id);
    }
    return t;
  }();
  return ids;
}

}  // namespace

const uint8_t* thumb16_handler_ids() { return build_ids().data(); }

std::span<const Encoding> thumb16_encodings() { return kThumb16; }
std::span<const Encoding> thumb32_encodings() { return kThumb32; }

const Handler* thumb16_handlers() { return build_table().data(); }

const Encoding* match16(uint16_t halfword) {
  for (const Encoding& e : kThumb16) {
    if ((halfword & e.mask) == e.value) return &e;
  }
  return nullptr;
}

uint32_t encoding_field(const Encoding& e, uint32_t word, char letter) {
  const std::string_view pattern = e.pattern;
  uint32_t v = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == letter) v = (v << 1) | ((word >> (pattern.size() - 1 - i)) & 1u);
  }
  return v;
}

const Encoding* match32(uint32_t word) {
  for (const Encoding& e : kThumb32) {
    if ((word & e.mask) == e.value) return &e;
  }
  return nullptr;
}

}  // namespace labsim
