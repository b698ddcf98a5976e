// A bank of eight switches, each driving one pin high (on) or low (off).
#pragma once

#include <cstdint>

#include "sim/chip/pins.h"

namespace labsim {

// SwitchBank's state as a value (see state()).
struct SwitchBankState {
  uint8_t value_ = 0;

  bool operator==(const SwitchBankState&) const = default;
};

class SwitchBank : private SwitchBankState {
 public:
  // Its state as a value, for the session's history; set_state() puts one
  // back in place (the wiring to the bus, scheduler and pins stays).
  const SwitchBankState& state() const { return *this; }
  void set_state(const SwitchBankState& s) { static_cast<SwitchBankState&>(*this) = s; }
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
};

}  // namespace labsim
