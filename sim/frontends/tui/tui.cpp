// The full-screen terminal UI: the curses loop that reads keys and the mouse,
// drives the board's inputs, and shows the screen that tui_render composes.
#include <curses.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cctype>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sim/frontends/tui/key_hold.h"
#include "sim/cpu/hex.h"
#include "sim/frontends/tui/mouse_input.h"
#include "sim/frontends/tui/tui.h"
#include "sim/frontends/tui/tui_render.h"
#include "sim/session/session.h"

namespace labsim {

namespace {

using WallClock = std::chrono::steady_clock;
using tui::Style;

constexpr auto kFramePeriod = std::chrono::milliseconds(33);  // ~30 redraws a second
// The sleep between two passes of the loop in run(). It bounds how late a key is read or a key
// hold expires, while redraws keep to the longer kFramePeriod.
constexpr auto kInputPoll = std::chrono::milliseconds(5);

volatile std::sig_atomic_t g_quit_signal = 0;

// Only stores the number, as little else is allowed in a signal handler; the loop in run() sees it
// on its next pass and leaves in the normal way.
extern "C" void on_quit_signal(int sig) { g_quit_signal = sig; }

// Restores the terminal however the UI is left (return, exception).
struct CursesSession {
  CursesSession() {
    initscr();
    cbreak();  // Ctrl-C stays a signal, handled below
    noecho();
    // Enter then arrives as '\r' instead of '\n'; prompt_key() takes either.
    nonl();
    keypad(stdscr, TRUE);
    // getch() returns ERR when no key waits, which ends the inner input loop in run() instead of
    // blocking the redraws.
    nodelay(stdscr, TRUE);
    curs_set(0);
    // Milliseconds to wait after an Esc byte for the rest of a function key's sequence. The
    // ncurses default of a second would make Esc in the prompt feel stuck.
    set_escdelay(25);
    mousemask(BUTTON1_PRESSED | BUTTON1_RELEASED, nullptr);
    // Turns off the merging of a quick press and release into one click event. The mask asks only
    // for the two separate edges, and the key holds need both.
    mouseinterval(0);
    if (has_colors()) {
      start_color();
      // Allows -1 in the pairs below, the terminal's own background.
      use_default_colors();
      init_pair(1, COLOR_YELLOW, -1);  // lit
      init_pair(2, COLOR_BLACK, COLOR_CYAN);  // held key
      init_pair(3, COLOR_RED, -1);     // alert
      init_pair(4, COLOR_GREEN, -1);   // title
    }
  }
  ~CursesSession() {
    // Mouse reporting goes off before curses ends, or the shell would receive the mouse's escape
    // sequences as typed text.
    mousemask(0, nullptr);
    endwin();
  }
};

// Without colours the styles fall back to bold or reverse video, so lit, title and alert look
// alike there, while a held key still stands out.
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
    // The canvas may be larger than the terminal when the size has just changed, so both
    // directions are clipped.
    int x = 0, w = std::min(c.width(), COLS);
    while (x < w) {
      Style s = c.style_at(x, y);
      std::string run;
      // The inner loop moves x past the run, so its start is kept for the write. Positions count
      // cells, while the run's length counts UTF-8 bytes; the two differ for non-ASCII characters.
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

// The hex digit's value, 0 to 15, is the keypad code: 'b' gives 98 - 97 + 10 = 11. -1 means the
// key is no keypad key.
int key_code_of(int ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Switches count from 0 but function keys from 1, so F1 is switch 0 and F8 is switch 7.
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

// The terminal's size as the terminal has it. A resize whose signal came
// before curses listened for it (a pane that tmux resized as the program
// started) would otherwise leave the screen drawn for the old size.
void follow_terminal_size() {
  winsize ws{};
  // A failed query or a size of zero leaves the size curses already has.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return;
  // Updates LINES and COLS, which run() uses right afterwards to compose the screen. It also
  // queues a KEY_RESIZE, which run() skips.
  if (ws.ws_row != LINES || ws.ws_col != COLS) resizeterm(ws.ws_row, ws.ws_col);
}

class TerminalUi {
 public:
  TerminalUi(Session& session, const FrontendOptions& options)
      : options_(options),
        session_(session),
        wiring_(session.wiring()),
        pace_(default_pace(wiring_.name)) {}

  int run();

 private:
  void handle_key(int ch);
  void handle_mouse();
  void mouse_report(const tui::MouseReport& r);
  void press_keypad(int code, bool from_mouse);
  void expire_keys();
  void browse_history(int direction);
  void prompt_key(int ch);
  void complete_prompt();
  void toggle_breakpoint(const std::string& name);
  void remember_registers();
  void step_source(SourceStepKind kind);
  std::optional<tui::SourceModel> source_model(uint32_t pc);
  tui::ScreenModel model();

  FrontendOptions options_;
  Session& session_;
  const Wiring& wiring_;  // fixed for the machine's life, restarts included
  ProgramPace pace_;
  std::string gdb_note_;
  bool quit_ = false;
  bool toggle_mode_ = false;
  uint16_t toggled_ = 0;
  tui::KeyHolds holds_;
  std::optional<std::string> prompt_;  // the breakpoint being typed, while the prompt is open
  std::optional<std::array<uint32_t, 16>> regs_before_;  // at the last step or run, for the changed marks
  uint64_t view_frame_ = 0;  // 0: live, else the frame number (1 = first closed) shown
  tui::Layout layout_;
  tui::Charset charset_ = tui::Charset::kUnicode;
  double fps_ = 0;    // redraws a second over the last second
  size_t warning_shown_ = 0;  // the warning line's pick (w pages on)
  bool show_locals_ = false;  // m: the CPU panel's place shows the frame's locals
  std::string note_;  // one-shot remark after a key ("debugger holds the program")
  // The source panel (v): shown or not, and the files read so far by their
  // number in the image's line table, each as its lines or the reason.
  bool show_source_ = false;
  std::map<uint32_t, tui::SourceModel> sources_;
};

void TerminalUi::step_source(SourceStepKind kind) {
  const Runner::Status s = session_.status();
  if (s.debugger_halted) {
    note_ = "the debugger holds the program: step from gdb";
    return;
  }
  remember_registers();
  note_ = session_.source_step(kind);
  if (note_.empty()) show_source_ = true;
}

std::optional<tui::SourceModel> TerminalUi::source_model(uint32_t pc) {
  const LineTable& lines = session_.line_table();
  const LineTable::Spot at = lines.statement(pc);
  if (!at.known()) return tui::SourceModel{};
  auto it = sources_.find(at.file);
  if (it == sources_.end()) {
    tui::SourceModel f;
    f.title = lines.files()[at.file].name;
    if (const auto text = lines.source_text(at.file, &f.error)) {
      for (size_t from = 0; from < text->size();) {
        const size_t nl = text->find('\n', from);
        f.lines.push_back(text->substr(from, nl == std::string::npos ? std::string::npos : nl - from));
        from = nl == std::string::npos ? text->size() : nl + 1;
      }
    }
    it = sources_.emplace(at.file, std::move(f)).first;
  }
  tui::SourceModel m = it->second;
  m.current = at.line;
  const std::vector<uint32_t> points = session_.breakpoints();
  for (const auto& [line, address] : lines.code_lines(at.file))
    if (std::find(points.begin(), points.end(), address) != points.end()) m.breakpoints.push_back(line);
  return m;
}

// A steady clock, so that setting the system time neither cuts a key hold short nor stretches it.
tui::KeyHolds::Time now_reading() {
  return std::chrono::duration_cast<tui::KeyHolds::Time>(WallClock::now().time_since_epoch());
}

void TerminalUi::press_keypad(int code, bool from_mouse) {
  // The session says whether this board has a keypad, as for every face.
  if (std::string why = session_.input_refusal({0, ScriptEvent::Kind::kPress, unsigned(code), 0}); !why.empty()) {
    note_ = why;
    return;
  }
  if (toggle_mode_) {
    toggled_ ^= uint16_t(1u << code);
    bool down = (toggled_ >> code) & 1;
    if (down) session_.press(unsigned(code));
    else session_.release(unsigned(code));
    return;
  }
  bool went_down = from_mouse ? holds_.mouse_down(unsigned(code), now_reading()) : holds_.typed(unsigned(code), now_reading());
  if (went_down) session_.press(unsigned(code));
}

void TerminalUi::expire_keys() {
  // These keys have already left holds_, so their release must be sent now or skipped on purpose:
  // a key that toggle mode has latched meanwhile stays down.
  uint16_t released = holds_.expire(now_reading());
  for (unsigned code = 0; code < 16; ++code)
    if (((released >> code) & 1) && !((toggled_ >> code) & 1)) session_.release(code);
}

// Every report of the KEY_MOUSE, oldest first: a quick click's press and
// release often come in one read, and the press must count too.
void TerminalUi::handle_mouse() {
  for (const tui::MouseReport& r : tui::take_mouse_reports()) mouse_report(r);
}

void TerminalUi::mouse_report(const tui::MouseReport& r) {
  if (!r.down) {
    holds_.mouse_up();  // the key comes up with the button (after a tap at least)
    return;
  }
  const int scale = layout_.scale;
  if (layout_.keypad_x >= 0 && wiring_.keypad) {
    int code = tui::keypad_key_at(r.x - layout_.keypad_x, r.y - layout_.keypad_y, scale);
    if (code >= 0) return press_keypad(code, true);
  }
  if (layout_.switches_x >= 0 && wiring_.switches) {
    int sw = tui::switch_at(r.x - layout_.switches_x, r.y - layout_.switches_y, scale);
    if (sw >= 0) {
      note_ = session_.toggle_switch(unsigned(sw));
      return;
    }
  }
  if (layout_.flags_x >= 0 && wiring_.flipflop) {
    int n = tui::flag_at(r.x - layout_.flags_x, r.y - layout_.flags_y, scale);
    if (n >= 0) {
      note_ = session_.flag(unsigned(n));
      return;
    }
  }
}

void TerminalUi::browse_history(int direction) {
  // Asked for the live view just to learn the range of finished frames, oldest to frames.
  const DisplayView v = session_.display_view(0);
  if (v.oldest == 0) {
    note_ = "no finished frames yet";
    view_frame_ = 0;
    return;
  }
  // With frames 3 to 10 kept, '[' goes from live to 10, then 9, and stops at 3; ']' climbs back to
  // 10 and from there to live. A shown frame that has since dropped below the oldest moves to the
  // oldest.
  if (view_frame_ == 0) {
    view_frame_ = direction < 0 ? v.frames : 0;
  } else if (direction < 0) {
    view_frame_ = view_frame_ > v.oldest ? view_frame_ - 1 : v.oldest;
  } else {
    view_frame_ = view_frame_ < v.frames ? view_frame_ + 1 : 0;
  }
}

// Must run before the step or resume it belongs to; model() marks the registers that differ from
// this copy.
void TerminalUi::remember_registers() { regs_before_ = session_.cpu_view().regs; }

// A function name or an address ("0x20000010"): a breakpoint there is set,
// or taken away where one is.
void TerminalUi::toggle_breakpoint(const std::string& name) {
  // A function name is looked up first, so the text is read as an address only when no function
  // has that name.
  std::optional<uint32_t> addr = session_.function_address(name);
  if (!addr && name.starts_with("0x")) {
    uint32_t v = 0;
    const char* end = name.data() + name.size();
    // from_chars takes no "0x" prefix, so parsing starts behind it. Requiring ptr to reach the end
    // refuses trailing characters, as in "0x20zz", and ec refuses a value over 32 bits.
    auto [ptr, ec] = std::from_chars(name.data() + 2, end, v, 16);
    // Bit 0 of a Thumb function pointer marks the instruction set and is no part of the address:
    // 0x08000101 becomes 0x08000100.
    if (ec == std::errc() && ptr == end && name.size() > 2) addr = v & ~1u;
  }
  if (!addr) {
    note_ = "no function '" + name + "' in the image (Tab completes a name)";
    return;
  }
  std::string label = session_.symbolize(*addr);
  if (label.empty()) label = name;
  // Removal is tried first and its result tells whether a breakpoint was there, which makes the
  // same entry work as a toggle.
  if (session_.remove_breakpoint(*addr)) {
    note_ = "breakpoint at " + label + " removed";
    return;
  }
  // An empty string means it was set; otherwise it is the reason to show.
  std::string refused = session_.add_breakpoint(*addr);
  note_ = refused.empty() ? "breakpoint at " + label + ": the program stops there; space runs on" : refused;
}

// Tab: the name typed so far grows to the longest start that every
// matching function shares; with several, they are listed.
void TerminalUi::complete_prompt() {
  // Call it only while the prompt is open, as it dereferences prompt_. An empty prompt matches
  // every function.
  std::vector<std::string> matches;
  for (const std::string& f : session_.function_names())
    if (f.starts_with(*prompt_)) matches.push_back(f);
  if (matches.empty()) {
    note_ = "no function starts with '" + *prompt_ + "'";
    return;
  }
  // Starts as the first match and is cut back by each of the others: "uart_init" and "uart_irq"
  // leave "uart_i". It cannot get shorter than the typed text, which all matches begin with.
  std::string common = matches.front();
  for (const std::string& f : matches) {
    size_t n = 0;
    while (n < common.size() && n < f.size() && common[n] == f[n]) ++n;
    common.resize(n);
  }
  *prompt_ = common;
  if (matches.size() > 1) {
    std::string list;
    for (const std::string& f : matches) list += (list.empty() ? "" : " ") + f;
    note_ = list;
  } else {
    note_.clear();
  }
}

void TerminalUi::prompt_key(int ch) {
  if (ch == 27) {  // Esc
    prompt_.reset();
    note_.clear();
  } else if (ch == '\n' || ch == '\r' || ch == KEY_ENTER) {
    // Copied out first, because closing the prompt destroys the string. The note is cleared before
    // toggle_breakpoint(), which writes its own.
    std::string name = *prompt_;
    prompt_.reset();
    note_.clear();
    if (!name.empty()) toggle_breakpoint(name);
  } else if (ch == KEY_BACKSPACE || ch == 127 || ch == 8) {
    // Terminals differ in what Backspace sends, hence the three codes. pop_back() on an empty
    // string is undefined, so that case is checked.
    if (!prompt_->empty()) prompt_->pop_back();
  } else if (ch == '\t') {
    complete_prompt();
  } else if (ch >= 0x20 && ch < 0x7F && ch != ' ' && prompt_->size() < 64) {
    *prompt_ += char(ch);
  }
}

void TerminalUi::handle_key(int ch) {
  if (ch == KEY_MOUSE) return handle_mouse();
  if (prompt_) return prompt_key(ch);
  note_.clear();
  Runner::Status s = session_.status();
  // The board's input keys work on every board; where it lacks the device
  // the session's refusal is the note.
  if (int code = key_code_of(ch); code >= 0) return press_keypad(code, false);
  if (int sw = switch_of(ch); sw >= 0) {
    note_ = session_.toggle_switch(unsigned(sw));
    return;
  }
  if (int n = flag_of(ch); n >= 0) {
    note_ = session_.flag(unsigned(n));
    return;
  }
  switch (ch) {
    case 'q':
    case 'Q':
      quit_ = true;
      break;
    case ' ':
      if (s.debugger_halted) note_ = "the debugger holds the program: continue from gdb";
      else if (Runner::halt_is_final(s.halt)) note_ = "the program has ended: r restarts it";
      else if (s.paused) {
        remember_registers();
        session_.resume();
      } else {
        session_.pause();
      }
      break;
    case 's':
    case 'S':
      if (s.debugger_halted) note_ = "the debugger holds the program: step from gdb";
      else {
        remember_registers();
        session_.step();
      }
      break;
    case ',':
      // Back over the run's history, the board paused there; space runs on
      // from that moment.
      if (s.debugger_halted) note_ = "the debugger holds the program: step back from gdb";
      else {
        remember_registers();
        if (!session_.step_back()) note_ = "the recorded history holds no instruction before this one";
      }
      break;
    case '<':
      if (s.debugger_halted) note_ = "the debugger holds the program: step back from gdb";
      else {
        remember_registers();
        view_frame_ = 0;
        if (!session_.step_back_frame()) note_ = "the recorded history holds no finished frame before this moment";
      }
      break;
    case 'p':
    case 'P':
      prompt_ = std::string();
      break;
    // By source line: gdb's step, next and finish; v shows the source.
    case 'i':
    case 'I':
      step_source(SourceStepKind::kLine);
      break;
    case 'o':
    case 'O':
      step_source(SourceStepKind::kOver);
      break;
    case 'u':
    case 'U':
      step_source(SourceStepKind::kOut);
      break;
    case 'v':
    case 'V':
      if (session_.line_table().empty()) note_ = "the image has no line information: no source to show";
      else show_source_ = !show_source_;
      break;
    case '+':
    case '=':
      session_.set_pace(session_.pace().faster());
      break;
    case '-':
    case '_':
      session_.set_pace(session_.pace().slower());
      break;
    case 'r':
    case 'R':
      session_.reset();  // in place: breakpoints, watches and the access log stay
      holds_.clear();
      toggled_ = 0;
      view_frame_ = 0;
      regs_before_.reset();
      break;
    case 't':
    case 'T':
      if (!wiring_.keypad) break;
      toggle_mode_ = !toggle_mode_;
      if (!toggle_mode_ && toggled_) {
        for (unsigned code = 0; code < 16; ++code)
          if (((toggled_ >> code) & 1) && !holds_.held(code)) session_.release(code);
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
    case 'w':
    case 'W':
      ++warning_shown_;
      break;
    case 'm':
    case 'M':
      show_locals_ = !show_locals_;
      break;
    default:
      break;
  }
}

namespace {

// The locals view's lines: arguments, then locals, each a struct's or an
// array's members after it, indented (one level; deeper ones in their text).
tui::LocalsModel locals_model(const DebugFrame& f) {
  tui::LocalsModel l;
  l.function = f.function;
  if (!f.inlined_into.empty()) l.function += " (in " + f.inlined_into + ")";
  for (const auto* list : {&f.arguments, &f.locals}) {
    for (const DebugValue& v : *list) {
      l.lines.push_back(v.members.empty() ? debug_value_line(v) : v.name + ": " + v.type);
      for (const DebugValue& m : v.members) l.lines.push_back("  " + debug_value_line(m));
    }
  }
  return l;
}

}  // namespace

tui::ScreenModel TerminalUi::model() {
  tui::ScreenModel m;
  m.program = options_.program;
  if (m.program.size() > 4 && m.program.ends_with(".elf")) m.program.resize(m.program.size() - 4);
  m.charset = charset_;
  m.has_display = wiring_.display;
  m.devices = session_.device_view();
  const DisplayView view = session_.display_view(view_frame_);
  view_frame_ = view.shown;
  m.frame = view.frame;
  if (view.shown != 0) m.frame_label = "frame " + std::to_string(view.shown) + " of " + std::to_string(view.frames);
  else m.frame_label = view.frames ? "live (" + std::to_string(view.frames) + " frames done)" : "live";
  Runner::Status s = session_.status();
  // The CPU panel: while the program runs its registers change too fast to
  // read, so the changed marks are shown only when it stands still.
  const CpuView cpu = session_.cpu_view();
  tui::CpuModel& c = m.cpu.emplace();
  c.regs = cpu.regs;
  c.xpsr = cpu.xpsr;
  c.where = cpu.where;
  c.instruction = cpu.instruction;
  if (regs_before_ && (s.paused || s.debugger_halted))
    for (unsigned n = 0; n < 16; ++n)
      if (cpu.regs[n] != (*regs_before_)[n]) c.changed = uint16_t(c.changed | (1u << n));
  for (uint32_t addr : session_.breakpoints()) {
    std::string name = session_.symbolize(addr);
    if (name.empty()) {
      name = hex32(addr);
    }
    c.breakpoints.push_back(name);
  }
  if (show_locals_) m.locals = locals_model(session_.current_frame());
  if (prompt_) m.prompt = "break at function: " + *prompt_ + "_   (Tab completes, Enter sets or removes, Esc cancels)";
  const DebuggerState& debugger = session_.debugger();
  const bool gdb_listening = debugger.listening;
  const bool gdb_connected = gdb_listening && debugger.connected;
  m.state = run_state_text(s, gdb_connected);
  m.running = !s.paused && !s.debugger_halted;
  m.alert = s.halt == Halt::kFault || s.halt == Halt::kUnhandledException;
  if (!note_.empty()) m.message = note_;
  else if (s.paused && s.cycles == 0 && s.halt == Halt::kNone && gdb_listening && !gdb_connected)
    m.message = "waiting for the debugger (" + gdb_note_ + "); space runs without it";
  else if (s.paused && s.cycles == 0 && s.halt == Halt::kNone && gdb_connected)
    m.message = "the debugger holds the program at the start: continue (c) or step (si) in gdb";
  else if (s.paused && s.cycles == 0 && s.halt == Halt::kNone) m.message = "paused at the start: space runs the program";
  else if (s.halt == Halt::kReturned) m.message = "main returned: the final state stays shown; r restarts, q quits";
  else if (s.halt != Halt::kNone && !s.message.empty()) m.message = s.message;
  else if (std::string step = session_.source_step_note(); !step.empty()) m.message = step;
  else if (!gdb_note_.empty()) m.message = gdb_note_;
  m.cycles = s.cycles;
  m.sim_mhz = s.sim_mhz;
  m.speed = s.speed;
  m.pace_note = s.speed == pace_.speed ? std::string(pace_.note) : std::string("default pace ") + pace_.note;
  m.fps = fps_;
  m.keys_toggled = toggled_;
  m.toggle_mode = toggle_mode_;
  m.warnings = session_.warnings();
  m.warning_shown = warning_shown_;
  m.has_lines = !session_.line_table().empty();
  if (show_source_ && m.has_lines) m.source = source_model(cpu.regs[15]);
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
  bool start_paused = with_debugger || (pace_.start_paused && !options_.pace);
  session_.start(start_paused);
  auto next_frame = WallClock::now();
  auto fps_start = next_frame;
  int fps_frames = 0;
  while (!quit_ && !g_quit_signal) {
    int ch;
    while ((ch = getch()) != ERR && !quit_) {
      if (ch == KEY_RESIZE) continue;
      handle_key(ch);
    }
    expire_keys();
    auto now = WallClock::now();
    if (now >= next_frame) {
      follow_terminal_size();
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
  session_.pause();
  Halt h = session_.status().halt;
  return h == Halt::kFault || h == Halt::kUnhandledException ? 1 : 0;
}

}  // namespace

int run_terminal_ui(Session& session, const FrontendOptions& options) {
  // Must come before curses starts, as curses draws non-ASCII text by the locale in force.
  std::setlocale(LC_ALL, "");
  // Cleared before the handlers go in, so a signal that arrives during startup is kept and ends
  // the loop at its first test.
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
  // The old handlers return only after run() has left curses mode; earlier, a Ctrl-C with the
  // default action could end the process with the terminal still in that mode.
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  return status;
}

}  // namespace labsim
