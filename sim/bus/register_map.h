// The board's register map as data: every register that the chip models and
// the system control space name, with its address, width, access and the
// phrase that the access log prints. The rows marked `listed` are the lab
// board's register map proper, the registers that board/registers.h gives the
// lab programs (a test holds the two in step). In the chip's blocks (GPIO,
// timer 6, SYSCFG, EXTI, SysTick) the access audit lists exactly those
// accesses; the rest of the system control space is the core's and lists
// every register the architecture defines there. The image checks allow the
// programs nothing but the listed rows. The other rows only name the chip's
// remaining registers.
//
// It lives in sim/bus, the room below both sim/chip and sim/cpu (the NVIC and
// SCB of the system control space), since both read it and neither may
// include the other or sim/env.
#pragma once

#include <cstdint>
#include <cstddef>

#include "sim/bus/bus.h"

namespace labsim {

// How the register map lists a register's accesses.
enum class RegisterAccess : uint8_t {
  kReadWrite,  // the programs read and write it
  kWrite,      // a setting the programs write; reading it back is listed too
  kReadOnly,   // an input: a write is unlisted (and the chip ignores it)
  kWriteOnly,  // an output the programs only store to: a read is unlisted
};

struct RegisterInfo {
  uint32_t address;
  Width width;
  RegisterAccess access;
  const char* phrase;   // for the access log: "port D low output byte"
  bool listed = false;  // in the lab board's register map (board/registers.h)
};

// True when the audit lists an access of this direction to a listed row.
constexpr bool access_listed(RegisterAccess a, bool write) {
  return write ? a != RegisterAccess::kReadOnly : a != RegisterAccess::kWriteOnly;
}

// True when the lab programs may make an access of this direction (the image
// checks): settings are only written, inputs only read.
constexpr bool program_may(RegisterAccess a, bool write) {
  return write ? a != RegisterAccess::kReadOnly
               : a == RegisterAccess::kReadWrite || a == RegisterAccess::kReadOnly;
}

namespace register_map_rows {

constexpr Width k8 = Width::k8, k16 = Width::k16, k32 = Width::k32;
constexpr RegisterAccess kRW = RegisterAccess::kReadWrite, kW = RegisterAccess::kWrite,
                         kRO = RegisterAccess::kReadOnly, kWO = RegisterAccess::kWriteOnly;

// A GPIO port that no program uses: every register named, none listed.
#define LABSIM_GPIO_PORT(P, BASE)                                            \
  {BASE + 0x00, k32, kRW, "port " #P " mode register"},                      \
  {BASE + 0x04, k32, kRW, "port " #P " output-type register"},               \
  {BASE + 0x08, k32, kRW, "port " #P " speed register"},                     \
  {BASE + 0x0C, k32, kRW, "port " #P " pull register"},                      \
  {BASE + 0x10, k32, kRO, "port " #P " input data register"},                \
  {BASE + 0x10, k8, kRO, "port " #P " low input byte"},                      \
  {BASE + 0x11, k8, kRO, "port " #P " high input byte"},                     \
  {BASE + 0x14, k32, kRW, "port " #P " output data register"},               \
  {BASE + 0x14, k8, kRW, "port " #P " low output byte"},                     \
  {BASE + 0x15, k8, kRW, "port " #P " high output byte"},                    \
  {BASE + 0x18, k32, kWO, "port " #P " bit set/reset register"},             \
  {BASE + 0x1C, k32, kRW, "port " #P " configuration lock register"},        \
  {BASE + 0x20, k32, kRW, "port " #P " alternate function low register"},    \
  {BASE + 0x24, k32, kRW, "port " #P " alternate function high register"}

// Rows in address order; at one address the widest first.
inline constexpr RegisterInfo kRows[] = {
    // Basic timer 6: all its registers are reached 16 bits wide.
    {0x40001000, k16, kRW, "timer 6 control register 1", true},
    {0x40001004, k16, kRW, "timer 6 control register 2"},
    {0x4000100C, k16, kRW, "timer 6 interrupt enable register", true},
    {0x40001010, k16, kRW, "timer 6 status register", true},
    {0x40001014, k16, kWO, "timer 6 event generation register"},
    {0x40001024, k16, kRW, "timer 6 counter"},
    {0x40001028, k16, kW, "timer 6 prescaler", true},
    {0x4000102C, k16, kW, "timer 6 auto-reload register", true},

    // External-interrupt routing (system configuration block).
    {0x40013800, k32, kRW, "memory remap register"},
    {0x40013804, k32, kRW, "peripheral mode configuration register"},
    {0x40013808, k16, kRW, "external-interrupt configuration register 1", true},  // low half
    {0x4001380C, k32, kRW, "external-interrupt configuration register 2"},
    {0x40013810, k32, kRW, "external-interrupt configuration register 3"},
    {0x40013814, k32, kRW, "external-interrupt configuration register 4"},
    {0x40013820, k32, kRO, "compensation cell control register"},

    // External-interrupt controller.
    {0x40013C00, k32, kRW, "interrupt mask register", true},
    {0x40013C04, k32, kRW, "event mask register"},
    {0x40013C08, k32, kRW, "rising-trigger register", true},
    {0x40013C0C, k32, kRW, "falling-trigger register", true},
    {0x40013C10, k32, kRW, "software interrupt event register"},
    {0x40013C14, k32, kRW, "pending register", true},

    LABSIM_GPIO_PORT(A, 0x40020000),
    LABSIM_GPIO_PORT(B, 0x40020400),
    LABSIM_GPIO_PORT(C, 0x40020800),

    // Port D: keypad or input lines on pins 8-15, output byte on pins 0-7.
    {0x40020C00, k32, kW, "port D mode register", true},
    {0x40020C04, k16, kW, "port D output-type register", true},  // low half: pins 0-15
    {0x40020C08, k32, kW, "port D speed register", true},
    {0x40020C0C, k32, kW, "port D pull register", true},
    {0x40020C10, k32, kRO, "port D input data register"},
    {0x40020C10, k8, kRO, "port D low input byte"},
    {0x40020C11, k8, kRO, "port D high input byte", true},  // levels of pins 8-15
    {0x40020C14, k32, kRW, "port D output data register"},
    {0x40020C14, k8, kWO, "port D low output byte", true},   // pins 0-7
    {0x40020C15, k8, kWO, "port D high output byte", true},  // pins 8-15
    {0x40020C18, k32, kWO, "port D bit set/reset register"},
    {0x40020C1C, k32, kRW, "port D configuration lock register"},
    {0x40020C20, k32, kRW, "port D alternate function low register"},
    {0x40020C24, k32, kRW, "port D alternate function high register"},

    // Port E: the flip-flop interrupt board. Its low bytes are "input byte"
    // and "output byte": its programs use only that byte.
    {0x40021000, k32, kW, "port E mode register", true},
    {0x40021004, k32, kRW, "port E output-type register"},
    {0x40021008, k32, kW, "port E speed register", true},
    {0x4002100C, k32, kW, "port E pull register", true},
    {0x40021010, k32, kRO, "port E input data register"},
    {0x40021010, k8, kRO, "port E input byte", true},  // levels of pins 0-7
    {0x40021011, k8, kRO, "port E high input byte"},
    {0x40021014, k32, kRW, "port E output data register"},
    {0x40021014, k8, kWO, "port E output byte", true},  // pins 0-7
    {0x40021015, k8, kRW, "port E high output byte"},
    {0x40021018, k32, kWO, "port E bit set/reset register"},
    {0x4002101C, k32, kRW, "port E configuration lock register"},
    {0x40021020, k32, kRW, "port E alternate function low register"},
    {0x40021024, k32, kRW, "port E alternate function high register"},

    // System control space: the core's registers; SysTick is the busy-wait
    // delays' clock.
    {0xE000E004, k32, kRO, "interrupt controller type register"},
    {0xE000E008, k32, kRW, "auxiliary control register"},
    {0xE000E010, k32, kRW, "SysTick control and status register", true},
    {0xE000E014, k32, kW, "SysTick reload register", true},
    {0xE000E018, k32, kW, "SysTick current value register", true},
    {0xE000E01C, k32, kRO, "SysTick calibration value register"},
    {0xE000E100, k32, kRW, "interrupt set-enable register 0", true},  // interrupts 0-31
    {0xE000E104, k32, kRW, "interrupt set-enable register 1", true},  // interrupts 32-63
    {0xE000E108, k32, kRW, "interrupt set-enable register 2"},
    {0xE000E180, k32, kRW, "interrupt clear-enable register 0"},
    {0xE000E184, k32, kRW, "interrupt clear-enable register 1"},
    {0xE000E188, k32, kRW, "interrupt clear-enable register 2"},
    {0xE000E200, k32, kRW, "interrupt set-pending register 0"},
    {0xE000E204, k32, kRW, "interrupt set-pending register 1"},
    {0xE000E208, k32, kRW, "interrupt set-pending register 2"},
    {0xE000E280, k32, kRW, "interrupt clear-pending register 0"},
    {0xE000E284, k32, kRW, "interrupt clear-pending register 1"},
    {0xE000E288, k32, kRW, "interrupt clear-pending register 2"},
    {0xE000E300, k32, kRO, "interrupt active bit register 0"},
    {0xE000E304, k32, kRO, "interrupt active bit register 1"},
    {0xE000E308, k32, kRO, "interrupt active bit register 2"},
    {0xE000E400, k32, kRW, "interrupt priority register 0"},
    {0xE000E404, k32, kRW, "interrupt priority register 1"},
    {0xE000E408, k32, kRW, "interrupt priority register 2"},
    {0xE000E40C, k32, kRW, "interrupt priority register 3"},
    {0xE000E410, k32, kRW, "interrupt priority register 4"},
    {0xE000E414, k32, kRW, "interrupt priority register 5"},
    {0xE000E418, k32, kRW, "interrupt priority register 6"},
    {0xE000E41C, k32, kRW, "interrupt priority register 7"},
    {0xE000E420, k32, kRW, "interrupt priority register 8"},
    {0xE000E424, k32, kRW, "interrupt priority register 9"},
    {0xE000E428, k32, kRW, "interrupt priority register 10"},
    {0xE000E42C, k32, kRW, "interrupt priority register 11"},
    {0xE000E430, k32, kRW, "interrupt priority register 12"},
    {0xE000E434, k32, kRW, "interrupt priority register 13"},
    {0xE000E438, k32, kRW, "interrupt priority register 14"},
    {0xE000E43C, k32, kRW, "interrupt priority register 15"},
    {0xE000E440, k32, kRW, "interrupt priority register 16"},
    {0xE000E444, k32, kRW, "interrupt priority register 17"},
    {0xE000E448, k32, kRW, "interrupt priority register 18"},
    {0xE000E44C, k32, kRW, "interrupt priority register 19"},
    {0xE000E450, k32, kRW, "interrupt priority register 20"},
    {0xE000ED00, k32, kRO, "CPU ID base register"},
    {0xE000ED04, k32, kRW, "interrupt control and state register"},
    {0xE000ED08, k32, kRW, "vector table offset register"},
    {0xE000ED0C, k32, kRW, "application interrupt and reset control register"},
    {0xE000ED10, k32, kRW, "system control register"},
    {0xE000ED14, k32, kRO, "configuration and control register"},
    {0xE000ED18, k32, kRW, "system handler priority register 1"},
    {0xE000ED1C, k32, kRW, "system handler priority register 2"},
    {0xE000ED20, k32, kRW, "system handler priority register 3"},
    {0xE000ED24, k32, kRW, "system handler control and state register"},
    {0xE000EF00, k32, kWO, "software trigger interrupt register"},
};

#undef LABSIM_GPIO_PORT

}  // namespace register_map_rows

// The chip's registers. The vector table slots that the lab programs set
// (SRAM words of the execution environment) are listed in kVectorSlots.
inline constexpr const auto& kRegisters = register_map_rows::kRows;

// The two slots of the vector table that the programs store their handlers
// into: interrupt 9 (EXTI line 3) and interrupt 54 (timer 6).
inline constexpr RegisterInfo kVectorSlots[] = {
    {0x2001C064, Width::k32, RegisterAccess::kWriteOnly, "vector table slot of interrupt 9", true},
    {0x2001C118, Width::k32, RegisterAccess::kWriteOnly, "vector table slot of interrupt 54", true},
};

namespace register_map_detail {

constexpr bool sorted() {
  for (size_t i = 1; i < std::size(kRegisters); ++i) {
    const RegisterInfo& a = kRegisters[i - 1];
    const RegisterInfo& b = kRegisters[i];
    if (a.address > b.address || (a.address == b.address && bits_of(a.width) <= bits_of(b.width))) {
      return false;
    }
  }
  return true;
}

// The first row at `address` or later.
constexpr size_t first_at(uint32_t address) {
  size_t lo = 0, hi = std::size(kRegisters);
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (kRegisters[mid].address < address) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace register_map_detail

static_assert(register_map_detail::sorted(), "register rows out of address order");

// The row for exactly this address and width, or nullptr.
constexpr const RegisterInfo* find_register(uint32_t address, Width w) {
  for (size_t i = register_map_detail::first_at(address);
       i < std::size(kRegisters) && kRegisters[i].address == address; ++i) {
    if (kRegisters[i].width == w) return &kRegisters[i];
  }
  return nullptr;
}

// The register map's row at `address` (any width), or nullptr: the lab
// board's listed registers and vector slots, one per address.
constexpr const RegisterInfo* listed_register(uint32_t address) {
  for (size_t i = register_map_detail::first_at(address);
       i < std::size(kRegisters) && kRegisters[i].address == address; ++i) {
    if (kRegisters[i].listed) return &kRegisters[i];
  }
  for (const RegisterInfo& slot : kVectorSlots) {
    if (slot.address == address) return &slot;
  }
  return nullptr;
}

// The access log's phrase of an access: the row of this address and width,
// else the widest row at its word address (a halfword read of a port's input
// data register), else nullptr.
constexpr const char* register_phrase(uint32_t address, Width w) {
  if (const RegisterInfo* r = find_register(address, w)) return r->phrase;
  const uint32_t word = address & ~3u;
  const size_t i = register_map_detail::first_at(word);
  return i < std::size(kRegisters) && kRegisters[i].address == word ? kRegisters[i].phrase : nullptr;
}

// True when the register map lists this access (its address, width and
// direction); any other access to a chip block is unlisted and warned about.
constexpr bool register_listed(uint32_t address, Width w, bool write) {
  const RegisterInfo* r = find_register(address, w);
  return r != nullptr && r->listed && access_listed(r->access, write);
}

// The audit's answers for one block, worked out once from the table so that
// a device access costs an array lookup: for each byte offset below kWindow,
// one bit per width and direction. Every listed register lies in the first
// kWindow bytes of its block (the register map test checks each through the
// bus).
class ListedAccesses {
 public:
  static constexpr uint32_t kWindow = 0x40;

  constexpr explicit ListedAccesses(uint32_t base) {
    for (const RegisterInfo& r : kRegisters) {
      if (!r.listed || r.address < base || r.address - base >= kWindow) continue;
      for (bool write : {false, true}) {
        if (access_listed(r.access, write)) bits_[r.address - base] |= bit(r.width, write);
      }
    }
  }

  constexpr bool operator()(uint32_t offset, Width w, bool write) const {
    return offset < kWindow && (bits_[offset] & bit(w, write)) != 0;
  }

 private:
  static constexpr uint8_t bit(Width w, bool write) {
    const unsigned index = w == Width::k8 ? 0 : w == Width::k16 ? 1 : 2;
    return static_cast<uint8_t>(1u << (2 * index + (write ? 1 : 0)));
  }
  uint8_t bits_[kWindow] = {};
};

static_assert(ListedAccesses(0x40020C00)(0x11, Width::k8, false) &&
              !ListedAccesses(0x40020C00)(0x11, Width::k8, true));

}  // namespace labsim
