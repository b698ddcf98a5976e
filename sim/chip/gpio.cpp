// GPIO port registers and the pin level model.
#include "sim/chip/gpio.h"

#include <algorithm>

#include "sim/bus/register_map.h"
#include "sim/chip/lanes.h"

namespace labsim {

namespace {

// The accesses that the register map lists, port by port (A to E).
constexpr uint32_t port_base(unsigned n) { return GpioPort::kBase + n * GpioPort::kStride; }
constexpr ListedAccesses kListed[5] = {ListedAccesses{port_base(0)}, ListedAccesses{port_base(1)},
                                       ListedAccesses{port_base(2)}, ListedAccesses{port_base(3)},
                                       ListedAccesses{port_base(4)}};

// Pins whose two-bit field in `reg` holds `code`, as a 16-bit mask.
uint16_t pins_with_code(uint32_t reg, uint32_t code) {
  uint16_t mask = 0;
  for (unsigned pin = 0; pin < 16; ++pin) {
    if (((reg >> (2 * pin)) & 3u) == code) mask |= static_cast<uint16_t>(1u << pin);
  }
  return mask;
}

}  // namespace

GpioPort::GpioPort(char name) : name_(name), base_(port_base(static_cast<unsigned>(name - 'A'))) {
  reset();
}

void GpioPort::reset() {
  // Reset values of the STM32F4: port A keeps its debug pins (13-15) in
  // alternate-function mode with their pulls, port B its JTAG pins 3-4.
  moder_ = ospeedr_ = pupdr_ = lckr_ = 0;
  afr_[0] = afr_[1] = 0;
  otyper_ = odr_ = 0;
  if (name_ == 'A') {
    moder_ = 0xA8000000u;
    ospeedr_ = 0x0C000000u;
    pupdr_ = 0x64000000u;
  } else if (name_ == 'B') {
    moder_ = 0x00000280u;
    ospeedr_ = 0x000000C0u;
    pupdr_ = 0x00000100u;
  }
  decode_config();
  update_levels();
}

void GpioPort::decode_config() {
  const uint16_t outputs = pins_with_code(moder_, 1);
  push_pull_out_ = outputs & static_cast<uint16_t>(~otyper_);
  open_drain_out_ = outputs & otyper_;
  analog_ = pins_with_code(moder_, 3);
  pull_up_ = pins_with_code(pupdr_, 1);
}

void GpioPort::update_levels() {
  // A listener may drive pins while it is told of a change; that change is
  // folded into the loop below instead of nesting notifications.
  if (notifying_) {
    dirty_ = true;
    return;
  }
  notifying_ = true;
  for (int round = 0; round < 32; ++round) {
    dirty_ = false;
    // Open-drain outputs drive only their low level; high they let go.
    chip_driven_ = push_pull_out_ | (open_drain_out_ & static_cast<uint16_t>(~odr_));
    const uint16_t free = static_cast<uint16_t>(~chip_driven_);
    const uint16_t outside = free & ext_mask_;
    const uint16_t pulled = free & static_cast<uint16_t>(~ext_mask_);
    const uint16_t next = static_cast<uint16_t>((chip_driven_ & odr_) | (outside & ext_values_) |
                                                (pulled & pull_up_));
    // A pin that the chip starts or stops driving at an unchanged level is
    // news too: the keypad joins only rows that the chip drives high.
    if (next != levels_ || chip_driven_ != told_driven_) {
      const uint16_t old = levels_;
      levels_ = next;
      told_driven_ = chip_driven_;
      // By index: a listener added during the loop is told too, and nothing
      // is copied on this path (the keypad scan takes it on every row store).
      for (size_t i = 0; i < listeners_.size(); ++i) listeners_[i]->pins_changed(*this, old, next);
    }
    if (!dirty_) break;
  }
  notifying_ = false;
}

void GpioPort::drive(uint16_t mask, uint16_t values) {
  const uint16_t ext_mask = ext_mask_ | mask;
  const uint16_t ext_values = static_cast<uint16_t>((ext_values_ & ~mask) | (values & mask));
  if (ext_mask == ext_mask_ && ext_values == ext_values_) return;
  ext_mask_ = ext_mask;
  ext_values_ = ext_values;
  update_levels();
}

void GpioPort::release(uint16_t mask) {
  if ((ext_mask_ & mask) == 0) return;
  ext_mask_ &= static_cast<uint16_t>(~mask);
  ext_values_ &= static_cast<uint16_t>(~mask);
  update_levels();
}

void GpioPort::add_listener(PinListener* listener) {
  listeners_.push_back(listener);
  note_recorders();
}

void GpioPort::remove_listener(PinListener* listener) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
  note_recorders();
}

