// pressonce written another way: the key codes as a table of rows and
// columns, the column found by a loop from the highest down, the segment
// patterns looked up with a bound check, a bool for the held mode, and the
// row byte computed by shifting.
#include <cstdint>

namespace {

volatile std::uint32_t& port_d_mode = *reinterpret_cast<volatile std::uint32_t*>(0x40020C00u);
volatile std::uint16_t& port_d_otype = *reinterpret_cast<volatile std::uint16_t*>(0x40020C04u);
volatile std::uint32_t& port_d_pull = *reinterpret_cast<volatile std::uint32_t*>(0x40020C0Cu);
volatile std::uint8_t& columns_in = *reinterpret_cast<volatile std::uint8_t*>(0x40020C11u);
volatile std::uint8_t& segments_out = *reinterpret_cast<volatile std::uint8_t*>(0x40020C14u);
volatile std::uint8_t& rows_out = *reinterpret_cast<volatile std::uint8_t*>(0x40020C15u);

const std::uint8_t kKeys[4][4] = {
    {0x1, 0x2, 0x3, 0xA},
    {0x4, 0x5, 0x6, 0xB},
    {0x7, 0x8, 0x9, 0xC},
    {0xE, 0x0, 0xF, 0xD},
};
const std::uint8_t kSegments[16] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07,
                                    0x7F, 0x67, 0x77, 0x7C, 0x39, 0x5E, 0x79, 0x71};

bool held;

// 0 none, else the highest column that reads 1; one read of the byte.
int column() {
  std::uint8_t levels = columns_in;
  for (int c = 4; c >= 1; --c) {
    if (levels & (1u << (c - 1))) return c;
  }
  return 0;
}

std::uint8_t read_new_key() {
  if (held) {
    rows_out = 0xF0;
    if (column() == 0) held = false;
    return 0xFF;
  }
  for (int r = 0; r < 4; ++r) {
    rows_out = static_cast<std::uint8_t>(0x10u << r);
    if (int c = column(); c != 0) {
      held = true;
      return kKeys[r][c - 1];
    }
  }
  rows_out = 0;
  return 0xFF;
}

}  // namespace

int main() {
  port_d_mode = 0x55005555u;
  port_d_pull = 0x00AA0000u;
  port_d_otype = 0;
  segments_out = 0;
  rows_out = 0;
  held = false;
  for (;;) {
    std::uint8_t key = read_new_key();
    if (key != 0xFF) segments_out = key < 16 ? kSegments[key] : 0;
  }
}
