// The terminal UI in a real terminal: tmux runs labsim on a shell, the test
// sends keys and reads the pane. Only generous waits, no timing assertions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

bool have_tmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

// tmux on a server of the test's own: every call names its socket, and
// runs with TMUX and TMUX_PANE taken out of its environment (inside a
// student's tmux pane they name the student's server, which tmux follows).
std::string tmux_on(const std::string& socket) { return "env -u TMUX -u TMUX_PANE tmux -u -S '" + socket + "' "; }

// A folder of the test's own in TMPDIR (or /tmp), removed with everything in it.
class TempFolder {
 public:
  explicit TempFolder(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    if (!path_.empty()) std::system(("rm -rf -- '" + path_ + "'").c_str());
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The port of labsim's line "labsim: waiting for gdb on HOST:PORT (...)", or -1.
int announced_port(const std::string& text) {
  const std::string line = "waiting for gdb on ";
  const size_t at = text.find(line);
  if (at == std::string::npos) return -1;
  const size_t space = text.find(' ', at + line.size());
  const size_t colon = space == std::string::npos ? std::string::npos : text.rfind(':', space);
  if (colon == std::string::npos || colon < at) return -1;
  return std::atoi(text.substr(colon + 1, space - colon - 1).c_str());
}

// A shell command in the background, in a process group of its own that
// ends with this object, however the test ends.
class Background {
 public:
  explicit Background(const std::string& command) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~Background() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A tmux server of its own (its own socket in a folder of its own) with one
// pane (80 x 24 unless asked) running a plain shell with a known prompt.
// The server, and every program in its panes, ends with the object.
class TmuxPane {
 public:
  explicit TmuxPane(const std::string& name, int cols = 80, int rows = 24)
      : folder_("labsim-tui-" + name), socket_(folder_.path() + "/tmux.sock") {
    tmux("new-session -d -s t -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " \"env -i PATH=/usr/bin:/bin HOME=/tmp TERM=xterm-256color LANG=C.UTF-8 "
         "PS1='READY$ ' bash --norc --noprofile\"");
  }
  ~TmuxPane() { tmux("kill-server"); }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  // A folder of this pane's test, for the files its commands write.
  const std::string& folder() const { return folder_.path(); }
  std::string tmux(const std::string& args) const { return run_command(tmux_on(socket_) + args + " 2>&1"); }
  void type(const std::string& text) const { tmux("send-keys -t t -l '" + text + "'"); }
  // Writes `bytes` to the program in one piece, as a terminal sends an
  // escape sequence (send-keys writes key by key, and a program may take a
  // lone Escape for the Escape key when the rest comes a moment later).
  void send_bytes(const std::string& bytes) const {
    std::string hex;
    for (unsigned char c : bytes) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      hex += buf;
    }
    run_command("printf '" + hex + "' | " + tmux_on(socket_) + "load-buffer -b bytes - 2>&1");
    tmux("paste-buffer -d -b bytes -t t");
  }
  void key(const std::string& name) const { tmux("send-keys -t t " + name); }
  std::string screen() const { return tmux("capture-pane -p -t t"); }

  // Polls the pane until `done` holds or the wait runs out; returns the last capture.
  bool wait_for(const std::function<bool(const std::string&)>& done, std::string* last,
                std::chrono::seconds limit = 30s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      *last = screen();
      if (done(*last)) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

 private:
  TempFolder folder_;
  std::string socket_;
};

std::string labsim_command(const std::string& program) {
  return std::string(LABSIM_BIN_DIR) + "/labsim run " + LAB_IMAGE_DIR + "/" + program + ".elf";
}

bool has_braille_dots(const std::string& s) {
  // U+2801..U+28FF: E2 A0 81 .. E2 A3 BF in UTF-8.
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    unsigned char a = s[i], b = s[i + 1], c = s[i + 2];
    if (a == 0xE2 && b >= 0xA0 && b <= 0xA3 && !(b == 0xA0 && c == 0x80)) return true;
  }
  return false;
}

// Lit pixels in either drawing of the display: braille dots, or the half
// blocks of a terminal large enough for one cell a pixel across.
bool has_lit_pixels(const std::string& s) {
  return has_braille_dots(s) || s.find("\u2580") != std::string::npos || s.find("\u2584") != std::string::npos ||
         s.find("\u2588") != std::string::npos;
}

// The display's rows of a capture: between the frame's top and bottom edges.
std::string display_rows(const std::string& s) {
  size_t top = s.find("┌");
  size_t bottom = s.find("└");
  if (top == std::string::npos || bottom == std::string::npos || bottom < top) return "";
  return s.substr(top, bottom - top);
}

bool prompt_is_back(const std::string& s) {
  size_t end = s.find_last_not_of(" \n");
  if (end == std::string::npos) return false;
  size_t start = s.rfind('\n', end);
  std::string last = s.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
  return last == "READY$";
}

TEST(TerminalUi, BounceballMovesAndQuitRestoresTheShell) {
  if (!have_tmux()) FAIL() << "tmux is not installed: the set-up (./lab) installs it";
  TmuxPane pane("bounce");
  std::string s;
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("READY$") != std::string::npos; }, &s)) << s;
  pane.type(labsim_command("bounceball"));
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return has_braille_dots(display_rows(c)); }, &s))
      << "no ball on the display:\n" << s;
  EXPECT_NE(s.find("bounceball"), std::string::npos) << s;
  EXPECT_NE(s.find("running"), std::string::npos) << s;
  std::string first = display_rows(s);
  ASSERT_TRUE(pane.wait_for([&](const std::string& c) {
    std::string now = display_rows(c);
    return has_braille_dots(now) && now != first;
  }, &s)) << "the ball did not move:\n" << s;

  pane.type(" ");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("paused") != std::string::npos; }, &s)) << s;

  pane.type("q");
  ASSERT_TRUE(pane.wait_for(prompt_is_back, &s)) << "the shell prompt did not come back:\n" << s;
  EXPECT_EQ(s.find("display 128x64"), std::string::npos) << "the UI's screen is gone after q:\n" << s;
}

