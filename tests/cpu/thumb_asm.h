// A tiny Thumb encoder for the core's tests, written from the manual's
// encoding diagrams independently of the decoder table, and a fixture with
// a bare core (bus, scheduler, SRAM program) that runs to a BKPT.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/bus/scheduler.h"
#include "sim/cpu/cpu.h"
#include "sim/cpu/disasm.h"

namespace labsim::thumb {

using H = uint16_t;
// These go with encoders that take all four register bits, such as ADDhi, MOVhi and BX. The
// encoders do not range-check registers or immediates: 13 given as d to LSLSi would spill its bit
// 3 into the field of m.
constexpr unsigned SP = 13, LR = 14, PC = 15;

// Shifts and arithmetic with immediates
constexpr H LSLSi(unsigned d, unsigned m, unsigned imm5) { return H(0x0000 | imm5 << 6 | m << 3 | d); }
// An imm5 of 0 means a shift by 32 here and in ASRSi, while in LSLSi it means no shift.
constexpr H LSRSi(unsigned d, unsigned m, unsigned imm5) { return H(0x0800 | imm5 << 6 | m << 3 | d); }
constexpr H ASRSi(unsigned d, unsigned m, unsigned imm5) { return H(0x1000 | imm5 << 6 | m << 3 | d); }
constexpr H ADDSr(unsigned d, unsigned n, unsigned m) { return H(0x1800 | m << 6 | n << 3 | d); }
constexpr H SUBSr(unsigned d, unsigned n, unsigned m) { return H(0x1A00 | m << 6 | n << 3 | d); }
constexpr H ADDSi3(unsigned d, unsigned n, unsigned imm3) { return H(0x1C00 | imm3 << 6 | n << 3 | d); }
constexpr H SUBSi3(unsigned d, unsigned n, unsigned imm3) { return H(0x1E00 | imm3 << 6 | n << 3 | d); }
// With an 8-bit immediate the register moves up to bits 10..8, so MOVSi(1, 4) is 0x2104. An
// immediate above 255 would change the register.
constexpr H MOVSi(unsigned d, unsigned imm8) { return H(0x2000 | d << 8 | imm8); }
constexpr H CMPi(unsigned n, unsigned imm8) { return H(0x2800 | n << 8 | imm8); }
constexpr H ADDSi8(unsigned d, unsigned imm8) { return H(0x3000 | d << 8 | imm8); }
constexpr H SUBSi8(unsigned d, unsigned imm8) { return H(0x3800 | d << 8 | imm8); }
// Data processing, register: opcode in bits 9..6
constexpr H DP(unsigned opc, unsigned dn, unsigned m) { return H(0x4000 | opc << 6 | m << 3 | dn); }
constexpr H ANDS(unsigned d, unsigned m) { return DP(0, d, m); }
constexpr H EORS(unsigned d, unsigned m) { return DP(1, d, m); }
constexpr H LSLSr(unsigned d, unsigned m) { return DP(2, d, m); }
constexpr H LSRSr(unsigned d, unsigned m) { return DP(3, d, m); }
constexpr H ASRSr(unsigned d, unsigned m) { return DP(4, d, m); }
constexpr H ADCS(unsigned d, unsigned m) { return DP(5, d, m); }
constexpr H SBCS(unsigned d, unsigned m) { return DP(6, d, m); }
constexpr H RORS(unsigned d, unsigned m) { return DP(7, d, m); }
constexpr H TST(unsigned n, unsigned m) { return DP(8, n, m); }
// The register to negate goes in the m field and the result in dn: the instruction computes 0 - n.
constexpr H RSBS(unsigned d, unsigned n) { return DP(9, d, n); }
constexpr H CMPr(unsigned n, unsigned m) { return DP(10, n, m); }
constexpr H CMN(unsigned n, unsigned m) { return DP(11, n, m); }
constexpr H ORRS(unsigned d, unsigned m) { return DP(12, d, m); }
constexpr H MULS(unsigned d, unsigned n) { return DP(13, d, n); }
constexpr H BICS(unsigned d, unsigned m) { return DP(14, d, m); }
constexpr H MVNS(unsigned d, unsigned m) { return DP(15, d, m); }
// High registers
constexpr H ADDhi(unsigned d, unsigned m) { return H(0x4400 | (d & 8) << 4 | m << 3 | (d & 7)); }
// The first register is split: its bit 3 goes to bit 7 and the rest to bits 2..0, while m stays
// whole in bits 6..3. CMPhi(9, 2) is 0x4500 | 0x80 | 0x10 | 1 = 0x4591.
constexpr H CMPhi(unsigned n, unsigned m) { return H(0x4500 | (n & 8) << 4 | m << 3 | (n & 7)); }
constexpr H MOVhi(unsigned d, unsigned m) { return H(0x4600 | (d & 8) << 4 | m << 3 | (d & 7)); }
constexpr H BX(unsigned m) { return H(0x4700 | m << 3); }
constexpr H BLX(unsigned m) { return H(0x4780 | m << 3); }
// Loads and stores
constexpr H LDRlit(unsigned t, unsigned imm8) { return H(0x4800 | t << 8 | imm8); }
constexpr H LSr(unsigned opb, unsigned t, unsigned n, unsigned m) { return H(0x5000 | opb << 9 | m << 6 | n << 3 | t); }
constexpr H STRr(unsigned t, unsigned n, unsigned m) { return LSr(0, t, n, m); }
constexpr H STRHr(unsigned t, unsigned n, unsigned m) { return LSr(1, t, n, m); }
constexpr H STRBr(unsigned t, unsigned n, unsigned m) { return LSr(2, t, n, m); }
constexpr H LDRSBr(unsigned t, unsigned n, unsigned m) { return LSr(3, t, n, m); }
constexpr H LDRr(unsigned t, unsigned n, unsigned m) { return LSr(4, t, n, m); }
constexpr H LDRHr(unsigned t, unsigned n, unsigned m) { return LSr(5, t, n, m); }
constexpr H LDRBr(unsigned t, unsigned n, unsigned m) { return LSr(6, t, n, m); }
constexpr H LDRSHr(unsigned t, unsigned n, unsigned m) { return LSr(7, t, n, m); }
// In the immediate forms imm5 counts units of the access size, not bytes: with 1, STRi stores at n
// + 4, STRHi at n + 2 and STRBi at n + 1.
constexpr H STRi(unsigned t, unsigned n, unsigned imm5) { return H(0x6000 | imm5 << 6 | n << 3 | t); }
constexpr H LDRi(unsigned t, unsigned n, unsigned imm5) { return H(0x6800 | imm5 << 6 | n << 3 | t); }
constexpr H STRBi(unsigned t, unsigned n, unsigned imm5) { return H(0x7000 | imm5 << 6 | n << 3 | t); }
constexpr H LDRBi(unsigned t, unsigned n, unsigned imm5) { return H(0x7800 | imm5 << 6 | n << 3 | t); }
constexpr H STRHi(unsigned t, unsigned n, unsigned imm5) { return H(0x8000 | imm5 << 6 | n << 3 | t); }
constexpr H LDRHi(unsigned t, unsigned n, unsigned imm5) { return H(0x8800 | imm5 << 6 | n << 3 | t); }
// Here imm8 counts words, so 255 reaches 1020 bytes above SP.
constexpr H STRsp(unsigned t, unsigned imm8) { return H(0x9000 | t << 8 | imm8); }
constexpr H LDRsp(unsigned t, unsigned imm8) { return H(0x9800 | t << 8 | imm8); }
constexpr H ADR(unsigned d, unsigned imm8) { return H(0xA000 | d << 8 | imm8); }
constexpr H ADDrsp(unsigned d, unsigned imm8) { return H(0xA800 | d << 8 | imm8); }
// Miscellaneous
constexpr H ADDsp(unsigned imm7) { return H(0xB000 | imm7); }
constexpr H SUBsp(unsigned imm7) { return H(0xB080 | imm7); }
constexpr H SXTH(unsigned d, unsigned m) { return H(0xB200 | m << 3 | d); }
constexpr H SXTB(unsigned d, unsigned m) { return H(0xB240 | m << 3 | d); }
constexpr H UXTH(unsigned d, unsigned m) { return H(0xB280 | m << 3 | d); }
constexpr H UXTB(unsigned d, unsigned m) { return H(0xB2C0 | m << 3 | d); }
// Bit i of list stands for ri, r0 to r7, and LR has its own bit 8. PUSH(1u << 1) is 0xB402.
constexpr H PUSH(unsigned list, bool lr = false) { return H(0xB400 | (lr ? 0x100 : 0) | list); }
constexpr H POP(unsigned list, bool pc = false) { return H(0xBC00 | (pc ? 0x100 : 0) | list); }
constexpr H CPSIE = 0xB662, CPSID = 0xB672;
constexpr H REV(unsigned d, unsigned m) { return H(0xBA00 | m << 3 | d); }
constexpr H REV16(unsigned d, unsigned m) { return H(0xBA40 | m << 3 | d); }
constexpr H REVSH(unsigned d, unsigned m) { return H(0xBAC0 | m << 3 | d); }
constexpr H BKPT(unsigned imm8 = 0) { return H(0xBE00 | imm8); }
constexpr H NOP = 0xBF00, YIELD = 0xBF10, WFE = 0xBF20, WFI = 0xBF30, SEV = 0xBF40;
constexpr H STM(unsigned n, unsigned list) { return H(0xC000 | n << 8 | list); }
// The base ends up past the loaded words unless n itself is in list; then it keeps the loaded
// value.
constexpr H LDM(unsigned n, unsigned list) { return H(0xC800 | n << 8 | list); }
// Branches: offsets in bytes from the instruction's address + 4
constexpr H Bc(unsigned cond, int offset) { return H(0xD000 | cond << 8 | ((offset >> 1) & 0xFF)); }
// UDF and SVC occupy conditions 14 and 15 of the Bc pattern, so a cond passed to Bc must stay
// below 14.
constexpr H UDF(unsigned imm8) { return H(0xDE00 | imm8); }
constexpr H SVC(unsigned imm8) { return H(0xDF00 | imm8); }
// The mask keeps the low bits of a negative offset and silently wraps one outside -2048 to 2046.
// B(-4) puts 0x7FE in the field, the same halfword as B_SELF.
constexpr H B(int offset) { return H(0xE000 | ((offset >> 1) & 0x7FF)); }
constexpr H B_SELF = 0xE7FE;
// 32-bit: two halfwords, appended by the caller
inline std::vector<H> BL(int offset) {
  // The fields below use bits 0 to 22 of imm, so the zero shifted in at the top does no harm; the
  // sign travels separately in s.
  uint32_t imm = static_cast<uint32_t>(offset) >> 1;
  uint32_t s = (offset < 0) ? 1 : 0;
  uint32_t imm10 = (imm >> 11) & 0x3FF, imm11 = imm & 0x7FF;
  uint32_t i1 = (imm >> 22) & 1, i2 = (imm >> 21) & 1;
  // The encoding stores the two high offset bits as NOT(i XOR s), so a short branch in either
  // direction has j1 = j2 = 1. BL(-4) has s = 1, imm10 = 0x3FF and imm11 = 0x7FE, giving 0xF7FF
  // 0xFFFE.
  uint32_t j1 = (~(i1 ^ s)) & 1, j2 = (~(i2 ^ s)) & 1;
  return {H(0xF000 | s << 10 | imm10), H(0xD000 | j1 << 13 | j2 << 11 | imm11)};
}
inline std::vector<H> MSR(unsigned sysm, unsigned n) { return {H(0xF380 | n), H(0x8800 | sysm)}; }
inline std::vector<H> MRS(unsigned d, unsigned sysm) { return {H(0xF3EF), H(0x8000 | d << 8 | sysm)}; }
inline std::vector<H> DSB() { return {0xF3BF, 0x8F4F}; }
inline std::vector<H> DMB() { return {0xF3BF, 0x8F5F}; }
inline std::vector<H> ISB() { return {0xF3BF, 0x8F6F}; }
// The top four bits of imm16 go in the first halfword and the low twelve in the second:
// UDFW(0x1234) is 0xF7F1 0xA234.
inline std::vector<H> UDFW(unsigned imm16) {
  return {H(0xF7F0 | (imm16 >> 12)), H(0xA000 | (imm16 & 0xFFF))};
}
constexpr unsigned kSysApsr = 0, kSysIpsr = 5, kSysMsp = 8, kSysPsp = 9, kSysPrimask = 16,
                   kSysControl = 20;

// One instruction (or literal halfword) of a program: 16 or 32 bits.
struct Piece {
  std::vector<H> h;
  // Both constructors are implicit so that a braced Program can mix halfwords and vectors. The
  // braces here make a one-element vector; parentheses would make x zero halfwords.
  Piece(H x) : h{x} {}
  Piece(std::vector<H> v) : h(std::move(v)) {}
};

// A program: halfwords, with 32-bit encodings spliced in.
struct Program {
  std::vector<H> code;
  Program() = default;
  Program(std::initializer_list<Piece> list) {
    for (const Piece& p : list) code.insert(code.end(), p.h.begin(), p.h.end());
  }
  explicit Program(const std::vector<Piece>& list) {
    for (const Piece& p : list) code.insert(code.end(), p.h.begin(), p.h.end());
  }
  Program& operator<<(H h) {
    code.push_back(h);
    return *this;
  }
  Program& operator<<(const std::vector<H>& v) {
    code.insert(code.end(), v.begin(), v.end());
    return *this;
  }
  // The low half goes first, as a little-endian word load expects: word(0x12345678) appends
  // 0x5678, then 0x1234.
  Program& word(uint32_t w) {  // a literal word (caller keeps it aligned)
    code.push_back(H(w & 0xFFFF));
    code.push_back(H(w >> 16));
    return *this;
  }
  std::string listing(uint32_t base) const {
    std::string out;
    for (size_t i = 0; i < code.size(); ++i) {
      char buf[24];
      std::snprintf(buf, sizeof buf, "  %08X  %04X  ", base + 2 * unsigned(i), code[i]);
      // Top five bits of 0x1D, 0x1E or 0x1F mark the first half of a 32-bit instruction; B, at
      // 0x1C, is still 16 bits.
      bool wide = (code[i] >> 11) >= 0x1D;
      // A prefix that ends the program gets 0 as its second half, which avoids a read past the end
      // of code.
      out += buf + disassemble(base + 2 * unsigned(i), code[i], wide && i + 1 < code.size() ? code[i + 1] : 0) + "\n";
      if (wide) ++i;
    }
    return out;
  }
};

// A bare core with its bus and clock; programs run from kCode.
class CoreFixture : public ::testing::Test {
 protected:
  static constexpr uint32_t kCode = 0x20000000u;
  static constexpr uint32_t kData = 0x20010000u;
  static constexpr uint32_t kStack = 0x2001C000u;

