// The 4 x 4 matrix keypad. A key joins its row line to its column line while
// it is down; a column reads 1 only while a pressed key joins it to a row
// line that the chip drives high, otherwise the column is left to its pull.
// Columns are recomputed when the port's levels change, so a row-by-row scan
// and an all-rows drive (0xF0) both see the keys at once.
#pragma once

#include <array>
#include <cstdint>

#include "sim/chip/pins.h"

namespace labsim {

// Keypad's state as a value (see state()).
struct KeypadState {
  uint16_t held_ = 0;
  uint16_t driving_ = 0;  // column pins this keypad drives high now

  bool operator==(const KeypadState&) const = default;
};

class Keypad final : public PinListener, private KeypadState {
 public:
  // Its state as a value, for the session's history; set_state() puts one
  // back in place (the wiring to the bus, scheduler and pins stays).
  const KeypadState& state() const { return *this; }
  void set_state(const KeypadState& s) { static_cast<KeypadState&>(*this) = s; }
  // Key code of row r, column c (both from 1) at index 4 * (r - 1) + (c - 1).
  static constexpr std::array<uint8_t, 16> kKeyTable = {
      0x1, 0x2, 0x3, 0xA, 0x4, 0x5, 0x6, 0xB, 0x7, 0x8, 0x9, 0xC, 0xE, 0x0, 0xF, 0xD};

  // Rows on pins first_row..first_row+3, columns on first_column..first_column+3.
  explicit Keypad(PinPort& port, unsigned first_column = 8, unsigned first_row = 12);
  ~Keypad() override;
  Keypad(const Keypad&) = delete;
  Keypad& operator=(const Keypad&) = delete;

  // Key codes 0x0-0xF; other codes are ignored.
  void press(unsigned code);
  void release(unsigned code);
  void release_all();
  uint16_t held() const { return held_; }  // bit k: key code k is down

  // Row and column (0-3) of a key code.
  static unsigned row_of(unsigned code);
  static unsigned column_of(unsigned code);

  void pins_changed(PinPort& port, uint16_t old_levels, uint16_t new_levels) override;
  // The keys held and the columns joined show in the pins it drives.
  bool state_in_pins() const override { return true; }

 private:
  void update();

  PinPort& port_;
  unsigned first_column_, first_row_;
};

}  // namespace labsim