TEST(TerminalUi, PressonceShowsTheDigitTypedAndCtrlCLeaves) {
  if (!have_tmux()) FAIL() << "tmux is not installed: the set-up (./lab) installs it";
  TmuxPane pane("press");
  std::string s;
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("READY$") != std::string::npos; }, &s)) << s;
  pane.type(labsim_command("pressonce"));
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("keypad") != std::string::npos; }, &s)) << s;
  pane.type("6");
  // The digit panel's caption names the pattern on the pins and the digit it
  // shows; the segments of a 6 are drawn above it.
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("0x7D 6") != std::string::npos; }, &s))
      << "typing 6 did not show the digit 6:\n" << s;
  EXPECT_NE(s.find("┃   ┃"), std::string::npos) << s;  // e and c of the 6
  pane.key("C-c");  // Ctrl-C leaves as q does
  ASSERT_TRUE(pane.wait_for(prompt_is_back, &s)) << "Ctrl-C did not give the shell back:\n" << s;
  EXPECT_EQ(s.find("keypad"), std::string::npos) << s;
}

TEST(TerminalUi, StepsBySourceLineShowTheSourceAndVHidesIt) {
  if (!have_tmux()) FAIL() << "tmux is not installed: the set-up (./lab) installs it";
  TmuxPane pane("source", 100, 34);
  std::string s;
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("READY$") != std::string::npos; }, &s)) << s;
  pane.type(labsim_command("pressonce"));
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("keypad") != std::string::npos; }, &s)) << s;
  pane.type(" ");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("paused") != std::string::npos; }, &s)) << s;
  // o: step over by source line; the source panel shows the file of the
  // pc (pressonce.cpp or the keypad's) with its line marked, and the
  // message tells where the step ended: on the next line, or in the
  // caller when the pause fell on a function's last line.
  pane.type("o");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) {
    return c.find("┌ source ") != std::string::npos && c.find(".cpp ─") != std::string::npos &&
           (c.find("step over: at") != std::string::npos || c.find("step over: returned to") != std::string::npos);
  }, &s)) << s;
  EXPECT_NE(s.find("│> "), std::string::npos) << "no line marked:\n" << s;
  // i: step by source line (into a call, or back to the caller at the
  // end of a function); the message tells where it ended.
  pane.type("i");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) {
    return c.find("step: at") != std::string::npos || c.find("step: returned to") != std::string::npos;
  }, &s)) << s;
  EXPECT_NE(s.find("paused"), std::string::npos) << s;
  // v hides the panel, and again shows it.
  pane.type("v");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("┌ source ") == std::string::npos; }, &s)) << s;
  pane.type("v");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("┌ source ") != std::string::npos; }, &s)) << s;
  pane.type("q");
  ASSERT_TRUE(pane.wait_for(prompt_is_back, &s)) << s;
}

