// The external-interrupt controller of the STM32F4 (EXTI at 0x40013C00).
// Lines 0-15 follow pin n of the port that SYSCFG selects for line n; an
// edge the trigger registers select sets the line's pending bit when its
// mask bit allows it. Each interrupt line of the NVIC that EXTI feeds is held
// high while a pending and unmasked line belongs to it (line 3 is interrupt 9).
#pragma once

#include <array>
#include <cstdint>

#include "sim/bus/bus.h"
#include "sim/bus/interrupts.h"
#include "sim/chip/pins.h"
#include "sim/chip/syscfg.h"

namespace labsim {

// Exti's state as a value (see state()).
struct ExtiState {
  uint32_t imr_ = 0, emr_ = 0, rtsr_ = 0, ftsr_ = 0, swier_ = 0, pr_ = 0;
  std::array<bool, 82> irq_high_{};

  bool operator==(const ExtiState&) const = default;
};

class Exti final : public Device, public LoopProbe, public PinListener, private ExtiState {
 public:
  // Its state as a value, for the session's history; set_state() puts one
  // back in place (the wiring to the bus, scheduler and pins stays).
  const ExtiState& state() const { return *this; }
  void set_state(const ExtiState& s) { static_cast<ExtiState&>(*this) = s; }
  static constexpr uint32_t kBase = 0x40013C00u;
  static constexpr uint32_t kSize = 0x400u;
  static constexpr uint32_t kImr = 0x00, kEmr = 0x04, kRtsr = 0x08, kFtsr = 0x0C,
                            kSwier = 0x10, kPr = 0x14;
  static constexpr uint32_t kLines = 0x007FFFFFu;  // lines 0-22

  // The NVIC interrupt of a line (EXTI0-4 6..10, EXTI9_5 23, EXTI15_10 40, ...).
  static unsigned irq_of_line(unsigned line);

  Exti(InterruptSink& interrupts, const Syscfg& syscfg);

  void reset();
  // Watches `port`, which SYSCFG calls port code `code` (0 = A ... 4 = E).
  void attach_port(PinPort& port, unsigned code);

  BusResult read(uint32_t offset, Width w) override { return peek(offset, w); }
  BusResult write(uint32_t offset, Width w, uint32_t value) override;
  BusResult peek(uint32_t offset, Width w) override;
  const char* register_name(uint32_t offset, Width w) const override;

  void pins_changed(PinPort& port, uint16_t old_levels, uint16_t new_levels) override;
  bool state_in_pins() const override { return true; }  // its registers: save_state
  // LoopProbe: what the fast-forward of wait loops asks.
  LoopProbe* loop_probe() override { return this; }
  bool save_state(std::vector<uint32_t>& out, uint64_t origin) const override;

  uint32_t pending() const { return pr_; }
  uint32_t mask() const { return imr_; }

 private:
  uint32_t word(uint32_t index) const;
  void request(uint32_t lines);
  void update_irqs();

  InterruptSink& interrupts_;
  const Syscfg& syscfg_;
  std::array<PinPort*, 16> ports_{};  // by port code
};

}  // namespace labsim
