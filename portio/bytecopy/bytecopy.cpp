// bytecopy: copies the input levels of port D pins 8-15 to the outputs on
// pins 0-7, bit for bit, without end.
#include <cstdint>

#include "board/registers.h"

using namespace board;

extern "C" {

// Pins 0-7 outputs, 8-15 inputs. Output type, speed, pull and the output
// byte stay as the board starts them.
void app_init(void) {
  port_d_mode_register.write(0x00005555);
}

int main(void) {
  app_init();
  for (;;) {
    std::uint8_t c = port_d_high_input_byte.read();
    port_d_low_output_byte.write(c);
  }
}

}  // extern "C"
