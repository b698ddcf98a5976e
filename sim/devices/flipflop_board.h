// The flip-flop interrupt board on port E. Three buttons set flags 0-2, which
// the board drives on pins 0-2; pin 3 is high while any flag is set (its
// rising edge is the interrupt request). The program acknowledges flag k by
// driving pin 4+k high while pin 7 is low, which clears that flag.
#pragma once

#include <cstdint>

#include "sim/chip/pins.h"

namespace labsim {

// FlipFlopBoard's state as a value (see state()).
struct FlipFlopState {
  uint8_t flags_ = 0;

  bool operator==(const FlipFlopState&) const = default;
};

class FlipFlopBoard final : public PinListener, private FlipFlopState {
 public:
  // Its state as a value, for the session's history; set_state() puts one
  // back in place (the wiring to the bus, scheduler and pins stays).
  const FlipFlopState& state() const { return *this; }
  void set_state(const FlipFlopState& s) { static_cast<FlipFlopState&>(*this) = s; }
  explicit FlipFlopBoard(PinPort& port);
  ~FlipFlopBoard() override;
  FlipFlopBoard(const FlipFlopBoard&) = delete;
  FlipFlopBoard& operator=(const FlipFlopBoard&) = delete;

  // Button n (0-2): sets flag n, unless its clear input holds it cleared.
  void press(unsigned n);
  uint8_t flags() const { return flags_; }  // bit k: flag k set
  void reset();                             // all flags clear

  void pins_changed(PinPort& port, uint16_t old_levels, uint16_t new_levels) override;
  // The flags show in the pins it drives (0-3).
  bool state_in_pins() const override { return true; }

 private:
  void update();

  PinPort& port_;
};

}  // namespace labsim