TEST(TerminalUi, LinedemoFiguresStayInTheHistory) {
  if (!have_tmux()) FAIL() << "tmux is not installed: the set-up (./lab) installs it";
  TmuxPane pane("lines");
  std::string s;
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("READY$") != std::string::npos; }, &s)) << s;
  pane.type(labsim_command("linedemo") + " --speed 0");
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("returned") != std::string::npos; }, &s))
      << "linedemo did not return:\n" << s;
  pane.type("[");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) {
    return c.find("frame 7 of 7") != std::string::npos && has_braille_dots(display_rows(c));
  }, &s)) << "the last figure is not shown from the history:\n" << s;
  pane.type("q");
  ASSERT_TRUE(pane.wait_for(prompt_is_back, &s)) << s;
}

TEST(TerminalUi, DebuggerHaltIsShownWhileTheDisplayStays) {
  if (!have_tmux()) FAIL() << "tmux is not installed: the set-up (./lab) installs it";
  if (std::system("command -v gdb-multiarch >/dev/null 2>&1") != 0) FAIL() << "gdb-multiarch is not installed: the set-up (./lab) installs it";
  TmuxPane pane("gdb");
  std::string s;
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("READY$") != std::string::npos; }, &s)) << s;
  // Port 0: the system picks a free one, and labsim's line tells which.
  const std::string err = pane.folder() + "/labsim.err";
  pane.type(labsim_command("bounceball") + " --gdb 127.0.0.1:0 2>" + err);
  pane.key("Enter");
  // With a debugger port the program waits for the debugger before it runs.
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("waiting for the debugger") != std::string::npos; },
                            &s))
      << s;
  const int port = announced_port(read_text(err));
  ASSERT_GT(port, 0) << "labsim did not tell its debugger's port: " << read_text(err);
  EXPECT_NE(s.find("target remote 127.0.0.1:" + std::to_string(port)), std::string::npos) << s;
  // gdb stops at the first wait after a move (the ball is drawn by then),
  // stays connected until the test has seen the halt, then detaches.
  std::string image = std::string(LAB_IMAGE_DIR) + "/bounceball.elf";
  const std::string seen = pane.folder() + "/halt-seen";
  Background gdb("exec timeout 60 gdb-multiarch -q -batch -ex 'target remote 127.0.0.1:" + std::to_string(port) +
                 "' -ex 'break delay_milli' -ex continue -ex 'shell while [ ! -e " + seen +
                 " ]; do sleep 0.05; done' -ex detach " + image + " >/dev/null 2>&1");
  ASSERT_TRUE(gdb.started());
  // The debugger holds the program from the moment it connects (nothing is
  // drawn yet); the halt to look at is the one at the breakpoint, after the
  // first move has drawn the ball.
  ASSERT_TRUE(pane.wait_for([](const std::string& c) {
    return c.find("halted by debugger") != std::string::npos && has_braille_dots(display_rows(c));
  }, &s)) << "the UI does not show the debugger's halt with the display still up:\n" << s;
  std::ofstream(seen).close();
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("running") != std::string::npos; }, &s))
      << "the program does not run on after detach:\n" << s;
  pane.type("q");
  ASSERT_TRUE(pane.wait_for(prompt_is_back, &s)) << s;
}

// The column (from 0, in cells) and row of the first `text` on a capture.
bool find_cell(const std::string& capture, const std::string& text, int* col, int* row) {
  int y = 0;
  size_t start = 0;
  while (start <= capture.size()) {
    size_t end = capture.find('\n', start);
    if (end == std::string::npos) end = capture.size();
    std::string line = capture.substr(start, end - start);
    size_t at = line.find(text);
    if (at != std::string::npos) {
      int x = 0;
      for (size_t i = 0; i < at; ++i)
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++x;  // count code points, not bytes
      *col = x;
      *row = y;
      return true;
    }
    start = end + 1;
    ++y;
  }
  return false;
}

