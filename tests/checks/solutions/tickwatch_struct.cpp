// tickwatch written another way: timer 6 as a structure over its registers,
// read-modify-write through a small template, the tick counted with an
// equality test, and the digits by / and % in a function of their own.
#include <cstddef>
#include <cstdint>

namespace {

struct Timer6 {
  std::uint16_t cr1;   // 0x00
  std::uint16_t r02;
  std::uint32_t r04;
  std::uint32_t r08;
  std::uint16_t dier;  // 0x0C
  std::uint16_t r0e;
  std::uint16_t sr;    // 0x10
  std::uint16_t r12;
  std::uint32_t r14, r18, r1c, r20, r24;
  std::uint16_t psc;   // 0x28
  std::uint16_t r2a;
  std::uint16_t arr;   // 0x2C
};
static_assert(offsetof(Timer6, sr) == 0x10 && offsetof(Timer6, psc) == 0x28 && offsetof(Timer6, arr) == 0x2C);

volatile Timer6& tim6() { return *reinterpret_cast<volatile Timer6*>(0x40001000u); }

template <typename T>
void set_bits(volatile T& r, T bits) {
  r = static_cast<T>(r | bits);
}
template <typename T>
void clear_bits(volatile T& r, T bits) {
  r = static_cast<T>(r & static_cast<T>(~bits));
}

std::uint8_t packed(int s) { return static_cast<std::uint8_t>(((s / 10) << 4) | ((s % 10) & 0x0F)); }

}  // namespace

extern "C" {

volatile int ticks;
volatile int seconds;

void timer6_interrupt(void) {
  clear_bits<std::uint16_t>(tim6().sr, 1);
  ticks = ticks + 1;
  if (ticks == 10) {
    ticks = 0;
    seconds = seconds + 1;
  }
}

void gpio_init(void) {
  *reinterpret_cast<volatile std::uint32_t*>(0x40020C00u) = 0x00005555u;
  *reinterpret_cast<volatile std::uint32_t*>(0x40020C0Cu) = 0;
  *reinterpret_cast<volatile std::uint16_t*>(0x40020C04u) = 0;
  *reinterpret_cast<volatile std::uint8_t*>(0x40020C14u) = 0;
}

void timer6_init(void) {
  clear_bits<std::uint16_t>(tim6().cr1, 1);
  *reinterpret_cast<volatile std::uint32_t*>(0x2001C118u) = reinterpret_cast<std::uint32_t>(&timer6_interrupt) | 1u;
  set_bits<std::uint32_t>(*reinterpret_cast<volatile std::uint32_t*>(0xE000E104u), 0x00400000u);
  tim6().psc = 83;
  tim6().arr = 9999;
  set_bits<std::uint16_t>(tim6().dier, 1);
  set_bits<std::uint16_t>(tim6().cr1, 1);
}

}  // extern "C"

int main() {
  ticks = 0;
  seconds = 0;
  gpio_init();
  timer6_init();
  while (true) *reinterpret_cast<volatile std::uint8_t*>(0x40020C14u) = packed(seconds);
}
