// The mouse reports that curses holds after a KEY_MOUSE, in the order the
// terminal sent them. A press and a release that come in one read make one
// KEY_MOUSE, and curses then hands its queued reports out newest first
// (getmouse gives the release, and the press only to a second call), so
// reading one report a KEY_MOUSE loses the press of a quick click.
#pragma once

#include <vector>

namespace labsim::tui {

struct MouseReport {
  int x = 0, y = 0;  // the cell, from 0
  bool down = false;  // button 1 went down (true) or came up (false)
};

// Takes every queued report of button 1, oldest first; call it on KEY_MOUSE.
std::vector<MouseReport> take_mouse_reports();

}  // namespace labsim::tui