// The terminal's report of the left mouse button at a cell (SGR mouse
// encoding, 1-based), as xterm and tmux send it to the program.
std::string mouse_button(int col, int row, bool down) {
  return "\033[<0;" + std::to_string(col + 1) + ";" + std::to_string(row + 1) + (down ? "M" : "m");
}

TEST(TerminalUi, MouseHeldKeyStaysDownUntilTheButtonComesUp) {
  if (!have_tmux()) FAIL() << "tmux is not installed: the set-up (./lab) installs it";
  TmuxPane pane("mouse");
  std::string s;
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("READY$") != std::string::npos; }, &s)) << s;
  pane.type(labsim_command("pressonce"));
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find(" 4  5  6  B") != std::string::npos; }, &s)) << s;
  int col = 0, row = 0;
  ASSERT_TRUE(find_cell(s, " 4  5  6  B", &col, &row)) << s;
  col += 7;  // the 6
  pane.send_bytes(mouse_button(col, row, true));
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("[6]") != std::string::npos; }, &s))
      << "the button on key 6 did not hold it:\n" << s;
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("0x7D 6") != std::string::npos; }, &s))
      << "the program did not see key 6:\n" << s;
  // Far longer than a tap and its repeats: the button still holds the key.
  std::this_thread::sleep_for(1500ms);
  s = pane.screen();
  EXPECT_NE(s.find("[6]"), std::string::npos) << "the key came up while the button is still down:\n" << s;
  pane.send_bytes(mouse_button(col, row, false));
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find(" 4  5  6  B") != std::string::npos; }, &s))
      << "the key did not come up with the button:\n" << s;
  pane.type("q");
  ASSERT_TRUE(pane.wait_for(prompt_is_back, &s)) << s;
}

// The LED byte the LEDs panel shows ("0x03"), or -1.
int leds_value(const std::string& capture) {
  int col = 0, row = 0;
  if (!find_cell(capture, "┌ LEDs", &col, &row)) return -1;
  size_t line_start = 0;
  for (int y = 0; y <= row; ++y) line_start = capture.find('\n', line_start) + 1;
  std::string line = capture.substr(line_start, capture.find('\n', line_start) - line_start);
  size_t hex = line.find("0x");
  return hex == std::string::npos ? -1 : std::stoi(line.substr(hex + 2, 2), nullptr, 16);
}

// The cycle count on the status line, or 0.
uint64_t cycles_shown(const std::string& capture) {
  size_t end = capture.find(" cyc");
  if (end == std::string::npos) return 0;
  size_t start = capture.rfind(' ', end - 1);
  return std::strtoull(capture.substr(start + 1, end - start - 1).c_str(), nullptr, 10);
}

// The program has run well past its set-up (tens of milliseconds of board time).
bool settled(const std::string& capture) { return cycles_shown(capture) > 10'000'000; }

