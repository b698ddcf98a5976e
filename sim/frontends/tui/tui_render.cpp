// Pure drawing of the terminal UI: display cells, device panels, the screen
// layout and the status and help lines.
#include "sim/frontends/tui/tui_render.h"
#include "sim/cpu/hex.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "sim/bus/scheduler.h"
#include "sim/devices/keypad.h"

namespace labsim::tui {

// ---------------------------------------------------------------------------
// Canvas

Canvas::Canvas(int width, int height)
    : width_(std::max(0, width)), height_(std::max(0, height)), cells_(size_t(width_) * height_) {}

namespace {

// Decodes one code point from UTF-8 at `i`, advancing it; bad bytes give '?'.
char32_t next_code_point(const std::string& s, size_t& i) {
  // The caller must pass i < s.size(). At least one byte is consumed on each call, so the loop in
  // Canvas::put ends on malformed text too.
  unsigned char c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  // The lead byte tells how many continuation bytes follow. A stray continuation byte (0x80-0xBF)
  // gives -1 and is consumed alone as one '?'.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  if (extra < 0) return U'?';
  // The mask keeps the payload bits of the lead byte: 0x1F for one extra byte, 0x0F for two, 0x07
  // for three.
  char32_t cp = c & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    // The offending byte is not consumed, so it starts the next character: 0xE2 followed by 'A'
    // gives '?' and then 'A'.
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return U'?';
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return cp;
}

}  // namespace

// Clips silently outside the canvas. put and blit write through here, so callers may draw partly
// off any edge, at negative coordinates too.
void Canvas::put_char(int x, int y, char32_t ch, Style style) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  cells_[size_t(y) * width_ + x] = Cell{ch, style};
}

// Each code point takes one cell and text never wraps; what runs past the right edge is dropped.
void Canvas::put(int x, int y, const std::string& text, Style style) {
  size_t i = 0;
  while (i < text.size()) put_char(x++, y, next_code_point(text, i), style);
}

// Changes only the styles and keeps the characters. Since put_char replaces the whole cell, a
// restyling must come after the text it applies to.
void Canvas::set_style(int x, int y, int width, Style style) {
  if (y < 0 || y >= height_) return;
  for (int k = std::max(0, x); k < std::min(width_, x + width); ++k) cells_[size_t(y) * width_ + k].style = style;
}

// Blanks are copied as well, so the other canvas fully covers what lay beneath it.
void Canvas::blit(const Canvas& other, int x, int y) {
  for (int j = 0; j < other.height_; ++j)
    for (int i = 0; i < other.width_; ++i) {
      const Cell& c = other.cells_[size_t(j) * other.width_ + i];
      put_char(x + i, y + j, c.ch, c.style);
    }
}

char32_t Canvas::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return U' ';
  return cells_[size_t(y) * width_ + x].ch;
}

Style Canvas::style_at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return Style::kNormal;
  return cells_[size_t(y) * width_ + x].style;
}

// Trailing blanks are trimmed whatever their style, so a highlighted blank at the end of a row
// does not appear in the string. A row outside the canvas gives an empty string.
std::string Canvas::line(int y) const {
  std::string out;
  int end = width_;
  while (end > 0 && at(end - 1, y) == U' ') --end;
  for (int x = 0; x < end; ++x) out += utf8(at(x, y));
  return out;
}

std::vector<std::string> Canvas::lines() const {
  std::vector<std::string> out;
  for (int y = 0; y < height_; ++y) out.push_back(line(y));
  return out;
}

// Packs the code point into the shortest UTF-8 form, six bits per continuation byte. U+2500 takes
// the three-byte branch and becomes E2 94 80.
std::string utf8(char32_t ch) {
  std::string out;
  if (ch < 0x80) {
    out += static_cast<char>(ch);
  } else if (ch < 0x800) {
    out += static_cast<char>(0xC0 | (ch >> 6));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else if (ch < 0x10000) {
    out += static_cast<char>(0xE0 | (ch >> 12));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (ch >> 18));
    out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  }
  return out;
}

