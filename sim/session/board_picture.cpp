// Draws the board into an RGB buffer with filled rectangles and a 3x5 digit
// font, then encodes it with libpng.
#include "sim/session/board_picture.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/devices/keypad.h"

namespace labsim {
namespace {

using Rgb = std::array<uint8_t, 3>;
// Paints the board into a plain RGB pixel buffer and turns that into PNG bytes or a file. draw
// sizes a Canvas from the wiring, puts the graphic display on top and lines up the wired devices
// in a strip below, moving an x cursor to the right after each part. board_png encodes the
// finished canvas in memory, and write_board_png saves those bytes, or hands a board without
// devices to write_png.
constexpr Rgb kBoard{0x1B, 0x3A, 0x2A};     // the green of the circuit board
constexpr Rgb kPartDark{0x20, 0x20, 0x20};  // an unlit part
constexpr Rgb kLedOn{0xFF, 0x30, 0x30};
constexpr Rgb kSegOn{0xFF, 0x40, 0x20};
constexpr Rgb kKeyUp{0xD8, 0xD8, 0xD0};
constexpr Rgb kKeyDown{0x50, 0x90, 0xFF};
constexpr Rgb kLabel{0x10, 0x10, 0x10};
constexpr Rgb kSwitchBody{0x70, 0x70, 0x78};
constexpr Rgb kSwitchOn{0xF0, 0xD0, 0x40};
constexpr Rgb kFlagOn{0x40, 0xFF, 0x60};

// 3x5 glyphs of the hexadecimal digits, rows top first, bit 2 the left column.
constexpr uint8_t kGlyphs[16][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7},
    {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}, {7, 5, 7, 5, 5}, {6, 5, 6, 5, 6},
    {7, 4, 4, 4, 7}, {6, 5, 5, 5, 6}, {7, 4, 6, 4, 7}, {7, 4, 6, 4, 4},
};

// Pixels are stored row by row from the top, three bytes each and without padding between rows;
// board_png relies on this when it passes width * 3 as the row stride.
class Canvas {
 public:
  Canvas(int w, int h) : w_(w), h_(h), px_(size_t(w) * h * 3) { fill(0, 0, w, h, kBoard); }
  // Clips the rectangle to the canvas, so callers may pass positions partly outside: x0 = -2 with
  // w = 5 paints columns 0 to 2. This keeps the memcpy inside the buffer.
  void fill(int x0, int y0, int w, int h, const Rgb& c) {
    for (int y = std::max(0, y0); y < std::min(h_, y0 + h); ++y)
      for (int x = std::max(0, x0); x < std::min(w_, x0 + w); ++x) std::memcpy(&px_[(size_t(y) * w_ + x) * 3], c.data(), 3);
  }
  // Each set glyph bit becomes a square of scale pixels, so scale 3 gives a digit of 9 x 15. Only
  // the low four bits of digit are used, which keeps the table index in range.
  void glyph(int x0, int y0, unsigned digit, int scale, const Rgb& c) {
    for (int r = 0; r < 5; ++r)
      for (int col = 0; col < 3; ++col)
        if ((kGlyphs[digit & 15][r] >> (2 - col)) & 1) fill(x0 + col * scale, y0 + r * scale, scale, scale, c);
  }
  int width() const { return w_; }
  int height() const { return h_; }
  const uint8_t* data() const { return px_.data(); }

 private:
  int w_, h_;
  std::vector<uint8_t> px_;
};

constexpr int kDisplayScale = 4;
constexpr int kBoardMargin = 8;  // board around the display's panel
// Has to hold the tallest device. The keypad needs 3 * 32 + 28 = 124 pixels and starts 24 below
// the display, so it ends at 148 of the 166 that the strip and the margin of 16 provide.
constexpr int kStripHeight = 150;

// A seven-segment digit of `pattern` (a-g bits 0-6, point bit 7) at (x, y), 40 x 70.
void seven_segment(Canvas& c, int x, int y, uint8_t pattern) {
  struct Seg { int x, y, w, h; };
  constexpr Seg kSegs[7] = {
      {6, 0, 24, 6}, {30, 6, 6, 26}, {30, 38, 6, 26}, {6, 64, 24, 6}, {0, 38, 6, 26}, {0, 6, 6, 26}, {6, 32, 24, 6},
  };
  // The dark plate reaches 6 pixels beyond the digit to the left and above, so callers add 6 to
  // the position where the plate should start.
  c.fill(x - 6, y - 6, 56, 84, kPartDark);
  for (int s = 0; s < 7; ++s) {
    const Seg& g = kSegs[s];
    // The index in kSegs is also the bit number, so the order of the table must not change.
    // Pattern 0x06 sets bits 1 and 2 and lights the two bars on the right.
    c.fill(x + g.x, y + g.y, g.w, g.h, (pattern >> s) & 1 ? kSegOn : Rgb{0x3A, 0x24, 0x20});
  }
  c.fill(x + 39, y + 64, 6, 6, (pattern >> 7) & 1 ? kSegOn : Rgb{0x3A, 0x24, 0x20});
}

// The segment pattern of a hexadecimal digit, as a two-digit display shows it.
uint8_t digit_pattern(unsigned d) {
  // None of the patterns sets bit 7, so the decimal point stays dark on the two-digit display.
  static constexpr uint8_t kHex[16] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07,
                                       0x7F, 0x6F, 0x77, 0x7C, 0x39, 0x5E, 0x79, 0x71};
  return kHex[d & 15];
}

