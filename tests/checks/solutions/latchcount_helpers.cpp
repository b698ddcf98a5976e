// latchcount written another way: read-modify-write helpers of each width,
// a table of the set-up's plain stores walked in order, the flags handled
// by an if chain that returns early, and the copy loop a for loop with a
// local pointer to the output byte.
#include <cstdint>

extern "C" {

volatile std::uint8_t count;

static void or16(std::uint32_t address, std::uint16_t bits) {
  volatile std::uint16_t* r = reinterpret_cast<volatile std::uint16_t*>(address);
  *r = static_cast<std::uint16_t>(*r | bits);
}
static void or32(std::uint32_t address, std::uint32_t bits) {
  volatile std::uint32_t* r = reinterpret_cast<volatile std::uint32_t*>(address);
  *r = *r | bits;
}
static void clear32(std::uint32_t address, std::uint32_t bits) {
  volatile std::uint32_t* r = reinterpret_cast<volatile std::uint32_t*>(address);
  *r = *r & ~bits;
}
static void put8(std::uint32_t address, std::uint8_t v) { *reinterpret_cast<volatile std::uint8_t*>(address) = v; }

static void acknowledge(std::uint8_t pattern) {
  if (pattern) put8(0x40021014u, pattern);
  put8(0x40021014u, 0x8F);
}

void irq_handler(void) {
  const std::uint8_t c = *reinterpret_cast<volatile std::uint8_t*>(0x40021010u) & 0x0F;
  if (!(*reinterpret_cast<volatile std::uint32_t*>(0x40013C14u) & 0x8u)) return;
  or32(0x40013C14u, 0x8u);
  if (c & 0x4) {
    count = count == 0 ? 0xFF : 0;
    acknowledge(0x40);
    return;
  }
  if (c & 0x2) {
    put8(0x40021014u, 0x20);
    count = 0;
    acknowledge(0);
    return;
  }
  if (c & 0x1) {
    put8(0x40021014u, 0x10);
    count = static_cast<std::uint8_t>(count + 1);
  }
  acknowledge(0);
}

void appInit(void) {
  struct Store {
    std::uint32_t address;
    std::uint32_t value;
    unsigned bytes;
  };
  static const Store ports[] = {
      {0x40021000u, 0x00005500u, 4}, {0x4002100Cu, 0, 4}, {0x40021008u, 0x0000FF00u, 4}, {0x40021014u, 0x00, 1},
      {0x40020C00u, 0x00005555u, 4}, {0x40020C04u, 0, 2}, {0x40020C08u, 0x00005555u, 4},
  };
  for (const Store& s : ports) {
    if (s.bytes == 4) *reinterpret_cast<volatile std::uint32_t*>(s.address) = s.value;
    else if (s.bytes == 2) *reinterpret_cast<volatile std::uint16_t*>(s.address) = static_cast<std::uint16_t>(s.value);
    else put8(s.address, static_cast<std::uint8_t>(s.value));
  }
  count = 1;
  put8(0x40021014u, 0x70);
  put8(0x40021014u, 0x8F);
  or16(0x40013808u, 0x4000);
  or32(0x40013C00u, 0x8u);
  or32(0x40013C08u, 0x8u);
  clear32(0x40013C0Cu, 0x8u);
  *reinterpret_cast<volatile std::uint32_t*>(0x2001C064u) = reinterpret_cast<std::uint32_t>(&irq_handler) | 1u;
  or32(0xE000E100u, 0x200u);
}

}  // extern "C"

int main() {
  appInit();
  volatile std::uint8_t* const shown = reinterpret_cast<volatile std::uint8_t*>(0x40020C14u);
  for (;;) *shown = count;
}
