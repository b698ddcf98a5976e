// Row driver of steerball and chasegame: rows 1..4 one at a time, 0 releases
// all rows; every other value, 5 included, stores nothing.
#include "board/keypad.h"

using namespace board;

extern "C" [[gnu::noipa]] void kbdActivate(unsigned int row) {
  switch (row) {
    case 0: port_d_high_output_byte.write(0x00); break;
    case 1: port_d_high_output_byte.write(0x10); break;
    case 2: port_d_high_output_byte.write(0x20); break;
    case 3: port_d_high_output_byte.write(0x40); break;
    case 4: port_d_high_output_byte.write(0x80); break;
    default: break;
  }
}
