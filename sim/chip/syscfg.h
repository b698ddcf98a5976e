// The system-configuration block of the STM32F4 (SYSCFG at 0x40013800): its
// external-interrupt configuration registers choose which port's pin n
// drives external-interrupt line n (four bits per line, 0 = port A ... 4 = port E).
#pragma once

#include <cstdint>

#include "sim/bus/bus.h"

namespace labsim {

// Syscfg's state as a value (see state()).
struct SyscfgState {
  uint32_t memrmp_ = 0, pmc_ = 0;
  uint16_t exticr_[4] = {0, 0, 0, 0};

  bool operator==(const SyscfgState&) const = default;
};

class Syscfg final : public Device, private SyscfgState {
 public:
  // Its state as a value, for the session's history; set_state() puts one
  // back in place (the wiring to the bus, scheduler and pins stays).
  const SyscfgState& state() const { return *this; }
  void set_state(const SyscfgState& s) { static_cast<SyscfgState&>(*this) = s; }
  static constexpr uint32_t kBase = 0x40013800u;
  static constexpr uint32_t kSize = 0x400u;
  static constexpr uint32_t kMemrmp = 0x00, kPmc = 0x04, kExticr1 = 0x08, kCmpcr = 0x20;

  Syscfg() { reset(); }
  void reset();

  BusResult read(uint32_t offset, Width w) override { return peek(offset, w); }
  BusResult write(uint32_t offset, Width w, uint32_t value) override;
  BusResult peek(uint32_t offset, Width w) override;
  const char* register_name(uint32_t offset, Width w) const override;

  // The port code (0 = A, ..., 4 = E; up to 15) that drives line 0..15.
  unsigned exti_port(unsigned line) const { return (exticr_[line / 4] >> (4 * (line % 4))) & 0xFu; }
  uint16_t exticr(unsigned n) const { return exticr_[n]; }  // n = 0..3 for EXTICR1..4

 private:
  uint32_t word(uint32_t index) const;

};

}  // namespace labsim
