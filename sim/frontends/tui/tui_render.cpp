// Pure drawing of the terminal UI: display cells, device panels, the screen
// layout and the status and help lines.
#include "sim/frontends/tui/tui_render.h"

#include <algorithm>
#include <cstdio>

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
  unsigned char c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  if (extra < 0) return U'?';
  char32_t cp = c & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return U'?';
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return cp;
}

}  // namespace

void Canvas::put_char(int x, int y, char32_t ch, Style style) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  cells_[size_t(y) * width_ + x] = Cell{ch, style};
}

void Canvas::put(int x, int y, const std::string& text, Style style) {
  size_t i = 0;
  while (i < text.size()) put_char(x++, y, next_code_point(text, i), style);
}

void Canvas::set_style(int x, int y, int width, Style style) {
  if (y < 0 || y >= height_) return;
  for (int k = std::max(0, x); k < std::min(width_, x + width); ++k) cells_[size_t(y) * width_ + k].style = style;
}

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
  unsigned bits = 0;
  for (int r = 0; r < 4; ++r) {
    auto lit = [&](int px, int py) {
      return px >= 1 && px <= Display::kWidth && py >= 1 && py <= Display::kHeight &&
             frame[size_t(py - 1) * Display::kWidth + (px - 1)];
    };
    if (lit(x, y + r)) bits |= kLeft[r];
    if (lit(x + 1, y + r)) bits |= kRight[r];
  }
  return 0x2800 + bits;
}

Canvas render_display(const Display::Frame& frame, DisplayMode mode, Charset charset) {
  auto lit = [&](int x, int y) { return frame[size_t(y - 1) * Display::kWidth + (x - 1)]; };
  if (mode == DisplayMode::kHalfBlocks && charset == Charset::kUnicode) {
    Canvas c(Display::kWidth, Display::kHeight / 2);
    for (int cy = 0; cy < c.height(); ++cy)
      for (int x = 1; x <= Display::kWidth; ++x) {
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
      if (ch == 0x2800) ch = U' ';
      else if (charset == Charset::kAscii) ch = U'#';
      c.put_char(cx, cy, ch, Style::kLit);
    }
  return c;
}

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
  return digit < 16 ? kTable[digit] : 0;
}

Canvas render_segments(uint8_t pattern, Charset charset) {
  bool u = charset == Charset::kUnicode;
  auto on = [&](int bit) { return (pattern >> bit) & 1; };
  Canvas c(5, 5);
  auto horizontal = [&](int y, int bit) {
    if (!on(bit)) return;
    for (int x = 1; x <= 3; ++x) c.put_char(x, y, u ? U'━' : U'-', Style::kLit);
  };
  auto vertical = [&](int x, int y, int bit) {
    if (on(bit)) c.put_char(x, y, u ? U'┃' : U'|', Style::kLit);
  };
  horizontal(0, 0);  // a
  vertical(4, 1, 1);  // b
  vertical(4, 3, 2);  // c
  horizontal(4, 3);  // d
  vertical(0, 3, 4);  // e
  vertical(0, 1, 5);  // f
  horizontal(2, 6);  // g
  if (on(7)) c.put_char(4, 4, u ? U'●' : U'.', Style::kLit);
  return c;
}

unsigned keypad_code(int row, int col) {
  return Keypad::kKeyTable[(row & 3) * 4 + (col & 3)];
}

Canvas render_keypad(uint16_t keys_held, uint16_t keys_toggled) {
  Canvas c(12, 4);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int r = 0; r < 4; ++r)
    for (int col = 0; col < 4; ++col) {
      unsigned code = keypad_code(r, col);
      bool held = (keys_held >> code) & 1;
      bool toggled = (keys_toggled >> code) & 1;
      std::string cell = held ? "[ ]" : toggled ? "< >" : "   ";
      cell[1] = kHex[code];
      c.put(col * 3, r, cell, held ? Style::kHeld : Style::kNormal);
    }
  return c;
}

int keypad_key_at(int x, int y) {
  if (x < 0 || y < 0 || x >= 12 || y >= 4) return -1;
  return int(keypad_code(y, x / 3));
}