// Counts the bytes that are not continuation bytes, which for well-formed UTF-8 equals the number
// of cells Canvas::put uses. Layout sums must use this rather than size(), since one box-drawing
// character is three bytes but one cell.
int text_width(const std::string& text) {
  int n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// The display

char32_t braille_cell(const Display::Frame& frame, int x, int y) {
  // Braille dot numbering: dots 1-3 and 7 down the left column, 4-6 and 8
  // down the right one; dot n is bit n-1 of the offset from U+2800.
  static constexpr uint8_t kLeft[4] = {0x01, 0x02, 0x04, 0x40};
  static constexpr uint8_t kRight[4] = {0x08, 0x10, 0x20, 0x80};
  // x and y are the 1-based pixel at the cell's top left; the cell covers two columns and four
  // rows. With only (x, y) and (x + 1, y + 3) lit, the bits are 0x01 | 0x80 and the result is
  // U+2881.
  unsigned bits = 0;
  for (int r = 0; r < 4; ++r) {
    auto lit = [&](int px, int py) {
      // The range test must come before the frame access. Pixels outside the display count as
      // dark, so a cell may overhang the edge.
      return px >= 1 && px <= Display::kWidth && py >= 1 && py <= Display::kHeight &&
             frame[size_t(py - 1) * Display::kWidth + (px - 1)];
    };
    if (lit(x, y + r)) bits |= kLeft[r];
    if (lit(x + 1, y + r)) bits |= kRight[r];
  }
  return 0x2800 + bits;
}

// One cell shows 1x2 pixels in half blocks and 2x4 in braille. Half blocks asked for with the
// ASCII charset fall through to the 2x4 grid, so the canvas size depends on the charset as well as
// the mode.
Canvas render_display(const Display::Frame& frame, DisplayMode mode, Charset charset) {
  auto lit = [&](int x, int y) { return frame[size_t(y - 1) * Display::kWidth + (x - 1)]; };
  if (mode == DisplayMode::kHalfBlocks && charset == Charset::kUnicode) {
    Canvas c(Display::kWidth, Display::kHeight / 2);
    for (int cy = 0; cy < c.height(); ++cy)
      for (int x = 1; x <= Display::kWidth; ++x) {
        // Pixel rows are 1-based: cell row 0 joins rows 1 and 2, cell row 1 joins rows 3 and 4.
        bool top = lit(x, 2 * cy + 1), bottom = lit(x, 2 * cy + 2);
        char32_t ch = top && bottom ? U'█' : top ? U'▀' : bottom ? U'▄' : U' ';
        c.put_char(x - 1, cy, ch, Style::kLit);
      }
    return c;
  }
  Canvas c(Display::kWidth / 2, Display::kHeight / 4);
  for (int cy = 0; cy < c.height(); ++cy)
    for (int cx = 0; cx < c.width(); ++cx) {
      char32_t ch = braille_cell(frame, 2 * cx + 1, 4 * cy + 1);
      // An empty pattern becomes a plain space so that Canvas::line can trim it. In ASCII any lit
      // dot among the eight turns the whole cell into '#'.
      if (ch == 0x2800) ch = U' ';
      else if (charset == Charset::kAscii) ch = U'#';
      c.put_char(cx, cy, ch, Style::kLit);
    }
  return c;
}

// The result is two cells larger each way and the content starts at (1, 1). Panel's default insets
// rely on that offset.
Canvas frame_box(const Canvas& inner, const std::string& title, Charset charset) {
  bool u = charset == Charset::kUnicode;
  Canvas c(inner.width() + 2, inner.height() + 2);
  int w = c.width(), h = c.height();
  for (int x = 1; x < w - 1; ++x) {
    c.put_char(x, 0, u ? U'─' : U'-', Style::kDim);
    c.put_char(x, h - 1, u ? U'─' : U'-', Style::kDim);
  }
  for (int y = 1; y < h - 1; ++y) {
    c.put_char(0, y, u ? U'│' : U'|', Style::kDim);
    c.put_char(w - 1, y, u ? U'│' : U'|', Style::kDim);
  }
  c.put_char(0, 0, u ? U'┌' : U'+', Style::kDim);
  c.put_char(w - 1, 0, u ? U'┐' : U'+', Style::kDim);
  c.put_char(0, h - 1, u ? U'└' : U'+', Style::kDim);
  c.put_char(w - 1, h - 1, u ? U'┘' : U'+', Style::kDim);
  if (!title.empty() && w > 4) {
    std::string t = " " + title + " ";
    // The title may fill columns 1 to w - 2, which leaves both corners intact.
    if (text_width(t) > w - 2) t = t.substr(0, size_t(w - 2));
    c.put(1, 0, t, Style::kDim);
  }
  c.blit(inner, 1, 1);
  return c;
}

// ---------------------------------------------------------------------------
// Devices

uint8_t hex_segments(unsigned digit) {
  static constexpr uint8_t kTable[16] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07,
                                         0x7F, 0x6F, 0x77, 0x7C, 0x39, 0x5E, 0x79, 0x71};
  // Bit n is the segment that render_segments draws for bit n, from a at bit 0 to g at bit 6. A
  // digit above 15 gives a blank pattern.
  return digit < 16 ? kTable[digit] : 0;
}

namespace {

// Drawing and hit testing both clamp through here, so an out-of-range scale yields the same
// geometry on both sides.
int clamp_scale(int scale) { return std::clamp(scale, 1, kMaxScale); }

// The seven-segment digit's size at a scale: segments `across` cells wide
// and `down` lines tall.
struct SegmentSize {
  // The width adds a column on each side for the vertical segments, and the height adds the three
  // horizontal rows. Scale 1 gives 5x5 cells and scale 2 gives 8x7.
  int across, down;
  int width() const { return across + 2; }
  int height() const { return 2 * down + 3; }
};
SegmentSize segment_size(int scale) { return {3 * scale, scale}; }

}  // namespace

// Draws only the lit segments; unlit ones stay blank. Bits 0 to 6 are segments a to g and bit 7 is
// the decimal point.
Canvas render_segments(uint8_t pattern, Charset charset, int scale) {
  bool u = charset == Charset::kUnicode;
  const SegmentSize z = segment_size(clamp_scale(scale));
  auto on = [&](int bit) { return (pattern >> bit) & 1; };
  Canvas c(z.width(), z.height());
  auto horizontal = [&](int y, int bit) {
    if (!on(bit)) return;
    for (int x = 1; x <= z.across; ++x) c.put_char(x, y, u ? U'━' : U'-', Style::kLit);
  };
  auto vertical = [&](int x, int y0, int bit) {
    if (!on(bit)) return;
    for (int y = y0; y < y0 + z.down; ++y) c.put_char(x, y, u ? U'┃' : U'|', Style::kLit);
  };
  // At scale 2 these are 7, 3 and 6: the upper verticals fill rows 1-2, the lower ones rows 4-5,
  // and the horizontals rows 0, 3 and 6.
  const int right = z.across + 1, middle = z.down + 1, bottom = 2 * z.down + 2;
  horizontal(0, 0);             // a
  vertical(right, 1, 1);        // b
  vertical(right, middle + 1, 2);  // c
  horizontal(bottom, 3);        // d
  vertical(0, middle + 1, 4);   // e
  vertical(0, 1, 5);            // f
  horizontal(middle, 6);        // g
  // No segment reaches the bottom right corner, so the point never overwrites one.
  if (on(7)) c.put_char(right, bottom, u ? U'●' : U'.', Style::kLit);
  return c;
}

unsigned keypad_code(int row, int col) {
  // Masking keeps the table index within 0-15 for any row and column. The returned code also
  // serves as the bit number in the held and toggled masks.
  return Keypad::kKeyTable[(row & 3) * 4 + (col & 3)];
}

namespace {

// A key's box on the keypad grid (scale 2 and up): inside size, without the
// grid lines.
struct KeyBox {
  int w, h;
};
// Valid from scale 2, where a key is 5x1 inside. Scale 1 would give a height of -1 and hence a row
// pitch of 0, which keypad_key_at would divide by, so both users handle scale 1 separately.
KeyBox key_box(int scale) { return {2 * scale + 1, 2 * scale - 3}; }

}  // namespace

