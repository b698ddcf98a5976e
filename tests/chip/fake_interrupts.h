// An InterruptSink for peripheral tests: remembers line levels, every change
// with the cycle it happened at, pended exceptions and armed sources.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/bus/interrupts.h"
#include "sim/bus/scheduler.h"

namespace labsim {

class FakeInterrupts final : public InterruptSink {
 public:
  explicit FakeInterrupts(const Scheduler* clock = nullptr) : clock_(clock) {}

  struct Edge {
    unsigned irq;
    bool high;
    uint64_t cycle;
  };

  void set_irq_line(unsigned irq, bool high) override {
    if (lines[irq] != high) edges.push_back({irq, high, clock_ ? clock_->now() : 0});
    lines[irq] = high;
  }
  void pend_exception(unsigned exception) override {
    pended.push_back({exception, true, clock_ ? clock_->now() : 0});
  }
  void set_exception_armed(unsigned exception, bool on) override { armed[exception] = on; }

  std::array<bool, 82> lines{};
  std::array<bool, 16> armed{};
  std::vector<Edge> edges;   // line changes
  std::vector<Edge> pended;  // exceptions (irq = exception number)

 private:
  const Scheduler* clock_;
};

}  // namespace labsim
