// bytecopy written another way: port D as a structure laid over its
// registers, the copy in a function of its own called from a do-while loop.
#include <cstddef>
#include <cstdint>

struct PortD {
  std::uint32_t mode;       // 0x00
  std::uint16_t otype;      // 0x04
  std::uint16_t unused06;
  std::uint32_t speed;      // 0x08
  std::uint32_t pull;       // 0x0C
  std::uint8_t input_low;   // 0x10
  std::uint8_t input_high;  // 0x11
  std::uint16_t unused12;
  std::uint8_t output_low;  // 0x14
  std::uint8_t output_high; // 0x15
};
static_assert(offsetof(PortD, input_high) == 0x11 && offsetof(PortD, output_low) == 0x14);

static volatile PortD& port_d() { return *reinterpret_cast<volatile PortD*>(0x40020C00u); }

extern "C" void app_init(void) { port_d().mode = 0x00005555u; }

extern "C" void copy_once(void) {
  std::uint8_t c = port_d().input_high;
  port_d().output_low = c;
}

int main() {
  app_init();
  do {
    copy_once();
  } while (true);
}
