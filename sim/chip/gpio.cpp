// GPIO port registers and the pin level model.
#include "sim/chip/gpio.h"

#include <algorithm>

#include "sim/chip/lanes.h"

namespace labsim {

namespace {

// Pins whose two-bit field in `reg` holds `code`, as a 16-bit mask.
uint16_t pins_with_code(uint32_t reg, uint32_t code) {
  uint16_t mask = 0;
  for (unsigned pin = 0; pin < 16; ++pin) {
    if (((reg >> (2 * pin)) & 3u) == code) mask |= static_cast<uint16_t>(1u << pin);
  }
  return mask;
}

}  // namespace

GpioPort::GpioPort(char name) : name_(name) {
  const std::string p = std::string("port ") + name + " ";
  // Port E's low bytes carry the phrases "input byte" and "output byte" of
  // the register map (its programs use only that byte); the other ports call
  // them "low".
  const bool e = name == 'E';
  names_[kNMode] = p + "mode register";
  names_[kNOtype] = p + "output-type register";
  names_[kNSpeed] = p + "speed register";
  names_[kNPull] = p + "pull register";
  names_[kNIdr] = p + "input data register";
  names_[kNIdrLow] = p + (e ? "input byte" : "low input byte");
  names_[kNIdrHigh] = p + "high input byte";
  names_[kNOdr] = p + "output data register";
  names_[kNOdrLow] = p + (e ? "output byte" : "low output byte");
  names_[kNOdrHigh] = p + "high output byte";
  names_[kNBsrr] = p + "bit set/reset register";
  names_[kNLock] = p + "configuration lock register";
  names_[kNAfrl] = p + "alternate function low register";
  names_[kNAfrh] = p + "alternate function high register";
  for (unsigned write = 0; write < 2; ++write) {
    for (Width w : {Width::k8, Width::k16, Width::k32}) {
      for (uint32_t offset = 0; offset < 64; ++offset) {
        if (listed_by_map(offset, w, write != 0)) {
          listed_[write][static_cast<unsigned>(w) / 16] |= uint64_t{1} << offset;
        }
      }
    }
  }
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

void GpioPort::add_listener(PinListener* listener) { listeners_.push_back(listener); }

void GpioPort::remove_listener(PinListener* listener) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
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

bool GpioPort::listed_by_map(uint32_t offset, Width w, bool write) const {
  // The accesses the register map names. Both ports: mode, speed and pull
  // registers (32 bits). Port D: its output-type register (16 bits), its
  // high input byte read and both output bytes written. Port E: its low
  // input byte read and low output byte written; it has no output-type
  // access and no high byte in the map.
  const bool d = name_ == 'D';
  if (!d && name_ != 'E') return false;
  switch (offset) {
    case kModer: case kOspeedr: case kPupdr: return w == Width::k32;
    case kOtyper: return d && w == Width::k16;
    case kIdr: return !d && w == Width::k8 && !write;
    case kIdr + 1: return d && w == Width::k8 && !write;
    case kOdr: return w == Width::k8 && write;
    case kOdr + 1: return d && w == Width::k8 && write;
    default: return false;
  }
}

BusResult GpioPort::peek(uint32_t offset, Width w) {
  return BusResult{lane_read(word(offset / 4), offset, w), Fault::kNone,
                   !listed(offset, w, false)};
}

BusResult GpioPort::read(uint32_t offset, Width w) { return peek(offset, w); }

BusResult GpioPort::write(uint32_t offset, Width w, uint32_t value) {
  const uint32_t index = offset / 4;
  set_word(index, lane_merge(word(index), offset, w, value));
  return BusResult{0, Fault::kNone, !listed(offset, w, true)};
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

bool GpioPort::save_state(std::vector<uint32_t>& out) const {
  for (const PinListener* l : listeners_) {
    if (!l->state_in_pins()) return false;
  }
  out.insert(out.end(), {moder_, ospeedr_, pupdr_, lckr_, afr_[0], afr_[1], otyper_, odr_, chip_driven_,
                         told_driven_, ext_mask_, ext_values_, levels_});
  return true;
}

const char* GpioPort::register_name(uint32_t offset, Width w) const {
  const bool byte = w == Width::k8;
  switch (offset / 4) {
    case kModer / 4: return names_[kNMode].c_str();
    case kOtyper / 4: return names_[kNOtype].c_str();
    case kOspeedr / 4: return names_[kNSpeed].c_str();
    case kPupdr / 4: return names_[kNPull].c_str();
    case kIdr / 4:
      if (byte && offset == kIdr) return names_[kNIdrLow].c_str();
      if (byte && offset == kIdr + 1) return names_[kNIdrHigh].c_str();
      return names_[kNIdr].c_str();
    case kOdr / 4:
      if (byte && offset == kOdr) return names_[kNOdrLow].c_str();
      if (byte && offset == kOdr + 1) return names_[kNOdrHigh].c_str();
      return names_[kNOdr].c_str();
    case kBsrr / 4: return names_[kNBsrr].c_str();
    case kLckr / 4: return names_[kNLock].c_str();
    case kAfrl / 4: return names_[kNAfrl].c_str();
    case kAfrh / 4: return names_[kNAfrh].c_str();
    default: return nullptr;
  }
}

}  // namespace labsim