  // cpu is built from bus and sched, so it has to stay declared after them.
  Bus bus;
  Scheduler sched;
  Cpu cpu{bus, sched};

  // Copies the halfwords in host byte order, which is Thumb's order on a little-endian host.
  // Nothing checks the bounds: at must not lie below Bus::kSramBase, and the program must fit in
  // SRAM from there.
  void load(const Program& p, uint32_t at = kCode) {
    std::memcpy(bus.sram() + (at - Bus::kSramBase), p.code.data(), p.code.size() * 2);
  }
  void start(const Program& p) {
    load(p);
    cpu.reset(kCode | 1u, kStack);
  }
  // Vector slot n -> handler address (Thumb bit set).
  void vector(unsigned n, uint32_t handler) {
    uint32_t v = handler | 1u;
    // Slots are four bytes wide: slot 11, SVCall, lies 44 bytes into the table.
    std::memcpy(bus.sram() + (Bus::kVectorTable - Bus::kSramBase) + 4 * n, &v, 4);
  }
  uint32_t word_at(uint32_t addr) { return bus.peek(addr, Width::k32).value; }
  void set_word(uint32_t addr, uint32_t v) { bus.poke(addr, Width::k32, v); }
  // cpu.run takes an absolute time, so the budget is added to the clock and a later run gets its
  // full cycles too. The returned stop tells a BKPT from a spent budget.
  CpuStop run(uint64_t cycles = 100000) { return cpu.run(sched.now() + cycles); }
};

}  // namespace labsim::thumb
