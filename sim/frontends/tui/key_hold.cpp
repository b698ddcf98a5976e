// The terminal UI's keypad holds: typed taps, auto-repeat, the mouse button.
#include "sim/frontends/tui/key_hold.h"

#include <algorithm>

namespace labsim::tui {

bool KeyHolds::hold(unsigned code, Time until_at_least) {
  if (until_[code]) {
    until_[code] = std::max(*until_[code], until_at_least);
    return false;
  }
  until_[code] = until_at_least;
  return true;
}

bool KeyHolds::typed(unsigned code, Time now) {
  if (code >= 16) return false;
  // A key already down is kept down for the repeat window from now; a new
  // one for a whole tap.
  return hold(code, now + (until_[code] ? kRepeatHold : kTapHold));
}

bool KeyHolds::mouse_down(unsigned code, Time now) {
  if (code >= 16) return false;
  mouse_key_ = int(code);
  return hold(code, now + kTapHold);
}

void KeyHolds::mouse_up() { mouse_key_ = -1; }

uint16_t KeyHolds::expire(Time now) {
  uint16_t released = 0;
  for (unsigned code = 0; code < 16; ++code) {
    if (!until_[code] || int(code) == mouse_key_) continue;  // the mouse holds its key without limit
    if (*until_[code] > now) continue;
    until_[code].reset();
    released = uint16_t(released | (1u << code));
  }
  return released;
}

void KeyHolds::clear() {
  until_.fill(std::nullopt);
  mouse_key_ = -1;
}

}  // namespace labsim::tui
