// The counter's path through one recorded loop pass (see counting_loop.h).
// "Counter" below means any value that is the counter plus a constant: it
// differs from pass to pass by the step, and nothing but the closing branch
// may depend on it.
#include "sim/cpu/counting_loop.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "sim/bus/bus.h"
#include "sim/cpu/alu.h"

namespace labsim {

namespace {

constexpr unsigned kN = 8, kZ = 4, kC = 2, kV = 1;

// The flags a condition tests.
unsigned flags_of_condition(unsigned cond) {
  switch (cond >> 1) {
    case 0: return kZ;            // eq, ne
    case 1: return kC;            // cs, cc
    case 2: return kN;            // mi, pl
    case 3: return kV;            // vs, vc
    case 4: return kC | kZ;       // hi, ls
    case 5: return kN | kV;       // ge, lt
    case 6: return kN | kZ | kV;  // gt, le
    default: return kN | kZ | kC | kV;
  }
}

class Tracker {
 public:
  Tracker(unsigned reg, const std::vector<uint32_t>& changed, const uint8_t* sram)
      : sram_(sram), words_(changed) {
    regs_ = 1u << reg;
    flags_ = kN | kZ | kC | kV;  // at the loop head they are the last pass's compare
  }

  bool reg(unsigned n) const { return (regs_ >> n) & 1u; }
  void set_reg(unsigned n, bool counter) {
    regs_ = counter ? regs_ | (1u << n) : regs_ & ~(1u << n);
  }
  bool word(uint32_t addr) const {
    return std::find(words_.begin(), words_.end(), addr & ~3u) != words_.end();
  }
  bool set_word(uint32_t addr, bool counter) {
    const uint32_t w = addr & ~3u;
    auto it = std::find(words_.begin(), words_.end(), w);
    if (counter) {
      // The log shows vector table writes: a counter there would differ.
      if (w >= Bus::kVectorTable && w < Bus::kVectorTable + 4 * 128) return false;
      if (it == words_.end()) words_.push_back(w);
    } else if (it != words_.end()) {
      words_.erase(it);
    }
    return true;
  }
  // A word access of `reg_n` at addr: store or load.
  bool store_word(uint32_t addr, unsigned n) { return set_word(addr, reg(n)); }
  void load_word(uint32_t addr, unsigned n) { set_reg(n, word(addr)); }
  // A byte or halfword access: no counter in the register or the word.
  bool store_part(uint32_t addr, unsigned n) { return !reg(n) && !word(addr); }
  bool load_part(uint32_t addr, unsigned n) {
    set_reg(n, false);
    return !word(addr);
  }

  // Flags set from a non-counter value / from a counter compare.
  void plain_flags(unsigned set) {
    flags_ &= ~set;
    if (compare_seen_) setter_after_compare_ = true;
  }
  bool reads_counter_flags(unsigned read) const { return (flags_ & read) != 0; }

  uint16_t halfword(uint32_t addr) const {
    uint16_t h;
    std::memcpy(&h, sram_ + (addr - Bus::kSramBase), 2);
    return h;
  }

