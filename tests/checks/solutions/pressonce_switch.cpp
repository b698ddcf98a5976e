// pressonce written another way: an enum for the two modes, the digit's
// pattern from a switch, the column from a chain of tests, the rows by a
// while loop over the row bytes, and the scan's result through an out
// parameter.
#include <cstdint>

#define REG8(a) (*reinterpret_cast<volatile std::uint8_t*>(a))
#define REG16(a) (*reinterpret_cast<volatile std::uint16_t*>(a))
#define REG32(a) (*reinterpret_cast<volatile std::uint32_t*>(a))

enum class Mode { kScan, kHeld };
static Mode mode;

static std::uint8_t pattern(std::uint8_t digit) {
  switch (digit) {
    case 0x0: return 0x3F;
    case 0x1: return 0x06;
    case 0x2: return 0x5B;
    case 0x3: return 0x4F;
    case 0x4: return 0x66;
    case 0x5: return 0x6D;
    case 0x6: return 0x7D;
    case 0x7: return 0x07;
    case 0x8: return 0x7F;
    case 0x9: return 0x67;
    case 0xA: return 0x77;
    case 0xB: return 0x7C;
    case 0xC: return 0x39;
    case 0xD: return 0x5E;
    case 0xE: return 0x79;
    case 0xF: return 0x71;
    default: return 0x00;
  }
}

static int active_column() {
  std::uint8_t v = REG8(0x40020C11u);
  if (v & 0x08) return 4;
  if (v & 0x04) return 3;
  if (v & 0x02) return 2;
  if (v & 0x01) return 1;
  return 0;
}

// True with the key's code in *key when a newly pressed key was found.
static bool new_press(std::uint8_t* key) {
  static const std::uint8_t codes[16] = {0x01, 0x02, 0x03, 0x0A, 0x04, 0x05, 0x06, 0x0B,
                                         0x07, 0x08, 0x09, 0x0C, 0x0E, 0x00, 0x0F, 0x0D};
  if (mode == Mode::kHeld) {
    REG8(0x40020C15u) = 0xF0;
    if (active_column() == 0) mode = Mode::kScan;
    return false;
  }
  int row = 0;
  std::uint8_t bit = 0x10;
  while (row < 4) {
    REG8(0x40020C15u) = bit;
    int col = active_column();
    if (col) {
      mode = Mode::kHeld;
      *key = codes[row * 4 + col - 1];
      return true;
    }
    ++row;
    bit = static_cast<std::uint8_t>(bit << 1);
  }
  REG8(0x40020C15u) = 0;
  return false;
}

int main() {
  REG32(0x40020C00u) = 0x55005555u;
  REG32(0x40020C0Cu) = 0x00AA0000u;
  REG16(0x40020C04u) = 0;
  REG8(0x40020C14u) = 0;
  REG8(0x40020C15u) = 0;
  mode = Mode::kScan;
  while (true) {
    std::uint8_t key;
    if (new_press(&key)) REG8(0x40020C14u) = pattern(key);
  }
}
