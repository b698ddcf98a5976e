// The full-screen terminal UI: the curses loop that reads keys and the mouse,
// drives the board's inputs, and shows the screen that tui_render composes.
#include <curses.h>
#include <langinfo.h>

#include <array>
#include <chrono>
#include <clocale>
#include <cctype>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sim/frontends/tui/tui.h"
#include "sim/session/session.h"
#include "sim/frontends/tui/tui_render.h"

namespace labsim {

namespace {

using Clock = std::chrono::steady_clock;
using tui::Style;

// Terminals send no key release: a tap holds the key this long, and each
// auto-repeat of a held key keeps it down for the repeat window from then.
constexpr auto kTapHold = std::chrono::milliseconds(300);
constexpr auto kRepeatHold = std::chrono::milliseconds(200);
constexpr auto kFramePeriod = std::chrono::milliseconds(33);  // ~30 redraws a second
constexpr auto kInputPoll = std::chrono::milliseconds(5);

volatile std::sig_atomic_t g_quit_signal = 0;

extern "C" void on_quit_signal(int sig) { g_quit_signal = sig; }

// Restores the terminal however the UI is left (return, exception).
struct CursesSession {
  CursesSession() {
    initscr();
    cbreak();  // Ctrl-C stays a signal, handled below
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    curs_set(0);
    set_escdelay(25);
    mousemask(BUTTON1_PRESSED | BUTTON1_RELEASED, nullptr);
    mouseinterval(0);
    if (has_colors()) {
      start_color();
      use_default_colors();
      init_pair(1, COLOR_YELLOW, -1);  // lit
      init_pair(2, COLOR_BLACK, COLOR_CYAN);  // held key
      init_pair(3, COLOR_RED, -1);     // alert
      init_pair(4, COLOR_GREEN, -1);   // title
    }
  }
  ~CursesSession() {
    mousemask(0, nullptr);
    endwin();
  }
};

attr_t attribute(Style s) {
  bool colour = has_colors();
  switch (s) {
    case Style::kNormal: return A_NORMAL;
    case Style::kDim: return A_DIM;
    case Style::kLit: return colour ? COLOR_PAIR(1) | A_BOLD : A_BOLD;
    case Style::kHeld: return colour ? COLOR_PAIR(2) | A_BOLD : A_REVERSE;
    case Style::kTitle: return colour ? COLOR_PAIR(4) | A_BOLD : A_BOLD;
    case Style::kAlert: return colour ? COLOR_PAIR(3) | A_BOLD : A_BOLD;
    case Style::kStatus: return A_BOLD;
  }
  return A_NORMAL;
}

// Copies the composed canvas to the terminal, one run of equal style at a time.
void blit_to_terminal(const tui::Canvas& c) {
  for (int y = 0; y < c.height() && y < LINES; ++y) {
    move(y, 0);
    int x = 0, w = std::min(c.width(), COLS);
    while (x < w) {
      Style s = c.style_at(x, y);
      std::string run;
      int x0 = x;
      while (x < w && c.style_at(x, y) == s) run += tui::utf8(c.at(x++, y));
      // The bottom right cell is left out: writing it scrolls some terminals.
      if (y == LINES - 1 && x == COLS) run.resize(run.size() - tui::utf8(c.at(x - 1, y)).size());
      attrset(attribute(s));
      mvaddstr(y, x0, run.c_str());
    }
  }
  attrset(A_NORMAL);
}

std::string state_text(const Runner::Status& s, bool gdb_connected) {
  if (s.debugger_halted) return "halted by debugger";
  switch (s.halt) {
    case Halt::kReturned: return "returned";
    case Halt::kFault: return "fault";
    case Halt::kUnhandledException: return "unhandled exception";
    case Halt::kCycleLimit: return "cycle limit";
    case Halt::kTimeLimit: return "time limit";
    case Halt::kBreakpoint:
    case Halt::kAddressBreak:
    case Halt::kWatchpoint:
    case Halt::kStopped:
      if (s.paused) return gdb_connected ? "halted by debugger" : std::string("stopped: ") + halt_name(s.halt);
      break;
    default: break;
  }
  return s.paused ? "paused" : "running";
}

int key_code_of(int ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

int switch_of(int ch) {
  for (int k = 0; k < 8; ++k)
    if (ch == tui::kSwitchKeys[k] || ch == KEY_F(k + 1)) return k;
  return -1;
}

int flag_of(int ch) {
  for (int k = 0; k < 3; ++k)
    if (ch == tui::kFlagKeys[k] || ch == std::toupper(tui::kFlagKeys[k])) return k;
  return -1;
}

class TerminalUi {
 public:
  TerminalUi(Session& session, const FrontendOptions& options)
      : options_(options),
        session_(session),
        wiring_(session.wiring()),
        pace_(default_pace(wiring_.name)),
        runner_(session.runner()) {}

  int run();

 private:
  void handle_key(int ch);
  void handle_mouse();
  void press_keypad(int code, bool from_mouse);
  void expire_keys();
  void browse_history(int direction);
  tui::ScreenModel model();

  FrontendOptions options_;
  Session& session_;
  const Wiring& wiring_;  // fixed for the machine's life, restarts included
  Pace pace_;
  Runner& runner_;
  std::string gdb_note_;
  bool quit_ = false;
  bool toggle_mode_ = false;
  uint16_t toggled_ = 0;
  std::array<std::optional<Clock::time_point>, 16> hold_until_{};
  int mouse_key_ = -1;
  uint64_t view_frame_ = 0;  // 0: live, else the frame number (1 = first closed) shown
  tui::Layout layout_;
  tui::Charset charset_ = tui::Charset::kUnicode;
  double fps_ = 0;    // redraws a second over the last second
  std::string note_;  // one-shot remark after a key ("debugger holds the program")
};

void TerminalUi::press_keypad(int code, bool from_mouse) {
  auto now = Clock::now();
  if (toggle_mode_) {
    toggled_ ^= uint16_t(1u << code);
    bool down = (toggled_ >> code) & 1;
    if (down) session_.press(unsigned(code));
    else session_.release(unsigned(code));
    return;
  }
  if (hold_until_[code]) {
    // An auto-repeat (or another click) of a key already down keeps it down.
    hold_until_[code] = std::max(*hold_until_[code], now + kRepeatHold);
  } else {
    hold_until_[code] = now + kTapHold;
    session_.press(unsigned(code));
  }
  if (from_mouse) mouse_key_ = code;
}

void TerminalUi::expire_keys() {
  auto now = Clock::now();
  for (int code = 0; code < 16; ++code) {
    if (!hold_until_[code]) continue;
    if (code == mouse_key_) hold_until_[code] = std::max(*hold_until_[code], now);
    if (*hold_until_[code] > now) continue;
    hold_until_[code].reset();
    if (!((toggled_ >> code) & 1)) session_.release(unsigned(code));
  }
}

void TerminalUi::handle_mouse() {
  MEVENT ev;
  if (getmouse(&ev) != OK) return;
  if (ev.bstate & BUTTON1_RELEASED) {
    mouse_key_ = -1;
    return;
  }
  if (!(ev.bstate & BUTTON1_PRESSED) || layout_.keypad_x < 0) return;
  int code = tui::keypad_key_at(ev.x - layout_.keypad_x, ev.y - layout_.keypad_y);
  if (code >= 0) press_keypad(code, true);
}

void TerminalUi::browse_history(int direction) {
  auto [total, kept] = runner_.with_machine([](Machine& m) {
    return std::pair<uint64_t, uint64_t>(m.display().frames(), m.display().history().size());
  });
  if (kept == 0) {
    note_ = "no finished frames yet";
    view_frame_ = 0;
    return;
  }
  uint64_t oldest = total - kept + 1;
  if (view_frame_ == 0) {
    view_frame_ = direction < 0 ? total : 0;
  } else if (direction < 0) {
    view_frame_ = view_frame_ > oldest ? view_frame_ - 1 : oldest;
  } else {
    view_frame_ = view_frame_ < total ? view_frame_ + 1 : 0;
  }
}

void TerminalUi::handle_key(int ch) {
  note_.clear();
  if (ch == KEY_MOUSE) return handle_mouse();
  Runner::Status s = runner_.status();
  if (wiring_.keypad) {
    int code = key_code_of(ch);
    if (code >= 0) return press_keypad(code, false);
  }
  if (wiring_.switches) {
    int sw = switch_of(ch);
    if (sw >= 0) {
      session_.toggle_switch(unsigned(sw));
      return;
    }
  }
  if (wiring_.flipflop) {
    int n = flag_of(ch);
    if (n >= 0) {
      session_.flag(unsigned(n));
      return;
    }
  }
  switch (ch) {
    case 'q':
    case 'Q':
      quit_ = true;
      break;
    case ' ':
      if (s.debugger_halted) note_ = "the debugger holds the program: continue from gdb";
      else if (Runner::halt_is_final(s.halt)) note_ = "the program has ended: r restarts it";
      else if (s.paused) session_.resume();
      else session_.pause();
      break;
    case 's':
    case 'S':
      if (s.debugger_halted) note_ = "the debugger holds the program: step from gdb";
      else session_.step();
      break;
    case '+':
    case '=':
      runner_.set_speed(s.speed > 0 ? s.speed * 2 : 1);
      break;
    case '-':
    case '_':
      if (s.speed > 0) runner_.set_speed(s.speed / 2);
      break;
    case 'r':
    case 'R':
      session_.reset();  // in place: breakpoints, watches and the access log stay
      hold_until_.fill(std::nullopt);
      toggled_ = 0;
      mouse_key_ = -1;
      view_frame_ = 0;
      break;
    case 't':
    case 'T':
      if (!wiring_.keypad) break;
      toggle_mode_ = !toggle_mode_;
      if (!toggle_mode_ && toggled_) {
        for (unsigned code = 0; code < 16; ++code)
          if (((toggled_ >> code) & 1) && !hold_until_[code]) session_.release(code);
        toggled_ = 0;
      }
      break;
    case '[':
      browse_history(-1);
      break;
    case ']':
      browse_history(+1);
      break;
    case 'l':
    case 'L':
      view_frame_ = 0;
      break;
    default:
      break;
  }
}

tui::ScreenModel TerminalUi::model() {
  tui::ScreenModel m;
  m.program = options_.program;
  if (m.program.size() > 4 && m.program.ends_with(".elf")) m.program.resize(m.program.size() - 4);
  m.charset = charset_;
  m.has_display = wiring_.display;
  runner_.with_machine([&](Machine& machine) {
    m.devices = machine.board().view();
    const Display& d = machine.display();
    uint64_t total = d.frames(), kept = d.history().size();
    if (view_frame_ != 0 && kept > 0) {
      uint64_t oldest = total - kept + 1;
      if (view_frame_ < oldest) view_frame_ = oldest;
      if (view_frame_ > total) view_frame_ = total;
      m.frame = d.history()[size_t(view_frame_ - oldest)];
      m.frame_label = "frame " + std::to_string(view_frame_) + " of " + std::to_string(total);
    } else {
      view_frame_ = 0;
      m.frame = d.screen();
      m.frame_label = total ? "live (" + std::to_string(total) + " frames done)" : "live";
    }
  });
  Runner::Status s = runner_.status();
  const DebuggerState& debugger = session_.debugger();
  const bool gdb_listening = debugger.listening;
  const bool gdb_connected = gdb_listening && debugger.connected;
  m.state = state_text(s, gdb_connected);
  m.alert = s.halt == Halt::kFault || s.halt == Halt::kUnhandledException;
  if (!note_.empty()) m.message = note_;
  else if (s.paused && s.cycles == 0 && s.halt == Halt::kNone && gdb_listening && !gdb_connected)
    m.message = "waiting for the debugger (" + gdb_note_ + "); space runs without it";
  else if (s.paused && s.cycles == 0 && s.halt == Halt::kNone) m.message = "paused at the start: space runs the program";
  else if (s.halt == Halt::kReturned) m.message = "main returned: the final state stays shown; r restarts, q quits";
  else if (s.halt != Halt::kNone && !s.message.empty()) m.message = s.message;
  else if (!gdb_note_.empty()) m.message = gdb_note_;
  m.cycles = s.cycles;
  m.sim_mhz = s.sim_mhz;
  m.speed = s.speed;
  m.pace_note = s.speed == pace_.speed ? std::string(pace_.note) : std::string("default pace ") + pace_.note;
  m.fps = fps_;
  m.keys_toggled = toggled_;
  m.toggle_mode = toggle_mode_;
  return m;
}

int TerminalUi::run() {
  const char* codeset = nl_langinfo(CODESET);
  charset_ = codeset && std::strcmp(codeset, "UTF-8") == 0 ? tui::Charset::kUnicode : tui::Charset::kAscii;

  // A debugger face started beside this one tells where it listens.
  const bool with_debugger = session_.debugger().listening;
  if (with_debugger) gdb_note_ = "gdb: target remote " + session_.debugger().address;

  CursesSession session;
  // With a debugger port the program waits for the debugger, as it does
  // headless; space still runs it without one.
  bool start_paused = with_debugger || (pace_.start_paused && options_.speed < 0);
  runner_.start(start_paused);
  auto next_frame = Clock::now();
  auto fps_start = next_frame;
  int fps_frames = 0;
  while (!quit_ && !g_quit_signal) {
    int ch;
    while ((ch = getch()) != ERR && !quit_) {
      if (ch == KEY_RESIZE) continue;
      handle_key(ch);
    }
    expire_keys();
    auto now = Clock::now();
    if (now >= next_frame) {
      tui::Canvas screen = tui::compose_screen(model(), COLS, LINES, &layout_);
      erase();
      blit_to_terminal(screen);
      refresh();
      next_frame += kFramePeriod;
      if (next_frame < now) next_frame = now + kFramePeriod;
      ++fps_frames;
      if (now - fps_start >= std::chrono::seconds(1)) {
        fps_ = fps_frames / std::chrono::duration<double>(now - fps_start).count();
        fps_start = now;
        fps_frames = 0;
      }
    }
    std::this_thread::sleep_for(kInputPoll);
  }
  runner_.pause();
  Halt h = runner_.status().halt;
  return h == Halt::kFault || h == Halt::kUnhandledException ? 1 : 0;
}

}  // namespace

int run_terminal_ui(Session& session, const FrontendOptions& options) {
  std::setlocale(LC_ALL, "");
  g_quit_signal = 0;
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_int {}, old_term {}, old_hup {};
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);
  sigaction(SIGHUP, &sa, &old_hup);
  int status;
  {
    TerminalUi ui(session, options);
    status = ui.run();
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  return status;
}

}  // namespace labsim
