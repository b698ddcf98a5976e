// Pictures of display frames as PNG files, drawn to look like a lit LCD.
#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "sim/devices/display.h"

namespace labsim {

namespace {

// Turns display frames into RGB picture files. write_frames() makes the directory, then hands the
// kept frames to write_png() in the order they closed, and last the open frame if it holds
// drawing. write_png() paints the panel colour over a whole image in memory, lays one dot per
// screen pixel on top, and only then opens the file. The first error sentence ends the run, and
// files written before it stay.
constexpr int kMaxScale = 32;

// Gap between neighbouring dots, so single pixels stand apart. Below scale 3
// a gap would leave dots too small to see.
int gap_for(int scale) {
  if (scale < 3) return 0;
  // Scale 6 gives a gap of 1, scale 12 gives 2, and the largest scale, 32, gives 3.
  return scale < 12 ? 1 : scale / 12 + 1;
}

// Fills a rectangle without clipping, so the caller must keep it inside the image.
void paint(std::vector<uint8_t>& image, int stride, int x0, int y0, int w, int h,
           const uint8_t (&rgb)[3]) {
  for (int y = y0; y < y0 + h; ++y) {
    uint8_t* p = image.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x0) * 3;
    for (int x = 0; x < w; ++x, p += 3) std::memcpy(p, rgb, 3);
  }
}

}  // namespace

std::string write_png(const Display::Frame& frame, const std::string& path, int scale) {
  if (scale < 1 || scale > kMaxScale) {
    return "cannot write " + path + ": picture scale " + std::to_string(scale) +
           " is outside 1.." + std::to_string(kMaxScale);
  }
  const int width = (Display::kWidth + 2) * scale;
  const int height = (Display::kHeight + 2) * scale;
  const int stride = width * 3;
  // Scale 6 makes dots of 5 image pixels in an image of 780 by 396; the last dot of a row starts
  // at 768 and ends before 773, inside the margin.
  const int dot = scale - gap_for(scale);

  std::vector<uint8_t> image(static_cast<size_t>(stride) * height);
  paint(image, stride, 0, 0, width, height, PngColours::kPanel);
  for (int y = 1; y <= Display::kHeight; ++y) {
    for (int x = 1; x <= Display::kWidth; ++x) {
      const bool on = frame.test(Display::bit_of(x, y));
      paint(image, stride, x * scale, y * scale, dot, dot, on ? PngColours::kOn : PngColours::kOff);
    }
  }

  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return "cannot write " + path + ": " + std::strerror(errno);

  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(width);
  png.height = static_cast<png_uint_32>(height);
  png.format = PNG_FORMAT_RGB;
  // The stride counts components, which equals bytes here because each of the three is 8 bits.
  const bool written = png_image_write_to_stdio(&png, file, 0, image.data(), stride, nullptr) != 0;
  std::string error;
  if (!written) error = "cannot write " + path + ": " + png.message;
  png_image_free(&png);
  // Closing flushes buffered data, so a full disk may show only here; an earlier error is kept
  // because it names the first cause.
  if (std::fclose(file) != 0 && error.empty()) {
    error = "cannot write " + path + ": " + std::strerror(errno);
  }
  return error;
}

std::string write_frames(const Display& display, const std::string& dir, int scale) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "cannot create directory " + dir + ": " + ec.message();
  if (!std::filesystem::is_directory(dir, ec)) return "cannot write frames into " + dir + ": not a directory";

  // Numbers count every frame closed, so with a trimmed history the files
  // still say which frame of the run they show.
  uint64_t number = display.frames() - display.history().size();
  auto write_one = [&](const Display::Frame& frame) {
    char name[32];
    // With 1030 frames closed and 1024 kept, number starts at 6, so the oldest kept frame becomes
    // frame-007.png.
    std::snprintf(name, sizeof name, "frame-%03llu.png", static_cast<unsigned long long>(++number));
    return write_png(frame, (std::filesystem::path(dir) / name).string(), scale);
  };
  for (const Display::Frame& frame : display.history()) {
    if (std::string error = write_one(frame); !error.empty()) return error;
  }
  if (display.open_frame_drawn()) return write_one(display.screen());
  return "";
}

}  // namespace labsim