TEST(TerminalUi, ClicksWorkTheSwitchesAndTheFlipFlops) {
  if (!have_tmux()) FAIL() << "tmux is not installed: the set-up (./lab) installs it";
  {
    // bytecopy copies the switches to the LEDs: a click on switch 0 (under
    // its key '!') turns it on, a second one off.
    TmuxPane pane("switches");
    std::string s;
    ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("READY$") != std::string::npos; }, &s)) << s;
    pane.type(labsim_command("bytecopy"));
    pane.key("Enter");
    ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("*&^%$#@!") != std::string::npos && settled(c); }, &s))
        << s;
    int col = 0, row = 0;
    ASSERT_TRUE(find_cell(s, "*&^%$#@!", &col, &row)) << s;
    col += 7;  // '!': switch 0
    for (int expect : {1, 0}) {
      // A quick click: the press and the release come in one read.
      pane.send_bytes(mouse_button(col, row, true) + mouse_button(col, row, false));
      ASSERT_TRUE(pane.wait_for([&](const std::string& c) { return leds_value(c) == expect; }, &s))
          << "the LEDs do not show " << expect << " after a click on switch 0:\n" << s;
    }
    pane.type("q");
    ASSERT_TRUE(pane.wait_for(prompt_is_back, &s)) << s;
  }
  {
    // latchcount counts the presses of flip-flop button 0 on the LEDs.
    TmuxPane pane("flipflops");
    std::string s;
    ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("READY$") != std::string::npos; }, &s)) << s;
    pane.type(labsim_command("latchcount"));
    pane.key("Enter");
    ASSERT_TRUE(pane.wait_for([](const std::string& c) {
      return c.find("[x] [y] [z]") != std::string::npos && leds_value(c) >= 0 && settled(c);
    }, &s)) << s;
    const int start = leds_value(s);
    int col = 0, row = 0;
    ASSERT_TRUE(find_cell(s, "[x] [y] [z]", &col, &row)) << s;
    for (int n = 1; n <= 3; ++n) {
      pane.send_bytes(mouse_button(col + 1, row, true) + mouse_button(col + 1, row, false));
      ASSERT_TRUE(pane.wait_for([&](const std::string& c) { return leds_value(c) == start + n; }, &s))
          << "click " << n << " on flip-flop button 0 did not count (from " << start << "):\n" << s;
    }
    pane.type("q");
    ASSERT_TRUE(pane.wait_for(prompt_is_back, &s)) << s;
  }
}

TEST(TerminalUi, CpuPanelStopsAtABreakpointByNameAndSteps) {
  if (!have_tmux()) FAIL() << "tmux is not installed: the set-up (./lab) installs it";
  TmuxPane pane("cpu", 120, 40);
  std::string s;
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("READY$") != std::string::npos; }, &s)) << s;
  pane.type(labsim_command("pressonce"));
  pane.key("Enter");
  // A capture can fall in the middle of a redraw, so each wait asks for the
  // last line it needs as well as the first.
  ASSERT_TRUE(pane.wait_for([](const std::string& c) {
    return c.find("CPU (hex)") != std::string::npos && c.find("break none") != std::string::npos;
  }, &s)) << "no CPU panel with its breakpoint line on a 120x40 terminal:\n" << s;
  // A breakpoint typed by name, completed with Tab.
  pane.type("p");
  pane.type("kbdGetC");
  pane.key("Tab");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("break at function: kbdGetCol_") != std::string::npos; },
                            &s))
      << "Tab did not complete the name:\n" << s;
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) {
    return c.find("stopped: address-break") != std::string::npos && c.find("at kbdGetCol ") != std::string::npos &&
           c.find("break kbdGetCol") != std::string::npos;
  }, &s)) << "the program did not stop at kbdGetCol:\n" << s;
  EXPECT_NE(s.find("pc  20000"), std::string::npos) << s;
  pane.type("s");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("at kbdGetCol+0x2") != std::string::npos; }, &s))
      << "s did not step one instruction:\n" << s;
  // The same name again takes the breakpoint away; the program runs on.
  pane.type("p");
  pane.type("kbdGetCol");
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("break none") != std::string::npos; }, &s)) << s;
  pane.type(" ");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("running") != std::string::npos; }, &s)) << s;
  pane.type("q");
  ASSERT_TRUE(pane.wait_for(prompt_is_back, &s)) << s;
}

TEST(TerminalUi, MShowsTheLocalsOfTheFrameInTheCpuPanelsPlace) {
  if (!have_tmux()) FAIL() << "tmux is not installed: the set-up (./lab) installs it";
  TmuxPane pane("locals", 120, 40);
  std::string s;
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("READY$") != std::string::npos; }, &s)) << s;
  pane.type(labsim_command("bounceball"));
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) {
    return c.find("CPU (hex)") != std::string::npos && c.find("break none") != std::string::npos;
  }, &s)) << s;
  pane.type("p");
  pane.type("move_ballobject");
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) {
    return c.find("stopped: address-break") != std::string::npos && c.find("break move_ballobject") != std::string::npos;
  }, &s)) << "the program did not stop at move_ballobject:\n" << s;
  pane.type("m");
  // The argument, wrapped where the panel is narrower than its line.
  static const std::regex argument(R"(o = 0x[0-9a-f]+ <ballobject(>|│\n[^\n]*│   >))");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) {
    return c.find("locals") != std::string::npos && c.find("move_ballobject") != std::string::npos &&
           std::regex_search(c, argument) && c.find("m registers") != std::string::npos;
  }, &s)) << "no locals with the argument after m:\n" << s;
  EXPECT_EQ(s.find("CPU (hex)"), std::string::npos) << s;
  pane.type("m");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("CPU (hex)") != std::string::npos; }, &s)) << s;
  pane.type("q");
  ASSERT_TRUE(pane.wait_for(prompt_is_back, &s)) << s;
}

