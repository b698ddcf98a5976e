// The terminal UI's drawing as text: display cells, device panels, layout.
#include "sim/frontends/tui/tui_render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace labsim::tui {
namespace {

// Builds a frame from 1-based (x, y) pixels, the numbering these tests use throughout. A frame is
// indexed row by row from 0, so (1, 1) becomes 0 and (128, 64) becomes 63 * 128 + 127 = 8191. Both
// coordinates must be at least 1: y - 1 is converted to an unsigned type before the
// multiplication, so a 0 would turn into a huge index.
Display::Frame frame_of(const std::vector<std::pair<int, int>>& pixels) {
  Display::Frame f;
  for (auto [x, y] : pixels) f.set(size_t(y - 1) * Display::kWidth + (x - 1));
  return f;
}

// A 4 x 4 square outline with its top left corner at (5, 2).
Display::Frame square_at_5_2() {
  std::vector<std::pair<int, int>> px;
  for (int x = 5; x <= 8; ++x) px.push_back({x, 2}), px.push_back({x, 5});
  // The sides skip rows 2 and 5, whose corner pixels the loop above has already added. That leaves
  // 12 distinct pixels: two rows of four and two sides of two.
  for (int y = 3; y <= 4; ++y) px.push_back({5, y}), px.push_back({8, y});
  return frame_of(px);
}

// A braille cell covers 2 x 4 pixels, and braille_cell() takes the 1-based pixel at the cell's top
// left corner. Unicode gives each dot one bit above U+2800, dot 1 being 0x01 and dot 8 being 0x80,
// so a wrong dot order shows up as a wrong glyph.
TEST(Braille, EachPixelOfACellIsItsOwnDot) {
  // Dots 1 2 3 7 run down the left column, 4 5 6 8 down the right.
  struct Case {
    int dx, dy;
    char32_t glyph;
  } cases[] = {{0, 0, U'⠁'}, {0, 1, U'⠂'}, {0, 2, U'⠄'}, {0, 3, U'⡀'},
               {1, 0, U'⠈'}, {1, 1, U'⠐'}, {1, 2, U'⠠'}, {1, 3, U'⢀'}};
  for (const Case& c : cases) {
    // Cell corners lie at odd x and at y = 1, 5, 9 and so on. The offsets from (3, 5) therefore
    // stay inside one cell, columns 3-4 and rows 5-8, and the cell at (1, 5) ends just left of it.
    Display::Frame f = frame_of({{3 + c.dx, 5 + c.dy}});
    EXPECT_EQ(braille_cell(f, 3, 5), c.glyph) << "pixel offset " << c.dx << "," << c.dy;
    EXPECT_EQ(braille_cell(f, 1, 5), U'⠀') << "the neighbouring cell stays blank";
  }
}

TEST(Braille, KnownScreenRendersToKnownText) {
  Display::Frame f = square_at_5_2();
  f.set(size_t(63) * Display::kWidth + 127);  // (128, 64), the last pixel
  Canvas c = render_display(f, DisplayMode::kBraille, Charset::kUnicode);
  ASSERT_EQ(c.width(), 64);
  ASSERT_EQ(c.height(), 16);
  std::vector<std::string> lines = c.lines();
  // The square covers cell columns 2 and 3. Its top left cell holds pixels (5,2), (6,2), (5,3) and
  // (5,4), which are dots 2, 5, 3 and 7: 0x02 + 0x10 + 0x04 + 0x40 = 0x56, the glyph U+2856. The
  // bottom edge at y = 5 is the first dot row of the next cell row, hence dots 1 and 4. lines()
  // drops trailing blanks, so the expected text ends at the last drawn cell.
  EXPECT_EQ(lines[0], "  ⡖⢲");
  EXPECT_EQ(lines[1], "  ⠉⠉");
  for (int y = 2; y < 15; ++y) EXPECT_EQ(lines[y], "") << "row " << y;
  EXPECT_EQ(lines[15], std::string(63, ' ') + "⢀");

  // ASCII has no glyphs for single dots, so a cell with any pixel set becomes '#'. The size stays
  // the same but the hollow inside of the square is lost.
  Canvas ascii = render_display(f, DisplayMode::kBraille, Charset::kAscii);
  EXPECT_EQ(ascii.line(0), "  ##");
  EXPECT_EQ(ascii.line(1), "  ##");
}

// One case for each way to fill a cell: column 1 has both rows set and gives the full block,
// column 2 only the lower, column 3 only the upper. Pixel (128, 64) has an even y, so it is the
// lower half of the last cell.
TEST(HalfBlocks, TwoRowsPerCell) {
  Display::Frame f = frame_of({{1, 1}, {1, 2}, {2, 2}, {3, 1}, {128, 64}});
  Canvas c = render_display(f, DisplayMode::kHalfBlocks, Charset::kUnicode);
  ASSERT_EQ(c.width(), 128);
  ASSERT_EQ(c.height(), 32);
  EXPECT_EQ(c.line(0), "█▄▀");
  EXPECT_EQ(c.line(31), std::string(127, ' ') + "▄");
}

TEST(Frame, BoxWithTitle) {
  Canvas inner(6, 1);
  inner.put(0, 0, "ab");
  Canvas box = frame_box(inner, "t", Charset::kUnicode);
  // The frame adds one cell on each side, so a 6 x 1 canvas becomes 8 x 3. The title takes a blank
  // on either side out of the top edge; an empty title leaves the edge unbroken, without that gap.
  EXPECT_EQ(box.lines(), (std::vector<std::string>{"┌ t ───┐", "│ab    │", "└──────┘"}));
  EXPECT_EQ(frame_box(inner, "", Charset::kAscii).line(0), "+------+");
}

// Bit 0 is segment a and bit 6 is g, with the point in bit 7. The rows from top to bottom are a,
// then f and b, then g, then e and c, then d with the point at its right. For 0x06 only b and c
// are lit, so the bar rows are empty strings: unlit segments leave blanks, but the rows are still
// there.
TEST(SevenSegment, PatternsLightTheirSegments) {
  struct Case {
    uint8_t pattern;
    std::vector<std::string> lines;
  } cases[] = {
      {0x7D, {" ━━━", "┃", " ━━━", "┃   ┃", " ━━━"}},           // 6: a c d e f g
      {0x67, {" ━━━", "┃   ┃", " ━━━", "    ┃", ""}},           // 9 without its bottom segment
      {0x06, {"", "    ┃", "", "    ┃", ""}},                    // 1: b c
      {0x5E, {"", "    ┃", " ━━━", "┃   ┃", " ━━━"}},           // d: b c d e g
      {0x80, {"", "", "", "", "    ●"}},                        // the point alone
      {0x00, {"", "", "", "", ""}},                             // dark
  };
  for (const Case& c : cases)
    EXPECT_EQ(render_segments(c.pattern, Charset::kUnicode).lines(), c.lines) << "pattern " << int(c.pattern);
  EXPECT_EQ(render_segments(0x7F, Charset::kAscii).lines(),
            (std::vector<std::string>{" ---", "|   |", " ---", "|   |", " ---"}));
  Canvas six = render_segments(0x7D, Charset::kUnicode);
  EXPECT_EQ(six.style_at(1, 0), Style::kLit);
}

// Each nibble is a digit of its own, five cells wide with one blank column between them. The right
// digit therefore starts at column 6, which puts the top bar of the 2 at column 7. The 4 has no
// top bar, so the first row is blank up to there.
TEST(TwoDigit, TensLeftOnesRight) {
  Canvas c = render_two_digit(0x42, Charset::kUnicode);
  EXPECT_EQ(c.lines(), (std::vector<std::string>{"       ━━━", "┃   ┃     ┃", " ━━━   ━━━", "    ┃ ┃", "       ━━━",
                                                 "0x42"}));
}

TEST(Keypad, KeyTableLayoutWithHeldKeysMarked) {
  // The mask is indexed by key code, not by position on the pad: bit 0 is the key 0, which is
  // drawn in the last row between E and F.
  uint16_t held = (1u << 0x6) | (1u << 0xA) | (1u << 0x0);
  Canvas c = render_keypad(held, 0);
  EXPECT_EQ(c.lines(), (std::vector<std::string>{" 1  2  3 [A]", " 4  5 [6] B", " 7  8  9  C", " E [0] F  D"}));
  EXPECT_EQ(c.style_at(7, 1), Style::kHeld);  // the 6
  EXPECT_EQ(c.style_at(4, 1), Style::kNormal);  // the 5
  // The second mask is separate from the held keys and is drawn with angle brackets instead of
  // square ones.
  EXPECT_EQ(render_keypad(0, 1u << 0xD).line(3), " E  0  F <D>");
}

// Keeps the hit test and the drawing in step: if one layout table changes without the other, a
// click would press a different key than the one seen.
TEST(Keypad, ClicksHitTheKeyDrawnThere) {
  Canvas c = render_keypad(0, 0);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 12; ++x) {
      int code = keypad_key_at(x, y);
      // Must stop the test here, since the code is used as an index into kHex on the next line.
      ASSERT_GE(code, 0);
      // A key is three cells wide with its label in the middle, so rounding x down to a multiple
      // of 3 and adding 1 finds the label. For x = 8 that is column 7, the 6 or its neighbours
      // above and below.
      EXPECT_EQ(c.at((x / 3) * 3 + 1, y), char32_t(kHex[code])) << "cell " << x << "," << y;
    }
  EXPECT_EQ(keypad_key_at(12, 0), -1);
  EXPECT_EQ(keypad_key_at(0, 4), -1);
  // Integer division rounds towards zero, so -1 / 3 is 0. Without a check of its own, a click left
  // of the pad would count as the first column.
  EXPECT_EQ(keypad_key_at(-1, 0), -1);
}

