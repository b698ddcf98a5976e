// The short names and bit fields of the register map's rows: for each
// block, its registers by offset with their fields (the STM32F4 reference
// manual's layouts for the chip's blocks, the ARMv6-M architecture's for
// the system control space).
#include "sim/bus/register_fields.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <span>

namespace labsim {
namespace {

// How a field's value reads.
enum class Show : uint8_t {
  kWords,      // a word per value (`words`; past its end: the number)
  kNumber,     // decimal
  kHex,        // hexadecimal
  kAddress,    // the field's bits in place, in hexadecimal (a table offset)
  kBits,       // the numbers of the bits that are set: "3, 9", "none"
  kAlternate,  // an alternate function: "AF5"
};

using Words = std::span<const char* const>;

struct FieldSpec {
  uint8_t lsb, width;
  uint8_t repeat;     // that many fields of `width` bits one after the other
  uint8_t first;      // the number in the first field's name (or of kBits' first bit)
  uint8_t per_index;  // how far the number moves on from one register of a series to the next
  const char* name;   // with "%u" for the number where repeat > 1
  Show show;
  Words words = {};
};

// A register of a block, or a series of `count` registers `stride` bytes apart.
struct RegSpec {
  uint16_t offset;
  const char* name;  // with "%u" for a series: the register's number from `name_first`
  std::span<const FieldSpec> fields;
  uint8_t count = 1;
  uint8_t stride = 4;
  uint8_t name_first = 0;
  uint8_t index_first = 0;  // the first register's index in the series (AFRH is AFR's second)
};

struct BlockSpec {
  uint32_t base, size;
  const char* prefix;  // before each register's name ("GPIOD_"; "" where each names its own)
  std::span<const RegSpec> regs;
};

constexpr const char* kOffOn[] = {"off", "on"};
constexpr const char* kNoYes[] = {"no", "yes"};
constexpr const char* kClearSet[] = {"clear", "set"};

// --- GPIO ports -------------------------------------------------------------
constexpr const char* kPinMode[] = {"input", "output", "alternate", "analog"};
constexpr const char* kPinSpeed[] = {"low", "medium", "high", "very high"};
constexpr const char* kPinPull[] = {"none", "pull-up", "pull-down", "reserved"};

constexpr FieldSpec kModer[] = {{0, 2, 16, 0, 0, "pin %u mode", Show::kWords, kPinMode}};
constexpr FieldSpec kOtyper[] = {{0, 16, 1, 0, 0, "open-drain pins", Show::kBits}};
constexpr FieldSpec kOspeedr[] = {{0, 2, 16, 0, 0, "pin %u speed", Show::kWords, kPinSpeed}};
constexpr FieldSpec kPupdr[] = {{0, 2, 16, 0, 0, "pin %u pull", Show::kWords, kPinPull}};
constexpr FieldSpec kPinLevels[] = {{0, 16, 1, 0, 0, "high pins", Show::kBits}};
constexpr FieldSpec kBsrr[] = {{0, 16, 1, 0, 0, "set pins", Show::kBits}, {16, 16, 1, 0, 0, "reset pins", Show::kBits}};
constexpr FieldSpec kLckr[] = {{0, 16, 1, 0, 0, "locked pins", Show::kBits}, {16, 1, 1, 0, 0, "lock key", Show::kWords, kOffOn}};
constexpr FieldSpec kAfr[] = {{0, 4, 8, 0, 8, "pin %u function", Show::kAlternate}};

constexpr RegSpec kGpioRegs[] = {
    {0x00, "MODER", kModer},   {0x04, "OTYPER", kOtyper}, {0x08, "OSPEEDR", kOspeedr},
    {0x0C, "PUPDR", kPupdr},   {0x10, "IDR", kPinLevels}, {0x14, "ODR", kPinLevels},
    {0x18, "BSRR", kBsrr},     {0x1C, "LCKR", kLckr},     {0x20, "AFRL", kAfr},
    {0x24, "AFRH", kAfr, 1, 4, 0, 1},
};

// --- basic timer 6 ------------------------------------------------------------
constexpr const char* kUpdateSource[] = {"any event", "overflow only"};
constexpr const char* kMasterMode[] = {"reset", "enable", "update"};
constexpr FieldSpec kTimCr1[] = {
    {0, 1, 1, 0, 0, "counter", Show::kWords, kOffOn},
    {1, 1, 1, 0, 0, "update disabled", Show::kWords, kNoYes},
    {2, 1, 1, 0, 0, "update request source", Show::kWords, kUpdateSource},
    {3, 1, 1, 0, 0, "one-pulse mode", Show::kWords, kOffOn},
    {7, 1, 1, 0, 0, "auto-reload preload", Show::kWords, kOffOn},
};
constexpr FieldSpec kTimCr2[] = {{4, 3, 1, 0, 0, "master mode", Show::kWords, kMasterMode}};
constexpr FieldSpec kTimDier[] = {
    {0, 1, 1, 0, 0, "update interrupt", Show::kWords, kOffOn},
    {8, 1, 1, 0, 0, "update DMA request", Show::kWords, kOffOn},
};
constexpr FieldSpec kTimSr[] = {{0, 1, 1, 0, 0, "update interrupt flag", Show::kWords, kClearSet}};
constexpr FieldSpec kTimEgr[] = {{0, 1, 1, 0, 0, "update generation", Show::kWords, kNoYes}};
constexpr FieldSpec kTimCnt[] = {{0, 16, 1, 0, 0, "count", Show::kNumber}};
constexpr FieldSpec kTimPsc[] = {{0, 16, 1, 0, 0, "prescaler", Show::kNumber}};
constexpr FieldSpec kTimArr[] = {{0, 16, 1, 0, 0, "auto-reload", Show::kNumber}};

constexpr RegSpec kTimerRegs[] = {
    {0x00, "CR1", kTimCr1}, {0x04, "CR2", kTimCr2}, {0x0C, "DIER", kTimDier}, {0x10, "SR", kTimSr},
    {0x14, "EGR", kTimEgr}, {0x24, "CNT", kTimCnt}, {0x28, "PSC", kTimPsc},   {0x2C, "ARR", kTimArr},
};

// --- system configuration (external-interrupt routing) ---------------------------
constexpr const char* kMemoryAt0[] = {"main flash", "system flash", "FSMC bank 1", "embedded SRAM"};
constexpr const char* kMiiRmii[] = {"MII", "RMII"};
constexpr const char* kPortLetters[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I"};
constexpr FieldSpec kMemrmp[] = {{0, 2, 1, 0, 0, "memory at 0", Show::kWords, kMemoryAt0}};
constexpr FieldSpec kPmc[] = {{23, 1, 1, 0, 0, "Ethernet interface", Show::kWords, kMiiRmii}};
constexpr FieldSpec kExticr[] = {{0, 4, 4, 0, 4, "line %u port", Show::kWords, kPortLetters}};
constexpr FieldSpec kCmpcr[] = {
    {0, 1, 1, 0, 0, "compensation cell", Show::kWords, kOffOn},
    {8, 1, 1, 0, 0, "ready", Show::kWords, kNoYes},
};

constexpr RegSpec kSyscfgRegs[] = {
    {0x00, "MEMRMP", kMemrmp},
    {0x04, "PMC", kPmc},
    {0x08, "EXTICR%u", kExticr, 4, 4, 1},
    {0x20, "CMPCR", kCmpcr},
};

// --- external-interrupt controller ------------------------------------------------
// Lines 0-22 of the STM32F4's controller.
constexpr FieldSpec kExtiImr[] = {{0, 23, 1, 0, 0, "unmasked lines", Show::kBits}};
constexpr FieldSpec kExtiEmr[] = {{0, 23, 1, 0, 0, "unmasked event lines", Show::kBits}};
constexpr FieldSpec kExtiRtsr[] = {{0, 23, 1, 0, 0, "rising-edge lines", Show::kBits}};
constexpr FieldSpec kExtiFtsr[] = {{0, 23, 1, 0, 0, "falling-edge lines", Show::kBits}};
constexpr FieldSpec kExtiSwier[] = {{0, 23, 1, 0, 0, "software-triggered lines", Show::kBits}};
constexpr FieldSpec kExtiPr[] = {{0, 23, 1, 0, 0, "pending lines", Show::kBits}};

constexpr RegSpec kExtiRegs[] = {
    {0x00, "IMR", kExtiImr},  {0x04, "EMR", kExtiEmr},     {0x08, "RTSR", kExtiRtsr},
    {0x0C, "FTSR", kExtiFtsr}, {0x10, "SWIER", kExtiSwier}, {0x14, "PR", kExtiPr},
};

// --- system control space -----------------------------------------------------------
constexpr const char* kClockSource[] = {"reference clock", "processor clock"};
constexpr const char* kSkew[] = {"exact", "inexact"};
constexpr const char* kNoRef[] = {"reference clock", "no reference clock"};
constexpr const char* kEndianness[] = {"little-endian", "big-endian"};
constexpr FieldSpec kIctr[] = {{0, 4, 1, 0, 0, "interrupt lines (in 32s, less one)", Show::kNumber}};
constexpr FieldSpec kWord[] = {{0, 32, 1, 0, 0, "value", Show::kHex}};
constexpr FieldSpec kSystCsr[] = {
    {0, 1, 1, 0, 0, "counter", Show::kWords, kOffOn},
    {1, 1, 1, 0, 0, "interrupt", Show::kWords, kOffOn},
    {2, 1, 1, 0, 0, "clock source", Show::kWords, kClockSource},
    {16, 1, 1, 0, 0, "count flag", Show::kWords, kClearSet},
};
constexpr FieldSpec kSystRvr[] = {{0, 24, 1, 0, 0, "reload", Show::kNumber}};
constexpr FieldSpec kSystCvr[] = {{0, 24, 1, 0, 0, "current", Show::kNumber}};
constexpr FieldSpec kSystCalib[] = {
    {0, 24, 1, 0, 0, "ten-millisecond count", Show::kNumber},
    {30, 1, 1, 0, 0, "skew", Show::kWords, kSkew},
    {31, 1, 1, 0, 0, "reference", Show::kWords, kNoRef},
};
constexpr FieldSpec kEnabledIrqs[] = {{0, 32, 1, 0, 32, "enabled interrupts", Show::kBits}};
constexpr FieldSpec kPendingIrqs[] = {{0, 32, 1, 0, 32, "pending interrupts", Show::kBits}};
constexpr FieldSpec kActiveIrqs[] = {{0, 32, 1, 0, 32, "active interrupts", Show::kBits}};
constexpr FieldSpec kIpr[] = {{0, 8, 4, 0, 4, "interrupt %u priority", Show::kNumber}};
constexpr FieldSpec kCpuid[] = {
    {0, 4, 1, 0, 0, "revision", Show::kNumber},
    {4, 12, 1, 0, 0, "part number", Show::kHex},
    {16, 4, 1, 0, 0, "architecture", Show::kHex},
    {20, 4, 1, 0, 0, "variant", Show::kNumber},
    {24, 8, 1, 0, 0, "implementer", Show::kHex},
};
constexpr FieldSpec kIcsr[] = {
    {0, 9, 1, 0, 0, "active exception", Show::kNumber},
    {11, 1, 1, 0, 0, "return to base", Show::kWords, kNoYes},
    {12, 9, 1, 0, 0, "pending exception", Show::kNumber},
    {22, 1, 1, 0, 0, "interrupt pending", Show::kWords, kNoYes},
    {26, 1, 1, 0, 0, "SysTick pending", Show::kWords, kNoYes},
    {28, 1, 1, 0, 0, "PendSV pending", Show::kWords, kNoYes},
    {31, 1, 1, 0, 0, "NMI pending", Show::kWords, kNoYes},
};
constexpr FieldSpec kVtor[] = {{7, 25, 1, 0, 0, "table address", Show::kAddress}};
constexpr FieldSpec kAircr[] = {
    {0, 1, 1, 0, 0, "vector reset", Show::kWords, kNoYes},
    {1, 1, 1, 0, 0, "clear active", Show::kWords, kNoYes},
    {2, 1, 1, 0, 0, "system reset request", Show::kWords, kNoYes},
    {8, 3, 1, 0, 0, "priority grouping", Show::kNumber},
    {15, 1, 1, 0, 0, "endianness", Show::kWords, kEndianness},
    {16, 16, 1, 0, 0, "key", Show::kHex},
};
constexpr FieldSpec kScr[] = {
    {1, 1, 1, 0, 0, "sleep on exit", Show::kWords, kOffOn},
    {2, 1, 1, 0, 0, "deep sleep", Show::kWords, kOffOn},
    {4, 1, 1, 0, 0, "send event on pending", Show::kWords, kOffOn},
};
constexpr FieldSpec kCcr[] = {
    {0, 1, 1, 0, 0, "thread mode from any level", Show::kWords, kOffOn},
    {1, 1, 1, 0, 0, "unprivileged pending", Show::kWords, kOffOn},
    {3, 1, 1, 0, 0, "trap unaligned", Show::kWords, kOffOn},
    {4, 1, 1, 0, 0, "trap divide by 0", Show::kWords, kOffOn},
    {8, 1, 1, 0, 0, "ignore bus faults in handlers", Show::kWords, kOffOn},
    {9, 1, 1, 0, 0, "8-byte stack alignment", Show::kWords, kOffOn},
};
constexpr FieldSpec kShpr1[] = {{0, 8, 4, 4, 0, "exception %u priority", Show::kNumber}};
constexpr FieldSpec kShpr2[] = {{24, 8, 1, 0, 0, "SVCall priority", Show::kNumber}};
constexpr FieldSpec kShpr3[] = {
    {16, 8, 1, 0, 0, "PendSV priority", Show::kNumber},
    {24, 8, 1, 0, 0, "SysTick priority", Show::kNumber},
};
constexpr FieldSpec kShcsr[] = {{15, 1, 1, 0, 0, "SVCall pending", Show::kWords, kNoYes}};
constexpr FieldSpec kStir[] = {{0, 9, 1, 0, 0, "interrupt", Show::kNumber}};

constexpr RegSpec kScsRegs[] = {
    {0x004, "SCB_ICTR", kIctr},
    {0x008, "SCB_ACTLR", kWord},
    {0x010, "SYST_CSR", kSystCsr},
    {0x014, "SYST_RVR", kSystRvr},
    {0x018, "SYST_CVR", kSystCvr},
    {0x01C, "SYST_CALIB", kSystCalib},
    {0x100, "NVIC_ISER%u", kEnabledIrqs, 3},
    {0x180, "NVIC_ICER%u", kEnabledIrqs, 3},
    {0x200, "NVIC_ISPR%u", kPendingIrqs, 3},
    {0x280, "NVIC_ICPR%u", kPendingIrqs, 3},
    {0x300, "NVIC_IABR%u", kActiveIrqs, 3},
    {0x400, "NVIC_IPR%u", kIpr, 21},
    {0xD00, "SCB_CPUID", kCpuid},
    {0xD04, "SCB_ICSR", kIcsr},
    {0xD08, "SCB_VTOR", kVtor},
    {0xD0C, "SCB_AIRCR", kAircr},
    {0xD10, "SCB_SCR", kScr},
    {0xD14, "SCB_CCR", kCcr},
    {0xD18, "SCB_SHPR%u", kShpr1, 1, 4, 1},
    {0xD1C, "SCB_SHPR%u", kShpr2, 1, 4, 2},
    {0xD20, "SCB_SHPR%u", kShpr3, 1, 4, 3},
    {0xD24, "SCB_SHCSR", kShcsr},
    {0xF00, "NVIC_STIR", kStir},
};

constexpr BlockSpec kBlocks[] = {
    {0x40001000, 0x400, "TIM6_", kTimerRegs},
    {0x40013800, 0x400, "SYSCFG_", kSyscfgRegs},
    {0x40013C00, 0x400, "EXTI_", kExtiRegs},
    {0x40020000, 0x400, "GPIOA_", kGpioRegs},
    {0x40020400, 0x400, "GPIOB_", kGpioRegs},
    {0x40020800, 0x400, "GPIOC_", kGpioRegs},
    {0x40020C00, 0x400, "GPIOD_", kGpioRegs},
    {0x40021000, 0x400, "GPIOE_", kGpioRegs},
    {0xE000E000, 0x1000, "", kScsRegs},
};

// The register of the layout at `word` (a word address), with its index in
// its series; nullptr where the layout has none.
struct Placed {
  const BlockSpec* block = nullptr;
  const RegSpec* reg = nullptr;
  unsigned index = 0;  // in the series, from index_first
};

Placed place(uint32_t word) {
  for (const BlockSpec& b : kBlocks) {
    if (word < b.base || word - b.base >= b.size) continue;
    const uint32_t off = word - b.base;
    for (const RegSpec& r : b.regs) {
      if (off < r.offset || (off - r.offset) % r.stride != 0) continue;
      const uint32_t k = (off - r.offset) / r.stride;
      if (k < r.count) return {&b, &r, r.index_first + k};
    }
    return {};
  }
  return {};
}

std::string format_number(const char* pattern, unsigned n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, n);
  return buf;
}

std::string hex_text(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(v));
  return buf;
}

// The part of a word register that a byte or halfword row is: "_L", "_H"
// for the bytes of a port's data registers, "_LO"/"_HI" for halves.
std::string part_suffix(const RegisterInfo& row) {
  const unsigned byte = row.address & 3u;
  if (row.width == Width::k8) return byte == 0 ? "_L" : byte == 1 ? "_H" : "_B" + std::to_string(byte);
  return byte == 0 ? "" : "_HI";
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool starts_with_text(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && same_text(s.substr(0, prefix.size()), prefix);
}

// The words of `text`, one blank between each.
std::string squeezed(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string meaning_of(const FieldSpec& f, uint32_t bits, unsigned number_base) {
  switch (f.show) {
    case Show::kWords:
      if (bits < f.words.size()) return f.words[bits];
      return std::to_string(bits);
    case Show::kNumber:
      return std::to_string(bits);
    case Show::kHex:
      return hex_text(bits);
    case Show::kAddress:
      return hex_text(bits << f.lsb);
    case Show::kAlternate:
      return "AF" + std::to_string(bits);
    case Show::kBits: {
      std::string list;
      for (unsigned b = 0; b < f.width; ++b) {
        if (((bits >> b) & 1u) == 0) continue;
        if (!list.empty()) list += ", ";
        list += std::to_string(number_base + b);
      }
      return list.empty() ? "none" : list;
    }
  }
  return std::to_string(bits);
}

}  // namespace

std::string register_short_name(const RegisterInfo& row) {
  const Placed p = place(row.address & ~3u);
  if (!p.reg) return "";
  const unsigned number = p.index - p.reg->index_first + p.reg->name_first;
  std::string name = p.block->prefix;
  name += p.reg->count > 1 || p.reg->name_first != 0 ? format_number(p.reg->name, number) : p.reg->name;
  // A part of a wider register of the map gets the part's suffix.
  if (const RegisterInfo* word = find_register(row.address & ~3u, Width::k32); word && word != &row) {
    name += part_suffix(row);
  } else if ((row.address & 3u) != 0) {
    name += part_suffix(row);
  }
  return name;
}

const std::vector<NamedRegister>& named_registers() {
  static const std::vector<NamedRegister> list = [] {
    std::vector<NamedRegister> out;
    for (const RegisterInfo& row : kRegisters) {
      const uint32_t word = row.address & ~3u;
      bool covered = false;
      for (const RegisterInfo& other : kRegisters) {
        if (&other == &row || (other.address & ~3u) != word) continue;
        const bool wider = bits_of(other.width) > bits_of(row.width);
        if (wider && other.address <= row.address &&
            row.address + bytes_of(row.width) <= other.address + bytes_of(other.width)) {
          covered = true;
        }
      }
      out.push_back({&row, register_short_name(row), !covered});
    }
    return out;
  }();
  return list;
}

const RegisterInfo* find_register_by_name(std::string_view text, std::vector<const RegisterInfo*>* candidates) {
  const std::string want = squeezed(text);
  if (want.empty()) return nullptr;
  for (const NamedRegister& r : named_registers()) {
    if (same_text(r.name, want)) return r.row;
  }
  for (const NamedRegister& r : named_registers()) {
    const std::string_view phrase = r.row->phrase;
    if (same_text(phrase, want)) return r.row;
    if (phrase.size() > 9 && phrase.substr(phrase.size() - 9) == " register" &&
        same_text(phrase.substr(0, phrase.size() - 9), want)) {
      return r.row;
    }
  }
  if (candidates) {
    for (const NamedRegister& r : named_registers()) {
      if (starts_with_text(r.name, want) || starts_with_text(r.row->phrase, want)) candidates->push_back(r.row);
    }
  }
  return nullptr;
}

std::vector<RegisterField> decode_register(const RegisterInfo& row, uint32_t value) {
  std::vector<RegisterField> out;
  const Placed p = place(row.address & ~3u);
  const unsigned shift = 8 * (row.address & 3u);
  const unsigned row_bits = bits_of(row.width);
  const uint64_t row_mask = (uint64_t{1} << row_bits) - 1;
  value = static_cast<uint32_t>(value & row_mask);
  if (!p.reg) {
    out.push_back({"value", 0, row_bits, value, hex_text(value)});
    return out;
  }
  // A byte or halfword row is decoded as its part of the word register:
  // its fields are those that lie in it (a kBits list within its bits).
  const uint32_t word = value << shift;
  const uint64_t covered_mask = row_mask << shift;
  uint64_t explained = 0;
  for (const FieldSpec& f : p.reg->fields) {
    for (unsigned i = 0; i < f.repeat; ++i) {
      const unsigned lsb = f.lsb + i * f.width;
      const uint64_t mask = ((uint64_t{1} << f.width) - 1) << lsb;
      if ((mask & covered_mask) == 0) continue;
      const unsigned number = f.first + p.index * f.per_index + i;
      RegisterField field;
      field.name = f.repeat > 1 ? format_number(f.name, number) : f.name;
      uint64_t m = mask & covered_mask;
      unsigned lo = lsb;
      while (((m >> lo) & 1u) == 0) ++lo;
      unsigned hi = lo;
      while (hi + 1 < 64 && ((m >> (hi + 1)) & 1u)) ++hi;
      const uint32_t bits = static_cast<uint32_t>((word & mask) >> lsb);
      field.lsb = lo - shift;
      field.width = hi - lo + 1;
      field.value = static_cast<uint32_t>((word & m) >> lo);
      field.meaning = meaning_of(f, bits, f.show == Show::kBits ? number : 0);
      explained |= mask;
      out.push_back(std::move(field));
    }
  }
  // Bits set that no field explains are shown, not hidden.
  const uint32_t rest = static_cast<uint32_t>(word & covered_mask & ~explained);
  if (rest != 0) out.push_back({"other bits", 0, row_bits, rest >> shift, hex_text(rest >> shift)});
  return out;
}

std::string field_bits(const RegisterField& f) {
  if (f.width <= 1) return "[" + std::to_string(f.lsb) + "]";
  return "[" + std::to_string(f.lsb + f.width - 1) + ":" + std::to_string(f.lsb) + "]";
}

}  // namespace labsim
