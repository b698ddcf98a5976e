// tickwatch: basic timer 6 interrupts (interrupt 54) counted as ticks, ten
// ticks a second; main shows the seconds as two packed decimal digits on
// port D pins 0-7 (tens in bits 4-7, ones in bits 0-3).
#include <cstdint>

#include "board/registers.h"

using namespace board;

extern "C" {

// Shared with timer6_interrupt: every access goes to memory.
volatile int ticks;
volatile int seconds;

void timer6_interrupt(void);

void timer6_init(void) {
  timer_6_control_register_1.clear_bits(0x1);  // counter stopped first
  vector_table_slot_of_interrupt_54.write(handler_address(timer6_interrupt));
  interrupt_set_enable_register_1.set_bits(0x00400000);  // interrupt 54
  timer_6_prescaler.write(83);              // counter clock = input clock / 84
  timer_6_auto_reload_register.write(9999);  // 10000 counter steps per update
  timer_6_interrupt_enable_register.set_bits(0x1);
  timer_6_control_register_1.set_bits(0x1);  // counter started, the last step
}

void gpio_init(void) {
  port_d_mode_register.write(0x00005555);  // pins 0-7 outputs
  port_d_pull_register.write(0);
  port_d_output_type_register.write(0);
  port_d_low_output_byte.write(0);
}

void timer6_interrupt(void) {
  timer_6_status_register.clear_bits(0x1);  // writing 0 clears the update flag
  ticks = ticks + 1;
  if (ticks > 9) {
    ticks = 0;
    seconds = seconds + 1;
  }
}

}  // extern "C"

int main() {
  ticks = 0;
  seconds = 0;
  gpio_init();
  timer6_init();
  for (;;) {
    int s = seconds;
    std::uint8_t nbcd = static_cast<std::uint8_t>((s / 10) << 4);
    nbcd = static_cast<std::uint8_t>(nbcd | ((s % 10) & 0x0F));
    port_d_low_output_byte.write(nbcd);
  }
}
