// The interrupt lines between the chip's peripherals and the core's
// exception logic. Peripherals know only this interface; the core
// implements it.
#pragma once

namespace labsim {

class InterruptSink {
 public:
  virtual ~InterruptSink() = default;
  // Level of external interrupt line `irq` (0..81). A line held high makes
  // its interrupt pending again after each return from its handler, as the
  // NVIC does for a level-sensitive source.
  virtual void set_irq_line(unsigned irq, bool high) = 0;
  // Makes system exception `exception` (SysTick: 15) pending, as a pulse.
  virtual void pend_exception(unsigned exception) = 0;
  // Whether a system exception source is able to fire at all (SysTick with
  // TICKINT and ENABLE set). The core uses it to tell a parked program
  // (branch-to-self that nothing can wake) from one waiting for an interrupt.
  virtual void set_exception_armed(unsigned exception, bool armed) = 0;
};

}  // namespace labsim
