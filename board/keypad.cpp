// Keypad column read, key table and the plain scan used by steerball and
// chasegame. The row driver comes in two forms (keypad_rows.cpp,
// keypad_all_rows.cpp); each image links one.
#include "board/keypad.h"

using namespace board;

extern "C" {

const std::uint8_t key_table[16] = {
    0x1, 0x2, 0x3, 0xA,  // row 1
    0x4, 0x5, 0x6, 0xB,  // row 2
    0x7, 0x8, 0x9, 0xC,  // row 3
    0xE, 0x0, 0xF, 0xD,  // row 4
};

[[gnu::noipa]] int kbdGetCol(void) {
  std::uint8_t columns = port_d_high_input_byte.read();
  if (columns & 0x08) return 4;
  if (columns & 0x04) return 3;
  if (columns & 0x02) return 2;
  if (columns & 0x01) return 1;
  return 0;
}

[[gnu::noipa]] std::uint8_t keyb(void) {
  for (int row = 1; row <= 4; row++) {
    kbdActivate(static_cast<unsigned int>(row));
    int col = kbdGetCol();
    if (col != 0) {
      return key_table[4 * (row - 1) + (col - 1)];
    }
  }
  port_d_high_output_byte.write(0);
  return 0xFF;
}

}  // extern "C"
