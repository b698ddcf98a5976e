// Row driver of pressonce: as the scan form, plus 5 drives all four rows at
// once so that one column read tells whether any key is down.
#include "board/keypad.h"

using namespace board;

extern "C" [[gnu::noipa]] void kbdActivate(unsigned int row) {
  switch (row) {
    case 0: port_d_high_output_byte.write(0x00); break;
    case 1: port_d_high_output_byte.write(0x10); break;
    case 2: port_d_high_output_byte.write(0x20); break;
    case 3: port_d_high_output_byte.write(0x40); break;
    case 4: port_d_high_output_byte.write(0x80); break;
    case 5: port_d_high_output_byte.write(0xF0); break;
    default: break;
  }
}
