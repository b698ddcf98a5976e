// EXTI: edge detection on the routed pins, pending bits and interrupt lines.
#include "sim/chip/exti.h"

#include <cstring>
#include <iterator>

#include "sim/bus/register_map.h"
#include "sim/chip/lanes.h"

namespace labsim {

// The accesses that the register map lists in this block.
static constexpr ListedAccesses kListed{Exti::kBase};

unsigned Exti::irq_of_line(unsigned line) {
  static constexpr unsigned kIrq[23] = {
      6, 7, 8, 9, 10,                // EXTI0..EXTI4
      23, 23, 23, 23, 23,            // EXTI9_5
      40, 40, 40, 40, 40, 40,        // EXTI15_10
      1, 41, 42, 62, 76, 2, 3,       // PVD, RTC alarm, OTG FS/ETH/OTG HS wakeup, tamper, RTC wakeup
  };
  return kIrq[line];
}

Exti::Exti(InterruptSink& interrupts, const Syscfg& syscfg)
    : interrupts_(interrupts), syscfg_(syscfg) {
  reset();
}

void Exti::reset() {
  imr_ = emr_ = rtsr_ = ftsr_ = swier_ = pr_ = 0;
  for (unsigned line = 0; line < 23; ++line) {
    const unsigned irq = irq_of_line(line);
    irq_high_[irq] = false;
    interrupts_.set_irq_line(irq, false);
  }
}

void Exti::attach_port(PinPort& port, unsigned code) {
  ports_[code] = &port;
  port.add_listener(this);
}

bool Exti::save_state(std::vector<uint32_t>& out, uint64_t /*origin*/) const {
  out.insert(out.end(), {imr_, emr_, rtsr_, ftsr_, swier_, pr_});
  // The interrupt lines' flags, four a word (copied whole, not one by one).
  uint32_t lines[(sizeof irq_high_ + 3) / 4] = {};
  std::memcpy(lines, irq_high_.data(), sizeof irq_high_);
  out.insert(out.end(), std::begin(lines), std::end(lines));
  return true;
}

void Exti::pins_changed(PinPort& port, uint16_t old_levels, uint16_t new_levels) {
  const uint16_t changed = old_levels ^ new_levels;
  uint32_t lines = 0;
  for (unsigned pin = 0; pin < 16; ++pin) {
    if (!((changed >> pin) & 1u)) continue;
    if (ports_[syscfg_.exti_port(pin)] != &port) continue;  // another port drives this line
    const bool rising = (new_levels >> pin) & 1u;
    if ((rising ? rtsr_ : ftsr_) & (1u << pin)) lines |= 1u << pin;
  }
  if (lines) request(lines);
}

// A selected edge or a software request on `lines`: the lines that the mask
// lets through become pending.
void Exti::request(uint32_t lines) {
  const uint32_t taken = lines & imr_;
  if ((pr_ | taken) == pr_) return;
  pr_ |= taken;
  update_irqs();
}

void Exti::update_irqs() {
  std::array<bool, 82> high{};
  const uint32_t active = pr_ & imr_;
  for (unsigned line = 0; line < 23; ++line) {
    if ((active >> line) & 1u) high[irq_of_line(line)] = true;
  }
  for (unsigned line = 0; line < 23; ++line) {
    const unsigned irq = irq_of_line(line);
    if (high[irq] != irq_high_[irq]) {
      irq_high_[irq] = high[irq];
      interrupts_.set_irq_line(irq, high[irq]);
    }
  }
}

uint32_t Exti::word(uint32_t index) const {
  switch (index) {
    case kImr / 4: return imr_;
    case kEmr / 4: return emr_;
    case kRtsr / 4: return rtsr_;
    case kFtsr / 4: return ftsr_;
    case kSwier / 4: return swier_;
    case kPr / 4: return pr_;
    default: return 0;
  }
}

BusResult Exti::peek(uint32_t offset, Width w) {
  return BusResult{lane_read(word(offset / 4), offset, w), Fault::kNone,
                   !kListed(offset, w, false)};
}

BusResult Exti::write(uint32_t offset, Width w, uint32_t value) {
  const uint32_t index = offset / 4;
  // Lanes not written keep their value; for the pending register that would
  // write 1s back, so there only the written lanes count.
  const uint32_t v = index == kPr / 4 ? lane_merge(0, offset, w, value)
                                      : lane_merge(word(index), offset, w, value) & kLines;
  switch (index) {
    case kImr / 4: imr_ = v; update_irqs(); break;
    case kEmr / 4: emr_ = v; break;
    case kRtsr / 4: rtsr_ = v; break;
    case kFtsr / 4: ftsr_ = v; break;
    case kSwier / 4: {
      // A 0-to-1 write requests the line; the bit stays until its pending bit is cleared.
      const uint32_t rising = v & ~swier_;
      swier_ |= v;
      request(rising);
      break;
    }
    case kPr / 4:
      // Writing 1 clears a pending bit (and its software request); 0 leaves it.
      pr_ &= ~v;
      swier_ &= ~v;
      update_irqs();
      break;
    default: break;
  }
  return BusResult{0, Fault::kNone, !kListed(offset, w, true)};
}

const char* Exti::register_name(uint32_t offset, Width w) const {
  return register_phrase(kBase + offset, w);
}

}  // namespace labsim
