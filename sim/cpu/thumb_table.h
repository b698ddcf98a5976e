// The Thumb instruction set of ARMv6-M as one table: every encoding with
// its handler (named after the manual's instruction and encoding), the
// manual's name, its bit pattern and the disassembler's syntax, and what the
// run loop may skip around the handler. The decoder's tables, the handler
// declarations and ids, the run loop's labels and its pure-ALU list are all
// expanded from here; every name stands here once.
//
// LABSIM_THUMB16(H, E):
//   H(handler, kind, name, pattern, syntax)  a handler with its first encoding
//   E(handler, name, pattern, syntax)        one more encoding of that handler
// kind: what the run loop does around the handler. pure: reads the pc only
// as its decoded operands (an ADR's address), writes neither the pc nor
// memory and never faults, so the run loop stores neither the pc nor the
// counter before it. branch: a branch that may close a loop (the run loop's
// fast-forward looks at it when it is taken backwards). memory: a load or
// store, which stores the pc and the counter itself when an access leaves
// plain SRAM (a device, the access log, a fault). full: everything else,
// with the pc and the counter stored before it. One handler per condition of
// B<cond>, so that each tests only its own flags. Pattern characters: '0' and '1' fixed bits, a letter a bit of the
// field of that name (d/n/m/t registers, i immediates, r register lists, c
// condition, M/P the LR/PC bits of PUSH/POP, s the CPS bit, x free). The SBZ
// bits of BX/BLX are free here and ignored by the handlers.
#pragma once

