// The core's SysTick timer (SYST_CSR, SYST_RVR, SYST_CVR, SYST_CALIB at
// 0xE000E010): a 24-bit down-counter evaluated from the cycle counter. Its
// value and count flag are computed from now() when read; only with TICKINT
// set does it schedule an event, at the next time it reaches 0.
#pragma once

#include <cstdint>

#include "sim/bus/bus.h"
#include "sim/bus/interrupts.h"
#include "sim/bus/scheduler.h"

namespace labsim {

// SysTick's state as a value (see state()).
struct SysTickState {
  uint32_t ctrl_ = 0;    // ENABLE, TICKINT, CLKSOURCE
  uint32_t reload_ = 0;  // 24 bits
  bool flag_ = false;    // COUNTFLAG, as of the last sync
  uint64_t base_time_ = 0;
  uint32_t base_value_ = 0;
  uint64_t next_zero_ = Scheduler::kNever;  // next time the counter reaches 0
  bool armed_ = false;  // as last told to the interrupt sink

  bool operator==(const SysTickState&) const = default;
};

class SysTick final : public Device, public LoopProbe, private SysTickState {
 public:
  // Its state as a value, for the session's history; set_state() puts one
  // back in place (the wiring to the bus, scheduler and pins stays).
  const SysTickState& state() const { return *this; }
  void set_state(const SysTickState& s) { static_cast<SysTickState&>(*this) = s; }
  static constexpr uint32_t kBase = 0xE000E010u;
  static constexpr uint32_t kSize = 0x10u;
  static constexpr uint32_t kCsr = 0x0, kRvr = 0x4, kCvr = 0x8, kCalib = 0xC;
  static constexpr uint32_t kEnable = 1u << 0, kTickInt = 1u << 1, kClkSource = 1u << 2,
                            kCountFlag = 1u << 16;
  static constexpr unsigned kException = 15;
  // With CLKSOURCE 0 the counter runs from the external reference, which the
  // STM32F4 feeds with the processor clock / 8.
  static constexpr uint64_t kExternalDivider = 8;

  SysTick(Scheduler& scheduler, InterruptSink& interrupts);
  // Leaves its event registered but never due (the Scheduler cannot forget one).
  ~SysTick() override { scheduler_.cancel(event_); }
  SysTick(const SysTick&) = delete;
  SysTick& operator=(const SysTick&) = delete;

  void reset();

  BusResult read(uint32_t offset, Width w) override;
  BusResult write(uint32_t offset, Width w, uint32_t value) override;
  BusResult peek(uint32_t offset, Width w) override;
  const char* register_name(uint32_t offset, Width w) const override;
  // LoopProbe: what the fast-forward of wait loops asks.
  LoopProbe* loop_probe() override { return this; }
  uint64_t read_stable_until(uint32_t offset, Width w) override;
  // Its registers and, while it counts, its times from `origin`; none while
  // TICKINT is set (then it schedules its interrupt).
  bool save_state(std::vector<uint32_t>& out, uint64_t origin) const override;
  // Without TICKINT (else it cannot tell its state) it touches nothing
  // outside its registers.
  bool state_is_whole() const override { return true; }

  // The bus's way to its listed 32-bit registers without the device
  // table (Bus::FastRegisters), for a SysTick mapped at kBase.
  Bus::FastRegisters fast_registers();

  // Current state at the scheduler's now(), without side effects.
  uint32_t current_value() const;
  bool count_flag() const;
  uint32_t control() const { return ctrl_; }
  uint32_t reload() const { return reload_; }

 private:
  static_assert(kExternalDivider == 8, "the divider is applied as a shift");
  // log2 of the cycles per counter clock: 0 (processor clock) or 3.
  unsigned shift() const { return (ctrl_ & kClkSource) ? 0 : 3; }
  bool enabled() const { return ctrl_ & kEnable; }
  uint64_t clocks_at(uint64_t t) const { return (t - base_time_) >> shift(); }
  uint32_t value_after(uint64_t clocks) const;
  uint64_t next_zero_after(uint64_t t) const;
  uint32_t word(uint32_t index) const;
  // current_value() and count_flag(), inlined where the registers are read.
  uint32_t value_now() const;
  bool flag_now() const;
  // A read of the word register `index` with its effects, and a write of
  // `v` to it: what read() and write() do once they have the word.
  uint32_t read_word(uint32_t index);
  void write_word(uint32_t index, uint32_t v);
  static BusResult fast_read(Device* d, uint32_t offset);
  static void fast_write(Device* d, uint32_t offset, uint32_t value);
  // COUNTFLAG, the interrupt and the base brought up to time t: there is
  // something to do only once the counter has reached 0 since.
  void sync(uint64_t t) {
    if (next_zero_ <= t) [[unlikely]] pass_zero(t);
  }
  [[gnu::noinline]] void pass_zero(uint64_t t);
  void rebase(uint64_t t);
  void plan(uint64_t now);
  [[gnu::noinline]] void plan_event(bool armed);  // plan()'s scheduler and interrupt side
  void on_event();

  Scheduler& scheduler_;
  InterruptSink& interrupts_;
  Scheduler::EventId event_;

  // While enabled the counter holds base_value_ at base_time_ (a clock edge)
  // and takes one step per 1 << shift() cycles from there; while stopped it
  // holds base_value_.
};

}  // namespace labsim
