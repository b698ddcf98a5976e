// pressonce: shows each newly pressed key of the keypad as one hexadecimal
// digit on the seven-segment display on port D pins 0-7. A key is reported
// once; all keys must be released before the next report.
#include <cstdint>

#include "board/keypad.h"
#include "board/registers.h"

using namespace board;

extern "C" {

// 0: scan mode (no reported key still held); 1: held mode.
static int Keyb_state asm("Keyb_state");

void init_app(void) {
  keypad_port_setup();
  port_d_low_output_byte.write(0);   // all segments dark
  port_d_high_output_byte.write(0);  // no keypad row driven
  Keyb_state = 0;
}

std::uint8_t pressonce(void) {
  if (Keyb_state != 0) {
    // Held mode: drive all rows; a single column read then sees any key.
    kbdActivate(5);
    if (kbdGetCol() == 0) {
      Keyb_state = 0;
    }
    return 0xFF;
  }
  for (int row = 1; row <= 4; row++) {
    kbdActivate(static_cast<unsigned int>(row));
    int col = kbdGetCol();
    if (col != 0) {
      Keyb_state = 1;
      return key_table[4 * (row - 1) + (col - 1)];
    }
  }
  port_d_high_output_byte.write(0);
  return 0xFF;
}

// Segment a on bit 0 to g on bit 6; the 9 has no bottom segment.
void out7seg(std::uint8_t c) {
  static const std::uint8_t segCode[16] asm("segCode") = {
      0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07,
      0x7F, 0x67, 0x77, 0x7C, 0x39, 0x5E, 0x79, 0x71,
  };
  if (c > 15) {
    port_d_low_output_byte.write(0);
  } else {
    port_d_low_output_byte.write(segCode[c]);
  }
}

}  // extern "C"

int main() {
  init_app();
  for (;;) {
    std::uint8_t c = pressonce();
    if (c != 0xFF) {
      out7seg(c);
    }
  }
}