namespace {

std::string hex_byte(uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

}  // namespace

Canvas render_leds(uint8_t value, Charset charset) {
  bool u = charset == Charset::kUnicode;
  Canvas c(13, 2);
  for (int k = 0; k < 8; ++k) {
    bool on = (value >> (7 - k)) & 1;
    c.put_char(k, 0, on ? (u ? U'●' : U'O') : (u ? U'○' : U'.'), on ? Style::kLit : Style::kDim);
  }
  c.put(9, 0, hex_byte(value));
  c.put(0, 1, "76543210", Style::kDim);
  return c;
}

Canvas render_switches(uint8_t value, Charset charset) {
  bool u = charset == Charset::kUnicode;
  Canvas c(13, 3);
  for (int k = 0; k < 8; ++k) {
    int bit = 7 - k;
    bool on = (value >> bit) & 1;
    c.put_char(k, 0, on ? (u ? U'▲' : U'1') : (u ? U'▽' : U'0'), on ? Style::kLit : Style::kDim);
    c.put_char(k, 1, char32_t(kSwitchKeys[bit]), Style::kDim);
  }
  c.put(9, 0, hex_byte(value));
  c.put(0, 2, "keys F8..F1", Style::kDim);
  return c;
}

Canvas render_flags(uint8_t flags, Charset charset) {
  bool u = charset == Charset::kUnicode;
  Canvas c(12, 2);
  for (int k = 0; k < 3; ++k) {
    bool on = (flags >> k) & 1;
    c.put(k * 4, 0, std::to_string(k), Style::kDim);
    c.put_char(k * 4 + 1, 0, on ? (u ? U'●' : U'*') : (u ? U'○' : U'.'), on ? Style::kLit : Style::kDim);
    c.put(k * 4, 1, std::string("[") + kFlagKeys[k] + "]", Style::kDim);
  }
  return c;
}

Canvas render_two_digit(uint8_t packed, Charset charset) {
  Canvas c(11, 6);
  c.blit(render_segments(hex_segments(packed >> 4), charset), 0, 0);
  c.blit(render_segments(hex_segments(packed & 0xF), charset), 6, 0);
  c.put(0, 5, hex_byte(packed), Style::kDim);
  return c;
}

// ---------------------------------------------------------------------------
// Status and help

std::string format_sim_time(uint64_t cycles) {
  double s = double(cycles) / double(Scheduler::kCpuHz);
  char buf[32];
  if (s >= 1e-3) std::snprintf(buf, sizeof buf, "%.3f s", s);
  else std::snprintf(buf, sizeof buf, "%.1f us", s * 1e6);
  return buf;
}

namespace {

std::string format_speed(double speed) {
  if (speed <= 0) return "unpaced";
  char buf[32];
  if (speed >= 0.1) std::snprintf(buf, sizeof buf, "x%.3g", speed);
  else std::snprintf(buf, sizeof buf, "x%.2g", speed);
  return buf;
}

}  // namespace

std::string status_line(const ScreenModel& m) {
  char mhz[32];
  std::snprintf(mhz, sizeof mhz, "%.2f MHz", m.sim_mhz);
  std::string line = m.program + "  " + m.state + "  t " + format_sim_time(m.cycles) + "  " +
                     std::to_string(m.cycles) + " cyc  " + mhz + "  speed " + format_speed(m.speed);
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
  items.push_back("+/- speed");
  items.push_back("r restart");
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

// ---------------------------------------------------------------------------
// Layout

namespace {

constexpr int kBrailleW = Display::kWidth / 2 + 2, kBrailleH = Display::kHeight / 4 + 2;
constexpr int kHalfW = Display::kWidth + 2, kHalfH = Display::kHeight / 2 + 2;

struct Panel {
  Canvas canvas;
  bool keypad = false;
};

// The framed device panels of the wiring, in the order they are shown.
std::vector<Panel> device_panels(const ScreenModel& m) {
  std::vector<Panel> panels;
  const DeviceView& d = m.devices;
  if (d.has_keypad) panels.push_back({frame_box(render_keypad(d.keys_held, m.keys_toggled), "keypad", m.charset), true});
  if (d.has_switches) panels.push_back({frame_box(render_switches(d.switches, m.charset), "switches", m.charset)});
  if (d.has_leds) panels.push_back({frame_box(render_leds(d.leds, m.charset), "LEDs", m.charset)});
  if (d.has_segment) {
    Canvas inner(9, 6);
    inner.blit(render_segments(d.segment, m.charset), 2, 0);
    std::string caption = hex_byte(d.segment) + " " + (d.segment_char == ' ' ? std::string("-") : std::string(1, d.segment_char));
    inner.put(0, 5, caption, Style::kDim);
    panels.push_back({frame_box(inner, "digit", m.charset)});
  }
  if (d.has_two_digit) panels.push_back({frame_box(render_two_digit(d.two_digit, m.charset), "2 digits", m.charset)});
  if (d.has_flipflop) panels.push_back({frame_box(render_flags(d.flags, m.charset), "flip-flops", m.charset)});
  return panels;
}

struct Placed {
  int x, y;
};

// Places panels in a column from (x, y) downwards while they fit in rows
// [y, bottom); returns their positions (x = -1 for the ones left out).
std::vector<Placed> place_column(const std::vector<Panel>& panels, int x, int y, int bottom) {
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
    if (x > x0 && x + p.canvas.width() > cols) {
      x = x0;
      y += row_h + 1;
      row_h = 0;
    }
    if (y + p.canvas.height() <= bottom && x + p.canvas.width() <= cols) {
      out.push_back({x, y});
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

// Rows kept at the bottom: two info lines and the help lines.
int bottom_rows(size_t help_rows) { return 2 + int(help_rows); }

// choose_layout for the panels and help lines that the screen shows.
Layout layout_of(const ScreenModel& m, const std::vector<Panel>& panels, size_t help_rows, int cols, int rows) {
  Layout l;
  int dev_w = panels.empty() ? 0 : column_width(panels);
  int dev_h = column_height(panels);
  int body_top = 1, body_bottom = rows - bottom_rows(help_rows);
  int body_h = body_bottom - body_top;
  if (!m.has_display) {
    l.devices_x = 1;
    l.devices_y = body_top + 1;
    return l;
  }
  bool unicode = m.charset == Charset::kUnicode;
  if (unicode && cols >= kHalfW + (dev_w ? dev_w + 1 : 0) && body_h >= std::max(kHalfH, dev_h)) {
    l.display_mode = DisplayMode::kHalfBlocks;
    l.devices_x = kHalfW + 1;
  } else if (cols >= kBrailleW && body_h >= kBrailleH) {
    l.display_mode = DisplayMode::kBraille;
    l.devices_x = kBrailleW;
  } else {
    l.display_fits = false;
    l.devices_x = 1;
    l.devices_y = body_top + 2;
    return l;
  }
  l.display_x = 0;
  l.display_y = body_top;
  l.devices_y = body_top;
  return l;
}

}  // namespace

Layout choose_layout(const ScreenModel& m, int cols, int rows) {
  return layout_of(m, device_panels(m), help_lines(m, cols).size(), cols, rows);
}

Canvas compose_screen(const ScreenModel& m, int cols, int rows, Layout* layout_out) {
  Canvas c(cols, rows);
  std::vector<Panel> panels = device_panels(m);
  std::vector<std::string> help = help_lines(m, cols);
  Layout l = layout_of(m, panels, help.size(), cols, rows);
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

  std::vector<Placed> at = m.has_display && l.display_fits
                               ? place_column(panels, l.devices_x, l.devices_y, body_bottom)
                               : place_rows(panels, l.devices_x, l.devices_y, cols, body_bottom);
  for (size_t i = 0; i < panels.size(); ++i) {
    if (at[i].x < 0) continue;
    c.blit(panels[i].canvas, at[i].x, at[i].y);
    if (panels[i].keypad) {
      l.keypad_x = at[i].x + 1;
      l.keypad_y = at[i].y + 1;
    }
  }

  int info = body_bottom;
  if (!m.message.empty()) c.put(0, info, m.message, m.alert ? Style::kAlert : Style::kNormal);
  c.put(0, info + 1, m.pace_note, Style::kDim);
  for (size_t i = 0; i < help.size(); ++i) c.put(0, rows - int(help.size()) + int(i), help[i], Style::kDim);

  if (layout_out) *layout_out = l;
  return c;
}

}  // namespace labsim::tui
