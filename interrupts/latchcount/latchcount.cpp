// latchcount: counts interrupts from the flip-flop board on port E and
// shows the 8-bit counter on port D pins 0-7. Flag 0 (pin 0) counts up,
// flag 1 (pin 1) clears, flag 2 (pin 2) toggles between 0 and 0xFF; a
// rising edge on pin 3 raises external-interrupt line 3 (interrupt 9).
// Pins 4-6 acknowledge flags 0-2 while pin 7 is low; 0x8F is the idle
// pattern.
#include <cstdint>

#include "board/registers.h"

using namespace board;

extern "C" {

// Written by irq_handler, read by main: every access goes to memory.
volatile std::uint8_t count;

void irq_handler(void);

void appInit(void) {
  port_e_mode_register.write(0x00005500);   // pins 4-7 outputs, 0-3 inputs
  port_e_pull_register.write(0);
  port_e_speed_register.write(0x0000FF00);  // pins 4-7 highest speed
  port_e_output_byte.write(0x00);
  port_d_mode_register.write(0x00005555);   // pins 0-7 outputs
  port_d_output_type_register.write(0);
  port_d_speed_register.write(0x00005555);
  count = 1;
  port_e_output_byte.write(0x70);  // acknowledge all three flags
  port_e_output_byte.write(0x8F);  // idle
  external_interrupt_configuration_register_1.set_bits(0x4000);  // line 3 from port E
  interrupt_mask_register.set_bits(0x8);
  rising_trigger_register.set_bits(0x8);
  falling_trigger_register.clear_bits(0x8);
  vector_table_slot_of_interrupt_9.write(handler_address(irq_handler));
  interrupt_set_enable_register_0.set_bits(0x200);  // interrupt 9, the last step
}

void irq_handler(void) {
  std::uint8_t c = static_cast<std::uint8_t>(port_e_input_byte.read() & 0x0F);
  if ((pending_register.read() & 0x8) == 0) {
    return;
  }
  pending_register.set_bits(0x8);  // writing 1 clears the pending flag
  if (c & 0x4) {
    if (count != 0) {
      count = 0;
    } else {
      count = 0xFF;
    }
    port_e_output_byte.write(0x40);
  } else if (c & 0x2) {
    port_e_output_byte.write(0x20);
    count = 0;
  } else if (c & 0x1) {
    port_e_output_byte.write(0x10);
    count = static_cast<std::uint8_t>(count + 1);
  }
  port_e_output_byte.write(0x8F);
}

}  // extern "C"

int main() {
  appInit();
  for (;;) {
    port_d_low_output_byte.write(count);
  }
}