// LEDs and switches are drawn like a binary number, bit 7 on the left: 0xC1 is 1100 0001, so two
// lit, five dark, one lit. The flags run the other way, with flag 0 on the left, which is why they
// carry their numbers.
TEST(Devices, LedsSwitchesFlags) {
  Canvas leds = render_leds(0xC1, Charset::kUnicode);
  EXPECT_EQ(leds.line(0), "●●○○○○○● 0xC1");
  EXPECT_EQ(leds.style_at(0, 0), Style::kLit);
  EXPECT_EQ(leds.style_at(2, 0), Style::kDim);
  EXPECT_EQ(render_leds(0x05, Charset::kAscii).line(0), ".....O.O 0x05");

  Canvas sw = render_switches(0x81, Charset::kUnicode);
  EXPECT_EQ(sw.line(0), "▲▽▽▽▽▽▽▲ 0x81");
  EXPECT_EQ(sw.line(1), "*&^%$#@!");  // the key of each switch under it

  Canvas flags = render_flags(0b101, Charset::kUnicode);
  EXPECT_EQ(flags.line(0), "0●  1○  2●");
  EXPECT_EQ(flags.line(1), "[x] [y] [z]");
}

ScreenModel display_model() {
  ScreenModel m;
  m.program = "bounceball";
  m.has_display = true;
  m.frame = square_at_5_2();
  m.frame_label = "live";
  m.state = "running";
  // These figures belong together: 168,000,000 cycles at 168 MHz are the 1.000 s the status line
  // shows, and 0.35 MHz out of 168 MHz is about 0.0021 of real speed. Change one and the expected
  // status text must follow.
  m.cycles = 168'000'000;
  m.sim_mhz = 0.35;
  m.speed = 0.0021;
  return m;
}