#define LABSIM_THUMB16(H, E) \
  /* Shift (immediate), add, subtract, move and compare */ \
  H(lsl_imm, pure, "LSL (immediate) T1", "00000iiiiimmmddd", "lsls %Rd, %Rm, #%Ii") \
  H(lsr_imm, pure, "LSR (immediate) T1", "00001iiiiimmmddd", "lsrs %Rd, %Rm, #%Si") \
  H(asr_imm, pure, "ASR (immediate) T1", "00010iiiiimmmddd", "asrs %Rd, %Rm, #%Si") \
  H(add_reg_t1, pure, "ADD (register) T1", "0001100mmmnnnddd", "adds %Rd, %Rn, %Rm") \
  H(sub_reg, pure, "SUB (register) T1", "0001101mmmnnnddd", "subs %Rd, %Rn, %Rm") \
  H(add_imm_t1, pure, "ADD (immediate) T1", "0001110iiinnnddd", "adds %Rd, %Rn, #%Ii") \
  H(sub_imm_t1, pure, "SUB (immediate) T1", "0001111iiinnnddd", "subs %Rd, %Rn, #%Ii") \
  H(mov_imm, pure, "MOV (immediate) T1", "00100dddiiiiiiii", "movs %Rd, #%Ii") \
  H(cmp_imm, pure, "CMP (immediate) T1", "00101nnniiiiiiii", "cmp %Rn, #%Ii") \
  H(add_imm_t2, pure, "ADD (immediate) T2", "00110dddiiiiiiii", "adds %Rd, #%Ii") \
  H(sub_imm_t2, pure, "SUB (immediate) T2", "00111dddiiiiiiii", "subs %Rd, #%Ii") \
  /* Data processing (register) */ \
  H(and_reg, pure, "AND (register) T1", "0100000000mmmddd", "ands %Rd, %Rm") \
  H(eor_reg, pure, "EOR (register) T1", "0100000001mmmddd", "eors %Rd, %Rm") \
  H(lsl_reg, pure, "LSL (register) T1", "0100000010mmmddd", "lsls %Rd, %Rm") \
  H(lsr_reg, pure, "LSR (register) T1", "0100000011mmmddd", "lsrs %Rd, %Rm") \
  H(asr_reg, pure, "ASR (register) T1", "0100000100mmmddd", "asrs %Rd, %Rm") \
  H(adc_reg, pure, "ADC (register) T1", "0100000101mmmddd", "adcs %Rd, %Rm") \
  H(sbc_reg, pure, "SBC (register) T1", "0100000110mmmddd", "sbcs %Rd, %Rm") \
  H(ror_reg, pure, "ROR (register) T1", "0100000111mmmddd", "rors %Rd, %Rm") \
  H(tst_reg, pure, "TST (register) T1", "0100001000mmmnnn", "tst %Rn, %Rm") \
  H(rsb_imm, pure, "RSB (immediate) T1", "0100001001nnnddd", "rsbs %Rd, %Rn, #0") \
  H(cmp_reg_t1, pure, "CMP (register) T1", "0100001010mmmnnn", "cmp %Rn, %Rm") \
  H(cmn_reg, pure, "CMN (register) T1", "0100001011mmmnnn", "cmn %Rn, %Rm") \
  H(orr_reg, pure, "ORR (register) T1", "0100001100mmmddd", "orrs %Rd, %Rm") \
  H(mul, pure, "MUL T1", "0100001101nnnddd", "muls %Rd, %Rn, %Rd") \
  H(bic_reg, pure, "BIC (register) T1", "0100001110mmmddd", "bics %Rd, %Rm") \
  H(mvn_reg, pure, "MVN (register) T1", "0100001111mmmddd", "mvns %Rd, %Rm") \
  /* Special data instructions and branch and exchange (ADD T2 includes the SP-plus-register forms, which behave the same) */ \
  H(add_reg_t2, full, "ADD (register) T2", "01000100dmmmmddd", "add %Rd, %Rm") \
  H(cmp_reg_t2, full, "CMP (register) T2", "01000101nmmmmnnn", "cmp %Rn, %Rm") \
  H(mov_reg_t1, full, "MOV (register) T1", "01000110dmmmmddd", "mov %Rd, %Rm") \
  H(bx, full, "BX T1", "010001110mmmmxxx", "bx %Rm") \
  H(blx_reg, full, "BLX (register) T1", "010001111mmmmxxx", "blx %Rm") \
  /* Load from literal pool */ \
  H(ldr_lit, memory, "LDR (literal) T1", "01001tttiiiiiiii", "ldr %Rt, [pc, #%Wi]") \
  /* Load/store single data item */ \
  H(str_reg, memory, "STR (register) T1", "0101000mmmnnnttt", "str %Rt, [%Rn, %Rm]") \
  H(strh_reg, memory, "STRH (register) T1", "0101001mmmnnnttt", "strh %Rt, [%Rn, %Rm]") \
  H(strb_reg, memory, "STRB (register) T1", "0101010mmmnnnttt", "strb %Rt, [%Rn, %Rm]") \
  H(ldrsb_reg, memory, "LDRSB (register) T1", "0101011mmmnnnttt", "ldrsb %Rt, [%Rn, %Rm]") \
  H(ldr_reg, memory, "LDR (register) T1", "0101100mmmnnnttt", "ldr %Rt, [%Rn, %Rm]") \
  H(ldrh_reg, memory, "LDRH (register) T1", "0101101mmmnnnttt", "ldrh %Rt, [%Rn, %Rm]") \
  H(ldrb_reg, memory, "LDRB (register) T1", "0101110mmmnnnttt", "ldrb %Rt, [%Rn, %Rm]") \
  H(ldrsh_reg, memory, "LDRSH (register) T1", "0101111mmmnnnttt", "ldrsh %Rt, [%Rn, %Rm]") \
  H(str_imm_t1, memory, "STR (immediate) T1", "01100iiiiinnnttt", "str %Rt, [%Rn, #%Wi]") \
  H(ldr_imm_t1, memory, "LDR (immediate) T1", "01101iiiiinnnttt", "ldr %Rt, [%Rn, #%Wi]") \
  H(strb_imm, memory, "STRB (immediate) T1", "01110iiiiinnnttt", "strb %Rt, [%Rn, #%Ii]") \
  H(ldrb_imm, memory, "LDRB (immediate) T1", "01111iiiiinnnttt", "ldrb %Rt, [%Rn, #%Ii]") \
  H(strh_imm, memory, "STRH (immediate) T1", "10000iiiiinnnttt", "strh %Rt, [%Rn, #%Hi]") \
  H(ldrh_imm, memory, "LDRH (immediate) T1", "10001iiiiinnnttt", "ldrh %Rt, [%Rn, #%Hi]") \
  H(str_imm_t2, memory, "STR (immediate) T2", "10010tttiiiiiiii", "str %Rt, [sp, #%Wi]") \
  H(ldr_imm_t2, memory, "LDR (immediate) T2", "10011tttiiiiiiii", "ldr %Rt, [sp, #%Wi]") \
  /* PC- and SP-relative addresses */ \
  H(adr, pure, "ADR T1", "10100dddiiiiiiii", "adr %Rd, #%Wi") \
  H(add_sp_imm_t1, pure, "ADD (SP plus immediate) T1", "10101dddiiiiiiii", "add %Rd, sp, #%Wi") \
  /* Miscellaneous 16-bit instructions */ \
  H(add_sp_imm_t2, pure, "ADD (SP plus immediate) T2", "101100000iiiiiii", "add sp, #%Wi") \
  H(sub_sp_imm, pure, "SUB (SP minus immediate) T1", "101100001iiiiiii", "sub sp, #%Wi") \
  H(sxth, pure, "SXTH T1", "1011001000mmmddd", "sxth %Rd, %Rm") \
  H(sxtb, pure, "SXTB T1", "1011001001mmmddd", "sxtb %Rd, %Rm") \
  H(uxth, pure, "UXTH T1", "1011001010mmmddd", "uxth %Rd, %Rm") \
  H(uxtb, pure, "UXTB T1", "1011001011mmmddd", "uxtb %Rd, %Rm") \
  H(push, memory, "PUSH T1", "1011010Mrrrrrrrr", "push %Lr") \
  H(cps, full, "CPS T1", "10110110011sxxxx", "cps%Ps i") \
  H(rev, pure, "REV T1", "1011101000mmmddd", "rev %Rd, %Rm") \
  H(rev16, pure, "REV16 T1", "1011101001mmmddd", "rev16 %Rd, %Rm") \
  H(revsh, pure, "REVSH T1", "1011101011mmmddd", "revsh %Rd, %Rm") \
  H(pop, memory, "POP T1", "1011110Prrrrrrrr", "pop %Lr") \
  H(bkpt, full, "BKPT T1", "10111110iiiiiiii", "bkpt #%Ii") \
  H(nop, pure, "NOP T1", "1011111100000000", "nop") \
  H(yield, pure, "YIELD T1", "1011111100010000", "yield") \
  H(wfe, full, "WFE T1", "1011111100100000", "wfe") \
  H(wfi, full, "WFI T1", "1011111100110000", "wfi") \
  H(sev, pure, "SEV T1", "1011111101000000", "sev") \
  /* Unallocated hints execute as NOP */ \
  H(hint_reserved, pure, "hint (unallocated) 5", "1011111101010000", "hint #%Ii") \
  E(hint_reserved, "hint (unallocated) 6-7", "10111111011i0000", "hint #%Ii") \
  E(hint_reserved, "hint (unallocated) 8-15", "101111111iii0000", "hint #%Ii") \
  /* Load/store multiple */ \
  H(stm, memory, "STM T1", "11000nnnrrrrrrrr", "stm %Rn!, %Lr") \
  H(ldm, memory, "LDM T1", "11001nnnrrrrrrrr", "ldm %Rn%!, %Lr") \
  /* Conditional branch, UDF and supervisor call (conditions 1110 and 1111 are UDF and SVC) */ \
  H(b_eq, branch, "B T1 (EQ)", "11010000iiiiiiii", "beq %Bi") \
  H(b_ne, branch, "B T1 (NE)", "11010001iiiiiiii", "bne %Bi") \
  H(b_cs, branch, "B T1 (CS)", "11010010iiiiiiii", "bcs %Bi") \
  H(b_cc, branch, "B T1 (CC)", "11010011iiiiiiii", "bcc %Bi") \
  H(b_mi, branch, "B T1 (MI)", "11010100iiiiiiii", "bmi %Bi") \
  H(b_pl, branch, "B T1 (PL)", "11010101iiiiiiii", "bpl %Bi") \
  H(b_vs, branch, "B T1 (VS)", "11010110iiiiiiii", "bvs %Bi") \
  H(b_vc, branch, "B T1 (VC)", "11010111iiiiiiii", "bvc %Bi") \
  H(b_hi, branch, "B T1 (HI)", "11011000iiiiiiii", "bhi %Bi") \
  H(b_ls, branch, "B T1 (LS)", "11011001iiiiiiii", "bls %Bi") \
  H(b_ge, branch, "B T1 (GE)", "11011010iiiiiiii", "bge %Bi") \
  H(b_lt, branch, "B T1 (LT)", "11011011iiiiiiii", "blt %Bi") \
  H(b_gt, branch, "B T1 (GT)", "11011100iiiiiiii", "bgt %Bi") \
  H(b_le, branch, "B T1 (LE)", "11011101iiiiiiii", "ble %Bi") \
  H(udf, full, "UDF T1", "11011110iiiiiiii", "udf #%Ii") \
  H(svc, full, "SVC T1", "11011111iiiiiiii", "svc #%Ii") \
  /* Unconditional branch */ \
  H(b, branch, "B T2", "11100iiiiiiiiiii", "b %Bi") \
  /* First halfwords of 32-bit instructions */ \
  H(wide, full, "32-bit instruction (11101)", "11101xxxxxxxxxxx", "") \
  E(wide, "32-bit instruction (11110)", "11110xxxxxxxxxxx", "") \
  E(wide, "32-bit instruction (11111)", "11111xxxxxxxxxxx", "")

