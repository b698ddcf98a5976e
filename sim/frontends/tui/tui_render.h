// Drawing of the terminal UI as pure functions: a model of what is on the
// board goes in, a grid of styled character cells comes out. The curses loop
// in tui.cpp only copies the grid to the terminal, so everything a person
// sees can be tested as text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/display.h"
#include "sim/env/board.h"
#include "sim/session/input_keys.h"

namespace labsim::tui {

// How a cell is shown; the curses front end maps these to attributes.
enum class Style : uint8_t {
  kNormal,
  kDim,     // frames, labels, unlit segments
  kLit,     // a lit LED or segment, a set flag, a switch that is on
  kHeld,    // a held keypad key
  kTitle,   // the program name
  kAlert,   // faults, "terminal too small"
  kStatus,  // the status line
};

// A rectangle of character cells, each one glyph of display width one.
class Canvas {
 public:
  Canvas() = default;
  Canvas(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }

  // Writes UTF-8 `text` from (x, y) on, clipped to the canvas.
  void put(int x, int y, const std::string& text, Style style = Style::kNormal);
  void put_char(int x, int y, char32_t ch, Style style = Style::kNormal);
  void set_style(int x, int y, int width, Style style);
  // Copies `other` with its top left corner at (x, y), clipped.
  void blit(const Canvas& other, int x, int y);

  char32_t at(int x, int y) const;
  Style style_at(int x, int y) const;
  // Row y as UTF-8, trailing blanks removed.
  std::string line(int y) const;
  std::vector<std::string> lines() const;

