// 4 x 4 keypad on port D: rows driven on pins 12-15 (0x10..0x80 of the high
// output byte), columns read on pins 8-11 (0x01..0x08 of the high input
// byte, pulled down). A pressed key joins its row to its column.
#pragma once

#include <cstdint>

#include "board/registers.h"

extern "C" {
// Key code of row r, column c (both from 1) at index 4 * (r - 1) + (c - 1).
extern const std::uint8_t key_table[16];

// Drives row 1..4 alone or releases all rows (0). The form linked into
// pressonce also drives all four rows for 5; the scan form ignores 5.
// Any other value leaves the rows as they are.
void kbdActivate(unsigned int row);

// The column 1..4 that reads high, the highest-numbered one if several do;
// 0 when none does.
int kbdGetCol(void);

// Scans rows 1..4 and returns the first key found (lowest row, highest
// column), leaving its row driven; 0xFF and all rows released when no key
// is down.
std::uint8_t keyb(void);
}

namespace board {

// Keypad port set-up, three writes in this order: pins 0-7 and 12-15
// outputs, 8-11 inputs; pull-down on 8-11; all pins push-pull. It is the
// whole init_app of steerball and chasegame and the start of pressonce's.
[[gnu::always_inline]] inline void keypad_port_setup() {
  port_d_mode_register.write(0x55005555);
  port_d_pull_register.write(0x00AA0000);
  port_d_output_type_register.write(0);
}

}  // namespace board