// The status line's cycle count and the CPU panel's pc, "" where the
// capture shows neither (a redraw under way).
std::string moment_of(const std::string& c) {
  static const std::regex cyc(R"((\d+) cyc )"), pc(R"(pc  ([0-9A-F]{8}))");
  std::smatch a, b;
  if (!std::regex_search(c, a, cyc) || !std::regex_search(c, b, pc)) return "";
  return a[1].str() + " " + b[1].str();
}
long frames_done(const std::string& c) {
  static const std::regex done(R"(live \((\d+) frames done\))");
  std::smatch m;
  return std::regex_search(c, m, done) ? std::stol(m[1].str()) : -1;
}

TEST(TerminalUi, StepsBackByInstructionAndByFrame) {
  if (!have_tmux()) FAIL() << "tmux is not installed: the set-up (./lab) installs it";
  TmuxPane pane("back", 120, 40);
  std::string s;
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("READY$") != std::string::npos; }, &s)) << s;
  pane.type(labsim_command("bounceball"));
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return frames_done(c) >= 4 && c.find("q quit") != std::string::npos; }, &s))
      << s;
  pane.type(" ");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("paused") != std::string::npos && !moment_of(c).empty(); }, &s))
      << s;
  // Three steps, then three back: each the moment (cycle and pc) before.
  std::vector<std::string> moments{moment_of(s)};
  for (int i = 0; i < 3; ++i) {
    pane.type("s");
    ASSERT_TRUE(pane.wait_for([&](const std::string& c) {
      const std::string m = moment_of(c);
      return !m.empty() && m != moments.back();
    }, &s)) << "s did not step:\n" << s;
    moments.push_back(moment_of(s));
  }
  for (int i = 2; i >= 0; --i) {
    pane.type(",");
    ASSERT_TRUE(pane.wait_for([&](const std::string& c) { return moment_of(c) == moments[size_t(i)]; }, &s))
        << "\",\" did not go back to " << moments[size_t(i)] << ":\n" << s;
  }
  // Back a frame: one finished frame fewer, the board still paused.
  const long frames = frames_done(s);
  ASSERT_GT(frames, 0) << s;
  pane.type("<");
  ASSERT_TRUE(pane.wait_for([&](const std::string& c) { return frames_done(c) == frames - 1; }, &s))
      << "\"<\" did not go back to the previous frame:\n" << s;
  EXPECT_NE(s.find("paused"), std::string::npos) << s;
  pane.type("q");
  ASSERT_TRUE(pane.wait_for(prompt_is_back, &s)) << s;
}

// A folder for the tmux server that the debug script starts (TMUX_TMPDIR),
// so that no other tmux server is touched; that server, named by its
// socket, goes with it.
struct TmuxFolder {
  TempFolder folder{"labsim-debug"};
  const std::string& path = folder.path();
  ~TmuxFolder() {
    if (path.empty()) return;
    const std::string socket = path + "/tmux-" + std::to_string(getuid()) + "/default";
    std::system((tmux_on(socket) + "kill-server >/dev/null 2>&1").c_str());
  }
};

