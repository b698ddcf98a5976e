// Busy-wait delays on SysTick. Each delay_250ns programs the timer from
// scratch and leaves it stopped, so no state carries between calls.
#include "board/delay.h"

#include "board/registers.h"

using namespace board;

// The delays stay separate functions (no inlining or cloning) so that each
// call is a call, as a debugger or a breakpoint on the name expects.
extern "C" [[gnu::noipa]] void delay_250ns(void) {
  systick_control_and_status_register.write(0);  // stop the counter
  systick_reload_register.write(41);             // 41 down to 0: 42 cycles
  systick_current_value_register.write(0);       // empty counter, count flag clear
  systick_control_and_status_register.write(5);  // enable, processor clock, no interrupt
  while ((systick_control_and_status_register.read() & 0x10000) == 0) {
  }
  systick_control_and_status_register.write(0);
}

extern "C" [[gnu::noipa]] void delay_micro(unsigned int us) {
  while (us != 0) {
    delay_250ns();
    delay_250ns();
    delay_250ns();
    delay_250ns();
    us--;
  }
}

extern "C" [[gnu::noipa]] void delay_milli(unsigned int ms) {
  while (ms != 0) {
    delay_micro(1);
    ms--;
  }
}