  const uint8_t* sram_;
  uint32_t regs_;
  unsigned flags_;
  std::vector<uint32_t> words_;
  bool compare_seen_ = false;
  bool setter_after_compare_ = false;
};

}  // namespace

bool analyse_counting_pass(const TraceEntry* trace, size_t count, uint32_t branch_pc, unsigned reg,
                           const std::vector<uint32_t>& changed_words, const uint8_t* sram,
                           CountingPass* out) {
  if (count == 0 || reg > 12 || trace[count - 1].r[15] != branch_pc) return false;
  Tracker t(reg, changed_words, sram);
  CountingPass p;
  p.reg = reg;
  // The counter at a compare: record it.
  auto compare = [&](bool adds, uint32_t x, uint32_t y) {
    t.flags_ = kN | kZ | kC | kV;
    t.compare_seen_ = true;
    t.setter_after_compare_ = false;
    p.has_compare = true;
    p.compare_adds = adds;
    p.compare_x = x;
    p.compare_y = y;
  };
  for (size_t i = 0; i < count; ++i) {
    const uint32_t* r = trace[i].r;
    const uint32_t pc = r[15];
    const uint32_t op = t.halfword(pc);
    const bool last = i + 1 == count;
    const unsigned top5 = op >> 11;
    const unsigned rd = op & 7u, rn = (op >> 3) & 7u, rm = (op >> 6) & 7u, r8 = (op >> 8) & 7u;
    if (top5 <= 2) {  // LSLS/LSRS/ASRS #imm; LSLS #0 is MOVS rd, rm
      if (top5 == 0 && ((op >> 6) & 31u) == 0) {
        t.set_reg(rd, t.reg(rn));
        t.plain_flags(kN | kZ);
        if (t.reg(rn)) t.flags_ |= kN | kZ;  // flags of a counter, not from a compare
      } else {
        if (t.reg(rn)) return false;
        t.set_reg(rd, false);
        t.plain_flags(kN | kZ | kC);
      }
    } else if (top5 == 3) {  // ADDS/SUBS register or 3-bit immediate
      const bool imm = (op >> 10) & 1u, sub = (op >> 9) & 1u;
      if (imm && t.reg(rn)) {
        t.set_reg(rd, true);
        compare(!sub, r[rn], rm);
      } else {
        if (t.reg(rn) || (!imm && t.reg(rm))) return false;
        t.set_reg(rd, false);
        t.plain_flags(kN | kZ | kC | kV);
      }
    } else if (top5 == 4) {  // MOVS rd, #imm8
      t.set_reg(r8, false);
      t.plain_flags(kN | kZ);
    } else if (top5 <= 7) {  // CMP / ADDS / SUBS rdn, #imm8
      const uint32_t imm = op & 0xFFu;
      if (t.reg(r8)) {
        compare(top5 == 6, r[r8], imm);
      } else {
        if (top5 != 5) t.set_reg(r8, false);
        t.plain_flags(kN | kZ | kC | kV);
      }
    } else if ((op >> 10) == 0x10) {  // data processing, register
      const unsigned opc = (op >> 6) & 15u, src = rn, dn = rd;
      if (opc == 10 && t.reg(dn) && !t.reg(src)) {  // CMP counter, register
        compare(false, r[dn], r[src]);
        continue;
      }
      if (t.reg(dn) || t.reg(src)) return false;
      if ((opc == 5 || opc == 6) && t.reads_counter_flags(kC)) return false;  // ADCS, SBCS
      if (opc != 8 && opc != 10 && opc != 11) t.set_reg(dn, false);
      if (opc == 5 || opc == 6 || opc == 9 || opc == 10 || opc == 11) {
        t.plain_flags(kN | kZ | kC | kV);
      } else {
        t.plain_flags(kN | kZ);  // shifts by a register may keep C: it stays as it was
      }
    } else if ((op >> 10) == 0x11) {  // ADD/CMP/MOV high registers, BX, BLX
      const unsigned opc = (op >> 8) & 3u;
      const unsigned dn = (op & 7u) | ((op >> 4) & 8u), src = (op >> 3) & 15u;
      if (opc == 2) {  // MOV
        if (dn == 15 && t.reg(src)) return false;
        if (dn == 13 && t.reg(src)) return false;
        t.set_reg(dn, t.reg(src));
      } else if (opc == 1) {  // CMP
        if (t.reg(dn) && !t.reg(src)) {
          compare(false, r[dn], src == 15 ? r[15] + 4 : r[src]);
        } else {
          if (t.reg(dn) || t.reg(src)) return false;
          t.plain_flags(kN | kZ | kC | kV);
        }
      } else if (opc == 0) {  // ADD
        if (t.reg(dn) || t.reg(src)) return false;
        t.set_reg(dn, false);
      } else {  // BX / BLX
        if (t.reg(src)) return false;
        if ((op >> 7) & 1u) t.set_reg(14, false);
      }
    } else if (top5 == 9) {  // LDR literal
      t.load_word(((pc + 4) & ~3u) + 4 * (op & 0xFFu), r8);
    } else if ((op >> 12) == 5) {  // load/store, register offset
      if (t.reg(rn) || t.reg(rm)) return false;
      const uint32_t addr = r[rn] + r[rm];
      switch ((op >> 9) & 7u) {
        case 0: if (!t.store_word(addr, rd)) return false; break;             // STR
        case 1: case 2: if (!t.store_part(addr, rd)) return false; break;     // STRH, STRB
        case 4: t.load_word(addr, rd); break;                                 // LDR
        default: if (!t.load_part(addr, rd)) return false; break;             // LDRSB/H, LDRB/H
      }
    } else if ((op >> 13) == 3 || (op >> 12) == 8) {  // load/store, immediate offset
      if (t.reg(rn)) return false;
      const bool load = (op >> 11) & 1u;
      const uint32_t imm = (op >> 6) & 31u;
      if ((op >> 12) == 6) {  // word
        const uint32_t addr = r[rn] + 4 * imm;
        if (load) {
          t.load_word(addr, rd);
        } else if (!t.store_word(addr, rd)) {
          return false;
        }
      } else {
        const uint32_t addr = r[rn] + ((op >> 12) == 7 ? imm : 2 * imm);
        if (!(load ? t.load_part(addr, rd) : t.store_part(addr, rd))) return false;
      }
    } else if ((op >> 12) == 9) {  // load/store, sp-relative word
      if (t.reg(13)) return false;
      const uint32_t addr = r[13] + 4 * (op & 0xFFu);
      if ((op >> 11) & 1u) {
        t.load_word(addr, r8);
      } else if (!t.store_word(addr, r8)) {
        return false;
      }
    } else if ((op >> 12) == 0xA) {  // ADR, ADD rd, sp, #imm
      if (((op >> 11) & 1u) && t.reg(13)) return false;
      t.set_reg(r8, false);
    } else if ((op >> 12) == 0xB) {  // miscellaneous
      if ((op & 0xFF00u) == 0xB000u) {  // ADD/SUB sp, #imm
        if (t.reg(13)) return false;
      } else if ((op & 0xFF00u) == 0xB200u || (op & 0xFF00u) == 0xBA00u) {  // extend, reverse
        if (t.reg(rn)) return false;
        t.set_reg(rd, false);
      } else if ((op & 0xFE00u) == 0xB400u || (op & 0xFE00u) == 0xBC00u) {  // PUSH / POP
        if (t.reg(13)) return false;
        const bool push = (op & 0xFE00u) == 0xB400u;
        uint32_t list = op & 0xFFu;
        if ((op >> 8) & 1u) list |= push ? 1u << 14 : 1u << 15;
        uint32_t addr = push ? r[13] - 4 * static_cast<uint32_t>(std::popcount(list)) : r[13];
        for (unsigned n = 0; n < 16; ++n) {
          if (!((list >> n) & 1u)) continue;
          if (push) {
            if (!t.store_word(addr, n)) return false;
          } else {
            t.load_word(addr, n);
            if (n == 15 && t.reg(15)) return false;
          }
          addr += 4;
        }
      } else if ((op & 0xFFE8u) == 0xB660u || (op & 0xFF00u) == 0xBF00u) {
        // CPS, hints: no register
      } else {
        return false;  // BKPT and the rest
      }
    } else if ((op >> 12) == 0xC) {  // STM / LDM
      if (t.reg(r8)) return false;
      const bool load = (op >> 11) & 1u;
      uint32_t addr = r[r8];
      for (unsigned n = 0; n < 8; ++n) {
        if (!((op >> n) & 1u)) continue;
        if (load) {
          t.load_word(addr, n);
        } else if (!t.store_word(addr, n)) {
          return false;
        }
        addr += 4;
      }
      if (load && ((op >> r8) & 1u) == 0) t.set_reg(r8, false);
    } else if ((op >> 12) == 0xD) {  // B<cond>, UDF, SVC
      const unsigned cond = (op >> 8) & 15u;
      if (cond >= 14) return false;
      if (t.reads_counter_flags(flags_of_condition(cond))) {
        // Only the closing branch tests the counter, on the compare's flags.
        if (!last || !t.compare_seen_ || t.setter_after_compare_) return false;
        p.condition = cond;
      }
    } else if (top5 == 0x1C) {  // B
    } else {  // 32-bit: BL only
      const uint16_t hw2 = t.halfword(pc + 2);
      if (top5 != 0x1E || (hw2 & 0xD000u) != 0xD000u) return false;
      t.set_reg(14, false);
    }
    if (t.reg(15)) return false;
  }
  // What carries the counter at the end is exactly what the pass changed:
  // its register and the changed words.
  if (t.regs_ != (1u << reg)) return false;
  std::vector<uint32_t> a = t.words_, b = changed_words;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b) return false;
  if (p.condition == 14) {
    // The closing branch does not test the counter: the pass must leave
    // every flag as each pass does, from no counter.
    if (t.flags_ != 0) return false;
    p.has_compare = false;
  }
  *out = p;
  return true;
}