// The fast-forward's passes are news only to listeners that record changes.
void GpioPort::note_recorders() {
  recorders_.clear();
  for (PinListener* l : listeners_) {
    if (!l->state_in_pins()) recorders_.push_back(l);
  }
  set_hears_passes(!recorders_.empty());
}

// The output data only matters to the levels of pins the chip drives (and
// to open-drain pins, which it drives only while low): an unchanged value
// changes nothing, and the pin model runs only for a change.
void GpioPort::set_odr(uint16_t value) {
  if (value == odr_) return;
  odr_ = value;
  update_levels();
}

uint32_t GpioPort::word(uint32_t index) const {
  switch (index) {
    case kModer / 4: return moder_;
    case kOtyper / 4: return otyper_;
    case kOspeedr / 4: return ospeedr_;
    case kPupdr / 4: return pupdr_;
    case kIdr / 4: return idr();
    case kOdr / 4: return odr_;
    case kBsrr / 4: return 0;  // write-only
    case kLckr / 4: return lckr_;
    case kAfrl / 4: return afr_[0];
    case kAfrh / 4: return afr_[1];
    default: return 0;  // reserved
  }
}

void GpioPort::set_word(uint32_t index, uint32_t value) {
  switch (index) {
    case kModer / 4: moder_ = value; break;
    case kOtyper / 4: otyper_ = static_cast<uint16_t>(value); break;
    case kOspeedr / 4: ospeedr_ = value; return;
    case kPupdr / 4: pupdr_ = value; break;
    case kIdr / 4: return;  // read-only: writes are ignored
    case kOdr / 4: set_odr(static_cast<uint16_t>(value)); return;
    case kBsrr / 4:
      // Reset bits 16-31 first, then set bits 0-15: set wins where both are given.
      set_odr(static_cast<uint16_t>((odr_ & ~(value >> 16)) | (value & 0xFFFFu)));
      return;
    case kLckr / 4: lckr_ = value & 0x1FFFFu; return;  // the lock sequence itself is not modelled
    case kAfrl / 4: afr_[0] = value; return;
    case kAfrh / 4: afr_[1] = value; return;
    default: return;
  }
  decode_config();
  update_levels();
}

BusResult GpioPort::peek(uint32_t offset, Width w) {
  return BusResult{lane_read(word(offset / 4), offset, w), Fault::kNone,
                   !kListed[name_ - 'A'](offset, w, false)};
}

BusResult GpioPort::read(uint32_t offset, Width w) { return peek(offset, w); }

BusResult GpioPort::write(uint32_t offset, Width w, uint32_t value) {
  const uint32_t index = offset / 4;
  set_word(index, lane_merge(word(index), offset, w, value));
  return BusResult{0, Fault::kNone, !kListed[name_ - 'A'](offset, w, true)};
}

bool GpioPort::write_is_noop(uint32_t offset, Width w, uint32_t value) {
  const uint32_t index = offset / 4;
  const uint32_t v = lane_merge(word(index), offset, w, value);
  switch (index) {
    case kOtyper / 4: return static_cast<uint16_t>(v) == otyper_;
    case kIdr / 4: return true;  // ignored
    case kOdr / 4: return static_cast<uint16_t>(v) == odr_;
    case kBsrr / 4:
      return static_cast<uint16_t>((odr_ & ~(v >> 16)) | (v & 0xFFFFu)) == odr_;
    case kModer / 4: case kOspeedr / 4: case kPupdr / 4: case kAfrl / 4: case kAfrh / 4:
      return v == word(index);
    case kLckr / 4: return (v & 0x1FFFFu) == lckr_;
    default: return true;  // reserved: ignored
  }
}

bool GpioPort::save_state(std::vector<uint32_t>& out, uint64_t /*origin*/) const {
  for (const PinListener* l : recorders_) {
    if (!l->repeats_pass()) return false;
  }
  out.insert(out.end(), {moder_, ospeedr_, pupdr_, lckr_, afr_[0], afr_[1], otyper_, odr_, chip_driven_,
                         told_driven_, ext_mask_, ext_values_, levels_});
  return true;
}

// A trace of the pins hears of the fast-forward's passes.
void GpioPort::probe_begins() {
  for (PinListener* l : recorders_) l->pass_begins();
}

void GpioPort::passes_skipped(uint64_t passes, uint64_t period) {
  for (PinListener* l : recorders_) l->pass_repeated(passes, period);
}

// The phrases of the register map (sim/bus/register_map.h).
const char* GpioPort::register_name(uint32_t offset, Width w) const {
  return register_phrase(base_ + offset, w);
}

}  // namespace labsim