// `./lab debug` on a terminal: the terminal UI and gdb in two tmux panes of
// the one terminal. The script opens a tmux session of its own (in a
// TmuxFolder), gdb
// drives the program, and quitting gdb closes the UI and gives the shell back.
TEST(TerminalUi, DebugShowsTheBoardBesideGdb) {
  if (!have_tmux()) FAIL() << "tmux is not installed: the set-up (./lab) installs it";
  if (std::system("command -v gdb-multiarch >/dev/null 2>&1") != 0) FAIL() << "gdb-multiarch is not installed: the set-up (./lab) installs it";
  TmuxFolder tmux_folder;
  ASSERT_FALSE(tmux_folder.path.empty());
  const std::string& tmux_dir = tmux_folder.path;
  TmuxPane pane("debug", 160, 50);
  std::string s;
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("READY$") != std::string::npos; }, &s)) << s;
  pane.type("export TMUX_TMPDIR=" + tmux_dir);
  pane.key("Enter");
  pane.type(std::string(LAB_DEBUG_IN_TMUX) + " " + LABSIM_BIN_DIR + "/labsim " + LAB_IMAGE_DIR + "/bounceball.elf");
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) {
    return c.find("(gdb)") != std::string::npos && c.find("halted by debugger") != std::string::npos &&
           c.find("CPU (hex)") != std::string::npos;
  }, &s)) << "no UI beside gdb:\n" << s;
  EXPECT_NE(s.find("Remote debugging using 127.0.0.1:"), std::string::npos) << s;
  // gdb has the keyboard: its breakpoint stops the program, and the UI's
  // CPU panel shows where.
  pane.type("break delay_milli");
  pane.key("Enter");
  pane.type("continue");
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) {
    return c.find("at delay_milli ") != std::string::npos && has_lit_pixels(display_rows(c));
  }, &s)) << "the UI does not show the stop at gdb's breakpoint:\n" << s;
  pane.type("detach");
  pane.key("Enter");
  pane.type("quit");
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for(prompt_is_back, &s)) << "quitting gdb did not end the session:\n" << s;
  EXPECT_EQ(s.find("CPU (hex)"), std::string::npos) << s;
}

// A labsim that stops at once (a bad option) is told in the gdb pane, where
// the keyboard is, and Enter gives the shell back.
TEST(TerminalUi, DebugTellsWhyLabsimStopped) {
  if (!have_tmux()) FAIL() << "tmux is not installed: the set-up (./lab) installs it";
  TmuxFolder tmux_folder;
  ASSERT_FALSE(tmux_folder.path.empty());
  const std::string& tmux_dir = tmux_folder.path;
  TmuxPane pane("debugbad", 100, 30);
  std::string s;
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("READY$") != std::string::npos; }, &s)) << s;
  pane.type("export TMUX_TMPDIR=" + tmux_dir);
  pane.key("Enter");
  pane.type(std::string(LAB_DEBUG_IN_TMUX) + " " + LABSIM_BIN_DIR + "/labsim " + LAB_IMAGE_DIR +
            "/pressonce.elf --no-such-option");
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) {
    return c.find("unknown option --no-such-option") != std::string::npos &&
           c.find("labsim stopped (exit status 2); press Enter") != std::string::npos;
  }, &s)) << "labsim's refusal is not shown:\n" << s;
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for(prompt_is_back, &s)) << "Enter did not give the shell back:\n" << s;
}

// A port that this test holds (bound as port 0 and read back), listening.
class HeldPort {
 public:
  HeldPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// LAB_DEBUG_PORT names the first of twenty ports: one that another program
// holds is passed over for the next that labsim can bind.
TEST(TerminalUi, DebugPassesOverABusyFirstPort) {
  if (!have_tmux()) FAIL() << "tmux is not installed: the set-up (./lab) installs it";
  if (std::system("command -v gdb-multiarch >/dev/null 2>&1") != 0) FAIL() << "gdb-multiarch is not installed: the set-up (./lab) installs it";
  HeldPort busy;
  ASSERT_GT(busy.port(), 0);
  ASSERT_LE(busy.port(), 65516) << "the system's port leaves no room for the twenty";
  TmuxFolder tmux_folder;
  ASSERT_FALSE(tmux_folder.path.empty());
  TmuxPane pane("debugbusy", 100, 30);
  std::string s;
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("READY$") != std::string::npos; }, &s)) << s;
  pane.type("export TMUX_TMPDIR=" + tmux_folder.path + " LAB_DEBUG_PORT=" + std::to_string(busy.port()));
  pane.key("Enter");
  pane.type(std::string(LAB_DEBUG_IN_TMUX) + " " + LABSIM_BIN_DIR + "/labsim " + LAB_IMAGE_DIR + "/pressonce.elf");
  pane.key("Enter");
  const std::string remote = "Remote debugging using 127.0.0.1:";
  ASSERT_TRUE(pane.wait_for([&](const std::string& c) {
    return c.find(remote) != std::string::npos && c.find("(gdb)") != std::string::npos;
  }, &s)) << "gdb did not connect:\n" << s;
  const int used = std::atoi(s.substr(s.find(remote) + remote.size()).c_str());
  EXPECT_GT(used, busy.port()) << s;
  EXPECT_LE(used, busy.port() + 19) << s;
  pane.type("detach");
  pane.key("Enter");
  pane.type("quit");
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for(prompt_is_back, &s)) << "quitting gdb did not end the session:\n" << s;
}

