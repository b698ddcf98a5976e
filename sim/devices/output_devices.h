// Devices that only look at eight pin levels: a bar of eight LEDs, a
// seven-segment digit and a two-digit display of a packed byte. They read
// the levels when asked, so they cost nothing while the program runs.
#pragma once

#include <cstdint>
#include <string>

#include "sim/chip/pins.h"

namespace labsim {

// Eight pins first_pin..first_pin+7 as a byte, pin first_pin in bit 0.
class PinByte {
 public:
  explicit PinByte(const PinPort& port, unsigned first_pin = 0)
      : port_(port), first_pin_(first_pin) {}
  uint8_t value() const { return static_cast<uint8_t>(port_.levels() >> first_pin_); }

 private:
  const PinPort& port_;
  unsigned first_pin_;
};

// LED k is lit while its pin is high.
class LedBar : public PinByte {
 public:
  using PinByte::PinByte;
  bool lit(unsigned k) const { return (value() >> k) & 1u; }
};

// Segments a-g on bits 0-6, the point on bit 7; a high pin lights its segment.
class SevenSegment : public PinByte {
 public:
  using PinByte::PinByte;
  // The hexadecimal digit that `pattern` shows (its point ignored): the
  // digits of the program's segment table, ' ' when no segment is lit, '?'
  // for any other pattern.
  static char character_of(uint8_t pattern);
  char character() const { return character_of(value()); }
  bool point() const { return value() & 0x80u; }
};

// Two digits of a packed byte: tens in bits 4-7, ones in bits 0-3. A nibble
// above 9 shows as a hexadecimal letter, as a hexadecimal decoder would.
class TwoDigitDisplay : public PinByte {
 public:
  using PinByte::PinByte;
  unsigned tens() const { return value() >> 4; }
  unsigned ones() const { return value() & 0xFu; }
  std::string text() const;
};

}  // namespace labsim
