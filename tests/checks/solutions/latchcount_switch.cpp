// latchcount written another way: the registers as volatile references, the
// highest flag picked first and acted on in a switch, and the main loop a
// while loop.
#include <cstdint>

namespace {

template <typename T>
volatile T& reg(std::uint32_t address) {
  return *reinterpret_cast<volatile T*>(address);
}

}  // namespace

extern "C" {

volatile std::uint8_t count;

void irq_handler(void) {
  std::uint8_t c = reg<std::uint8_t>(0x40021010u) & 0x0F;
  if ((reg<std::uint32_t>(0x40013C14u) & 0x8u) == 0) return;
  reg<std::uint32_t>(0x40013C14u) = reg<std::uint32_t>(0x40013C14u) | 0x8u;
  int flag = (c & 0x4) ? 2 : (c & 0x2) ? 1 : (c & 0x1) ? 0 : -1;
  switch (flag) {
    case 2:
      count = count != 0 ? 0 : 0xFF;
      reg<std::uint8_t>(0x40021014u) = 0x40;
      break;
    case 1:
      reg<std::uint8_t>(0x40021014u) = 0x20;
      count = 0;
      break;
    case 0:
      reg<std::uint8_t>(0x40021014u) = 0x10;
      count = static_cast<std::uint8_t>(count + 1);
      break;
    default:
      break;
  }
  reg<std::uint8_t>(0x40021014u) = 0x8F;
}

void appInit(void) {
  reg<std::uint32_t>(0x40021000u) = 0x00005500u;
  reg<std::uint32_t>(0x4002100Cu) = 0;
  reg<std::uint32_t>(0x40021008u) = 0x0000FF00u;
  reg<std::uint8_t>(0x40021014u) = 0x00;
  reg<std::uint32_t>(0x40020C00u) = 0x00005555u;
  reg<std::uint16_t>(0x40020C04u) = 0;
  reg<std::uint32_t>(0x40020C08u) = 0x00005555u;
  count = 1;
  reg<std::uint8_t>(0x40021014u) = 0x70;
  reg<std::uint8_t>(0x40021014u) = 0x8F;
  reg<std::uint16_t>(0x40013808u) = static_cast<std::uint16_t>(reg<std::uint16_t>(0x40013808u) | 0x4000u);
  reg<std::uint32_t>(0x40013C00u) = reg<std::uint32_t>(0x40013C00u) | 0x8u;
  reg<std::uint32_t>(0x40013C08u) = reg<std::uint32_t>(0x40013C08u) | 0x8u;
  reg<std::uint32_t>(0x40013C0Cu) = reg<std::uint32_t>(0x40013C0Cu) & ~0x8u;
  reg<std::uint32_t>(0x2001C064u) = reinterpret_cast<std::uint32_t>(&irq_handler) | 1u;
  reg<std::uint32_t>(0xE000E100u) = reg<std::uint32_t>(0xE000E100u) | 0x200u;
}

}  // extern "C"

int main() {
  appInit();
  while (true) {
    reg<std::uint8_t>(0x40020C14u) = count;
  }
}