// The last line of a capture that holds text.
std::string last_line(const std::string& s) {
  size_t end = s.find_last_not_of(" \n");
  if (end == std::string::npos) return "";
  size_t start = s.rfind('\n', end);
  return s.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
}

// gdb in a terminal, as a student runs it: a write watch on a port byte
// that the program stores unchanged at every pass leaves it running, and
// Ctrl-C stops it.
TEST(GdbInATerminal, CtrlCStopsAProgramThatAWatchLeavesRunning) {
  if (!have_tmux()) FAIL() << "tmux is not installed: the set-up (./lab) installs it";
  if (std::system("command -v gdb-multiarch >/dev/null 2>&1") != 0) FAIL() << "gdb-multiarch is not installed: the set-up (./lab) installs it";
  TmuxPane pane("ctrlc", 100, 30);
  std::string s;
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("READY$") != std::string::npos; }, &s)) << s;
  const std::string image = std::string(LAB_IMAGE_DIR) + "/bytecopy.elf";
  const std::string err = pane.folder() + "/labsim.err";
  Background labsim("exec " + std::string(LABSIM_BIN_DIR) + "/labsim run " + image + " --headless --gdb 127.0.0.1:0 </dev/null 2>" + err);
  ASSERT_TRUE(labsim.started());
  int port = -1;
  for (int i = 0; i < 300 && port < 0; ++i) {
    port = announced_port(read_text(err));
    if (port < 0) std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(port, 0) << read_text(err);
  const std::string script = pane.folder() + "/start.gdb";
  std::ofstream(script) << "set pagination off\nset confirm off\ntarget remote 127.0.0.1:" << port
                        << "\nbreak app_init\ncontinue\nfinish\nwatch *(unsigned char *)0x40020C14\n";
  pane.type("gdb-multiarch -nx -q -x " + script + " " + image);
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) {
    return c.find("Hardware watchpoint 2") != std::string::npos && last_line(c) == "(gdb)";
  }, &s)) << s;
  pane.type("continue");
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([](const std::string& c) { return c.find("Continuing.") != std::string::npos; }, &s)) << s;
  // Each Ctrl-C stops the program; one that comes before gdb has let the
  // program go only quits the command ("Quit" at the prompt): then continue
  // again and press it again. Any other outcome is a Ctrl-C lost.
  auto count = [](const std::string& c, const std::string& what) {
    size_t n = 0;
    for (size_t at = c.find(what); at != std::string::npos; at = c.find(what, at + 1)) ++n;
    return n;
  };
  bool stopped = false;
  for (int attempt = 0; attempt < 10 && !stopped; ++attempt) {
    const size_t quits = count(pane.screen(), "Quit");
    pane.key("C-c");
    bool quit = false;
    ASSERT_TRUE(pane.wait_for([&](const std::string& c) {
      stopped = c.find("Program received signal SIGINT") != std::string::npos;
      quit = count(c, "Quit") > quits && last_line(c) == "(gdb)";
      return stopped || quit;
    }, &s, 20s)) << "Ctrl-C was lost: the program runs on:\n" << s;
    if (!stopped) {
      pane.type("continue");
      pane.key("Enter");
      ASSERT_TRUE(pane.wait_for([](const std::string& c) { return last_line(c) != "(gdb)"; }, &s)) << s;
    }
  }
  ASSERT_TRUE(stopped) << "Ctrl-C did not stop the program:\n" << s;
  EXPECT_NE(s.find("bytecopy.cpp"), std::string::npos) << "stopped in the copy loop:\n" << s;
  pane.type("detach");
  pane.key("Enter");
  pane.type("quit");
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for(prompt_is_back, &s)) << s;
}

}  // namespace
