// How long the terminal UI holds a keypad key down. A terminal sends no key
// release, so a typed key is held for a tap and each auto-repeat keeps it
// down a little longer; the mouse reports its button going down and up, so
// a key pressed with the mouse stays down until the button comes up. Time is
// passed in, so the rules are tested without waiting.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace labsim::tui {

class KeyHolds {
 public:
  using Time = std::chrono::nanoseconds;  // any monotonic clock's reading
  static constexpr Time kTapHold = std::chrono::milliseconds(300);
  static constexpr Time kRepeatHold = std::chrono::milliseconds(200);

  // A key typed on the keyboard, or its auto-repeat. Returns true when the
  // key went down now (the caller presses it on the board).
  bool typed(unsigned code, Time now);
  // The mouse button went down on key `code`: held until mouse_up(), and at
  // least for a tap. Returns true when the key went down now.
  bool mouse_down(unsigned code, Time now);
  // The mouse button came up (anywhere): its key comes up once it has been
  // down for a tap, so that even a quick click reaches the program.
  void mouse_up();
  // The keys whose hold ran out by `now` (bit k: key k); they are no longer
  // held, and the caller releases them on the board.
  uint16_t expire(Time now);
  // Every key let go at once (restart).
  void clear();

  bool held(unsigned code) const { return code < 16 && until_[code].has_value(); }
  int mouse_key() const { return mouse_key_; }

 private:
  bool hold(unsigned code, Time until_at_least);
  std::array<std::optional<Time>, 16> until_{};
  int mouse_key_ = -1;  // the key under the mouse button while it is down
};

}  // namespace labsim::tui
