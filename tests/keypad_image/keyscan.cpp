// keyscan: a test image for the board runtime's keypad scan. It sets the
// keypad port up, makes a few row-driver calls whose stores (or absence of
// stores) show in the access log, then scans without end, publishing each
// result for a test to read by symbol.
#include <cstdint>

#include "board/keypad.h"

extern "C" {

// 0xFE until the first scan; then the last code keyb returned.
volatile std::uint8_t scan_result = 0xFE;
// Number of completed scans.
volatile std::uint32_t scan_count = 0;

// Entered once after every scan: a place for a breakpoint.
[[gnu::noipa]] void scan_done(void) { asm volatile(""); }

void init_app(void) { board::keypad_port_setup(); }

}  // extern "C"

int main() {
  init_app();
  // Row driver probes, in this order: row 3 stores 0x40; 5, 6 and the
  // largest unsigned value store nothing in the scan form; 0 stores 0x00.
  kbdActivate(3);
  kbdActivate(5);
  kbdActivate(6);
  kbdActivate(0xFFFFFFFFu);
  kbdActivate(0);
  for (;;) {
    scan_result = keyb();
    scan_count = scan_count + 1;
    scan_done();
  }
}