unsigned counting_flags(const CountingPass& p, uint32_t x) {
  const AddResult s = p.compare_adds ? add_with_carry(x, p.compare_y, false)
                                     : add_with_carry(x, ~p.compare_y, true);
  return ((s.value >> 31) != 0 ? kN : 0) | (s.value == 0 ? kZ : 0) | (s.carry ? kC : 0) |
         (s.overflow ? kV : 0);
}

bool counting_branch_taken(const CountingPass& p, uint32_t x) {
  if (!p.has_compare) return true;
  const unsigned f = counting_flags(p, x);
  return condition_passed(p.condition, (f & kN) != 0, (f & kZ) != 0, (f & kC) != 0, (f & kV) != 0);
}

uint64_t counting_passes(const CountingPass& p, uint64_t cap) {
  if (!p.has_compare) return cap;
  // NE with an odd step: the first pass whose compare gives zero, solved
  // modulo 2^32 (the step's inverse by Newton's iteration).
  if (p.condition == 1 && (p.step & 1u) != 0) {
    const uint32_t target = p.compare_adds ? 0u - p.compare_y : p.compare_y;
    uint32_t inv = p.step;
    for (int k = 0; k < 5; ++k) inv *= 2u - p.step * inv;
    const uint32_t j = (target - p.compare_x) * inv;  // compare_x + j * step == target
    const uint64_t first_zero = j == 0 ? uint64_t{1} << 32 : j;
    return std::min(cap, first_zero - 1);
  }
  // Otherwise pass by pass (each costs a few host instructions, far less
  // than the pass), at most 2^20 at a time.
  const uint64_t most = std::min<uint64_t>(cap, uint64_t{1} << 20);
  uint64_t n = 0;
  uint32_t x = p.compare_x;
  while (n < most) {
    x += p.step;
    if (!counting_branch_taken(p, x)) break;
    ++n;
  }
  return n;
}

}  // namespace labsim
