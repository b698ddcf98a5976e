// A general-purpose I/O port of the STM32F4 (GPIOA..GPIOE): its registers on
// the bus and the pin model behind them. A pin's level is its output data
// while the chip drives it, else what drives it from outside, else its pull
// (pull-up high; pull-down and floating low). Levels are recomputed only when
// a register or an outside drive changes, never per instruction.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/chip/pins.h"

namespace labsim {

// GpioPort's state as a value (see state()).
struct GpioState {
  uint32_t moder_ = 0, ospeedr_ = 0, pupdr_ = 0, lckr_ = 0;
  uint32_t afr_[2] = {0, 0};
  uint16_t otyper_ = 0, odr_ = 0;
  // Decoded from mode, output type and pull (per pin, bit n = pin n).
  uint16_t push_pull_out_ = 0, open_drain_out_ = 0, pull_up_ = 0, analog_ = 0;
  uint16_t chip_driven_ = 0;
  uint16_t told_driven_ = 0;  // chip_driven_ as the listeners were last told
  uint16_t ext_mask_ = 0, ext_values_ = 0;  // what drives the pins from outside
  uint16_t levels_ = 0;

  bool operator==(const GpioState&) const = default;
};

class GpioPort final : public Device, public LoopProbe, public PinPort, private GpioState {
 public:
  // Its state as a value, for the session's history; set_state() puts one
  // back in place (the wiring to the bus, scheduler and pins stays).
  const GpioState& state() const { return *this; }
  void set_state(const GpioState& s) { static_cast<GpioState&>(*this) = s; }
  static constexpr uint32_t kBase = 0x40020000u;  // port A; port n at kBase + n * kStride
  static constexpr uint32_t kStride = 0x400u;
  static constexpr uint32_t kSize = 0x400u;

  // Register offsets.
  static constexpr uint32_t kModer = 0x00, kOtyper = 0x04, kOspeedr = 0x08, kPupdr = 0x0C,
                            kIdr = 0x10, kOdr = 0x14, kBsrr = 0x18, kLckr = 0x1C,
                            kAfrl = 0x20, kAfrh = 0x24;

  explicit GpioPort(char name);  // 'A'..'E'
  GpioPort(const GpioPort&) = delete;
  GpioPort& operator=(const GpioPort&) = delete;

  // The chip's values after reset; outside drives and listeners stay.
  void reset();

  // Device
  BusResult read(uint32_t offset, Width w) override;
  BusResult write(uint32_t offset, Width w, uint32_t value) override;
  BusResult peek(uint32_t offset, Width w) override;
  const char* register_name(uint32_t offset, Width w) const override;
  // LoopProbe: what the fast-forward of wait loops asks.
  LoopProbe* loop_probe() override { return this; }
  // Pins change only by writes and outside drives (scheduled events, front
  // end actions between runs): a read stays as it is until one of those.
  uint64_t read_stable_until(uint32_t, Width) override { return ~uint64_t{0}; }
  bool write_is_noop(uint32_t offset, Width w, uint32_t value) override;
  bool save_state(std::vector<uint32_t>& out, uint64_t origin) const override;
  void probe_begins() override;
  void passes_skipped(uint64_t passes, uint64_t period) override;

  // PinPort
  char port_name() const override { return name_; }
  uint16_t levels() const override { return levels_; }
  uint16_t chip_driven() const override { return chip_driven_; }
  void drive(uint16_t mask, uint16_t values) override;
  void release(uint16_t mask) override;
  void add_listener(PinListener* listener) override;
  void remove_listener(PinListener* listener) override;

  uint32_t mode() const { return moder_; }
  uint16_t output_type() const { return otyper_; }
  uint32_t speed() const { return ospeedr_; }
  uint32_t pull() const { return pupdr_; }
  uint16_t odr() const { return odr_; }
  // The input data register: every pin's level, analog pins read 0.
  uint16_t idr() const { return levels_ & static_cast<uint16_t>(~analog_); }

 private:
  uint32_t word(uint32_t index) const;
  void set_word(uint32_t index, uint32_t value);
  void set_odr(uint16_t value);
  void decode_config();
  void update_levels();
  void note_recorders();

  char name_;
  uint32_t base_;  // the port's block on the bus


  std::vector<PinListener*> listeners_;
  std::vector<PinListener*> recorders_;  // the listeners that record changes (not state_in_pins)
  bool notifying_ = false;
  bool dirty_ = false;

};

}  // namespace labsim
