// The system control space of the core (0xE000E000-0xE000EFFF) without
// SysTick: the interrupt controller (NVIC) and the system control block
// (SCB). Its registers are views of the core's exception state.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/bus/bus.h"
#include "sim/cpu/cpu.h"

namespace labsim {

// SystemControlSpace's state as a value (see state()).
struct ScsState {
  uint32_t prigroup_ = 0;
  uint32_t scr_ = 0;

  bool operator==(const ScsState&) const = default;
};

class SystemControlSpace : private ScsState {
 public:
  // Its state as a value, for the session's history; set_state() puts one
  // back in place (the wiring to the bus, scheduler and pins stays).
  const ScsState& state() const { return *this; }
  void set_state(const ScsState& s) { static_cast<ScsState&>(*this) = s; }
  // CPUID: an ARMv6-M Cortex-M0 r0p0 (implementer ARM 0x41, architecture
  // 0xC = ARMv6-M, part 0xC20), the architecture this core implements.
  static constexpr uint32_t kCpuId = 0x410CC200u;
  // The two mapped ranges; 0xE000E010-0xE000E01F is SysTick's.
  static constexpr uint32_t kLowBase = 0xE000E000u, kLowSize = 0x10u;
  static constexpr uint32_t kHighBase = 0xE000E020u, kHighSize = 0xFE0u;

  SystemControlSpace(Cpu& cpu, Bus& bus);
  SystemControlSpace(const SystemControlSpace&) = delete;
  SystemControlSpace& operator=(const SystemControlSpace&) = delete;

  void map(Bus& bus);
  // Back to the reset values of the registers that are not core state.
  void reset();

  // Accesses by absolute address (the two mapped parts forward here).
  BusResult read(uint32_t addr, Width w);
  BusResult write(uint32_t addr, Width w, uint32_t value);
  const char* register_name(uint32_t addr, Width w) const;

 private:
  class Part : public Device {
   public:
    Part(SystemControlSpace& scs, uint32_t base) : scs_(scs), base_(base) {}
    BusResult read(uint32_t offset, Width w) override { return scs_.read(base_ + offset, w); }
    BusResult write(uint32_t offset, Width w, uint32_t value) override {
      return scs_.write(base_ + offset, w, value);
    }
    BusResult peek(uint32_t offset, Width w) override { return scs_.read(base_ + offset, w); }
    const char* register_name(uint32_t offset, Width w) const override {
      return scs_.register_name(base_ + offset, w);
    }

   private:
    SystemControlSpace& scs_;
    uint32_t base_;
  };

  // One 32-bit register: read value, or false when the address lists none.
  bool read_word(uint32_t addr, uint32_t* value) const;
  bool write_word(uint32_t addr, uint32_t value, uint32_t byte_mask);
  static bool byte_accessible(uint32_t addr);

  Cpu& cpu_;
  Bus& bus_;
  Part low_, high_;
};

// Builds the system control space for `cpu` and maps it on `bus`.
std::unique_ptr<SystemControlSpace> map_scs(Bus& bus, Cpu& cpu);

}  // namespace labsim