Canvas draw(const Wiring& wiring, const Display::Frame& screen, const DeviceView& v) {
  const bool has_devices = v.has_leds || v.has_segment || v.has_two_digit || v.has_switches || v.has_keypad || v.has_flipflop;
  // The display's panel: a margin of one dot around the 128 x 64 dots.
  const int display_w = wiring.display ? (Display::kWidth + 2) * kDisplayScale : 0;
  const int display_h = wiring.display ? (Display::kHeight + 2) * kDisplayScale : 0;
  const int width = std::max(kBoardMargin + display_w + kBoardMargin, 520);
  const int height = display_h + (has_devices ? kStripHeight : 0) + 16;
  Canvas c(width, height);
  if (wiring.display) {
    const int dot = kDisplayScale - 1;
    c.fill(kBoardMargin, kBoardMargin, display_w, display_h, {PngColours::kPanel[0], PngColours::kPanel[1], PngColours::kPanel[2]});
    for (int y = 1; y <= Display::kHeight; ++y)
      for (int x = 1; x <= Display::kWidth; ++x) {
        const uint8_t* col = screen.test(Display::bit_of(x, y)) ? PngColours::kOn : PngColours::kOff;
        c.fill(kBoardMargin + x * kDisplayScale, kBoardMargin + y * kDisplayScale, dot, dot, {col[0], col[1], col[2]});
      }
  }
  int x = 16;
  const int y = display_h + 24;
  if (v.has_leds) {
    for (int i = 7; i >= 0; --i) {
      c.fill(x, y + 20, 16, 32, (v.leds >> i) & 1 ? kLedOn : Rgb{0x50, 0x18, 0x18});
      x += 22;
    }
    x += 16;
  }
  if (v.has_segment) {
    seven_segment(c, x + 6, y + 6, v.segment);
    x += 72;
  }
  if (v.has_two_digit) {
    seven_segment(c, x + 6, y + 6, digit_pattern(v.two_digit >> 4));
    seven_segment(c, x + 62, y + 6, digit_pattern(v.two_digit & 15));
    x += 128;
  }
  if (v.has_switches) {
    for (int i = 7; i >= 0; --i) {
      bool on = (v.switches >> i) & 1;
      c.fill(x, y + 10, 18, 56, kSwitchBody);
      c.fill(x + 3, on ? y + 14 : y + 40, 12, 22, on ? kSwitchOn : kPartDark);
      x += 24;
    }
    x += 16;
  }
  if (v.has_keypad) {
    for (int k = 0; k < 16; ++k) {
      unsigned code = Keypad::kKeyTable[size_t(k)];
      int kx = x + (k % 4) * 32, ky = y + (k / 4) * 32;
      bool held = (v.keys_held >> code) & 1;
      c.fill(kx, ky, 28, 28, held ? kKeyDown : kKeyUp);
      c.glyph(kx + 8, ky + 6, code, 3, kLabel);
    }
    x += 140;
  }
  if (v.has_flipflop) {
    for (int i = 0; i < 3; ++i) {
      c.fill(x, y + 10 + i * 40, 30, 30, kKeyUp);
      c.glyph(x + 11, y + 17 + i * 40, unsigned(i), 3, kLabel);
      c.fill(x + 40, y + 15 + i * 40, 20, 20, (v.flags >> i) & 1 ? kFlagOn : kPartDark);
    }
  }
  return c;
}

}  // namespace

const Display::Frame& finished_frame(const Display& display, Halt halt) {
  const bool ended = halt == Halt::kReturned || halt == Halt::kFault || halt == Halt::kUnhandledException;
  if (ended || display.history().empty()) return display.screen();
  return display.history().back();
}

std::string board_png(const Wiring& wiring, const Display::Frame& screen, const DeviceView& devices) {
  Canvas c = draw(wiring, screen, devices);
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(c.width());
  png.height = static_cast<png_uint_32>(c.height());
  png.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed, which is then used to allocate the
  // string for the second call.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, c.data(), c.width() * 3, nullptr)) {
    png_image_free(&png);
    return "";
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, c.data(), c.width() * 3, nullptr)) out.clear();
  out.resize(size);
  png_image_free(&png);
  return out;
}

std::string write_board_png(const Wiring& wiring, const Display::Frame& screen, const DeviceView& devices,
                            const std::string& path) {
  const bool has_devices = devices.has_leds || devices.has_segment || devices.has_two_digit || devices.has_switches ||
                           devices.has_keypad || devices.has_flipflop;
  // Without devices the strip would be empty, so the wiring is not consulted and the plain screen
  // picture is written. The condition has to match has_devices in draw.
  if (!has_devices) return write_png(screen, path);
  std::string bytes = board_png(wiring, screen, devices);
  if (bytes.empty()) return "cannot write " + path + ": the picture could not be encoded";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return "cannot write " + path + ": " + std::strerror(errno);
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose can fail even when fwrite did not, because buffered bytes may reach the disk only then.
  // The &= makes sure the file is closed after a short write too.
  ok &= std::fclose(f) == 0;
  return ok ? "" : "cannot write " + path + ": " + std::strerror(errno);
}

}  // namespace labsim
