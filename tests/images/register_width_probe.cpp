// Compile-time probe of the register types: the plain file must compile;
// each WRONG_* definition adds one access that must not.
#include <cstdint>

#include "board/registers.h"

using namespace board;

void probe(std::uint8_t byte, std::uint16_t half, std::uint32_t word) {
  port_d_low_output_byte.write(byte);
  port_d_low_output_byte.write(0xFF);
  port_d_output_type_register.write(half);
  port_d_mode_register.write(word);
  timer_6_control_register_1.set_bits(0x1);
  std::uint8_t in = port_d_high_input_byte.read();
  static_cast<void>(in);
#ifdef WRONG_WIDE_VARIABLE
  port_d_low_output_byte.write(word);  // 32-bit value into an 8-bit register
#endif
#ifdef WRONG_CONSTANT_TOO_LARGE
  port_d_low_output_byte.write(0x100);  // does not fit 8 bits
#endif
#ifdef WRONG_STORE_TO_INPUT
  port_d_high_input_byte.write(byte);  // input bytes are read-only
#endif
#ifdef WRONG_NARROW_TO_WORD
  port_d_mode_register.write(half);  // 16-bit variable into a 32-bit register
#endif
}
