// The terminal UI's mouse: every report curses queued, oldest first.
#include "sim/frontends/tui/mouse_input.h"

#include <curses.h>

#include <algorithm>

namespace labsim::tui {

std::vector<MouseReport> take_mouse_reports() {
  // getmouse() returns the newest queued report and forgets it; the next
  // call returns the one before, until none is left.
  std::vector<MEVENT> newest_first;
  MEVENT ev;
  while (getmouse(&ev) == OK) newest_first.push_back(ev);
  std::vector<MouseReport> reports;
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    // One report may carry both changes (a click curses put together):
    // the press comes first.
    if (it->bstate & BUTTON1_PRESSED) reports.push_back({it->x, it->y, true});
    if (it->bstate & BUTTON1_RELEASED) reports.push_back({it->x, it->y, false});
  }
  return reports;
}

}  // namespace labsim::tui
