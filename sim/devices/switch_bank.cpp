// Switch bank: a driven byte.
#include "sim/devices/switch_bank.h"

namespace labsim {

// Drives eight pins of a port as one byte, all low from construction on, until the destructor
// releases them.
SwitchBank::SwitchBank(PinPort& port, unsigned first_pin) : port_(port), first_pin_(first_pin) {
  set(0);
}

SwitchBank::~SwitchBank() { port_.release(static_cast<uint16_t>(0xFFu << first_pin_)); }

void SwitchBank::set(uint8_t value) {
  value_ = value;
  // With first_pin 8, value 0x81 drives mask 0xFF00 with levels 0x8100.
  port_.drive(static_cast<uint16_t>(0xFFu << first_pin_),
              static_cast<uint16_t>(value << first_pin_));
}

}  // namespace labsim
