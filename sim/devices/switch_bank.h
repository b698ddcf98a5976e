// A bank of eight switches, each driving one pin high (on) or low (off).
#pragma once

#include <cstdint>

#include "sim/chip/pins.h"

namespace labsim {

class SwitchBank {
 public:
  // Switch k drives pin first_pin + k.
  explicit SwitchBank(PinPort& port, unsigned first_pin = 8);
  ~SwitchBank();
  SwitchBank(const SwitchBank&) = delete;
  SwitchBank& operator=(const SwitchBank&) = delete;

  void set(uint8_t value);
  uint8_t value() const { return value_; }

 private:
  PinPort& port_;
  unsigned first_pin_;
  uint8_t value_ = 0;
};

}  // namespace labsim
