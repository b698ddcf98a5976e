// Basic timer 6 of the STM32F4 (TIM6 at 0x40001000): a 16-bit up-counter
// with prescaler and auto-reload, clocked by the 84 MHz timer clock (one
// timer clock per two processor cycles). The counter is a formula of time;
// the only scheduled event is the next update, at its exact cycle. Interrupt
// 54 is held high while the update flag and its enable are both set.
#pragma once

#include <cstdint>

#include "sim/bus/bus.h"
#include "sim/bus/interrupts.h"
#include "sim/bus/scheduler.h"

namespace labsim {

// BasicTimer's state as a value (see state()).
struct BasicTimerState {
  uint16_t cr1_ = 0, cr2_ = 0, dier_ = 0, sr_ = 0;
  uint16_t psc_ = 0, psc_active_ = 0;             // preload and shadow prescaler
  uint16_t arr_ = 0xFFFF, arr_active_ = 0xFFFF;   // preload and shadow auto-reload
  uint64_t base_time_ = 0;
  uint32_t base_count_ = 0;
  uint64_t phase_ = 0;
  uint64_t next_update_ = Scheduler::kNever;
  bool irq_high_ = false;

  bool operator==(const BasicTimerState&) const = default;
};

class BasicTimer final : public Device, public LoopProbe, private BasicTimerState {
 public:
  // Its state as a value, for the session's history; set_state() puts one
  // back in place (the wiring to the bus, scheduler and pins stays).
  const BasicTimerState& state() const { return *this; }
  void set_state(const BasicTimerState& s) { static_cast<BasicTimerState&>(*this) = s; }
  static constexpr uint32_t kBase = 0x40001000u;
  static constexpr uint32_t kSize = 0x400u;
  static constexpr unsigned kIrq = 54;
  static constexpr uint64_t kTimerClockHz = 84'000'000;  // the timer's input clock
  static constexpr uint64_t kCyclesPerTimerClock = Scheduler::kCpuHz / kTimerClockHz;  // 2

  static constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kDier = 0x0C, kSr = 0x10, kEgr = 0x14,
                            kCnt = 0x24, kPsc = 0x28, kArr = 0x2C;
  // CR1 bits.
  static constexpr uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3,
                            kArpe = 1u << 7;
  static constexpr uint32_t kUie = 1u << 0, kUde = 1u << 8;  // DIER
  static constexpr uint32_t kUif = 1u << 0;                  // SR
  static constexpr uint32_t kUg = 1u << 0;                   // EGR

  BasicTimer(Scheduler& scheduler, InterruptSink& interrupts);
  // Leaves its event registered but never due (the Scheduler cannot forget one).
  ~BasicTimer() override { scheduler_.cancel(event_); }
  BasicTimer(const BasicTimer&) = delete;
  BasicTimer& operator=(const BasicTimer&) = delete;

  void reset();

  BusResult read(uint32_t offset, Width w) override;
  BusResult write(uint32_t offset, Width w, uint32_t value) override;
  BusResult peek(uint32_t offset, Width w) override;
  const char* register_name(uint32_t offset, Width w) const override;
  // LoopProbe: what the fast-forward of wait loops asks.
  LoopProbe* loop_probe() override { return this; }
  // The counter follows time; the other registers change at the next
  // update (or by a write).
  uint64_t read_stable_until(uint32_t offset, Width w) override;

  // State at the scheduler's now() (after the updates due by then).
  uint16_t counter() const;
  uint16_t prescaler_in_use() const { return psc_active_; }
  uint16_t auto_reload_in_use() const { return arr_active_; }
  uint64_t next_update() const { return next_update_; }  // Scheduler::kNever when none
  bool update_flag() const { return sr_ & kUif; }
  uint32_t control() const { return cr1_; }

 private:
  bool running() const { return cr1_ & kCen; }
  uint64_t cycles_per_count() const { return kCyclesPerTimerClock * (uint64_t{psc_active_} + 1); }
  uint32_t word(uint32_t index) const;
  void catch_up(uint64_t t);
  void update_event(uint64_t t);
  void rebase(uint64_t t);
  void plan();
  void set_irq();

  Scheduler& scheduler_;
  InterruptSink& interrupts_;
  Scheduler::EventId event_;

  // While running the counter holds base_count_ at base_time_ (the start of a
  // count) and adds one per cycles_per_count(); while stopped it holds
  // base_count_, and phase_ cycles of the current count have gone by.
};

}  // namespace labsim
