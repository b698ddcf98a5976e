// SYSCFG registers: memory remap, peripheral mode, EXTI routing, compensation cell.
#include "sim/chip/syscfg.h"

#include "sim/bus/register_map.h"
#include "sim/chip/lanes.h"

namespace labsim {

// The accesses that the register map lists in this block.
static constexpr ListedAccesses kListed{Syscfg::kBase};

void Syscfg::reset() {
  memrmp_ = 0;
  pmc_ = 0;
  for (uint16_t& r : exticr_) r = 0;
}

uint32_t Syscfg::word(uint32_t index) const {
  switch (index) {
    case kMemrmp / 4: return memrmp_;
    case kPmc / 4: return pmc_;
    case kExticr1 / 4: case kExticr1 / 4 + 1: case kExticr1 / 4 + 2: case kExticr1 / 4 + 3:
      return exticr_[index - kExticr1 / 4];
    default: return 0;  // the compensation cell reads 0 (powered down); the rest is reserved
  }
}

BusResult Syscfg::peek(uint32_t offset, Width w) {
  return BusResult{lane_read(word(offset / 4), offset, w), Fault::kNone,
                   !kListed(offset, w, false)};
}

BusResult Syscfg::write(uint32_t offset, Width w, uint32_t value) {
  const uint32_t index = offset / 4;
  const uint32_t v = lane_merge(word(index), offset, w, value);
  switch (index) {
    case kMemrmp / 4: memrmp_ = v & 0x7u; break;
    case kPmc / 4: pmc_ = v & 0x00800000u; break;
    case kExticr1 / 4: case kExticr1 / 4 + 1: case kExticr1 / 4 + 2: case kExticr1 / 4 + 3:
      exticr_[index - kExticr1 / 4] = static_cast<uint16_t>(v);  // bits 16-31 are reserved
      break;
    default: break;
  }
  return BusResult{0, Fault::kNone, !kListed(offset, w, true)};
}

const char* Syscfg::register_name(uint32_t offset, Width w) const {
  return register_phrase(kBase + offset, w);
}

}  // namespace labsim
