// Register map of the lab board: every register a lab program touches, as a
// constant whose type fixes address and access width.
//
// A register is reached only through its type: read() is one load and write()
// one store of exactly the register's width, and set_bits()/clear_bits() are
// the read-modify-write forms (one load, OR or AND NOT, one store of the same
// width). A value of another width does not convert: passing a 32-bit
// variable to an 8-bit register does not compile, and a constant is accepted
// only when it fits the register (checked at compile time).
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

namespace board {

// Not constexpr on purpose: reaching it during constant evaluation makes the
// program ill-formed, which turns an out-of-range constant into a compile error.
void register_value_does_not_fit_the_register_width();

// A value for a register of width T: exactly a T at run time, or a constant
// that fits into T.
template <typename T>
struct RegValue {
  T value;

  [[gnu::always_inline]] constexpr RegValue(T v) : value(v) {}

  template <typename U>
    requires(std::is_integral_v<U> && !std::is_same_v<U, T>)
  consteval RegValue(U v) : value(static_cast<T>(v)) {
    if (!std::in_range<T>(v)) {
      register_value_does_not_fit_the_register_width();
    }
  }
};

enum class Access { ReadOnly, ReadWrite };

// One memory-mapped register (or SRAM word of the vector table) at a fixed
// address, accessed with the width of T.
template <std::uint32_t Address, typename T, Access Mode = Access::ReadWrite>
struct Register {
  static_assert(std::is_unsigned_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4));
  static_assert(Address % sizeof(T) == 0, "register address not aligned to its width");

  using Value = T;
  static constexpr std::uint32_t address = Address;
  static constexpr unsigned width_bits = sizeof(T) * 8;

  [[gnu::always_inline]] static volatile T* location() {
    return reinterpret_cast<volatile T*>(Address);
  }

  [[gnu::always_inline]] T read() const { return *location(); }

  [[gnu::always_inline]] void write(RegValue<T> v) const
    requires(Mode == Access::ReadWrite)
  {
    *location() = v.value;
  }

  // Read-modify-write: OR the mask in.
  [[gnu::always_inline]] void set_bits(RegValue<T> mask) const
    requires(Mode == Access::ReadWrite)
  {
    *location() = static_cast<T>(*location() | mask.value);
  }

  // Read-modify-write: AND with the complement of the mask.
  [[gnu::always_inline]] void clear_bits(RegValue<T> mask) const
    requires(Mode == Access::ReadWrite)
  {
    *location() = static_cast<T>(*location() & static_cast<T>(~mask.value));
  }
};

template <std::uint32_t Address>
using Reg8 = Register<Address, std::uint8_t>;
template <std::uint32_t Address>
using Reg16 = Register<Address, std::uint16_t>;
template <std::uint32_t Address>
using Reg32 = Register<Address, std::uint32_t>;
template <std::uint32_t Address>
using Reg8In = Register<Address, std::uint8_t, Access::ReadOnly>;

// General-purpose port D: keypad or input lines on pins 8-15, output byte on
// pins 0-7.
inline constexpr Reg32<0x40020C00> port_d_mode_register{};
inline constexpr Reg16<0x40020C04> port_d_output_type_register{};  // low half: pins 0-15
inline constexpr Reg32<0x40020C08> port_d_speed_register{};
inline constexpr Reg32<0x40020C0C> port_d_pull_register{};
inline constexpr Reg8In<0x40020C11> port_d_high_input_byte{};  // levels of pins 8-15
inline constexpr Reg8<0x40020C14> port_d_low_output_byte{};    // pins 0-7
inline constexpr Reg8<0x40020C15> port_d_high_output_byte{};   // pins 8-15

// General-purpose port E: the flip-flop interrupt board.
inline constexpr Reg32<0x40021000> port_e_mode_register{};
inline constexpr Reg32<0x40021008> port_e_speed_register{};
inline constexpr Reg32<0x4002100C> port_e_pull_register{};
inline constexpr Reg8In<0x40021010> port_e_input_byte{};  // levels of pins 0-7
inline constexpr Reg8<0x40021014> port_e_output_byte{};   // pins 0-7

// SysTick (core), used polled by the busy-wait delays.
inline constexpr Reg32<0xE000E010> systick_control_and_status_register{};
inline constexpr Reg32<0xE000E014> systick_reload_register{};
inline constexpr Reg32<0xE000E018> systick_current_value_register{};

// Basic timer 6: all its registers are reached 16 bits wide.
inline constexpr Reg16<0x40001000> timer_6_control_register_1{};
inline constexpr Reg16<0x4000100C> timer_6_interrupt_enable_register{};
inline constexpr Reg16<0x40001010> timer_6_status_register{};
inline constexpr Reg16<0x40001028> timer_6_prescaler{};
inline constexpr Reg16<0x4000102C> timer_6_auto_reload_register{};

// External-interrupt routing (system configuration block) and controller.
inline constexpr Reg16<0x40013808> external_interrupt_configuration_register_1{};  // low half
inline constexpr Reg32<0x40013C00> interrupt_mask_register{};
inline constexpr Reg32<0x40013C08> rising_trigger_register{};
inline constexpr Reg32<0x40013C0C> falling_trigger_register{};
inline constexpr Reg32<0x40013C14> pending_register{};

// Interrupt set-enable registers of the core's interrupt controller.
inline constexpr Reg32<0xE000E100> interrupt_set_enable_register_0{};  // interrupts 0-31
inline constexpr Reg32<0xE000E104> interrupt_set_enable_register_1{};  // interrupts 32-63

// Vector table kept by the execution environment in SRAM: word n is the
// handler of exception number n; interrupt k is exception k + 16.
inline constexpr std::uint32_t kVectorTableBase = 0x2001C000;
constexpr std::uint32_t vector_slot_address(unsigned exception_number) {
  return kVectorTableBase + 4 * exception_number;
}
inline constexpr Reg32<vector_slot_address(9 + 16)> vector_table_slot_of_interrupt_9{};
inline constexpr Reg32<vector_slot_address(54 + 16)> vector_table_slot_of_interrupt_54{};
static_assert(vector_table_slot_of_interrupt_9.address == 0x2001C064);
static_assert(vector_table_slot_of_interrupt_54.address == 0x2001C118);

// The address stored into a vector slot: a Thumb function's address, whose
// bit 0 the toolchain already sets.
[[gnu::always_inline]] inline std::uint32_t handler_address(void (*handler)()) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handler));
}

}  // namespace board
