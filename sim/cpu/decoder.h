// The Thumb decoder as data: every ARMv6-M encoding with the manual's name,
// its bit pattern and the assembly syntax, expanded once into a 65,536-entry
// handler table for the 16-bit halfwords. 32-bit encodings are matched by
// the handler of their first halfword against a second, small table.
#pragma once

#include <cstdint>
#include <span>

#include "sim/cpu/core.h"

namespace labsim {

// Pattern characters: '0' and '1' are fixed bits, a letter is a bit of the
// field of that name (fields read most significant bit first).
struct Encoding {
  const char* name;     // the manual's instruction and encoding ("ADC (register) T1")
  const char* pattern;  // 16 or 32 characters
  const char* syntax;   // assembly template for the disassembler (see disasm.cpp)
  Handler handler;
  uint32_t mask;
  uint32_t value;
};

std::span<const Encoding> thumb16_encodings();
std::span<const Encoding> thumb32_encodings();

// The expanded 16-bit table (undefined halfwords get exec::undefined16),
// as handler pointers and as handler ids for the run loop's label table.
const Handler* thumb16_handlers();
const uint8_t* thumb16_handler_ids();

// The encoding a halfword (or a 32-bit pair hw1 << 16 | hw2) matches, or nullptr.
const Encoding* match16(uint16_t halfword);
const Encoding* match32(uint32_t word);
// The field of `letter` in an instruction that matches `e` (a halfword, or
// hw1 << 16 | hw2): the bits the pattern marks with that letter, most
// significant first.
uint32_t encoding_field(const Encoding& e, uint32_t word, char letter);
// The condition of a B T1 halfword (0 eq .. 13 le). Its patterns fix some
// of the four condition bits, so the 'c' field alone does not hold it.
constexpr unsigned branch_condition(uint16_t halfword) { return (halfword >> 8) & 0xFu; }
// Whether a first halfword starts a 32-bit instruction.
constexpr bool is_wide(uint16_t halfword) { return (halfword >> 11) >= 0x1D; }

// The branch offset of BL T1 (hw1 << 16 | hw2), added to the address of
// the instruction + 4: S:I1:I2:imm10:imm11:'0' with I1 = NOT(J1 EOR S) and
// I2 = NOT(J2 EOR S), sign-extended from 25 bits.
constexpr uint32_t bl_offset(uint32_t word) {
  uint32_t s = (word >> 26) & 1u;
  uint32_t i1 = ~((word >> 13) ^ s) & 1u;
  uint32_t i2 = ~((word >> 11) ^ s) & 1u;
  uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | (((word >> 16) & 0x3FFu) << 12) |
                 ((word & 0x7FFu) << 1);
  return (imm ^ (1u << 24)) - (1u << 24);
}
static_assert(bl_offset(0xF000F800u) == 0 && bl_offset(0xF7FFFFFEu) == 0xFFFFFFFCu);

}  // namespace labsim