// A key that is both held and toggled shows as held. keypad_key_at mirrors this geometry, so the
// two must change together.
Canvas render_keypad(uint16_t keys_held, uint16_t keys_toggled, int scale, Charset charset) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  scale = clamp_scale(scale);
  if (scale == 1) {
    // The compact form has no grid lines: each key is three cells wide and one row tall.
    Canvas c(12, 4);
    for (int r = 0; r < 4; ++r)
      for (int col = 0; col < 4; ++col) {
        unsigned code = keypad_code(r, col);
        bool held = (keys_held >> code) & 1;
        bool toggled = (keys_toggled >> code) & 1;
        // All three templates are three characters long, and the middle one is replaced by the
        // key's hex digit.
        std::string cell = held ? "[ ]" : toggled ? "< >" : "   ";
        cell[1] = kHex[code];
        c.put(col * 3, r, cell, held ? Style::kHeld : Style::kNormal);
      }
    return c;
  }
  const bool u = charset == Charset::kUnicode;
  const KeyBox k = key_box(scale);
  const int pitch_x = k.w + 1, pitch_y = k.h + 1;
  // The extra row and column close the grid on the right and at the bottom. At scale 2 the pitches
  // are 6 and 2, so the canvas is 25x9.
  Canvas c(4 * pitch_x + 1, 4 * pitch_y + 1);
  // The grid: lines at every pitch, crossings where two meet.
  for (int y = 0; y < c.height(); ++y)
    for (int x = 0; x < c.width(); ++x) {
      bool on_x = x % pitch_x == 0, on_y = y % pitch_y == 0;
      if (!on_x && !on_y) continue;
      char32_t ch;
      if (!u) {
        ch = on_x && on_y ? U'+' : on_x ? U'|' : U'-';
      } else if (!on_x) {
        ch = U'─';
      } else if (!on_y) {
        ch = U'│';
      } else {
        // Which arms a crossing has: up, down, left, right.
        bool up = y > 0, down = y < c.height() - 1, left = x > 0, right = x < c.width() - 1;
        static constexpr char32_t kCross[16] = {
            U' ', U'─', U'─', U'─', U'│', U'┌', U'┐', U'┬', U'│', U'└', U'┘', U'┴', U'│', U'├', U'┤', U'┼'};
        // Each arm is one bit of the index. The top left corner has only down and right, so 4 | 1
        // = 5 picks the corner piece; an inner crossing has all four and picks entry 15.
        ch = kCross[(up ? 8 : 0) | (down ? 4 : 0) | (left ? 2 : 0) | (right ? 1 : 0)];
      }
      c.put_char(x, y, ch, Style::kDim);
    }
  for (int r = 0; r < 4; ++r)
    for (int col = 0; col < 4; ++col) {
      unsigned code = keypad_code(r, col);
      bool held = (keys_held >> code) & 1;
      bool toggled = (keys_toggled >> code) & 1;
      int x0 = col * pitch_x + 1, y0 = r * pitch_y + 1;
      // The highlight fills the whole inside of the box, not just the label, and stops short of
      // the grid lines.
      if (held)
        for (int y = y0; y < y0 + k.h; ++y) c.set_style(x0, y, k.w, Style::kHeld);
      std::string label = held ? "[ ]" : toggled ? "< >" : "   ";
      label[1] = kHex[code];
      c.put(x0 + k.w / 2 - 1, y0 + k.h / 2, label, held ? Style::kHeld : Style::kNormal);
    }
  return c;
}

// Takes a position relative to the keypad drawing's own corner and returns the key code, or -1 for
// no key. The scale must be the one the keypad was drawn at.
int keypad_key_at(int x, int y, int scale) {
  scale = clamp_scale(scale);
  if (scale == 1) {
    // Negative positions must be refused before the division, since -1 / 3 is 0 in C++ and would
    // hit the first column.
    if (x < 0 || y < 0 || x >= 12 || y >= 4) return -1;
    return int(keypad_code(y, x / 3));
  }
  const KeyBox k = key_box(scale);
  const int pitch_x = k.w + 1, pitch_y = k.h + 1;
  // The bound leaves out the closing line at 4 * pitch; the test below rejects the other lines. At
  // scale 2, (8, 3) passes both and lands on row 1, column 1.
  if (x < 0 || y < 0 || x >= 4 * pitch_x || y >= 4 * pitch_y) return -1;
  if (x % pitch_x == 0 || y % pitch_y == 0) return -1;  // a grid line
  return int(keypad_code(y / pitch_y, x / pitch_x));
}

