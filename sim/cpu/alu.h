// Pure arithmetic helpers of the Thumb instruction set: addition with carry
// and overflow, shifts with carry out, condition checks. Each follows the
// architecture manual's pseudocode of the same name.
#pragma once

#include <cstdint>

namespace labsim {

struct AddResult {
  uint32_t value;
  bool carry;
  bool overflow;
};

// AddWithCarry(x, y, carry_in): the sum and its unsigned carry and signed overflow.
constexpr AddResult add_with_carry(uint32_t x, uint32_t y, bool carry_in) {
  uint64_t unsigned_sum = uint64_t{x} + uint64_t{y} + (carry_in ? 1u : 0u);
  uint32_t result = static_cast<uint32_t>(unsigned_sum);
  bool carry = (unsigned_sum >> 32) != 0;
  // Overflow when both operands have the same sign and the result's sign differs.
  bool overflow = ((~(x ^ y) & (x ^ result)) >> 31) != 0;
  return {result, carry, overflow};
}

// AddWithCarry(x, y, '0') and AddWithCarry(x, NOT(y), '1') (x - y: the
// carry is NOT borrow), from the host's own carry and overflow.
constexpr AddResult add_flags(uint32_t x, uint32_t y) {
  uint32_t result = 0;
  int32_t signed_result = 0;
  const bool carry = __builtin_add_overflow(x, y, &result);
  const bool overflow = __builtin_add_overflow(static_cast<int32_t>(x), static_cast<int32_t>(y), &signed_result);
  return {result, carry, overflow};
}
constexpr AddResult sub_flags(uint32_t x, uint32_t y) {
  int32_t signed_result = 0;
  const bool overflow = __builtin_sub_overflow(static_cast<int32_t>(x), static_cast<int32_t>(y), &signed_result);
  return {x - y, x >= y, overflow};
}

struct ShiftResult {
  uint32_t value;
  bool carry;
};

// Shift_C for the register-specified shifts: `amount` is the bottom byte of
// the shift register (0..255); an amount of 0 keeps the value and the carry.
constexpr ShiftResult lsl_c(uint32_t v, unsigned amount, bool carry_in) {
  if (amount == 0) return {v, carry_in};
  if (amount < 32) return {v << amount, ((v >> (32 - amount)) & 1u) != 0};
  if (amount == 32) return {0, (v & 1u) != 0};
  return {0, false};
}
constexpr ShiftResult lsr_c(uint32_t v, unsigned amount, bool carry_in) {
  if (amount == 0) return {v, carry_in};
  if (amount < 32) return {v >> amount, ((v >> (amount - 1)) & 1u) != 0};
  if (amount == 32) return {0, (v >> 31) != 0};
  return {0, false};
}
constexpr ShiftResult asr_c(uint32_t v, unsigned amount, bool carry_in) {
  if (amount == 0) return {v, carry_in};
  int32_t s = static_cast<int32_t>(v);
  if (amount < 32) {
    return {static_cast<uint32_t>(s >> amount), ((v >> (amount - 1)) & 1u) != 0};
  }
  uint32_t fill = (v >> 31) != 0 ? 0xFFFFFFFFu : 0u;
  return {fill, fill != 0};
}
constexpr ShiftResult ror_c(uint32_t v, unsigned amount, bool carry_in) {
  if (amount == 0) return {v, carry_in};
  unsigned r = amount & 31u;
  uint32_t value = r == 0 ? v : (v >> r) | (v << (32 - r));
  return {value, (value >> 31) != 0};
}

// The immediate shifts of LSLS/LSRS/ASRS (imm5): LSR and ASR encode a shift
// of 32 as 0 (DecodeImmShift); LSL #0 is a move that keeps the carry.
constexpr ShiftResult lsl_imm_c(uint32_t v, unsigned imm5, bool carry_in) {
  return lsl_c(v, imm5, carry_in);
}
constexpr ShiftResult lsr_imm_c(uint32_t v, unsigned imm5, bool carry_in) {
  return lsr_c(v, imm5 == 0 ? 32 : imm5, carry_in);
}
constexpr ShiftResult asr_imm_c(uint32_t v, unsigned imm5, bool carry_in) {
  return asr_c(v, imm5 == 0 ? 32 : imm5, carry_in);
}

// ConditionPassed for the 4-bit condition field of B<cond>, given N Z C V.
constexpr bool condition_passed(unsigned cond, bool n, bool z, bool c, bool v) {
  bool result = false;
  switch (cond >> 1) {
    case 0: result = z; break;            // EQ / NE
    case 1: result = c; break;            // CS / CC
    case 2: result = n; break;            // MI / PL
    case 3: result = v; break;            // VS / VC
    case 4: result = c && !z; break;      // HI / LS
    case 5: result = n == v; break;       // GE / LT
    case 6: result = n == v && !z; break; // GT / LE
    default: return true;                 // AL (and 1111, which B<cond> never reaches)
  }
  return (cond & 1u) != 0 ? !result : result;
}

constexpr uint32_t sign_extend(uint32_t v, unsigned bits) {
  uint32_t m = 1u << (bits - 1);
  v &= (bits == 32) ? 0xFFFFFFFFu : ((1u << bits) - 1u);
  return (v ^ m) - m;
}

constexpr uint32_t byte_reverse(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

}  // namespace labsim
