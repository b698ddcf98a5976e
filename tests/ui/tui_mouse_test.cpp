// The terminal UI's mouse input through real curses on a pseudo-terminal:
// the bytes a terminal sends for the left button (SGR encoding) go in, the
// reports the UI acts on come out, in order, however many came in one read.
#include <curses.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/frontends/tui/mouse_input.h"

namespace labsim::tui {
namespace {

// A curses screen on a pseudo-terminal of its own, set up as the UI sets
// up its own (keypad, button 1 pressed and released, no click merging).
class PtyScreen {
 public:
  PtyScreen() {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) return;
    in_ = fdopen(slave_, "r");
    out_ = fdopen(dup(slave_), "w");
    screen_ = newterm("xterm-256color", out_, in_);
    if (!screen_) return;
    set_term(screen_);
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    mousemask(BUTTON1_PRESSED | BUTTON1_RELEASED, nullptr);
    mouseinterval(0);
  }
  ~PtyScreen() {
    if (screen_) {
      endwin();
      delscreen(screen_);
    }
    if (in_) fclose(in_);
    if (out_) fclose(out_);
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return screen_ != nullptr; }

  // The terminal sends `bytes` in one write; returns the reports of every
  // KEY_MOUSE they make, in order.
  std::vector<MouseReport> send(const std::string& bytes) {
    EXPECT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    std::vector<MouseReport> got;
    timeout(5000);  // the first key: the bytes are on their way
    for (int ch; (ch = getch()) != ERR; timeout(0)) {  // then what is already there
      if (ch != KEY_MOUSE) {
        ADD_FAILURE() << "a key " << ch << " instead of the mouse";
        continue;
      }
      for (const MouseReport& r : take_mouse_reports()) got.push_back(r);
    }
    return got;
  }

 private:
  int master_ = -1, slave_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  SCREEN* screen_ = nullptr;
};

std::string button(int col, int row, bool down) {  // 1-based cells, as sent
  return "\033[<0;" + std::to_string(col) + ";" + std::to_string(row) + (down ? "M" : "m");
}

std::string text(const std::vector<MouseReport>& reports) {
  std::string s;
  for (const MouseReport& r : reports)
    s += std::string(r.down ? "down" : "up") + "(" + std::to_string(r.x) + "," + std::to_string(r.y) + ") ";
  return s;
}

TEST(TuiMouse, EveryReportOfOneReadComesInOrder) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* reports;
  };
  const Case cases[] = {
      {"a press alone", button(5, 3, true), "down(4,2) "},
      // A quick click: both in one read make one KEY_MOUSE; the press was lost.
      {"a click in one read", button(5, 3, true) + button(5, 3, false), "down(4,2) up(4,2) "},
      {"two clicks in one read", button(5, 3, true) + button(5, 3, false) + button(9, 7, true) + button(9, 7, false),
       "down(4,2) up(4,2) down(8,6) up(8,6) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PtyScreen screen;
    ASSERT_TRUE(screen.ok()) << "no curses screen on a pseudo-terminal (xterm-256color)";
    EXPECT_EQ(text(screen.send(c.bytes)), c.reports);
  }
}

TEST(TuiMouse, ReportsOfEarlierReadsAreNotGivenAgain) {
  PtyScreen screen;
  ASSERT_TRUE(screen.ok()) << "no curses screen on a pseudo-terminal (xterm-256color)";
  EXPECT_EQ(text(screen.send(button(2, 2, true) + button(2, 2, false))), "down(1,1) up(1,1) ");
  EXPECT_EQ(text(screen.send(button(3, 4, true))), "down(2,3) ");
  EXPECT_EQ(text(screen.send(button(3, 4, false))), "up(2,3) ");
}

}  // namespace
}  // namespace labsim::tui
