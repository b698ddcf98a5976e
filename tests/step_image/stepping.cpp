// stepping: a test image for stepping by source line. A recursive
// function, a division by the compiler's library routine (which has no
// source lines), a call through a function pointer, and a SysTick
// interrupt every hundred cycles that may come in the middle of any
// line. Each statement stands on a line of its own, so that a test can
// name the lines by the markers in their comments.
#include <cstdint>

extern "C" {

volatile std::uint32_t ticks = 0;
volatile int result = 0;
volatile int divisor = 7;

void tick_handler(void) {
  ticks = ticks + 1;  // line: tick
}

int factorial(int n) {  // line: factorial
  if (n <= 1) return 1;  // line: base
  int below = factorial(n - 1);  // line: recurse
  return n * below;  // line: multiply
}

int twice(int x) {
  int y = x + x;  // line: twice body
  return y;  // line: twice return
}

int (*volatile operation)(int) = twice;

int main(void) {
  // SysTick: exception 15, its slot in the board's vector table; a reload
  // of 100 cycles, counting on the processor clock, the interrupt on.
  *reinterpret_cast<volatile std::uint32_t*>(0x2001C000u + 15u * 4u) =
      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&tick_handler));
  *reinterpret_cast<volatile std::uint32_t*>(0xE000E014u) = 100;
  *reinterpret_cast<volatile std::uint32_t*>(0xE000E018u) = 0;
  *reinterpret_cast<volatile std::uint32_t*>(0xE000E010u) = 7;  // line: systick on
  for (;;) {  // line: loop
    int f = factorial(5);  // line: call factorial
    int q = f / divisor;  // line: divide
    int t = operation(q);  // line: call pointer
    result = t;  // line: store result
  }
}

}  // extern "C"