// Halfwords that no pattern claims (the architecture leaves them undefined).
#define LABSIM_THUMB16_UNDEFINED(H) H(undefined16, full, "undefined", "", "")

// 32-bit encodings (first halfword, then second), reached through the
// handler `wide` of their first halfword. Bits the manual marks "(0)" or
// "(1)" are free here and ignored.
#define LABSIM_THUMB32(H) \
  H(bl, full, "BL T1", "11110siiiiiiiiii11j1kiiiiiiiiiii", "bl %Bi") \
  H(msr, full, "MSR T1", "11110011100xnnnn10x0xxxxssssssss", "msr %Ys, %Rn") \
  H(mrs, full, "MRS T1", "11110011111xxxxx10x0ddddssssssss", "mrs %Rd, %Ys") \
  H(dsb, full, "DSB T1", "111100111011xxxx10x0xxxx0100iiii", "dsb") \
  H(dmb, full, "DMB T1", "111100111011xxxx10x0xxxx0101iiii", "dmb") \
  H(isb, full, "ISB T1", "111100111011xxxx10x0xxxx0110iiii", "isb") \
  H(udf_w, full, "UDF T2", "111101111111iiii1010iiiiiiiiiiii", "udf.w #%Ii")

#define LABSIM_THUMB32_UNDEFINED(H) H(undefined32, full, "undefined", "", "")