// The braille display is 64 x 16 cells, 66 x 18 with its frame. Below the status line it fills
// rows 1 to 18, so row 2 is the first with pixels. Half blocks would need 128 columns before any
// frame.
TEST(Screen, BrailleDisplayFillsAn80x24Terminal) {
  Layout l;
  Canvas c = compose_screen(display_model(), 80, 24, &l);
  EXPECT_EQ(l.display_mode, DisplayMode::kBraille);
  EXPECT_TRUE(l.display_fits);
  std::vector<std::string> lines = c.lines();
  EXPECT_NE(lines[0].find("bounceball  running  t 1.000 s  168000000 cyc  0.35 MHz  speed x0.0021"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("┌ display 128x64  live ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "│  ⡖⢲" + std::string(60, ' ') + "│");
  EXPECT_EQ(lines[18].rfind("└", 0), 0u);
  // Widths are counted in cells, not bytes: a box-drawing character is three bytes in UTF-8 but
  // takes one column, so size() would reject rows that fit.
  for (int y = 0; y < 24; ++y) EXPECT_LE(text_width(lines[y]), 80) << "row " << y;
  EXPECT_NE(lines[23].find("q quit"), std::string::npos) << lines[23];
}

TEST(Screen, LargeTerminalUsesHalfBlocks) {
  Layout l;
  Canvas c = compose_screen(display_model(), 160, 48, &l);
  EXPECT_EQ(l.display_mode, DisplayMode::kHalfBlocks);
  // The square's top edge (y = 2) is the lower half of the first cell row.
  EXPECT_EQ(c.line(2), "│    ▄▄▄▄" + std::string(120, ' ') + "│");
}

// 60 columns are fewer than the 66 that the framed braille display needs, and no smaller drawing
// is tried: the screen says so in place of the display.
TEST(Screen, SmallTerminalSaysSo) {
  Layout l;
  Canvas c = compose_screen(display_model(), 60, 20, &l);
  EXPECT_FALSE(l.display_fits);
  EXPECT_NE(c.line(1).find("too small"), std::string::npos) << c.line(1);
}

TEST(Screen, KeypadBesideTheDisplayAndClickable) {
  ScreenModel m = display_model();
  m.program = "steerball";
  m.devices.has_keypad = true;
  m.devices.keys_held = 1u << 6;
  Layout l;
  Canvas c = compose_screen(m, 80, 24, &l);
  // The framed display takes columns 0 to 65. The keypad needs 12 cells and two for its frame, so
  // 66 + 14 = 80 just fits. keypad_x and keypad_y name the first cell inside the frame, the origin
  // that keypad_key_at() counts from.
  ASSERT_GE(l.keypad_x, 66);
  ASSERT_GE(l.keypad_y, 1);
  // The key under a click position, as keypad_key_at() tells the UI, is the
  // key drawn there on the composed screen.
  EXPECT_EQ(c.at(l.keypad_x + 7, l.keypad_y + 1), U'6');
  EXPECT_EQ(keypad_key_at(7, 1), 6);
  EXPECT_EQ(c.style_at(l.keypad_x + 7, l.keypad_y + 1), Style::kHeld);
  for (int y = 0; y < 24; ++y) EXPECT_LE(text_width(c.line(y)), 80) << "row " << y;
}

TEST(Screen, DevicesOnlyProgramShowsItsPanels) {
  ScreenModel m;
  m.program = "pressonce";
  m.state = "running";
  m.devices.has_keypad = true;
  m.devices.has_segment = true;
  m.devices.segment = 0x7D;
  m.devices.segment_char = '6';
  Canvas c = compose_screen(m, 80, 24);
  std::string all;
  for (const std::string& line : c.lines()) all += line + "\n";
  EXPECT_NE(all.find("keypad"), std::string::npos) << all;
  EXPECT_NE(all.find("0x7D 6"), std::string::npos) << all;
  EXPECT_NE(all.find(" ━━━"), std::string::npos) << all;
  EXPECT_EQ(all.find("display 128x64"), std::string::npos) << all;
}

TEST(Help, LinesFitAndNameTheWiredInputs) {
  ScreenModel m = display_model();
  m.devices.has_switches = true;
  m.devices.has_flipflop = true;
  for (int cols : {40, 80, 200}) {
    std::string all;
    for (const std::string& line : help_lines(m, cols)) {
      EXPECT_LE(text_width(line), cols) << line;
      // Joined with a blank, so a phrase that is wrapped at a space between two lines can still be
      // found at 40 columns.
      all += line + " ";
    }
    EXPECT_NE(all.find("switches"), std::string::npos);
    EXPECT_NE(all.find("x y z flags"), std::string::npos);
    EXPECT_EQ(all.find("keypad"), std::string::npos) << "no keypad wired";
  }
}

// 168 cycles are one microsecond at 168 MHz. A time as short as that is shown in microseconds,
// while 10 ms is already shown as a fraction of a second.
TEST(Status, SimulatedTime) {
  EXPECT_EQ(format_sim_time(168'000'000), "1.000 s");
  EXPECT_EQ(format_sim_time(1'680'000), "0.010 s");
  EXPECT_EQ(format_sim_time(168), "1.0 us");
}

// --- the CPU panel ---------------------------------------------------------

CpuModel cpu_at_main() {
  CpuModel c;
  // Each value repeats its register's own digit, r10 holding 0000aaaa, so a register drawn in the
  // wrong place is seen at once.
  for (unsigned n = 0; n < 13; ++n) c.regs[n] = 0x1111u * n;
  c.regs[13] = 0x2001BFF0;
  c.regs[14] = 0x20000061;
  c.regs[15] = 0x20000104;
  c.xpsr = 0x61000000;  // Z and C set, thread mode
  c.changed = (1u << 0) | (1u << 15);
  c.where = "main+0x4";
  c.instruction = "bl 0x20000120 <delay_milli>";
  c.breakpoints = {"main", "delay_milli"};
  return c;
}

TEST(CpuPanel, RegistersFlagsInstructionAndBreakpoints) {
  Canvas c = render_cpu(cpu_at_main());
  ASSERT_EQ(c.width(), kCpuWidth);
  ASSERT_EQ(c.height(), kCpuHeight);
  EXPECT_EQ(c.lines(), (std::vector<std::string>{
                           "r0  00000000  r8  00008888",
                           "r1  00001111  r9  00009999",
                           "r2  00002222  r10 0000AAAA",
                           "r3  00003333  r11 0000BBBB",
                           "r4  00004444  r12 0000CCCC",
                           "r5  00005555  sp  2001BFF0",
                           "r6  00006666  lr  20000061",
                           "r7  00007777  pc  20000104",
                           "xpsr 61000000 nZCv thread",
                           "at main+0x4",
                           "  bl 0x20000120",
                           "  <delay_milli>",
                           "break main delay_milli",
                           "",
                       }));
  // Changed registers and set flags are lit; the rest is not.
  EXPECT_EQ(c.style_at(4, 0), Style::kLit) << "r0 changed";
  EXPECT_EQ(c.style_at(18, 7), Style::kLit) << "pc changed";
  EXPECT_EQ(c.style_at(4, 1), Style::kNormal) << "r1 did not";
  EXPECT_EQ(c.style_at(15, 8), Style::kLit) << "Z set";
  EXPECT_EQ(c.style_at(14, 8), Style::kDim) << "N clear";
}

TEST(CpuPanel, HandlerModeNoSymbolAndManyBreakpoints) {
  CpuModel m;
  m.regs[15] = 0x2001C0F0;
  m.xpsr = 0x8100000F;  // N set, in the SysTick handler (exception 15)
  m.instruction = "movs r0, #1";
  for (int k = 0; k < 8; ++k) m.breakpoints.push_back("function_" + std::to_string(k));
  Canvas c = render_cpu(m);
  EXPECT_EQ(c.line(8), "xpsr 8100000F Nzcv exc 15");
  EXPECT_EQ(c.line(9), "at 2001C0F0") << "no symbol: the address";
  EXPECT_EQ(c.line(10), "  movs r0, #1");
  EXPECT_EQ(c.line(11), "");
  // Two lines of breakpoints, the rest elided, nothing beyond the panel.
  EXPECT_EQ(c.line(12), "break function_0");
  EXPECT_EQ(c.line(13).substr(c.line(13).size() - 3), "...");
  for (int y = 0; y < c.height(); ++y) EXPECT_LE(text_width(c.line(y)), kCpuWidth) << "row " << y;
  EXPECT_EQ(render_cpu(CpuModel{}).line(12), "break none (p sets one)");
}

// The screen's text as one string, for finding panels in it.
std::string all_text(const Canvas& c) {
  // The newline after each row keeps a search from matching text that only meets across two rows.
  std::string all;
  for (const std::string& line : c.lines()) all += line + "\n";
  return all;
}

TEST(LocalsPanel, FunctionThenOneVariableALineWrappedToTheWidth) {
  LocalsModel l;
  l.function = "move_ballobject";
  l.lines = {"o = 0x200001a0 <ballobject>", "cx = 77", "cy = <optimized out>",
             "a_long_name = {geo = 0x20000190 <ball_geometry>, dirx = 4, diry = 1, posx = 12, posy = 30}"};
  Canvas c = render_locals(l);
  EXPECT_EQ(c.width(), kCpuWidth);
  EXPECT_EQ(c.height(), kCpuHeight);
  EXPECT_EQ(c.line(0), "move_ballobject");
  EXPECT_EQ(c.line(1), "o = 0x200001a0 <ballobject");
  EXPECT_EQ(c.line(2), "  >");
  EXPECT_EQ(c.line(3), "cx = 77");
  EXPECT_EQ(c.style_at(0, 4), Style::kDim);  // optimized out
  EXPECT_EQ(c.style_at(0, 3), Style::kNormal);
  // A long value takes three rows at most, cut with a mark.
  EXPECT_EQ(c.line(5), "a_long_name = {geo = 0x200");
  EXPECT_EQ(c.line(7).size(), size_t(kCpuWidth));
  EXPECT_EQ(c.line(7).back(), '~');
  EXPECT_EQ(c.line(8), "");
  // More rows than room: the last row counts the rest.
  l.lines.assign(30, "i = 1");
  c = render_locals(l);
  EXPECT_EQ(c.line(kCpuHeight - 2), "i = 1");
  EXPECT_EQ(c.line(kCpuHeight - 1), "... " + std::to_string(30 - (kCpuHeight - 2)) + " more rows");
  EXPECT_EQ(render_locals(LocalsModel{}).line(0), "no debug information here");
  // In the screen it takes the CPU panel's place, and the help names the key.
  ScreenModel m = display_model();
  m.cpu = cpu_at_main();
  m.locals = l;
  const std::string all = all_text(compose_screen(m, 120, 30));
  EXPECT_NE(all.find("locals"), std::string::npos) << all;
  EXPECT_EQ(all.find("r12 0000CCCC"), std::string::npos) << all;
  EXPECT_NE(all.find("m registers"), std::string::npos) << all;
}

TEST(Screen, CpuPanelWhereTheTerminalHasRoom) {
  struct Case {
    const char* what;
    bool display, keypad;
    int cols, rows;
    bool cpu_shown;
    DisplayMode mode;
  } cases[] = {
      {"80x24 display: no room beside it", true, true, 80, 24, false, DisplayMode::kBraille},
      {"120x30 display: beside the braille display", true, true, 120, 30, true, DisplayMode::kBraille},
      {"160x50 display: beside the half-block display", true, true, 160, 50, true, DisplayMode::kHalfBlocks},
      {"160x50 display without devices", true, false, 160, 50, true, DisplayMode::kHalfBlocks},
      {"80x24 devices only", false, true, 80, 24, true, DisplayMode::kBraille},
      {"40x16 devices only: too small", false, true, 40, 16, false, DisplayMode::kBraille},
  };
  for (const Case& k : cases) {
    ScreenModel m = display_model();
    m.has_display = k.display;
    m.devices.has_keypad = k.keypad;
    m.cpu = cpu_at_main();
    Layout l;
    Canvas c = compose_screen(m, k.cols, k.rows, &l);
    std::string all = all_text(c);
    EXPECT_EQ(l.cpu_shown, k.cpu_shown) << k.what << "\n" << all;
    EXPECT_EQ(all.find("r12 0000CCCC") != std::string::npos, k.cpu_shown) << k.what << "\n" << all;
    if (k.display) {
      EXPECT_EQ(l.display_mode, k.mode) << k.what;
    }
    for (int y = 0; y < k.rows; ++y) EXPECT_LE(text_width(c.line(y)), k.cols) << k.what << " row " << y;
    if (!k.cpu_shown) continue;
    // The panel lies inside the terminal, clear of the display and of the
    // keypad (their frames' corners are where the layout put them).
    EXPECT_EQ(c.at(l.cpu_x, l.cpu_y), U'┌') << k.what;
    EXPECT_LE(l.cpu_x + kCpuWidth + 3, k.cols) << k.what;
    EXPECT_LE(l.cpu_y + kCpuHeight + 2, k.rows - 3) << k.what;
    if (k.display) {
      EXPECT_GE(l.cpu_x, l.devices_x) << k.what;
    }
    if (k.keypad) {
      bool apart = l.cpu_y >= l.keypad_y + 4 || l.cpu_x >= l.keypad_x + 12 || l.keypad_x >= l.cpu_x + kCpuWidth + 3;
      EXPECT_TRUE(apart) << k.what << "\n" << all;
    }
  }
}

TEST(Screen, PromptTakesTheMessageLine) {
  ScreenModel m = display_model();
  m.cpu = cpu_at_main();
  m.prompt = "break at function: del_";
  m.message = "delay_micro delay_milli";
  std::vector<std::string> lines = compose_screen(m, 80, 24).lines();
  auto help = help_lines(m, 80);
  // Counted from the bottom: the help takes the last rows and the two info lines stand just above
  // it. The number of help lines depends on the model and the width, so the row is worked out and
  // not written as a constant.
  int info = 24 - int(help.size()) - 2;
  EXPECT_EQ(lines[size_t(info)], "break at function: del_");
  EXPECT_EQ(lines[size_t(info + 1)], "delay_micro delay_milli") << "the names Tab found";
  std::string all;
  for (const std::string& h : help) all += h;
  EXPECT_NE(all.find("p breakpoint"), std::string::npos) << all;
}

TEST(Screen, StoppedProgramShowsThePcWhereThePanelHasNoRoom) {
  ScreenModel m = display_model();
  m.cpu = cpu_at_main();
  m.pace_note = "x0.0021 = ~30 steps/s";
  // Finds the second info line. The help is computed again for each call because its height can
  // change with the model and the terminal's width.
  auto pace_row = [](const ScreenModel& model, int cols, int rows) {
    return compose_screen(model, cols, rows).line(rows - int(help_lines(model, cols).size()) - 1);
  };
  EXPECT_EQ(pace_row(m, 80, 24), "x0.0021 = ~30 steps/s") << "running: the pace";
  m.running = false;
  // At 80 x 24 the CPU panel has no room, so a stopped program's pc, place and instruction take
  // over the pace's line; otherwise they would be nowhere on the screen.
  EXPECT_EQ(pace_row(m, 80, 24), "pc 20000104 main+0x4  bl 0x20000120 <delay_milli>");
  Layout l;
  compose_screen(m, 160, 50, &l);
  ASSERT_TRUE(l.cpu_shown);
  EXPECT_EQ(pace_row(m, 160, 50), "x0.0021 = ~30 steps/s") << "the panel shows it already";
}

// The run's warnings: on the message's line while there is no message,
// else on the pace's; w pages through them when there are several.
TEST(Screen, WarningsTakeAFreeInfoLine) {
  ScreenModel m = display_model();
  m.pace_note = "x0.0021 = ~30 steps/s";
  auto help = help_lines(m, 80);
  const size_t info = size_t(24 - int(help.size()) - 2);
  EXPECT_EQ(compose_screen(m, 80, 24).lines()[info], "") << "no warning, no line";
  m.warnings = {"interrupt 9 enabled at pc 0x200000ee (appInit+0x66)", "the stack pointer went down"};
  // Having warnings adds a key to the help, which may wrap onto another line and move the info
  // lines up. Using the old row could then read the wrong line.
  help = help_lines(m, 80);  // with "w warnings"
  const size_t row = size_t(24 - int(help.size()) - 2);
  std::vector<std::string> lines = compose_screen(m, 80, 24).lines();
  EXPECT_EQ(lines[row], "warning 1 of 2: interrupt 9 enabled at pc 0x200000ee (appInit+0x66)");
  EXPECT_EQ(lines[row + 1], "x0.0021 = ~30 steps/s");
  // An index past the end must still name a warning that exists: with two warnings, 3 shows the
  // second. The message set next takes the first info line, which pushes the warning onto the
  // pace's line.
  m.warning_shown = 3;
  m.message = "main returned";
  help = help_lines(m, 80);
  lines = compose_screen(m, 80, 24).lines();
  const size_t at = size_t(24 - int(help.size()) - 2);
  EXPECT_EQ(lines[at], "main returned");
  EXPECT_EQ(lines[at + 1], "warning 2 of 2: the stack pointer went down");
  std::string all;
  for (const std::string& h : help) all += h;
  EXPECT_NE(all.find("w warnings"), std::string::npos) << all;
  // The index is still 3 with only one warning left. That one is shown, and without an "of" count,
  // as there is nothing to page through.
  m.warnings.resize(1);
  EXPECT_EQ(warning_line(m), "warning: interrupt 9 enabled at pc 0x200000ee (appInit+0x66)");
}

// --- panels that grow ------------------------------------------------------

TEST(Grow, SegmentsAtEachScale) {
  // A 6 at scale 2: segments six cells across, two lines down.
  EXPECT_EQ(render_segments(0x7D, Charset::kUnicode, 2).lines(),
            (std::vector<std::string>{" ━━━━━━", "┃", "┃", " ━━━━━━", "┃      ┃", "┃      ┃", " ━━━━━━"}));
  // The three bars stay one row high and grow in length to 3s; the uprights grow to s rows each.
  // That gives 3s + 2 columns and 2s + 3 rows, or 8 x 7 at scale 2. With 0xFF the point is lit
  // too, so the bottom right corner can be checked.
  for (int s = 1; s <= kMaxScale; ++s) {
    Canvas c = render_segments(0xFF, Charset::kAscii, s);
    EXPECT_EQ(c.width(), 3 * s + 2) << "scale " << s;
    EXPECT_EQ(c.height(), 2 * s + 3) << "scale " << s;
    EXPECT_EQ(c.at(c.width() - 1, c.height() - 1), U'.') << "the point in the corner at scale " << s;
  }
}

TEST(Grow, KeypadGridHitsTheKeyDrawnThere) {
  uint16_t held = 1u << 6;
  Canvas c = render_keypad(held, 1u << 0xD, 2, Charset::kUnicode);
  EXPECT_EQ(c.lines(), (std::vector<std::string>{
                           "┌─────┬─────┬─────┬─────┐",
                           "│  1  │  2  │  3  │  A  │",
                           "├─────┼─────┼─────┼─────┤",
                           "│  4  │  5  │ [6] │  B  │",
                           "├─────┼─────┼─────┼─────┤",
                           "│  7  │  8  │  9  │  C  │",
                           "├─────┼─────┼─────┼─────┤",
                           "│  E  │  0  │  F  │ <D> │",
                           "└─────┴─────┴─────┴─────┘",
                       }));
  // At scale 2 the grid lines stand at columns 0, 6, 12, 18 and 24. The box of the 6 is therefore
  // columns 13 to 17, and column 19 already belongs to the B.
  EXPECT_EQ(c.style_at(13, 3), Style::kHeld) << "the whole box of the held key";
  EXPECT_EQ(c.style_at(17, 3), Style::kHeld);
  EXPECT_EQ(c.style_at(19, 3), Style::kNormal);
  // Every cell of every scale: a click inside a key's box is that key, a
  // click on a grid line is none.
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Starts at 2 because scale 1 has no grid lines. The ASCII drawing makes a line easy to tell
  // from a key: no label is a '+', '-' or '|'.
  for (int s = 2; s <= kMaxScale; ++s) {
    Canvas k = render_keypad(0, 0, s, Charset::kAscii);
    for (int y = 0; y < k.height(); ++y)
      for (int x = 0; x < k.width(); ++x) {
        int code = keypad_key_at(x, y, s);
        char32_t drawn = k.at(x, y);
        bool line = drawn == U'+' || drawn == U'-' || drawn == U'|';
        EXPECT_EQ(code < 0, line) << "scale " << s << " cell " << x << "," << y;
        if (code < 0) continue;
        // The label of the key hit is in the same box: find it along the row of labels.
        bool found = false;
        // Searches for a cell that shows the label and also hits the same key. This needs no
        // knowledge of the box size, so it holds at each scale.
        for (int yy = 0; yy < k.height() && !found; ++yy)
          for (int xx = 0; xx < k.width() && !found; ++xx)
            found = k.at(xx, yy) == char32_t(kHex[code]) && keypad_key_at(xx, yy, s) == code;
        EXPECT_TRUE(found) << "scale " << s << " cell " << x << "," << y << " key " << code;
      }
    EXPECT_EQ(keypad_key_at(k.width(), 1, s), -1);
  }
}

TEST(Grow, SwitchesAndFlagsClickWhereDrawn) {
  for (int s = 1; s <= kMaxScale; ++s) {
    Canvas sw = render_switches(0x01, Charset::kUnicode, s);
    for (int bit = 0; bit < 8; ++bit) {
      // Looks up the column where the switch's key is drawn instead of computing it, so the hit
      // test is held against the drawing itself. If the key is missing, x runs to the full width
      // and the assertion below stops the test.
      int x = 0;
      while (x < sw.width() && sw.at(x, 1) != char32_t(kSwitchKeys[bit])) ++x;
      ASSERT_LT(x, sw.width()) << "key of switch " << bit << " at scale " << s;
      EXPECT_EQ(switch_at(x, 0, s), bit) << "scale " << s;
      EXPECT_EQ(switch_at(x, 1, s), bit) << "scale " << s;
    }
    EXPECT_EQ(switch_at(0, 2, s), -1);
    // A switch takes s columns and bit 0 is the last of eight, so its mark is at column 7 at scale
    // 1 and at 14 at scale 2.
    EXPECT_EQ(sw.at(7 * s, 0), U'▲') << "switch 0 on, rightmost, at scale " << s;
    Canvas fl = render_flags(0b010, Charset::kUnicode, s);
    for (int k = 0; k < 3; ++k) {
      int x = 0;
      while (x < fl.width() && fl.at(x, 1) != char32_t(kFlagKeys[k])) ++x;
      ASSERT_LT(x, fl.width());
      EXPECT_EQ(flag_at(x, 1, s), k) << "scale " << s;
      // The key letter stands inside brackets, one cell to the right of the flag's number in the
      // row above, so x - 1 is the number's column.
      EXPECT_EQ(flag_at(x - 1, 0, s), k) << "the flag's number, scale " << s;
    }
    EXPECT_EQ(flag_at(fl.width() + 5, 0, s), -1);
  }
  EXPECT_EQ(render_leds(0x81, Charset::kUnicode, 2).lines(),
            (std::vector<std::string>{"● ○ ○ ○ ○ ○ ○ ● 0x81", "7 6 5 4 3 2 1 0"}));
}

TEST(Grow, PanelsGrowOnLargeTerminalsAndKeepTheirSizeOn80x24) {
  ScreenModel chase = display_model();
  chase.program = "chasegame";
  chase.devices.has_keypad = true;
  chase.cpu = cpu_at_main();
  ScreenModel press;
  press.program = "pressonce";
  press.state = "running";
  press.devices.has_keypad = true;
  press.devices.has_segment = true;
  press.devices.segment = 0x7D;
  press.devices.segment_char = '6';
  press.cpu = cpu_at_main();
  ScreenModel latch = press;
  // Replaces the copied devices as a whole, so the keypad and segment of the other model are gone
  // while its state and CPU values stay.
  latch.devices = DeviceView{};
  latch.devices.has_leds = true;
  latch.devices.has_flipflop = true;
  latch.devices.has_switches = true;
  struct Case {
    const char* what;
    const ScreenModel* model;
    int cols, rows;
    int scale;
  } cases[] = {
      {"chasegame 80x24", &chase, 80, 24, 1},       {"chasegame 160x50", &chase, 160, 50, 2},
      {"pressonce 80x24", &press, 80, 24, 1},       {"pressonce 160x50", &press, 160, 50, 3},
      {"latchcount 160x50", &latch, 160, 50, 3},
  };
  for (const Case& k : cases) {
    Layout l;
    Canvas c = compose_screen(*k.model, k.cols, k.rows, &l);
    std::string all = all_text(c);
    EXPECT_EQ(l.scale, k.scale) << k.what << "\n" << all;
    const DeviceView& d = k.model->devices;
    if (d.has_keypad) {
      // The keypad is drawn where the layout says at its scale: key 6's label.
      Canvas pad = render_keypad(0, 0, l.scale, k.model->charset);
      // Declared outside the loops because the position is used after them. The inner loop ends at
      // the 6 or at the full width, and only an x below the width means the label was found.
      int x = 0, y = 0;
      for (y = 0; y < pad.height(); ++y) {
        for (x = 0; x < pad.width() && pad.at(x, y) != U'6'; ++x) {}
        if (x < pad.width()) break;
      }
      EXPECT_EQ(c.at(l.keypad_x + x, l.keypad_y + y), U'6') << k.what << "\n" << all;
      EXPECT_EQ(keypad_key_at(x, y, l.scale), 6) << k.what;
      // Its right edge is where its scale puts it: the frame's corner at
      // scale 1, the grid's own from scale 2 on.
      if (l.scale == 1) {
        EXPECT_EQ(c.at(l.keypad_x + pad.width(), l.keypad_y - 1), U'┐') << k.what << "\n" << all;
      } else {
        EXPECT_EQ(c.at(l.keypad_x + pad.width() - 1, l.keypad_y), U'┐') << k.what << "\n" << all;
      }
    }
    if (d.has_segment) {
      // The blank before and after pins the exact length, three cells at scale 1 and nine at scale
      // 3: a longer bar would not have a blank where the search expects one.
      std::string bar = " ";  // segment a of the 6, as long as the scale makes it
      for (int i = 0; i < 3 * l.scale; ++i) bar += "━";
      EXPECT_NE(all.find(bar + " "), std::string::npos) << k.what << "\n" << all;
    }
    if (d.has_switches) {
      EXPECT_EQ(c.at(l.switches_x, l.switches_y + 1), U'*') << k.what << "\n" << all;
    }
    if (d.has_flipflop) {
      EXPECT_EQ(c.at(l.flags_x, l.flags_y), U'0') << k.what << "\n" << all;
    }
    // The CPU panel must not be pushed out when the other panels grow: at 160 columns it has to be
    // shown beside them. At 80 columns either outcome is accepted.
    EXPECT_TRUE(l.cpu_shown || k.cols == 80) << k.what << "\n" << all;
    for (int y = 0; y < k.rows; ++y) EXPECT_LE(text_width(c.line(y)), k.cols) << k.what << " row " << y;
  }
}

}  // namespace
}  // namespace labsim::tui

namespace labsim::tui {
namespace {

SourceModel twelve_lines() {
  SourceModel s;
  s.title = "demo.cpp";
  for (int n = 1; n <= 12; ++n) s.lines.push_back("line " + std::to_string(n) + (n == 4 ? "\tafter a tab" : ""));
  s.current = 9;
  s.breakpoints = {10};
  return s;
}

// Row y of a canvas without its frame's right edge and the blanks before it.
std::string inside(const Canvas& c, int y) {
  std::string l = c.line(y);
  const std::string edge = "│";
  if (l.size() >= edge.size() && l.compare(l.size() - edge.size(), edge.size(), edge) == 0) l.resize(l.size() - edge.size());
  while (!l.empty() && l.back() == ' ') l.pop_back();
  return l;
}

TEST(SourcePanel, TheCurrentLineAThirdDownMarkedWithTheBreakpoints) {
  const Canvas c = render_source(twelve_lines(), 40, 8, Charset::kUnicode);
  ASSERT_EQ(c.height(), 8);
  EXPECT_EQ(c.line(0).rfind("┌ source demo.cpp ", 0), 0u) << c.line(0);
  // Six rows inside: 9 a third of the way down (7 8 [9] 10 11 12); the
  // marks, then the number right-aligned, then the text.
  EXPECT_EQ(inside(c, 1), "│   7 line 7");
  EXPECT_EQ(inside(c, 3), "│>  9 line 9");
  EXPECT_EQ(c.style_at(6, 3), Style::kLit);
  EXPECT_EQ(c.style_at(30, 3), Style::kLit);  // the whole row
  EXPECT_EQ(inside(c, 4), "│ *10 line 10");
  EXPECT_EQ(c.style_at(2, 4), Style::kAlert);
  EXPECT_EQ(inside(c, 6), "│  12 line 12");
  // Near the top the window starts at line 1; a tab goes to the next stop.
  SourceModel top = twelve_lines();
  top.current = 2;
  const Canvas t = render_source(top, 40, 8, Charset::kUnicode);
  EXPECT_EQ(inside(t, 1), "│   1 line 1");
  EXPECT_EQ(inside(t, 4), "│   4 line 4  after a tab");
}

TEST(SourcePanel, AFileThatCannotBeReadIsOneSentenceAndTheLine) {
  SourceModel s;
  s.title = "gone.cpp";
  s.error = "the source file /old/gone.cpp cannot be read (not found there or beside the image)";
  s.current = 42;
  // Wrapped at blanks inside the frame: the words in order, every one whole.
  const Canvas c = render_source(s, 40, 8, Charset::kUnicode);
  std::string words;
  for (int y = 1; y < c.height() - 1; ++y) words += inside(c, y).substr(std::string("│").size()) + " ";
  EXPECT_EQ(words.rfind(s.error + ". the pc is at line 42", 0), 0u) << words;
}

TEST(Screen, TheSourcePanelTakesTheDisplaysRoom) {
  ScreenModel m = display_model();
  m.has_lines = true;
  m.source = twelve_lines();
  Layout l;
  const Canvas c = compose_screen(m, 80, 24, &l);
  EXPECT_EQ(c.line(1).rfind("┌ source demo.cpp ", 0), 0u) << c.line(1);
  bool marked = false;
  for (const std::string& line : c.lines()) marked = marked || line.find(">  9 line 9") != std::string::npos;
  EXPECT_TRUE(marked);
  std::string help;
  for (const std::string& line : help_lines(m, 80)) help += line + " ";
  EXPECT_NE(help.find("i o u line step/next/out  v source"), std::string::npos) << help;
}

}  // namespace
}  // namespace labsim::tui
