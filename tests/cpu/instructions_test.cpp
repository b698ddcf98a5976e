// Per-instruction table tests: every ARMv6-M instruction with its flags
// and the edge cases of shifts, carries, high registers, sign extension
// and multiple transfers.
#include <gtest/gtest.h>

#include <utility>

#include "tests/cpu/thumb_asm.h"

namespace labsim::thumb {
namespace {

using RegList = std::vector<std::pair<unsigned, uint32_t>>;

// One row of the instruction table. The test assembles `code`, starts the core on it, writes `in`
// and `flags_in`, runs to the breakpoint, then checks `out` and `flags_out`. Only the registers
// named in `out` are compared, so a side effect on another register passes unnoticed unless the
// row lists that register.
struct Case {
  // Also becomes the test's name, with each character that is not a letter or digit turned into an
  // underscore. Two rows must therefore not differ in punctuation alone, because googletest needs
  // unique names within a suite.
  const char* name;
  // Helper calls and raw halfwords can be mixed: "ldr literal" places 0x5678, 0x1234 behind a
  // branch as its data word. The closing BKPT is added by the test, not by the row.
  std::vector<Piece> code;
  // Registers left out keep what start() gives them. "b forward" and "beq taken" expect r0 = 0
  // without setting it, and the stack rows expect SP = 0x2001C000.
  RegList in;
  const char* flags_in;   // "NZCV" letters set, others clear
  // May be empty, as in the compare rows that look at flags only. SP can be listed like any other
  // register, which is how the stack rows check their writeback.
  RegList out;
  // All four letters are required, in the order N, Z, C, V, since the string is compared whole
  // with what flags_text() builds. A flag that the instruction must leave alone is listed too,
  // with its incoming value.
  const char* flags_out;  // "nZCv": upper case set, lower case clear
};

// Test names and failure messages show the case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Builds the APSR flag bits from a row's letters. Order does not matter, and lower-case or other
// characters are ignored, so "CZ" gives 0x60000000 and a string without any of the four letters
// gives 0.
uint32_t flags_of(const char* f) {
  uint32_t v = 0;
  for (const char* p = f; *p; ++p) {
    if (*p == 'N') v |= 1u << 31;
    if (*p == 'Z') v |= 1u << 30;
    if (*p == 'C') v |= 1u << 29;
    if (*p == 'V') v |= 1u << 28;
  }
  return v;
}

// Inverse view of flags_of() for checking: one letter for each flag, clear ones included, so that
// a flag that should be clear is tested as strictly as one that should be set. For example
// 0x60000000 gives "nZCv". The lower 28 bits are ignored.
std::string flags_text(uint32_t apsr) {
  std::string s;
  s += (apsr >> 31) & 1 ? 'N' : 'n';
  s += (apsr >> 30) & 1 ? 'Z' : 'z';
  s += (apsr >> 29) & 1 ? 'C' : 'c';
  s += (apsr >> 28) & 1 ? 'V' : 'v';
  return s;
}

// Word aligned, and apart from both the code at 0x20000000 and the stack that grows down from
// 0x2001C000. The rows "strb ldrb imm" and "strh ldrh imm" read back the whole word after a narrow
// store, so they also need its other bytes to be zero beforehand.
constexpr uint32_t kD = 0x20010000u;  // data window used by the load/store cases

const Case kCases[] = {
    // Shifts by immediate; LSL #0 is MOVS and keeps C; LSR/ASR #0 shift by 32
    {"lsls #1 carry out", {LSLSi(0, 1, 1)}, {{1, 0x80000001}}, "", {{0, 2}}, "nzCv"},
    {"lsls #0 keeps carry", {LSLSi(0, 1, 0)}, {{1, 0x80000000}}, "CV", {{0, 0x80000000}}, "NzCV"},
    {"lsrs #32 (imm 0)", {LSRSi(0, 1, 0)}, {{1, 0x80000000}}, "", {{0, 0}}, "nZCv"},
    {"lsrs #4", {LSRSi(0, 1, 4)}, {{1, 0x000000F8}}, "C", {{0, 0xF}}, "nzCv"},
    {"asrs #32 (imm 0) negative", {ASRSi(0, 1, 0)}, {{1, 0x80000000}}, "", {{0, 0xFFFFFFFF}}, "NzCv"},
    {"asrs #1", {ASRSi(0, 1, 1)}, {{1, 0x80000003}}, "", {{0, 0xC0000001}}, "NzCv"},
    // Shifts by register: 0 keeps value and carry, 32, 33 and a large count
    {"lsls reg 0", {LSLSr(0, 1)}, {{0, 0x80000000}, {1, 0}}, "C", {{0, 0x80000000}}, "NzCv"},
    {"lsls reg 32", {LSLSr(0, 1)}, {{0, 0x00000001}, {1, 32}}, "", {{0, 0}}, "nZCv"},
    {"lsls reg 33", {LSLSr(0, 1)}, {{0, 0xFFFFFFFF}, {1, 33}}, "C", {{0, 0}}, "nZcv"},
    {"lsls reg uses bottom byte", {LSLSr(0, 1)}, {{0, 1}, {1, 0x101}}, "", {{0, 2}}, "nzcv"},
    {"lsrs reg 32", {LSRSr(0, 1)}, {{0, 0x80000000}, {1, 32}}, "", {{0, 0}}, "nZCv"},
    {"lsrs reg 33", {LSRSr(0, 1)}, {{0, 0x80000000}, {1, 33}}, "C", {{0, 0}}, "nZcv"},
    {"asrs reg 0", {ASRSr(0, 1)}, {{0, 0x80000000}, {1, 0}}, "", {{0, 0x80000000}}, "Nzcv"},
    {"asrs reg 33 negative", {ASRSr(0, 1)}, {{0, 0x80000000}, {1, 33}}, "", {{0, 0xFFFFFFFF}}, "NzCv"},
    {"asrs reg 200 positive", {ASRSr(0, 1)}, {{0, 0x7FFFFFFF}, {1, 200}}, "C", {{0, 0}}, "nZcv"},
    {"rors reg 0", {RORS(0, 1)}, {{0, 0x12345678}, {1, 0}}, "C", {{0, 0x12345678}}, "nzCv"},
    {"rors reg 4", {RORS(0, 1)}, {{0, 0x12345678}, {1, 4}}, "", {{0, 0x81234567}}, "NzCv"},
    {"rors reg 32", {RORS(0, 1)}, {{0, 0x80000000}, {1, 32}}, "", {{0, 0x80000000}}, "NzCv"},
    {"rors reg 33", {RORS(0, 1)}, {{0, 0x00000002}, {1, 33}}, "C", {{0, 1}}, "nzcv"},
    // Add and subtract
    {"adds reg overflow", {ADDSr(2, 0, 1)}, {{0, 0x7FFFFFFF}, {1, 1}}, "", {{2, 0x80000000}}, "NzcV"},
    {"adds reg carry zero", {ADDSr(2, 0, 1)}, {{0, 0xFFFFFFFF}, {1, 1}}, "", {{2, 0}}, "nZCv"},
    {"subs reg borrow", {SUBSr(2, 0, 1)}, {{0, 1}, {1, 2}}, "", {{2, 0xFFFFFFFF}}, "Nzcv"},
    {"subs reg equal", {SUBSr(2, 0, 1)}, {{0, 5}, {1, 5}}, "", {{2, 0}}, "nZCv"},
    {"subs reg overflow", {SUBSr(2, 0, 1)}, {{0, 0x80000000}, {1, 1}}, "", {{2, 0x7FFFFFFF}}, "nzCV"},
    {"adds imm3", {ADDSi3(2, 0, 7)}, {{0, 0xFFFFFFFA}}, "", {{2, 1}}, "nzCv"},
    {"subs imm3", {SUBSi3(2, 0, 3)}, {{0, 3}}, "", {{2, 0}}, "nZCv"},
    {"movs imm keeps C V", {MOVSi(3, 0)}, {{3, 5}}, "CV", {{3, 0}}, "nZCV"},
    {"movs imm 255", {MOVSi(7, 255)}, {}, "Z", {{7, 255}}, "nzcv"},
    {"cmp imm less", {CMPi(4, 10)}, {{4, 9}}, "", {{4, 9}}, "Nzcv"},
    {"cmp imm negative vs positive", {CMPi(4, 1)}, {{4, 0x80000000}}, "", {}, "nzCV"},
    {"adds imm8", {ADDSi8(5, 200)}, {{5, 0xFFFFFF38}}, "", {{5, 0}}, "nZCv"},
    {"subs imm8", {SUBSi8(5, 1)}, {{5, 0}}, "", {{5, 0xFFFFFFFF}}, "Nzcv"},
    // ADCS / SBCS with carry in, overflow
    {"adcs carry in", {ADCS(0, 1)}, {{0, 1}, {1, 1}}, "C", {{0, 3}}, "nzcv"},
    {"adcs overflow", {ADCS(0, 1)}, {{0, 0x7FFFFFFF}, {1, 0}}, "C", {{0, 0x80000000}}, "NzcV"},
    {"adcs carry out with carry in", {ADCS(0, 1)}, {{0, 0xFFFFFFFF}, {1, 0}}, "C", {{0, 0}}, "nZCv"},
    {"adcs negative overflow", {ADCS(0, 1)}, {{0, 0x80000000}, {1, 0x80000000}}, "", {{0, 0}}, "nZCV"},
    {"sbcs no borrow in", {SBCS(0, 1)}, {{0, 5}, {1, 3}}, "C", {{0, 2}}, "nzCv"},
    {"sbcs borrow in", {SBCS(0, 1)}, {{0, 5}, {1, 3}}, "", {{0, 1}}, "nzCv"},
    {"sbcs overflow", {SBCS(0, 1)}, {{0, 0x80000000}, {1, 0}}, "", {{0, 0x7FFFFFFF}}, "nzCV"},
    {"sbcs zero minus zero borrow", {SBCS(0, 1)}, {{0, 0}, {1, 0}}, "", {{0, 0xFFFFFFFF}}, "Nzcv"},
    {"rsbs", {RSBS(0, 1)}, {{1, 5}}, "", {{0, 0xFFFFFFFB}}, "Nzcv"},
    {"rsbs of zero", {RSBS(0, 1)}, {{1, 0}}, "", {{0, 0}}, "nZCv"},
    {"rsbs of min", {RSBS(0, 1)}, {{1, 0x80000000}}, "", {{0, 0x80000000}}, "NzcV"},
    // Logic: N Z only, C V kept
    {"ands", {ANDS(0, 1)}, {{0, 0xF0F0}, {1, 0x0FF0}}, "CV", {{0, 0x00F0}}, "nzCV"},
    {"eors zero", {EORS(0, 1)}, {{0, 0x1234}, {1, 0x1234}}, "", {{0, 0}}, "nZcv"},
    {"orrs negative", {ORRS(0, 1)}, {{0, 0x80000000}, {1, 1}}, "C", {{0, 0x80000001}}, "NzCv"},
    {"bics", {BICS(0, 1)}, {{0, 0xFF}, {1, 0x0F}}, "V", {{0, 0xF0}}, "nzcV"},
    {"mvns", {MVNS(0, 1)}, {{1, 0}}, "", {{0, 0xFFFFFFFF}}, "Nzcv"},
    {"tst", {TST(0, 1)}, {{0, 0xF0}, {1, 0x0F}}, "C", {{0, 0xF0}}, "nZCv"},
    {"cmp reg", {CMPr(0, 1)}, {{0, 3}, {1, 3}}, "", {}, "nZCv"},
    {"cmn reg", {CMN(0, 1)}, {{0, 0xFFFFFFFF}, {1, 1}}, "", {}, "nZCv"},
    {"cmn reg overflow", {CMN(0, 1)}, {{0, 0x7FFFFFFF}, {1, 1}}, "", {}, "NzcV"},
    // MULS: N Z; C V unchanged
    {"muls", {MULS(0, 1)}, {{0, 0x10000}, {1, 0x10001}}, "CV", {{0, 0x10000}}, "nzCV"},
    {"muls negative", {MULS(0, 1)}, {{0, 0xFFFFFFFF}, {1, 3}}, "", {{0, 0xFFFFFFFD}}, "Nzcv"},
    {"muls zero", {MULS(2, 3)}, {{2, 0x80000000}, {3, 2}}, "", {{2, 0}}, "nZcv"},
    // High registers: no flags
    {"add hi", {ADDhi(8, 0)}, {{0, 5}}, "Z", {{8, 5}}, "nZcv"},
    {"add r0, sp", {ADDhi(0, SP)}, {{0, 4}}, "", {{0, 0x2001C004}}, "nzcv"},
    {"add sp, r1 keeps alignment", {ADDhi(SP, 1)}, {{1, 0xFFFFFFF7}}, "", {{SP, 0x2001BFF4}}, "nzcv"},
    {"mov hi", {MOVhi(12, 3)}, {{3, 0xABCD}}, "NC", {{12, 0xABCD}}, "NzCv"},
    {"mov lo lo keeps flags", {MOVhi(1, 2)}, {{2, 0}}, "N", {{1, 0}}, "Nzcv"},
    {"cmp hi equal", {MOVhi(9, 0), CMPhi(9, 1)}, {{0, 7}, {1, 7}}, "", {}, "nZCv"},
    {"cmp hi r8 vs r10 less", {MOVhi(8, 0), MOVhi(10, 1), CMPhi(8, 10)}, {{0, 1}, {1, 2}}, "", {}, "Nzcv"},
    {"cmp hi lr vs r0", {MOVhi(LR, 0), CMPhi(LR, 1)}, {{0, 0x80000000}, {1, 1}}, "", {}, "nzCV"},
    {"mov r0, pc reads address + 4", {NOP, MOVhi(0, PC)}, {}, "", {{0, 0x20000006}}, "nzcv"},
    // Extends and byte reversal: no flags
    {"sxth", {SXTH(0, 1)}, {{1, 0x12348000}}, "", {{0, 0xFFFF8000}}, "nzcv"},
    {"sxtb", {SXTB(0, 1)}, {{1, 0x1234567F}}, "", {{0, 0x7F}}, "nzcv"},
    {"sxtb negative", {SXTB(0, 1)}, {{1, 0x00000080}}, "", {{0, 0xFFFFFF80}}, "nzcv"},
    {"uxth", {UXTH(0, 1)}, {{1, 0xFFFF8001}}, "", {{0, 0x8001}}, "nzcv"},
    {"uxtb", {UXTB(0, 1)}, {{1, 0xFFFFFF81}}, "", {{0, 0x81}}, "nzcv"},
    {"rev", {REV(0, 1)}, {{1, 0x12345678}}, "", {{0, 0x78563412}}, "nzcv"},
    {"rev16", {REV16(0, 1)}, {{1, 0x12345678}}, "", {{0, 0x34127856}}, "nzcv"},
    {"revsh", {REVSH(0, 1)}, {{1, 0x12345680}}, "", {{0, 0xFFFF8056}}, "nzcv"},
    {"revsh positive", {REVSH(0, 1)}, {{1, 0xFFFF7F12}}, "", {{0, 0x0000127F}}, "nzcv"},
    // Addresses
    {"adr aligns pc", {NOP, ADR(0, 1)}, {}, "", {{0, 0x20000008}}, "nzcv"},
    {"add rd, sp, imm", {ADDrsp(1, 3)}, {}, "", {{1, 0x2001C00C}}, "nzcv"},
    {"add sp imm", {ADDsp(2)}, {}, "", {{SP, 0x2001C008}}, "nzcv"},
    {"sub sp imm", {SUBsp(127)}, {}, "", {{SP, 0x2001C000 - 508}}, "nzcv"},
    // Loads and stores, every addressing form
    {"str ldr imm", {STRi(0, 1, 1), LDRi(2, 1, 1)}, {{0, 0xCAFEBABE}, {1, kD}}, "", {{2, 0xCAFEBABE}}, "nzcv"},
    {"strb ldrb imm", {STRBi(0, 1, 3), LDRBi(2, 1, 3), LDRi(3, 1, 0)}, {{0, 0x1FF}, {1, kD}}, "",
     {{2, 0xFF}, {3, 0xFF000000}}, "nzcv"},
    {"strh ldrh imm", {STRHi(0, 1, 1), LDRHi(2, 1, 1), LDRi(3, 1, 0)}, {{0, 0x18001}, {1, kD}}, "",
     {{2, 0x8001}, {3, 0x80010000}}, "nzcv"},
    {"str ldr reg", {STRr(0, 1, 2), LDRr(3, 1, 2)}, {{0, 0x11223344}, {1, kD}, {2, 8}}, "", {{3, 0x11223344}}, "nzcv"},
    {"strb ldrsb reg", {STRBr(0, 1, 2), LDRSBr(3, 1, 2), LDRBr(4, 1, 2)}, {{0, 0x80}, {1, kD}, {2, 1}}, "",
     {{3, 0xFFFFFF80}, {4, 0x80}}, "nzcv"},
    {"ldrsb positive", {STRBr(0, 1, 2), LDRSBr(3, 1, 2)}, {{0, 0x7F}, {1, kD}, {2, 1}}, "", {{3, 0x7F}}, "nzcv"},
    {"strh ldrsh reg", {STRHr(0, 1, 2), LDRSHr(3, 1, 2), LDRHr(4, 1, 2)}, {{0, 0x8000}, {1, kD}, {2, 2}}, "",
     {{3, 0xFFFF8000}, {4, 0x8000}}, "nzcv"},
    {"ldrsh positive", {STRHr(0, 1, 2), LDRSHr(3, 1, 2)}, {{0, 0x7FFF}, {1, kD}, {2, 2}}, "", {{3, 0x7FFF}}, "nzcv"},
    {"str ldr sp", {STRsp(0, 2), LDRsp(1, 2)}, {{0, 0x55AA}}, "", {{1, 0x55AA}}, "nzcv"},
    {"ldr literal", {LDRlit(0, 0), B(2), 0x5678, 0x1234}, {}, "", {{0, 0x12345678}}, "nzcv"},
    {"ldr literal from unaligned pc", {NOP, LDRlit(0, 1), B(4), NOP, 0x9ABC, 0xDEF0}, {}, "", {{0, 0xDEF09ABC}}, "nzcv"},
    // Multiple transfers
    {"push pop", {PUSH(0x03, true), MOVSi(0, 0), MOVSi(1, 0), POP(0x0C)}, {{0, 7}, {1, 8}}, "", {{2, 7}, {3, 8}, {SP, 0x2001BFFC}}, "nZcv"},
    {"push lr pop pc", {ADR(0, 2), ADDSi3(0, 0, 1), MOVhi(LR, 0), PUSH(0, true), POP(0, true), BKPT(1), MOVSi(5, 9)},
     {}, "", {{5, 9}, {SP, 0x2001C000}}, "nzcv"},
    {"stm writes back", {STM(0, 0x06)}, {{0, kD}, {1, 1}, {2, 2}}, "", {{0, kD + 8}}, "nzcv"},
    {"ldm writes back", {STM(0, 0x06), SUBSi8(0, 8), LDM(0, 0x18)}, {{0, kD}, {1, 11}, {2, 22}}, "",
     {{0, kD + 8}, {3, 11}, {4, 22}}, "nzCv"},
    {"ldm base in list: loaded value, no writeback", {STM(0, 0x06), SUBSi8(0, 8), LDM(0, 0x03)},
     {{0, kD}, {1, 0xAAAA}, {2, 0xBBBB}}, "", {{0, 0xAAAA}, {1, 0xBBBB}}, "nzCv"},
    {"stm base lowest in list stores original", {STM(1, 0x06), LDRi(3, 0, 0)},
     {{0, kD}, {1, kD}, {2, 5}}, "", {{1, kD + 8}, {3, kD}}, "nzcv"},
    // Branches
    {"b forward", {B(0), MOVSi(0, 1), MOVSi(1, 1)}, {}, "", {{0, 0}, {1, 1}}, "nzcv"},
    {"beq taken", {Bc(0, 0), MOVSi(0, 1)}, {}, "Z", {{0, 0}}, "nZcv"},
    {"beq not taken", {Bc(0, 0), MOVSi(0, 1)}, {}, "", {{0, 1}}, "nzcv"},
    {"bgt signed", {Bc(12, 0), MOVSi(0, 1)}, {}, "NV", {{0, 0}}, "NzcV"},
    {"ble taken on Z", {Bc(13, 0), MOVSi(0, 1)}, {}, "Z", {{0, 0}}, "nZcv"},
    {"bhi not taken on Z", {Bc(8, 0), MOVSi(0, 1)}, {}, "CZ", {{0, 1}}, "nzCv"},
    {"bcc taken", {Bc(3, 0), MOVSi(0, 1)}, {}, "", {{0, 0}}, "nzcv"},
    {"bl links", {NOP, 0xF000, 0xF802, MOVSi(0, 1), BKPT(2), MOVhi(1, LR)}, {}, "", {{1, 0x20000007}}, "nzcv"},
    {"bl backward", {B(2), MOVhi(1, LR), BKPT(3), BL(-8)}, {}, "", {{1, 0x2000000B}}, "nzcv"},
    {"bx to thumb address", {ADR(0, 1), ADDSi3(0, 0, 1), BX(0), MOVSi(1, 1), MOVSi(2, 2)}, {}, "", {{1, 0}, {2, 2}}, "nzcv"},
    {"blx links", {ADR(0, 1), ADDSi3(0, 0, 1), BLX(0), BKPT(4), MOVhi(1, LR)}, {}, "", {{1, 0x20000007}}, "nzcv"},
    {"mov pc branches", {ADR(0, 1), MOVhi(PC, 0), MOVSi(1, 1), NOP, MOVSi(1, 2)}, {}, "", {{1, 2}}, "nzcv"},
    {"add pc branches", {MOVSi(0, 2), ADDhi(PC, 0), MOVSi(1, 1), MOVSi(1, 2), MOVSi(1, 3)}, {}, "", {{1, 3}}, "nzcv"},
    // Status registers and hints
    {"msr mrs apsr", {MSR(kSysApsr, 0), MRS(1, kSysApsr)}, {{0, 0xA0000000}}, "", {{1, 0xA0000000}}, "NzCv"},
    {"mrs ipsr thread", {MRS(1, kSysIpsr)}, {{1, 5}}, "", {{1, 0}}, "nzcv"},
    // lr is a register like the others here (only sp and pc are UNPREDICTABLE)
    {"msr mrs through lr", {MSR(kSysApsr, LR), MRS(LR, kSysPrimask), MRS(2, kSysApsr)}, {{LR, 0x50000000}, {2, 7}},
     "", {{LR, 0}, {2, 0x50000000}}, "nZcV"},
    {"msr psp mrs psp", {MSR(kSysPsp, 0), MRS(1, kSysPsp), MRS(2, kSysMsp)}, {{0, 0x20018003}}, "",
     {{1, 0x20018000}, {2, 0x2001C000}}, "nzcv"},
    {"control spsel switches sp", {MSR(kSysPsp, 0), MSR(kSysControl, 1), MOVhi(2, SP), MRS(3, kSysMsp)},
     {{0, 0x20018000}, {1, 2}}, "", {{2, 0x20018000}, {3, 0x2001C000}}, "nzcv"},
    {"cpsid sets primask", {CPSID, MRS(0, kSysPrimask)}, {}, "", {{0, 1}}, "nzcv"},
    {"cpsie clears primask", {CPSID, CPSIE, MRS(0, kSysPrimask)}, {{0, 9}}, "", {{0, 0}}, "nzcv"},
    {"hints and barriers", {NOP, YIELD, SEV, WFE, DMB(), DSB(), ISB(), MOVSi(0, 1)}, {}, "", {{0, 1}}, "nzcv"},
};

// CoreFixture supplies the core, bus and scheduler, and WithParamInterface adds GetParam() to a
// fixture that is not itself parameterized. Each row runs as its own test on a new fixture object,
// so no row builds on the registers of the one before.
class Instructions : public CoreFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(Instructions, RegistersAndFlags) {
  const Case& c = GetParam();
  Program p(c.code);
  // Ends the straight-line rows. Branch rows also place a BKPT with a number on the path that must
  // be jumped over: landing there gives the same stop reason, and the mistake shows up in the
  // registers, which the skipped tail has not set.
  p << BKPT();
  // Comes before the register and flag writes, so that the row's inputs replace the state it
  // leaves.
  start(p);
  for (auto [r, v] : c.in) cpu.set_reg(r, v);
  // Bit 24 is the Thumb bit, which an ARMv6-M core needs set to execute at all. The whole register
  // is written, so the exception number becomes 0 (thread mode), as "mrs ipsr thread" expects.
  // With "CV" the value is 0x31000000.
  cpu.set_xpsr(flags_of(c.flags_in) | (1u << 24));
  // Stops this test at once on any other stop reason, since the registers would say nothing about
  // the instruction. The listing and the last fault show where it went.
  ASSERT_EQ(run(), CpuStop::kBkpt) << p.listing(kCode) << cpu.last_fault();
  for (auto [r, v] : c.out) {
    // A mismatch does not end the loop, so one failing run reports all wrong registers and the
    // flags as well.
    EXPECT_EQ(cpu.reg(r), v) << "r" << r << "\n" << p.listing(kCode);
  }
  // Compared as text so that a failure reads as "nzCv" against "nzcv" rather than as two hex
  // words.
  EXPECT_EQ(flags_text(cpu.xpsr()), c.flags_out) << p.listing(kCode);
}

INSTANTIATE_TEST_SUITE_P(Table, Instructions, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p) {
                             // The cast matters because std::isalnum is undefined for negative
                             // char values. As an example, "lsls #1 carry out" becomes
                             // "lsls__1_carry_out".
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return n;
                         });

// Cycle table figures as the run loop counts them.
TEST_F(CoreFixture, CyclesFollowTheTable) {
  struct CycleCase {
    // Plain halfwords, so the two-halfword BL is spelled out as 0xF000, 0xF800: offset 0, which
    // lands on the BKPT right behind it. B(-2) likewise goes to the next instruction, since its
    // offset counts from its address + 4, and still costs a taken branch.
    std::vector<H> code;
    uint64_t cycles;  // without the final BKPT (which costs nothing)
  } cases[] = {
      {{MOVSi(0, 1)}, 1},
      {{MULS(0, 1)}, 1},
      {{LDRsp(0, 0)}, 2},
      {{STRsp(0, 0)}, 2},
      {{B(-2)}, 3},
      {{Bc(0, 0)}, 1},             // Z clear: not taken
      {{PUSH(0x0F, true)}, 6},     // 1 + 5
      {{PUSH(0x03), POP(0x03)}, 6},
      {{0xF000, 0xF800}, 4},       // BL to the next instruction
  };
  // Unlike the table tests, these cases share one core and one scheduler, so program and clock
  // have to be set up anew on every pass.
  for (const auto& c : cases) {
    Program p;
    for (H h : c.code) p << h;
    p << BKPT();
    start(p);
    // The scheduler's time is the cycle count here. Without this reset a case would also be
    // charged with the cycles of the cases before it.
    sched.set_now(0);
    // A wrong stop reason leaves the whole test, and the remaining cases do not run. A wrong cycle
    // count below is only recorded and the loop goes on.
    ASSERT_EQ(run(), CpuStop::kBkpt) << p.listing(kCode);
    EXPECT_EQ(sched.now(), c.cycles) << p.listing(kCode);
  }
}

}  // namespace
}  // namespace labsim::thumb
