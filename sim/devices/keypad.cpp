// Keypad: column levels derived from the row levels and the keys held.
#include "sim/devices/keypad.h"

namespace labsim {

namespace {
// Index in the key table of each key code.
constexpr std::array<uint8_t, 16> kIndexOfCode = [] {
  std::array<uint8_t, 16> index{};
  for (uint8_t i = 0; i < 16; ++i) index[Keypad::kKeyTable[i]] = i;
  return index;
}();
static_assert(kIndexOfCode[0x0] == 13 && kIndexOfCode[0xA] == 3 && kIndexOfCode[0xD] == 15);
}  // namespace

Keypad::Keypad(PinPort& port, unsigned first_column, unsigned first_row)
    : port_(port), first_column_(first_column), first_row_(first_row) {
  port_.add_listener(this);
  update();
}

Keypad::~Keypad() {
  port_.remove_listener(this);
  port_.release(static_cast<uint16_t>(0xFu << first_column_));
}

unsigned Keypad::row_of(unsigned code) { return kIndexOfCode[code & 0xFu] / 4u; }
unsigned Keypad::column_of(unsigned code) { return kIndexOfCode[code & 0xFu] % 4u; }

void Keypad::press(unsigned code) {
  if (code > 0xF) return;
  held_ |= static_cast<uint16_t>(1u << code);
  update();
}

void Keypad::release(unsigned code) {
  if (code > 0xF) return;
  held_ &= static_cast<uint16_t>(~(1u << code));
  update();
}

void Keypad::release_all() {
  held_ = 0;
  update();
}

void Keypad::pins_changed(PinPort&, uint16_t, uint16_t) {
  // A row counts when the chip drives it high, which can change without a
  // change of its level (an input pulled up becoming an output driving 1).
  if (held_ != 0 || driving_ != 0) update();
}

void Keypad::update() {
  const uint16_t high = port_.levels() & port_.chip_driven();
  uint16_t columns = 0;
  for (unsigned code = 0; code < 16; ++code) {
    if (!((held_ >> code) & 1u)) continue;
    if ((high >> (first_row_ + row_of(code))) & 1u) {
      columns |= static_cast<uint16_t>(1u << column_of(code));
    }
  }
  const uint16_t pins = static_cast<uint16_t>(columns << first_column_);
  if (pins == driving_) return;
  const uint16_t all = static_cast<uint16_t>(0xFu << first_column_);
  driving_ = pins;
  port_.release(static_cast<uint16_t>(all & ~pins));
  port_.drive(pins, pins);
}

}  // namespace labsim