 private:
  struct Cell {
    char32_t ch = U' ';
    Style style = Style::kNormal;
  };
  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
};

// Code points as UTF-8 and the display width of a UTF-8 string (every glyph
// this UI uses is one cell wide).
std::string utf8(char32_t ch);
int text_width(const std::string& text);

// The glyph repertoire: Unicode (braille, blocks, box drawing) where the
// terminal's locale is UTF-8, plain ASCII otherwise.
enum class Charset : uint8_t { kUnicode, kAscii };

// The 128 x 64 screen, unframed. Braille: 64 x 16 cells of 2 x 4 pixels
// (blank cells as spaces). Half blocks: 128 x 32 cells of 1 x 2 pixels.
// ASCII: 64 x 16 cells, '#' where any of the cell's pixels is set.
enum class DisplayMode : uint8_t { kBraille, kHalfBlocks };
Canvas render_display(const Display::Frame& frame, DisplayMode mode, Charset charset);
// The braille glyph of one 2 x 4 block whose top left pixel is (x, y), from 1.
char32_t braille_cell(const Display::Frame& frame, int x, int y);

// A box around `inner` with `title` set into the top edge.
Canvas frame_box(const Canvas& inner, const std::string& title, Charset charset);

// Device panels grow on large terminals: scale 1 is their standard size
// (what fits beside the display on 80 x 24), each step up draws every part
// larger; the layout picks the largest that fits.
inline constexpr int kMaxScale = 3;

// A seven-segment digit from its pattern (bit 0 segment a ... bit 6 g, bit 7
// the point), five lines of five cells, lit segments in kLit and unlit ones
// blank:
//    ---      a
//   |   |   f   b
//    ---      g
//   |   |   e   c
//    ---  .   d  point
// At scale s the segments are 3s cells across and s lines down.
Canvas render_segments(uint8_t pattern, Charset charset, int scale = 1);
// The usual segment pattern of a hexadecimal digit 0-F (for the decoder of
// the two-digit display); a program's own table may differ.
uint8_t hex_segments(unsigned digit);

// The keypad as the board's key table lays it out (1 2 3 A / 4 5 6 B /
// 7 8 9 C / E 0 F D), three cells per key: held keys are "[6]" in kHeld.
// From scale 2 on the keys are boxes of a grid, larger at each scale.
Canvas render_keypad(uint16_t keys_held, uint16_t keys_toggled, int scale = 1, Charset charset = Charset::kUnicode);
// The key code at cell (x, y) of render_keypad's canvas, or -1 (also on
// the grid lines between keys).
int keypad_key_at(int x, int y, int scale = 1);
// The key table: key code at row r, column c (both from 0).
unsigned keypad_code(int row, int col);

// Eight LEDs, bit 7 on the left, and the byte in hex: "●●○○○○○○ 0xC0".
// From scale 2 on the LEDs stand `scale` cells apart.
Canvas render_leds(uint8_t value, Charset charset, int scale = 1);
// The keys of the board's inputs, drawn by the panels and read by the curses
// loop: the session's table, which the web page uses too.
using labsim::kFlagKeys;
using labsim::kSwitchKeys;

// Eight switches, bit 7 on the left, the keys that toggle them and the byte.
Canvas render_switches(uint8_t value, Charset charset, int scale = 1);
// The switch (0-7) drawn at cell (x, y) of render_switches' canvas, or -1.
int switch_at(int x, int y, int scale = 1);
// The three flags of the flip-flop board with their button keys.
Canvas render_flags(uint8_t flags, Charset charset, int scale = 1);
// The flip-flop button (0-2) drawn at cell (x, y) of render_flags' canvas, or -1.
int flag_at(int x, int y, int scale = 1);
// The two-digit display: tens digit from bits 4-7, ones from bits 0-3.
Canvas render_two_digit(uint8_t packed, Charset charset, int scale = 1);

// What the CPU panel shows: the core's registers, the instruction at the pc
// and the breakpoints.
struct CpuModel {
  std::array<uint32_t, 16> regs{};  // r0-r12, sp, lr, pc
  uint32_t xpsr = 0;
  uint16_t changed = 0;             // bit n: register n changed by the last step or run
  std::string where;                // the pc's symbol, "" where none holds it
  std::string instruction;          // the instruction at the pc, disassembled
  std::vector<std::string> breakpoints;  // by function name ("main", "loop+0x4", "0x20000100")
};
// The CPU panel's inside (kCpuWidth x kCpuHeight): registers in hex, two
// columns; xPSR with its flags (upper case when set: "nZCv") and the mode;
// the pc's symbol and instruction; the breakpoints.
inline constexpr int kCpuWidth = 26, kCpuHeight = 14;
Canvas render_cpu(const CpuModel& cpu);

// The source panel: the file of the pc's line, around that line. v shows
// it in place of the display (on a board without one, below the panels).
struct SourceModel {
  std::string title;               // "pressonce.cpp"
  std::vector<std::string> lines;  // the file's text, a line each (none when it cannot be read)
  std::string error;               // why the file cannot be read, "" when it can
  uint32_t current = 0;            // the pc's line, from 1 (0: no line holds the pc)
  std::vector<uint32_t> breakpoints;  // lines with a breakpoint at their first address
};
// The framed panel, `width` x `height` cells: "> " marks the current line
// (lit), "* " a breakpoint's; the current line stands a third of the way down.
Canvas render_source(const SourceModel& source, int width, int height, Charset charset);

// What the locals view shows in the CPU panel's place (m toggles it): the
// frame's function, then its arguments and locals, one "name = value" a
// line, a struct or array followed by its members indented.
struct LocalsModel {
  std::string function;            // "move_ballobject", "" where no debug information holds the pc
  std::vector<std::string> lines;  // "o = 0x200001a0 <ballobject>", "  posx = 12"
};
// The locals view's inside, the CPU panel's size: the function on the
// first line, then the lines that fit, each cut to the width.
Canvas render_locals(const LocalsModel& locals);

// Everything one frame of the UI shows.
struct ScreenModel {
  std::string program;
  bool has_display = false;
  Display::Frame frame;           // the live screen or a frame of the history
  std::string frame_label;        // "live" or "frame 3 of 12"
  DeviceView devices;
  uint16_t keys_toggled = 0;      // keys held by toggle mode
  bool toggle_mode = false;
  std::string state;              // "running", "paused", "returned", ...
  bool alert = false;             // state is a fault
  std::string message;            // the halt report
  uint64_t cycles = 0;
  double sim_mhz = 0;
  double speed = 1;
  double fps = 0;                 // redraws a second, measured (0: not shown)
  std::string pace_note;          // why this speed ("~30 steps/s")
  Charset charset = Charset::kUnicode;
  std::optional<CpuModel> cpu;    // the CPU panel, shown where the terminal has room
  std::optional<LocalsModel> locals;  // shown in the CPU panel's place while set
  bool running = true;            // the program runs (else the pc line stands in for a CPU panel left out)
  std::string prompt;             // a line being typed (a breakpoint's name), shown in place of the message
  std::vector<std::string> warnings;  // the run's warnings so far (the report's), "" none
  size_t warning_shown = 0;       // which of them the warning line shows (w pages on)
  bool has_lines = false;         // the image has line information: the steps by source line and v work
  std::optional<SourceModel> source;  // the source panel, while v shows it
};

// The screen layout chosen for a terminal of cols x rows.
struct Layout {
  DisplayMode display_mode = DisplayMode::kBraille;
  bool display_fits = true;
  int display_x = 0, display_y = 0;  // top left of the framed display
  int devices_x = 0, devices_y = 0;  // top left of the device column
  int keypad_x = -1, keypad_y = -1;  // top left of the keypad grid, -1 when not shown
  int switches_x = -1, switches_y = -1;  // top left of the switches' drawing, -1 when not shown
  int flags_x = -1, flags_y = -1;        // top left of the flip-flops' drawing, -1 when not shown
  int scale = 1;                     // the device panels' scale
  bool cpu_shown = false;            // the CPU panel is on the screen
  int cpu_x = -1, cpu_y = -1;        // top left of the framed CPU panel
};
Layout choose_layout(const ScreenModel& model, int cols, int rows);

// The whole screen: display, devices, status and help lines.
Canvas compose_screen(const ScreenModel& model, int cols, int rows, Layout* layout_out = nullptr);

// Where the CPU panel has no room: the pc, its symbol and the instruction
// on one line ("pc 20000104 main+0x4  movs r0, #1").
std::string pc_line(const CpuModel& cpu);

// The warning line: "warning 2 of 3: ...", "" when there is none. It takes
// the message's line when there is no message, else the pace's.
std::string warning_line(const ScreenModel& model);

// The status line and the help lines (fitted to `cols`).
std::string status_line(const ScreenModel& model);
std::vector<std::string> help_lines(const ScreenModel& model, int cols);

// "1.234 s", "12.5 us" from a cycle count at the processor clock.
std::string format_sim_time(uint64_t cycles);

}  // namespace labsim::tui
