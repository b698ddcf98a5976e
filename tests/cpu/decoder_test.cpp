// The decoder table against the architecture: no halfword claimed twice,
// undefined exactly where ARMv6-M leaves the encoding undefined, every
// undefined halfword raising HardFault; the pure helpers by table.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sim/cpu/alu.h"
#include "sim/cpu/decoder.h"
#include "sim/cpu/disasm.h"
#include "sim/cpu/fields.h"
#include "tests/cpu/thumb_asm.h"

namespace labsim {
namespace {

// ARMv6-M's 16-bit encoding space (manual A5.2), written out by opcode
// ranges: true where no instruction is allocated. UDF is allocated (as
// permanently undefined) and 32-bit first halfwords are not 16-bit code.
bool architecturally_undefined(uint16_t h) {
  // First halfwords of 32-bit instructions (0xE800 and up) give false, so the sweep against
  // match16 below also demands that match16 finds an entry for each of them.
  if ((h >> 11) >= 0x1D) return false;
  if ((h & 0xF000) != 0xB000) return false;  // every other 16-bit group is fully allocated
  // Bits 11:5 select the instruction inside the 0xB000 group. 0xB660 gives 0x33, which is CPS;
  // 0xB100 gives 0x08, which no test below accepts, so it ends as undefined.
  unsigned op = (h >> 5) & 0x7F;
  if ((op & 0x7C) == 0x00 || (op & 0x7C) == 0x04) return false;  // ADD/SUB SP
  if ((op & 0x78) == 0x10) return false;                          // SXTH SXTB UXTH UXTB
  if ((op & 0x70) == 0x20) return false;                          // PUSH
  if (op == 0x33) return false;                                   // CPS
  // Each masked compare covers two values of op. 0x54 and 0x55 are left out, so 0xBA80 to 0xBABF
  // fall through to undefined.
  if ((op & 0x7E) == 0x50 || (op & 0x7E) == 0x52 || (op & 0x7E) == 0x56) return false;  // REV*
  if ((op & 0x70) == 0x60) return false;                          // POP
  if ((op & 0x78) == 0x70) return false;                          // BKPT
  // A hint needs a zero low nibble, whatever bits 7:4 hold: 0xBF00 is allocated, 0xBF08 is not.
  if ((op & 0x78) == 0x78) return (h & 0xF) != 0;                 // hints; IT is not in ARMv6-M
  return true;
}

// Counts matches over the whole table, since a lookup that returns a single entry could not reveal
// a second claim on the same halfword.
TEST(Decoder, EveryHalfwordMatchesAtMostOnePattern) {
  for (uint32_t h = 0; h < 65536; ++h) {
    int matches = 0;
    for (const Encoding& e : thumb16_encodings()) matches += (h & e.mask) == e.value ? 1 : 0;
    ASSERT_LE(matches, 1) << std::hex << h;
  }
  // The handler table indexed by halfword must agree with the pattern search; one sample ties the
  // two together.
  EXPECT_EQ(thumb16_handlers()[0x4140], match16(0x4140)->handler);  // ADCS r0, r0
}

TEST(Decoder, UndefinedExactlyWhereTheArchitectureSays) {
  unsigned undefined = 0;
  for (uint32_t h = 0; h < 65536; ++h) {
    bool decoded = match16(static_cast<uint16_t>(h)) != nullptr;
    // Equality checks both directions: a missing pattern fails here, and so does one that is too
    // wide and claims unallocated code.
    ASSERT_EQ(!decoded, architecturally_undefined(static_cast<uint16_t>(h))) << std::hex << h;
    undefined += decoded ? 0 : 1;
  }
  // Guards against a sweep that finds next to nothing undefined. The ranges above leave 57 values
  // of op with 32 halfwords each, plus 240 non-hints: 2064.
  EXPECT_GT(undefined, 1000u);
  // UDF counts as decoded: it has its own table entry even though executing it faults.
  EXPECT_STREQ(match16(0xDE00)->name, "UDF T1");
}

TEST(Decoder, ThirtyTwoBitEncodings) {
  struct Case {
    // The first halfword sits in the upper 16 bits, the second in the lower.
    uint32_t word;
    const char* name;  // nullptr: undefined
  } cases[] = {
      {0xF000F800, "BL T1"},  {0xF7FFFFFE, "BL T1"},   {0xF3808808, "MSR T1"},
      {0xF3EF8010, "MRS T1"}, {0xF3BF8F4F, "DSB T1"}, {0xF3BF8F5F, "DMB T1"},
      {0xF3BF8F6F, "ISB T1"}, {0xF7F0A000, "UDF T2"}, {0xF3BF8F7F, nullptr},
      {0xE8000000, nullptr},  {0xF0008000, nullptr},  {0xF000C000, nullptr},
  };
  for (const auto& c : cases) {
    const Encoding* e = match32(c.word);
    if (c.name == nullptr) {
      EXPECT_EQ(e, nullptr) << std::hex << c.word;
    } else {
      // Must be an ASSERT: going on with a null entry would dereference it in the next line.
      ASSERT_NE(e, nullptr) << std::hex << c.word;
      EXPECT_STREQ(e->name, c.name);
    }
  }
  // Sweeping all 32-bit words would take too long, so overlap is checked between pairs of patterns
  // instead.
  for (size_t i = 0; i < thumb32_encodings().size(); ++i) {
    for (size_t j = i + 1; j < thumb32_encodings().size(); ++j) {
      const Encoding& a = thumb32_encodings()[i];
      const Encoding& b = thumb32_encodings()[j];
      // Two patterns share a word exactly when they agree on the bits that both masks fix. As a
      // value has no bits outside its own mask, masking each with the other's mask leaves just
      // those common bits.
      EXPECT_NE(a.value & b.mask, b.value & a.mask) << a.name << " overlaps " << b.name;
    }
  }
}

// The disassembler fills the table's templates with the fields; every
// condition of B T1 by name (its patterns split the condition bits).
// The operand fields the handlers take by letter (fields.h, at compile
// time) against the decoder's reading of the same pattern, letter by
// letter, for instructions of every encoding with random free bits.
const Encoding* encoding_with_pattern(std::string_view pattern) {
  for (auto table : {thumb16_encodings(), thumb32_encodings()}) {
    for (const Encoding& e : table) {
      if (e.pattern == pattern) return &e;
    }
  }
  return nullptr;
}

template <const std::string_view& kPattern, char... kLetters>
void expect_fields_agree(std::mt19937& rng) {
  const Encoding* e = encoding_with_pattern(kPattern);
  ASSERT_NE(e, nullptr) << kPattern;
  const uint32_t bits = kPattern.size() == 16 ? 0xFFFFu : 0xFFFFFFFFu;
  int letters = 0;
  for (int k = 0; k < 300; ++k) {
    const uint32_t word = e->value | (static_cast<uint32_t>(rng()) & ~e->mask & bits);
    (
        [&] {
          if constexpr (exec::field_runs(kPattern, kLetters).width > 0) {
            ++letters;
            EXPECT_EQ((exec::field<kPattern, kLetters>(word)), encoding_field(*e, word, kLetters))
                << e->name << " field " << kLetters << " of " << std::hex << word;
          }
        }(),
        ...);
  }
  const bool has_field = kPattern.find_first_not_of("01") != std::string_view::npos;
  EXPECT_EQ(letters > 0, has_field) << e->name;
}

TEST(Decoder, OperandFieldsAreThePatternsLetters) {
  std::mt19937 rng(22);
#define LABSIM_FIELDS_CASE(name, ...) \
  expect_fields_agree<exec::patterns::name, 'd', 'n', 'm', 't', 'i', 'r', 'c', 'M', 'P', 's', 'j', 'k', 'x'>(rng);
#define LABSIM_FIELDS_MORE(...)
  LABSIM_THUMB16(LABSIM_FIELDS_CASE, LABSIM_FIELDS_MORE)
  LABSIM_THUMB32(LABSIM_FIELDS_CASE)
#undef LABSIM_FIELDS_MORE
#undef LABSIM_FIELDS_CASE
}

// A field split over the instruction (the hi-register bit of ADD T2, BL's
// immediates) keeps the pattern's order.
TEST(Decoder, SplitFieldsKeepThePatternsOrder) {
  static constexpr std::string_view kAddT2 = "01000100dmmmmddd";
  EXPECT_EQ((exec::field<kAddT2, 'd'>(0x4485u)), 13u);  // add sp, r0
  EXPECT_EQ((exec::field<kAddT2, 'm'>(0x4485u)), 0u);
  EXPECT_EQ((exec::field<exec::patterns::bl, 'i'>(0xF3FF27FFu)), (0x3FFu << 11) | 0x7FFu);
  const exec::FieldRuns runs = exec::field_runs(kAddT2, 'd');
  EXPECT_EQ(runs.count, 2u);
  EXPECT_EQ(runs.width, 4u);
}

// The disassembler fills the table's templates with the fields; every
// condition of B T1 by name (its patterns split the condition bits).
TEST(Disassembler, FillsTheTemplates) {
  // Branch targets count from the instruction's address plus 4: 0xD1FE at 0x100 holds offset -2
  // halfwords, so 0x100 + 4 - 4 = 0x100. Load offsets print in bytes: 0x6848 holds 1 word, shown
  // as #4.
  const struct {
    uint32_t addr;
    uint16_t first, second;
    const char* text;
  } cases[] = {
      {0x100, 0xD000, 0, "beq 0x104"}, {0x100, 0xD1FE, 0, "bne 0x100"}, {0x100, 0xD200, 0, "bcs 0x104"},
      {0x100, 0xD300, 0, "bcc 0x104"}, {0x100, 0xD400, 0, "bmi 0x104"}, {0x100, 0xD500, 0, "bpl 0x104"},
      {0x100, 0xD600, 0, "bvs 0x104"}, {0x100, 0xD700, 0, "bvc 0x104"}, {0x100, 0xD800, 0, "bhi 0x104"},
      {0x100, 0xD900, 0, "bls 0x104"}, {0x100, 0xDA00, 0, "bge 0x104"}, {0x100, 0xDB00, 0, "blt 0x104"},
      {0x100, 0xDC00, 0, "bgt 0x104"}, {0x100, 0xDD00, 0, "ble 0x104"},
      {0x100, 0x2155, 0, "movs r1, #85"},
      {0x100, 0x6848, 0, "ldr r0, [r1, #4]"},
      {0x100, 0xDF02, 0, "svc #2"},
      {0x100, 0xDE00, 0, "udf #0"},
      {0x100, 0xB600, 0, "undefined 0xB600"},
  };
  for (const auto& c : cases) EXPECT_EQ(disassemble(c.addr, c.first, c.second), c.text) << std::hex << c.first;
}

class UndefinedExecution : public thumb::CoreFixture {};

TEST_F(UndefinedExecution, EveryUndefinedHalfwordRaisesHardFault) {
  // Points each vector at its own trap address, 2 bytes apart and with the Thumb bit set, so that
  // taking an exception stops the run and tells its number. Filled once: the start calls in the
  // loop must leave the table alone.
  for (unsigned n = 0; n < kNumExceptions; ++n) {
    set_word(Bus::kVectorTable + 4 * n, kTrapBase + 2 * n + 1);
  }
  for (uint32_t h = 0; h < 65536; ++h) {
    // UDF (0xDE00 to 0xDEFF) is allocated, so the function above reports false for it, but it has
    // to fault with the same text.
    if (!architecturally_undefined(static_cast<uint16_t>(h)) && (h & 0xFF00) != 0xDE00) continue;
    start(thumb::Program{static_cast<uint16_t>(h)});
    ASSERT_EQ(run(100), CpuStop::kTrap) << std::hex << h;
    ASSERT_EQ(cpu.trap_exception(), 3u);
    char text[48];
    std::snprintf(text, sizeof text, "undefined instruction 0x%04X", h);
    ASSERT_EQ(cpu.last_fault(), text);
  }
}

// Subtraction is x + ~y + 1, where carry means no borrow: 5 - 3 gives 2 with carry set, 3 - 5
// gives 0xFFFFFFFE with carry clear. Carry and overflow are independent, so the rows include each
// alone, both and neither.
TEST(Alu, AddWithCarry) {
  struct Case {
    uint32_t x, y;
    bool c;
    uint32_t r;
    bool carry, overflow;
  } cases[] = {
      {0, 0, false, 0, false, false},          {0xFFFFFFFF, 1, false, 0, true, false},
      {0x7FFFFFFF, 1, false, 0x80000000, false, true}, {0x80000000, 0x80000000, false, 0, true, true},
      {0xFFFFFFFF, 0xFFFFFFFF, true, 0xFFFFFFFF, true, false}, {5, ~3u, true, 2, true, false},
      {3, ~5u, true, 0xFFFFFFFE, false, false},
  };
  for (const auto& c : cases) {
    AddResult a = add_with_carry(c.x, c.y, c.c);
    EXPECT_EQ(a.value, c.r);
    EXPECT_EQ(a.carry, c.carry) << std::hex << c.x << " " << c.y;
    EXPECT_EQ(a.overflow, c.overflow) << std::hex << c.x << " " << c.y;
  }
}

// The two forms with a known carry in, from the host's flags, against the
// general one: every pair of edge values and a spread of others.
TEST(Alu, AddAndSubtractFlagsAreAddWithCarry) {
  std::vector<uint32_t> values = {0, 1, 2, 0x7FFFFFFE, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};
  // A fixed seed repeats the same values on each run. With the 9 edge values that makes 309, so
  // 95481 ordered pairs.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) values.push_back(rng());
  for (uint32_t x : values) {
    for (uint32_t y : values) {
      const AddResult a = add_flags(x, y), a_ref = add_with_carry(x, y, false);
      // The reference inverts y and carries in 1, so the carry of sub_flags must be set when
      // nothing is borrowed, as for 0 - 0.
      const AddResult s = sub_flags(x, y), s_ref = add_with_carry(x, ~y, true);
      ASSERT_TRUE(a.value == a_ref.value && a.carry == a_ref.carry && a.overflow == a_ref.overflow)
          << std::hex << x << " + " << y;
      ASSERT_TRUE(s.value == s_ref.value && s.carry == s_ref.carry && s.overflow == s_ref.overflow)
          << std::hex << x << " - " << y;
    }
  }
}

// The rows sit around the edges of the shift count. Count 0 keeps both value and carry in; LSL and
// LSR by 32 still carry out the last bit, by 33 they carry 0; ASR from 32 on fills with the sign;
// ROR by a nonzero multiple of 32 keeps the value but sets carry from bit 31.
TEST(Alu, ShiftsWithCarry) {
  struct Case {
    ShiftResult (*f)(uint32_t, unsigned, bool);
    uint32_t v;
    unsigned n;
    bool c_in;
    uint32_t r;
    bool c;
  } cases[] = {
      {lsl_c, 1, 0, true, 1, true},           {lsl_c, 0x80000000, 1, false, 0, true},
      {lsl_c, 1, 32, false, 0, true},         {lsl_c, 1, 33, true, 0, false},
      {lsr_c, 0x80000000, 32, false, 0, true}, {lsr_c, 0x80000000, 33, true, 0, false},
      {lsr_c, 3, 1, false, 1, true},          {asr_c, 0x80000000, 32, false, 0xFFFFFFFF, true},
      {asr_c, 0x40000000, 40, true, 0, false}, {asr_c, 0x80000001, 1, false, 0xC0000000, true},
      {ror_c, 0x80000001, 1, false, 0xC0000000, true}, {ror_c, 0x80000000, 32, false, 0x80000000, true},
      {ror_c, 1, 64, false, 1, false},        {ror_c, 5, 0, true, 5, true},
  };
  for (const auto& c : cases) {
    ShiftResult s = c.f(c.v, c.n, c.c_in);
    EXPECT_EQ(s.value, c.r) << std::hex << c.v << " by " << std::dec << c.n;
    EXPECT_EQ(s.carry, c.c) << std::hex << c.v << " by " << std::dec << c.n;
  }
}

// Conditions that combine flags get rows where a single flag decides: 8 passes with C set and
// fails once Z is set too, 12 passes with N equal to V and fails once Z is set. 14 passes with all
// four flags set.
TEST(Alu, Conditions) {
  // cond, N Z C V, passed
  struct Case {
    unsigned cond;
    bool n, z, c, v, passed;
  } cases[] = {
      {0, 0, 1, 0, 0, true},  {1, 0, 1, 0, 0, false}, {2, 0, 0, 1, 0, true},  {3, 0, 0, 1, 0, false},
      {4, 1, 0, 0, 0, true},  {5, 1, 0, 0, 0, false}, {6, 0, 0, 0, 1, true},  {7, 0, 0, 0, 1, false},
      {8, 0, 0, 1, 0, true},  {8, 0, 1, 1, 0, false}, {9, 0, 1, 1, 0, true},  {10, 1, 0, 0, 1, true},
      {11, 1, 0, 0, 0, true}, {12, 0, 0, 0, 0, true}, {12, 0, 1, 0, 0, false}, {13, 1, 0, 0, 0, true},
      {14, 1, 1, 1, 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(condition_passed(c.cond, c.n, c.z, c.c, c.v), c.passed) << c.cond;
  }
}

}  // namespace
}  // namespace labsim
