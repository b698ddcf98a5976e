// The pins of a port as the world outside the chip sees them: a level per
// pin, a way to drive a pin from outside and to let it go again, and a
// notification when levels change. Devices know ports only through this.
#pragma once

#include <cstdint>

namespace labsim {

class PinPort;

class PinListener {
 public:
  virtual ~PinListener() = default;
  // Called after the level of at least one pin of `port` changed, or after
  // the set of pins that the chip drives (chip_driven()) changed; in the
  // second case old_levels may equal new_levels.
  virtual void pins_changed(PinPort& port, uint16_t old_levels, uint16_t new_levels) = 0;
  // Whether everything the listener keeps shows in the pins it drives or
  // in a device state of its own (LoopProbe::save_state): then a loop pass
  // that toggles pins and puts them back leaves it as it was. A listener
  // that records changes (a trace) must say false, the default.
  virtual bool state_in_pins() const { return false; }
  // A listener that records changes lets such a pass be skipped all the
  // same when it can repeat what it recorded of it: repeats_pass() says so
  // (asked during the pass and at its end); pass_begins() comes as the
  // pass begins, and pass_repeated() after the skip: the pass's changes
  // again, `passes` times, `period` cycles apart. A listener on several
  // ports hears each call once a port.
  virtual bool repeats_pass() const { return false; }
  virtual void pass_begins() {}
  virtual void pass_repeated(uint64_t /*passes*/, uint64_t /*period*/) {}
};

class PinPort {
 public:
  virtual ~PinPort() = default;

  virtual char port_name() const = 0;  // 'A'..'E'
  // Level of every pin, bit n = pin n: 1 high, 0 low.
  virtual uint16_t levels() const = 0;
  // Pins whose level the chip itself sets (outputs driving their output data);
  // an external drive on them has no effect while they are.
  virtual uint16_t chip_driven() const = 0;

  // Drives the pins in `mask` from outside with the bits of `values`; other
  // pins keep what drives them. A pin the chip drives keeps the chip's level.
  virtual void drive(uint16_t mask, uint16_t values) = 0;
  // Lets the pins in `mask` go: their level falls back to the pull.
  virtual void release(uint16_t mask) = 0;

  virtual void add_listener(PinListener* listener) = 0;
  virtual void remove_listener(PinListener* listener) = 0;

  bool level(unsigned pin) const { return (levels() >> pin) & 1u; }
  // Driven high by the chip: a push-pull output (or open-drain output low is low).
  bool driven_high(unsigned pin) const { return ((levels() & chip_driven()) >> pin) & 1u; }
};

}  // namespace labsim
