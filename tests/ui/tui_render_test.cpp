// The terminal UI's drawing as text: display cells, device panels, layout.
#include "sim/frontends/tui/tui_render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace labsim::tui {
namespace {

Display::Frame frame_of(const std::vector<std::pair<int, int>>& pixels) {
  Display::Frame f;
  for (auto [x, y] : pixels) f.set(size_t(y - 1) * Display::kWidth + (x - 1));
  return f;
}

// A 4 x 4 square outline with its top left corner at (5, 2).
Display::Frame square_at_5_2() {
  std::vector<std::pair<int, int>> px;
  for (int x = 5; x <= 8; ++x) px.push_back({x, 2}), px.push_back({x, 5});
  for (int y = 3; y <= 4; ++y) px.push_back({5, y}), px.push_back({8, y});
  return frame_of(px);
}

TEST(Braille, EachPixelOfACellIsItsOwnDot) {
  // Dots 1 2 3 7 run down the left column, 4 5 6 8 down the right.
  struct Case {
    int dx, dy;
    char32_t glyph;
  } cases[] = {{0, 0, U'⠁'}, {0, 1, U'⠂'}, {0, 2, U'⠄'}, {0, 3, U'⡀'},
               {1, 0, U'⠈'}, {1, 1, U'⠐'}, {1, 2, U'⠠'}, {1, 3, U'⢀'}};
  for (const Case& c : cases) {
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
  EXPECT_EQ(lines[0], "  ⡖⢲");
  EXPECT_EQ(lines[1], "  ⠉⠉");
  for (int y = 2; y < 15; ++y) EXPECT_EQ(lines[y], "") << "row " << y;
  EXPECT_EQ(lines[15], std::string(63, ' ') + "⢀");

  Canvas ascii = render_display(f, DisplayMode::kBraille, Charset::kAscii);
  EXPECT_EQ(ascii.line(0), "  ##");
  EXPECT_EQ(ascii.line(1), "  ##");
}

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
  EXPECT_EQ(box.lines(), (std::vector<std::string>{"┌ t ───┐", "│ab    │", "└──────┘"}));
  EXPECT_EQ(frame_box(inner, "", Charset::kAscii).line(0), "+------+");
}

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

TEST(TwoDigit, TensLeftOnesRight) {
  Canvas c = render_two_digit(0x42, Charset::kUnicode);
  EXPECT_EQ(c.lines(), (std::vector<std::string>{"       ━━━", "┃   ┃     ┃", " ━━━   ━━━", "    ┃ ┃", "       ━━━",
                                                 "0x42"}));
}

TEST(Keypad, KeyTableLayoutWithHeldKeysMarked) {
  uint16_t held = (1u << 0x6) | (1u << 0xA) | (1u << 0x0);
  Canvas c = render_keypad(held, 0);
  EXPECT_EQ(c.lines(), (std::vector<std::string>{" 1  2  3 [A]", " 4  5 [6] B", " 7  8  9  C", " E [0] F  D"}));
  EXPECT_EQ(c.style_at(7, 1), Style::kHeld);  // the 6
  EXPECT_EQ(c.style_at(4, 1), Style::kNormal);  // the 5
  EXPECT_EQ(render_keypad(0, 1u << 0xD).line(3), " E  0  F <D>");
}

TEST(Keypad, ClicksHitTheKeyDrawnThere) {
  Canvas c = render_keypad(0, 0);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 12; ++x) {
      int code = keypad_key_at(x, y);
      ASSERT_GE(code, 0);
      EXPECT_EQ(c.at((x / 3) * 3 + 1, y), char32_t(kHex[code])) << "cell " << x << "," << y;
    }
  EXPECT_EQ(keypad_key_at(12, 0), -1);
  EXPECT_EQ(keypad_key_at(0, 4), -1);
  EXPECT_EQ(keypad_key_at(-1, 0), -1);
}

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
  m.cycles = 168'000'000;
  m.sim_mhz = 0.35;
  m.speed = 0.0021;
  return m;
}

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
      all += line + " ";
    }
    EXPECT_NE(all.find("switches"), std::string::npos);
    EXPECT_NE(all.find("x y z flags"), std::string::npos);
    EXPECT_EQ(all.find("keypad"), std::string::npos) << "no keypad wired";
  }
}

TEST(Status, SimulatedTime) {
  EXPECT_EQ(format_sim_time(168'000'000), "1.000 s");
  EXPECT_EQ(format_sim_time(1'680'000), "0.010 s");
  EXPECT_EQ(format_sim_time(168), "1.0 us");
}

}  // namespace
}  // namespace labsim::tui
