// Flip-flop board: set by buttons, cleared by the acknowledge outputs.
#include "sim/devices/flipflop_board.h"

namespace labsim {

FlipFlopBoard::FlipFlopBoard(PinPort& port) : port_(port) {
  port_.add_listener(this);
  update();
}

FlipFlopBoard::~FlipFlopBoard() {
  port_.remove_listener(this);
  port_.release(0x0F);
}

void FlipFlopBoard::press(unsigned n) {
  if (n > 2) return;
  flags_ |= static_cast<uint8_t>(1u << n);
  update();
}

void FlipFlopBoard::reset() {
  flags_ = 0;
  update();
}

void FlipFlopBoard::pins_changed(PinPort&, uint16_t old_levels, uint16_t new_levels) {
  if ((old_levels ^ new_levels) & 0xF0u) update();
}

void FlipFlopBoard::update() {
  const uint16_t levels = port_.levels();
  // The clear inputs act while pin 7 is low: pin 4+k high clears flag k.
  if (!((levels >> 7) & 1u)) flags_ &= static_cast<uint8_t>(~((levels >> 4) & 0x7u));
  const uint16_t out = static_cast<uint16_t>(flags_ | (flags_ ? 0x8u : 0u));
  port_.drive(0x0F, out);
}

}  // namespace labsim
