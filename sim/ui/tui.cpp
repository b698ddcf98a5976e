// The full-screen terminal UI (first version: display and status only).
#include <curses.h>

#include <chrono>
#include <string>
#include <thread>

#include "sim/ui/frontends.h"
#include "sim/ui/runner.h"

namespace labsim {

// Draws the machine's display and a status line about 30 times a second while a Runner simulates
// on its own thread, until q is pressed. Leaving the function destroys the runner, which stops
// that thread.
int run_terminal_ui(Machine& machine, const FrontendOptions& options) {
  Runner runner(machine, options.speed);
  initscr();
  cbreak();
  noecho();
  // Makes getch() return at once without a key, so drawing goes on.
  nodelay(stdscr, TRUE);
  keypad(stdscr, TRUE);
  runner.start(false);
  for (;;) {
    int ch = getch();
    if (ch == 'q') break;
    Display::Frame frame = runner.with_machine([](Machine& m) { return m.display().screen(); });
    auto rows = Display::rows(frame);
    erase();
    for (int y = 0; y < 64 && y < LINES - 1; y += 4) mvaddnstr(y / 4, 0, rows[y].c_str(), COLS);
    Runner::Status s = runner.status();
    mvprintw(LINES - 1, 0, "%s  %s  cycles %llu", options.program.c_str(), halt_name(s.halt),
             static_cast<unsigned long long>(s.cycles));
    refresh();
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  endwin();
  return 0;
}

}  // namespace labsim