namespace {

std::string hex_byte(uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

// The cells between neighbouring LEDs or switches at a scale.
int bit_pitch(int scale) { return clamp_scale(scale); }
// The cells between neighbouring flip-flops at a scale.
int flag_pitch(int scale) { return 4 + 2 * (clamp_scale(scale) - 1); }

}  // namespace

// Bit 7 is on the left. The last lamp is at column 7 * p, then come a blank and the four
// characters of the hex value, hence a width of 7 * p + 6.
Canvas render_leds(uint8_t value, Charset charset, int scale) {
  bool u = charset == Charset::kUnicode;
  const int p = bit_pitch(scale);
  Canvas c(7 * p + 6, 2);
  for (int k = 0; k < 8; ++k) {
    bool on = (value >> (7 - k)) & 1;
    c.put_char(k * p, 0, on ? (u ? U'●' : U'O') : (u ? U'○' : U'.'), on ? Style::kLit : Style::kDim);
    c.put_char(k * p, 1, char32_t('7' - k), Style::kDim);
  }
  c.put(7 * p + 2, 0, hex_byte(value));
  return c;
}

Canvas render_switches(uint8_t value, Charset charset, int scale) {
  bool u = charset == Charset::kUnicode;
  const int p = bit_pitch(scale);
  Canvas c(std::max(7 * p + 6, 11), 3);
  for (int k = 0; k < 8; ++k) {
    int bit = 7 - k;
    bool on = (value >> bit) & 1;
    c.put_char(k * p, 0, on ? (u ? U'▲' : U'1') : (u ? U'▽' : U'0'), on ? Style::kLit : Style::kDim);
    // The key label is looked up by bit number, not by column, so it stays with its switch
    // although the bits run right to left.
    c.put_char(k * p, 1, char32_t(kSwitchKeys[bit]), Style::kDim);
  }
  c.put(7 * p + 2, 0, hex_byte(value));
  c.put(0, 2, "keys F8..F1", Style::kDim);
  return c;
}

// Inverse of render_switches for its first two rows; the hint row does not react. Each switch owns
// the p cells from its symbol on: at scale 2, x = 5 gives 7 - 2 = bit 5.
int switch_at(int x, int y, int scale) {
  const int p = bit_pitch(scale);
  if (y < 0 || y > 1 || x < 0 || x >= 8 * p) return -1;
  return 7 - x / p;
}

// Flip-flop 0 is on the left, the opposite of the LED and switch order. Each one takes up to three
// cells, and the rest of the pitch is a gap.
Canvas render_flags(uint8_t flags, Charset charset, int scale) {
  bool u = charset == Charset::kUnicode;
  const int q = flag_pitch(scale);
  Canvas c(2 * q + 4, 2);
  for (int k = 0; k < 3; ++k) {
    bool on = (flags >> k) & 1;
    c.put(k * q, 0, std::to_string(k), Style::kDim);
    c.put_char(k * q + 1, 0, on ? (u ? U'●' : U'*') : (u ? U'○' : U'.'), on ? Style::kLit : Style::kDim);
    c.put(k * q, 1, std::string("[") + kFlagKeys[k] + "]", Style::kDim);
  }
  return c;
}

int flag_at(int x, int y, int scale) {
  const int q = flag_pitch(scale);
  if (y < 0 || y > 1 || x < 0) return -1;
  int k = x / q;
  // Clicks in the gap between flip-flops miss. At scale 1 the pitch is 4, so x = 5 hits flip-flop
  // 1 and x = 3 hits none.
  return k < 3 && x % q < 3 ? k : -1;
}

// The high nibble is the left digit: 0x42 shows 4 and 2. Nibbles are drawn as hex digits, so
// values above 9 are not blanked.
Canvas render_two_digit(uint8_t packed, Charset charset, int scale) {
  const SegmentSize z = segment_size(clamp_scale(scale));
  Canvas c(2 * z.width() + 1, z.height() + 1);
  c.blit(render_segments(hex_segments(packed >> 4), charset, scale), 0, 0);
  c.blit(render_segments(hex_segments(packed & 0xF), charset, scale), z.width() + 1, 0);
  c.put(0, z.height(), hex_byte(packed), Style::kDim);
  return c;
}

// ---------------------------------------------------------------------------
// The CPU

namespace {

// Eight digits without the prefix: the panel's columns are narrow.
std::string hex_word(uint32_t v) { return hex32(v).substr(2); }

// Lines of at most `width` cells from `text`, broken at blanks where one
// comes late enough (else mid-word), at most `max_lines`; the last ends in
// "..." when text is left over.
std::vector<std::string> wrap(const std::string& text, int width, int max_lines) {
  // width must be greater than 3, because the ellipsis step subtracts 3 from it. Cuts are made by
  // byte, which matches cells for ASCII text.
  std::vector<std::string> out;
  std::string rest = text;
  while (!rest.empty() && int(out.size()) < max_lines) {
    if (text_width(rest) <= width) {
      out.push_back(rest);
      rest.clear();
      break;
    }
    // The search includes index width itself, so a word that exactly fills the line is kept whole:
    // at width 10, "breakpoint main" splits into "breakpoint" and "main".
    size_t cut = rest.rfind(' ', size_t(width));
    // A blank in the first half would leave a mostly empty line, so the text is then cut at the
    // full width instead.
    if (cut == std::string::npos || cut < size_t(width) / 2) cut = size_t(width);
    out.push_back(rest.substr(0, cut));
    rest = rest.substr(cut);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  }
  if (!rest.empty() && !out.empty()) {
    std::string& last = out.back();
    // Makes room for the three dots so that the last line stays within width. A line that is
    // already short enough keeps all its text.
    if (int(last.size()) > width - 3) last.resize(size_t(width - 3));
    last += "...";
  }
  return out;
}

}  // namespace

Canvas render_locals(const LocalsModel& locals) {
  Canvas c(kCpuWidth, kCpuHeight);
  c.put(0, 0, locals.function.empty() ? "no debug information here" : locals.function, Style::kTitle);
  // Each line wrapped to the width, its further rows indented, at most
  // kLocalRows rows of one (the rest cut, marked "~").
  constexpr int kLocalRows = 3;
  std::vector<std::pair<std::string, Style>> rows;
  for (const std::string& line : locals.lines) {
    const Style style = line.find("<optimized out>") != std::string::npos ? Style::kDim : Style::kNormal;
    std::string rest = line;
    for (int k = 0; k < kLocalRows && !rest.empty(); ++k) {
      const std::string indent = k == 0 ? "" : "  ";
      const size_t room = size_t(kCpuWidth) - indent.size();
      if (rest.size() <= room) {
        rows.push_back({indent + rest, style});
        rest.clear();
      } else if (k == kLocalRows - 1) {
        rows.push_back({indent + rest.substr(0, room - 1) + "~", style});
        rest.clear();
      } else {
        rows.push_back({indent + rest.substr(0, room), style});
        rest = rest.substr(room);
      }
    }
  }
  int y = 1;
  for (size_t i = 0; i < rows.size() && y < kCpuHeight; ++i, ++y) {
    // The last row that fits says how many more there are.
    if (y == kCpuHeight - 1 && rows.size() - i > 1) {
      c.put(0, y, "... " + std::to_string(rows.size() - i) + " more rows", Style::kDim);
      break;
    }
    c.put(0, y, rows[i].first, rows[i].second);
  }
  if (locals.lines.empty() && !locals.function.empty()) c.put(0, 1, "no arguments or locals", Style::kDim);
  return c;
}

// Condenses the position to one line; compose_screen shows it for a stopped program when the CPU
// panel has no room.
std::string pc_line(const CpuModel& cpu) {
  std::string line = "pc " + hex_word(cpu.regs[15]);
  if (!cpu.where.empty()) line += " " + cpu.where;
  return line + "  " + cpu.instruction;
}

Canvas render_cpu(const CpuModel& cpu) {
  static const char* const kNames[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                         "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
  // The rows are fixed: registers in 0-7, xPSR in 8, location in 9, instruction in 10-11 and
  // breakpoints in 12-13. The two-line limits given to wrap keep each block out of the next.
  Canvas c(kCpuWidth, kCpuHeight);
  for (int row = 0; row < 8; ++row)
    for (int half = 0; half < 2; ++half) {
      // Registers run down two columns of eight: row 5 of the right half is n = 13, sp, at cell
      // 14.
      int n = row + 8 * half, x = 14 * half;
      c.put(x, row, kNames[n], Style::kDim);
      bool changed = (cpu.changed >> n) & 1;
      c.put(x + 4, row, hex_word(cpu.regs[size_t(n)]), changed ? Style::kLit : Style::kNormal);
    }
  // xPSR: N Z C V in bits 31-28, the exception number (IPSR) in bits 0-8.
  c.put(0, 8, "xpsr", Style::kDim);
  c.put(5, 8, hex_word(cpu.xpsr));
  static constexpr char kFlags[] = "NZCV";
  for (int k = 0; k < 4; ++k) {
    bool set = (cpu.xpsr >> (31 - k)) & 1;
    // A set flag is upper case and a clear one lower case, so the state can be read without
    // colour. An xPSR of 0x60000000 shows "nZCv".
    c.put_char(14 + k, 8, char32_t(set ? kFlags[k] : kFlags[k] - 'A' + 'a'), set ? Style::kLit : Style::kDim);
  }
  unsigned exception = cpu.xpsr & 0x1FF;
  // Exception number 0 means thread mode; any other value is the active exception.
  c.put(19, 8, exception ? "exc " + std::to_string(exception) : std::string("thread"), Style::kDim);

  c.put(0, 9, "at", Style::kDim);
  c.put(3, 9, cpu.where.empty() ? hex_word(cpu.regs[15]) : cpu.where);
  std::vector<std::string> insn = wrap(cpu.instruction, kCpuWidth - 2, 2);
  for (size_t i = 0; i < insn.size(); ++i) c.put(2, 10 + int(i), insn[i], Style::kLit);

  std::string breaks;
  for (const std::string& b : cpu.breakpoints) breaks += (breaks.empty() ? "" : " ") + b;
  if (breaks.empty()) breaks = "none (p sets one)";
  // The word "break" is wrapped together with the list so that the first line's width accounts for
  // it. Its five cells are dimmed afterwards, because put would reset the style.
  std::vector<std::string> lines = wrap("break " + breaks, kCpuWidth, 2);
  for (size_t i = 0; i < lines.size(); ++i) c.put(0, 12 + int(i), lines[i]);
  c.set_style(0, 12, 5, Style::kDim);
  return c;
}

// ---------------------------------------------------------------------------
// Status and help

std::string format_sim_time(uint64_t cycles) {
  double s = double(cycles) / double(Scheduler::kCpuHz);
  char buf[32];
  // Times below a millisecond would vanish in three decimals of a second, so they switch to
  // microseconds: 0.25 s gives "0.250 s" and 0.0005 s gives "500.0 us".
  if (s >= 1e-3) std::snprintf(buf, sizeof buf, "%.3f s", s);
  else std::snprintf(buf, sizeof buf, "%.1f us", s * 1e6);
  return buf;
}

namespace {

std::string format_speed(double speed) {
  // Zero or a negative speed stands for running without pacing.
  if (speed <= 0) return "unpaced";
  char buf[32];
  if (speed >= 0.1) std::snprintf(buf, sizeof buf, "x%.3g", speed);
  else std::snprintf(buf, sizeof buf, "x%.2g", speed);
  return buf;
}

}  // namespace

std::string warning_line(const ScreenModel& m) {
  if (m.warnings.empty()) return "";
  // The empty check above must come first, or this would divide by zero. warning_shown may count
  // past the end: with three warnings, 4 wraps to index 1 and shows as "warning 2 of 3".
  const size_t k = m.warning_shown % m.warnings.size();
  if (m.warnings.size() == 1) return "warning: " + m.warnings[0];
  return "warning " + std::to_string(k + 1) + " of " + std::to_string(m.warnings.size()) + ": " + m.warnings[k];
}

std::string status_line(const ScreenModel& m) {
  char mhz[32];
  std::snprintf(mhz, sizeof mhz, "%.2f MHz", m.sim_mhz);
  // The program name must stay first, because compose_screen restyles that many leading cells as
  // the title.
  std::string line = m.program + "  " + m.state + "  t " + format_sim_time(m.cycles) + "  " +
                     std::to_string(m.cycles) + " cyc  " + mhz + "  speed " + format_speed(m.speed);
  // A rate of zero or less is left out; others are rounded to the nearest whole number, so 29.6
  // shows as 30.
  if (m.fps > 0) line += "  " + std::to_string(int(m.fps + 0.5)) + " fps";
  return line;
}

std::vector<std::string> help_lines(const ScreenModel& m, int cols) {
  std::vector<std::string> items;
  if (m.devices.has_keypad) {
    items.push_back("0-9 a-f keypad");
    items.push_back(m.toggle_mode ? "t sticky keys:ON" : "t sticky keys");
  }
  if (m.devices.has_switches) items.push_back("!..* or F1-F8 switches");
  if (m.devices.has_flipflop) items.push_back("x y z flags");
  items.push_back("space run/pause");
  items.push_back("s step");
  if (m.has_lines) items.push_back("i o u line step/next/out  v source");
  items.push_back(m.has_display ? ", < back" : ", back");
  if (m.cpu) items.push_back("p breakpoint");
  if (m.cpu) items.push_back(m.locals ? "m registers" : "m locals");
  items.push_back("+/- speed");
  items.push_back("r restart");
  if (m.warnings.size() > 1) items.push_back("w warnings");
  if (m.has_display) items.push_back("[ ] frames  l live");
  items.push_back("q quit");
  std::vector<std::string> lines(1);
  for (const std::string& item : items) {
    std::string& cur = lines.back();
    if (!cur.empty() && text_width(cur) + 2 + text_width(item) > cols) lines.emplace_back();
    if (!lines.back().empty()) lines.back() += "  ";
    lines.back() += item;
  }
  return lines;
}

Canvas render_source(const SourceModel& src, int width, int height, Charset cs) {
  Canvas inner(std::max(1, width - 2), std::max(1, height - 2));
  const int rows = inner.height(), cols = inner.width();
  if (!src.error.empty()) {
    // The sentence, wrapped, and the line the pc is at.
    int y = 0;
    std::string text = src.error + ".";
    while (!text.empty() && y < rows) {
      size_t cut = text.size() <= size_t(cols) ? text.size() : text.rfind(' ', size_t(cols));
      if (cut == std::string::npos || cut == 0) cut = std::min(text.size(), size_t(cols));
      inner.put(0, y++, text.substr(0, cut), Style::kAlert);
      text = text.substr(std::min(text.size(), cut + 1));
    }
    if (src.current && y < rows) inner.put(0, y, "the pc is at line " + std::to_string(src.current), Style::kDim);
  } else if (src.current == 0) {
    inner.put(0, 0, "no source line at the pc (start-up code or a library routine)", Style::kDim);
  } else {
    const int total = int(src.lines.size());
    int first = std::max(1, int(src.current) - rows / 3);
    first = std::max(1, std::min(first, total - rows + 1));
    const int digits = int(std::to_string(std::max(total, 1)).size());
    for (int y = 0; y < rows && first + y <= total; ++y) {
      const uint32_t n = uint32_t(first + y);
      const bool here = n == src.current;
      const bool bp = std::find(src.breakpoints.begin(), src.breakpoints.end(), n) != src.breakpoints.end();
      std::string number = std::to_string(n);
      number.insert(0, size_t(digits) - number.size(), ' ');
      std::string text;
      for (char ch : src.lines[n - 1]) {
        if (ch == '\t') text.append(8 - text.size() % 8, ' ');
        else if (ch != '\r') text += ch;
      }
      inner.put(0, y, here ? ">" : " ", Style::kLit);
      inner.put(1, y, bp ? "*" : " ", Style::kAlert);
      inner.put(2, y, number + " ", here ? Style::kLit : Style::kDim);
      inner.put(3 + digits, y, text, here ? Style::kLit : Style::kNormal);
      if (here) inner.set_style(3 + digits, y, cols - 3 - digits, Style::kLit);
    }
  }
  return frame_box(inner, "source " + src.title, cs);
}

// ---------------------------------------------------------------------------
// Layout

namespace {

// Sizes with the frame included: for the 128x64 display, 66x18 in braille and 130x34 in half
// blocks.
constexpr int kBrailleW = Display::kWidth / 2 + 2, kBrailleH = Display::kHeight / 4 + 2;
constexpr int kHalfW = Display::kWidth + 2, kHalfH = Display::kHeight / 2 + 2;
// Panels grow only on a terminal at least this large; up to it the screen
// is laid out as on the standard 80 x 24.
constexpr int kGrowCols = 100, kGrowRows = 30;

// Tells compose_screen which origin in Layout to fill in once the panel is placed.
enum class PanelKind : uint8_t { kKeypad, kSwitches, kLeds, kDigit, kTwoDigit, kFlags, kCpu };

struct Panel {
  Canvas canvas;
  PanelKind kind;
  int inset_x = 1, inset_y = 1;  // where the part's drawing starts inside the panel
};

// The framed device panels of the wiring at a scale, in the order they are shown.
std::vector<Panel> device_panels(const ScreenModel& m, int scale) {
  // Builds the panels afresh for each scale that arrange tries, since their sizes are known only
  // after drawing.
  std::vector<Panel> panels;
  const DeviceView& d = m.devices;
  const Charset cs = m.charset;
  if (d.has_keypad) {
    Canvas pad = render_keypad(d.keys_held, m.keys_toggled, scale, cs);
    if (scale == 1) {
      panels.push_back({frame_box(pad, "keypad", cs), PanelKind::kKeypad});
    } else {
      // The grid is its own frame: the title goes above it.
      Canvas c(pad.width(), pad.height() + 1);
      c.put(1, 0, "keypad", Style::kDim);
      c.blit(pad, 0, 1);
      // Without a surrounding frame the grid starts at column 0, one row below the title. These
      // insets keep keypad_x and keypad_y on the grid's corner, as keypad_key_at expects.
      panels.push_back({c, PanelKind::kKeypad, 0, 1});
    }
  }
  if (d.has_switches)
    panels.push_back({frame_box(render_switches(d.switches, cs, scale), "switches", cs), PanelKind::kSwitches});
  if (d.has_leds) panels.push_back({frame_box(render_leds(d.leds, cs, scale), "LEDs", cs), PanelKind::kLeds});
  if (d.has_segment) {
    Canvas digit = render_segments(d.segment, cs, scale);
    // The digit is centred by two cells on each side, which also gives the six-character caption
    // below it enough width.
    Canvas inner(digit.width() + 4, digit.height() + 1);
    inner.blit(digit, 2, 0);
    std::string caption = hex_byte(d.segment) + " " + (d.segment_char == ' ' ? std::string("-") : std::string(1, d.segment_char));
    inner.put(0, digit.height(), caption, Style::kDim);
    panels.push_back({frame_box(inner, "digit", cs), PanelKind::kDigit});
  }
  if (d.has_two_digit)
    panels.push_back({frame_box(render_two_digit(d.two_digit, cs, scale), "2 digits", cs), PanelKind::kTwoDigit});
  if (d.has_flipflop)
    panels.push_back({frame_box(render_flags(d.flags, cs, scale), "flip-flops", cs), PanelKind::kFlags});
  return panels;
}

Panel cpu_panel(const ScreenModel& m) {
  Canvas inner(kCpuWidth + 1, kCpuHeight);  // a blank column keeps the text off the left edge
  if (m.locals) {
    inner.blit(render_locals(*m.locals), 1, 0);
    return {frame_box(inner, "locals", m.charset), PanelKind::kCpu};
  }
  inner.blit(render_cpu(*m.cpu), 1, 0);
  return {frame_box(inner, "CPU (hex)", m.charset), PanelKind::kCpu};
}

struct Placed {
  int x, y;
};

// Places panels in a column from (x, y) downwards while they fit in rows
// [y, bottom); returns their positions (x = -1 for the ones left out).
std::vector<Placed> place_column(const std::vector<Panel>& panels, int x, int y, int bottom) {
  // The result has one entry per panel in the same order. A panel that does not fit leaves y
  // alone, so a shorter one may still follow: heights 6, 16 and 5 from row 1 with bottom 20 give
  // rows 1, none and 7.
  std::vector<Placed> out;
  for (const Panel& p : panels) {
    if (y + p.canvas.height() <= bottom) {
      out.push_back({x, y});
      y += p.canvas.height();
    } else {
      out.push_back({-1, -1});
    }
  }
  return out;
}

// Places panels in rows from (x, y), left to right, wrapping at `cols`.
std::vector<Placed> place_rows(const std::vector<Panel>& panels, int x0, int y, int cols, int bottom) {
  std::vector<Placed> out;
  int x = x0, row_h = 0;
  for (const Panel& p : panels) {
    // Wraps only when the row already holds a panel; one too wide for an empty row is left out
    // instead of wrapping again.
    if (x > x0 && x + p.canvas.width() > cols) {
      x = x0;
      y += row_h + 1;
      row_h = 0;
    }
    if (y + p.canvas.height() <= bottom && x + p.canvas.width() <= cols) {
      out.push_back({x, y});
      // Panels stand two columns apart, and rows are separated by one blank line below the tallest
      // panel.
      x += p.canvas.width() + 2;
      row_h = std::max(row_h, p.canvas.height());
    } else {
      out.push_back({-1, -1});
    }
  }
  return out;
}

int column_width(const std::vector<Panel>& panels) {
  int w = 0;
  for (const Panel& p : panels) w = std::max(w, p.canvas.width());
  return w;
}

int column_height(const std::vector<Panel>& panels) {
  int h = 0;
  for (const Panel& p : panels) h += p.canvas.height();
  return h;
}

bool all_placed(const std::vector<Placed>& at) {
  // An empty list counts as placed, so a wiring without devices is accepted.
  return std::all_of(at.begin(), at.end(), [](const Placed& p) { return p.x >= 0; });
}

// Rows kept at the bottom: two info lines and the help lines.
int bottom_rows(size_t help_rows) { return 2 + int(help_rows); }

// The layout and every panel (the CPU panel last where shown) with its place.
struct Arrangement {
  // at[i] is the place of panels[i], so both lists must grow together.
  Layout layout;
  std::vector<Panel> panels;
  std::vector<Placed> at;
};

// The panels beside a display that ends at column `x0`: a column of device
// panels and the CPU panel below it or, where the column leaves no room
// below, beside it. Empty when they do not all fit.
std::optional<Arrangement> beside_display(const ScreenModel& m, Layout l, int scale, bool with_cpu, int cols,
                                          int body_top, int body_bottom) {
  Arrangement a;
  a.layout = l;
  a.layout.scale = scale;
  a.panels = device_panels(m, scale);
  const int x0 = l.devices_x, width = cols - x0, body_h = body_bottom - body_top;
  const int dev_w = column_width(a.panels), dev_h = column_height(a.panels);
  // Rejecting here means place_column below always places every panel, so its result needs no
  // check.
  if (dev_w > width || dev_h > body_h) return std::nullopt;
  a.at = place_column(a.panels, x0, body_top, body_bottom);
  if (!with_cpu) return a;
  Panel cpu = cpu_panel(m);
  const int cw = cpu.canvas.width(), ch = cpu.canvas.height();
  Placed where;
  // Stacking comes first. With 20 body rows, 10 rows of devices and a 16-row CPU panel, 26 exceeds
  // 20, so the panel goes to the right after a one-column gap if the width allows.
  if (cw <= width && dev_h + ch <= body_h) {
    where = {x0, body_top + dev_h};
  } else if ((dev_w ? dev_w + 1 : 0) + cw <= width && ch <= body_h) {
    where = {x0 + (dev_w ? dev_w + 1 : 0), body_top};
  } else {
    return std::nullopt;
  }
  a.panels.push_back(std::move(cpu));
  a.at.push_back(where);
  a.layout.cpu_shown = true;
  return a;
}

Arrangement arrange(const ScreenModel& m, size_t help_rows, int cols, int rows) {
  // Row 0 is the status line. On 24 rows with two help lines the body spans rows 1 to 19.
  const int body_top = 1, body_bottom = rows - bottom_rows(help_rows);
  const int body_h = body_bottom - body_top;
  const int max_scale = cols >= kGrowCols && rows >= kGrowRows ? kMaxScale : 1;
  const bool want_cpu = m.cpu.has_value();

  if (!m.has_display) {
    // Device panels (and the CPU panel) in rows, as large as they all fit.
    for (bool cpu : {true, false}) {
      // Every scale is tried with the CPU panel before it is given up, so showing it matters more
      // than larger device panels.
      if (cpu && !want_cpu) continue;
      for (int s = max_scale; s >= 1; --s) {
        Arrangement a;
        a.layout.devices_x = 1;
        a.layout.devices_y = body_top + 1;
        a.layout.scale = s;
        a.panels = device_panels(m, s);
        if (cpu) a.panels.push_back(cpu_panel(m));
        a.at = place_rows(a.panels, 1, body_top + 1, cols, body_bottom);
        // At the standard size without the CPU panel: the panels that fit.
        if (!all_placed(a.at) && !(s == 1 && !cpu)) continue;
        a.layout.cpu_shown = cpu;
        return a;
      }
    }
  }

  // The display with the panels beside it: the larger display where the
  // panels fit beside it, the CPU panel where the terminal has room for it,
  // then the panels as large as they fit.
  const bool unicode = m.charset == Charset::kUnicode;
  struct Option {
    DisplayMode mode;
    bool cpu;
  };
  const Option options[] = {{DisplayMode::kHalfBlocks, true},
                            {DisplayMode::kBraille, true},
                            {DisplayMode::kHalfBlocks, false},
                            {DisplayMode::kBraille, false}};
  for (const Option& o : options) {
    if (o.cpu && !want_cpu) continue;
    const bool half = o.mode == DisplayMode::kHalfBlocks;
    // render_display ignores half blocks in ASCII and returns the braille-sized grid, so reserving
    // half-block space would not match the drawing.
    if (half && !unicode) continue;
    const int w = half ? kHalfW : kBrailleW, h = half ? kHalfH : kBrailleH;
    if (cols < w || body_h < h) continue;
    Layout l;
    l.display_mode = o.mode;
    l.devices_x = half ? kHalfW + 1 : kBrailleW;
    l.devices_y = body_top;
    l.display_y = body_top;
    // Scales are tried inside one display option, so a larger display with small panels wins over
    // a smaller display with large ones.
    for (int s = max_scale; s >= 1; --s)
      if (auto a = beside_display(m, l, s, o.cpu, cols, body_top, body_bottom)) return *std::move(a);
  }

  // What does not all fit: the braille display with the panels that fit
  // beside it, or the panels alone below a word that the display needs more room.
  Arrangement a;
  // The last resort uses the smallest scale and does not try the CPU panel.
  a.panels = device_panels(m, 1);
  if (cols >= kBrailleW && body_h >= kBrailleH) {
    a.layout.display_mode = DisplayMode::kBraille;
    a.layout.devices_x = kBrailleW;
    a.layout.devices_y = body_top;
    a.layout.display_y = body_top;
    // Only the height is checked here; a panel wider than the remaining columns is clipped when
    // drawn.
    a.at = place_column(a.panels, a.layout.devices_x, a.layout.devices_y, body_bottom);
  } else {
    a.layout.display_fits = false;
    a.layout.devices_x = 1;
    // Leaves row 1 for the message that the terminal is too small, and a blank row under it.
    a.layout.devices_y = body_top + 2;
    a.at = place_rows(a.panels, a.layout.devices_x, a.layout.devices_y, cols, body_bottom);
  }
  return a;
}

}  // namespace

Layout choose_layout(const ScreenModel& m, int cols, int rows) {
  // Gives the same arrangement as compose_screen for the same model and size, but the keypad,
  // switch, flag and CPU origins are filled in only there.
  return arrange(m, help_lines(m, cols).size(), cols, rows).layout;
}

Canvas compose_screen(const ScreenModel& m, int cols, int rows, Layout* layout_out) {
  Canvas c(cols, rows);
  std::vector<std::string> help = help_lines(m, cols);
  Arrangement a = arrange(m, help.size(), cols, rows);
  Layout& l = a.layout;
  int body_bottom = rows - bottom_rows(help.size());

  c.put(0, 0, status_line(m), Style::kStatus);
  c.set_style(0, 0, text_width(m.program), Style::kTitle);

  if (m.has_display) {
    if (l.display_fits) {
      Canvas screen = render_display(m.frame, l.display_mode, m.charset);
      c.blit(frame_box(screen, "display 128x64  " + m.frame_label, m.charset), l.display_x, l.display_y);
    } else {
      c.put(0, 1, "terminal " + std::to_string(cols) + "x" + std::to_string(rows) +
                      " is too small for the display: it needs " + std::to_string(kBrailleW) + "x" +
                      std::to_string(kBrailleH + 1 + bottom_rows(help_lines(m, kBrailleW).size())),
            Style::kAlert);
    }
  }

  for (size_t i = 0; i < a.panels.size(); ++i) {
    if (a.at[i].x < 0) continue;
    const Panel& p = a.panels[i];
    c.blit(p.canvas, a.at[i].x, a.at[i].y);
    const int x = a.at[i].x + p.inset_x, y = a.at[i].y + p.inset_y;
    switch (p.kind) {
      case PanelKind::kKeypad: l.keypad_x = x, l.keypad_y = y; break;
      case PanelKind::kSwitches: l.switches_x = x, l.switches_y = y; break;
      case PanelKind::kFlags: l.flags_x = x, l.flags_y = y; break;
      case PanelKind::kCpu: l.cpu_x = a.at[i].x, l.cpu_y = a.at[i].y; break;
      default: break;
    }
  }

  // The source panel over the display's room (or below the panels of a
  // board without a display; over them where no room is left).
  if (m.source) {
    int x = 0, y = 1, w = cols, h = body_bottom - 1;
    if (m.has_display && l.display_fits) {
      w = l.devices_x;
    } else {
      int lowest = 1;
      for (size_t i = 0; i < a.panels.size(); ++i)
        if (a.at[i].x >= 0) lowest = std::max(lowest, a.at[i].y + a.panels[i].canvas.height());
      if (body_bottom - lowest >= 6) y = lowest, h = body_bottom - lowest;
    }
    if (w >= 20 && h >= 3) {
      c.blit(Canvas(w, h), x, y);
      c.blit(render_source(*m.source, w, h, m.charset), x, y);
    }
  }

  int info = body_bottom;
  if (!m.prompt.empty()) {
    // The line being typed, and under it what the last key told (the names
    // that Tab found) in place of the pace.
    c.put(0, info, m.prompt, Style::kStatus);
    c.put(0, info + 1, m.message.empty() ? m.pace_note : m.message, Style::kDim);
  } else {
    const std::string warning = warning_line(m);
    bool warned = false;
    if (!m.message.empty()) {
      c.put(0, info, m.message, m.alert ? Style::kAlert : Style::kNormal);
    } else if (!warning.empty()) {
      c.put(0, info, warning, Style::kAlert);
      warned = true;
    }
    // A stopped program shows where it stands even without the CPU panel.
    if (m.cpu && !l.cpu_shown && !m.running) c.put(0, info + 1, pc_line(*m.cpu));
    else if (!warning.empty() && !warned) c.put(0, info + 1, warning, Style::kAlert);
    else c.put(0, info + 1, m.pace_note, Style::kDim);
  }
  for (size_t i = 0; i < help.size(); ++i) c.put(0, rows - int(help.size()) + int(i), help[i], Style::kDim);

  if (layout_out) *layout_out = l;
  return c;
}

}  // namespace labsim::tui
