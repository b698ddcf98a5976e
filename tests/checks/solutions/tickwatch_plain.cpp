// tickwatch written another way: plain volatile pointers, the handler's
// tick tested before it is counted (the tenth makes a second instead), and
// the shown byte's digits as a quotient and the dividend less ten times it.
#include <cstdint>

extern "C" {

volatile int ticks;
volatile int seconds;

void timer6_interrupt(void) {
  volatile std::uint16_t* sr = reinterpret_cast<volatile std::uint16_t*>(0x40001010u);
  *sr = static_cast<std::uint16_t>(*sr & ~1u);
  if (ticks >= 9) {
    ticks = 0;
    seconds = seconds + 1;
  } else {
    ticks = ticks + 1;
  }
}

void gpio_init(void) {
  *reinterpret_cast<volatile std::uint32_t*>(0x40020C00u) = 0x00005555u;
  *reinterpret_cast<volatile std::uint32_t*>(0x40020C0Cu) = 0;
  *reinterpret_cast<volatile std::uint16_t*>(0x40020C04u) = 0;
  *reinterpret_cast<volatile std::uint8_t*>(0x40020C14u) = 0;
}

void timer6_init(void) {
  volatile std::uint16_t* cr1 = reinterpret_cast<volatile std::uint16_t*>(0x40001000u);
  volatile std::uint16_t* dier = reinterpret_cast<volatile std::uint16_t*>(0x4000100Cu);
  volatile std::uint32_t* iser1 = reinterpret_cast<volatile std::uint32_t*>(0xE000E104u);
  *cr1 = static_cast<std::uint16_t>(*cr1 & ~1u);
  *reinterpret_cast<volatile std::uint32_t*>(0x2001C118u) = reinterpret_cast<std::uint32_t>(&timer6_interrupt) | 1u;
  *iser1 = *iser1 | 0x00400000u;
  *reinterpret_cast<volatile std::uint16_t*>(0x40001028u) = 83;
  *reinterpret_cast<volatile std::uint16_t*>(0x4000102Cu) = 9999;
  *dier = static_cast<std::uint16_t>(*dier | 1u);
  *cr1 = static_cast<std::uint16_t>(*cr1 | 1u);
}

}  // extern "C"

int main() {
  ticks = 0;
  seconds = 0;
  gpio_init();
  timer6_init();
  volatile std::uint8_t* const out = reinterpret_cast<volatile std::uint8_t*>(0x40020C14u);
  for (;;) {
    int s = seconds;
    int tens = s / 10;
    int ones = s - tens * 10;
    *out = static_cast<std::uint8_t>((tens << 4) | (ones & 0x0F));
  }
}
