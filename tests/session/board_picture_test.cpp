// The board picture: every dot of the display drawn whole, and the frame it
// shows a finished one, never a screen halfway through drawing or erasing.
#include "sim/session/board_picture.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <vector>

#include "sim/env/board.h"

namespace labsim {
namespace {

// The number of pixels of a PNG in the display's "set pixel" colour.
size_t lit_pixels(const std::string& bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) << png.message;
  png.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(png));
  EXPECT_TRUE(png_image_finish_read(&png, nullptr, rgb.data(), 0, nullptr)) << png.message;
  size_t lit = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) lit += std::memcmp(&rgb[i], PngColours::kOn, 3) == 0;
  return lit;
}

// A display with devices beside it (chasegame's keypad): each set pixel of
// the frame is one whole dot in the picture, the corners and the last
// column too, which fell off the picture's right edge before.
TEST(BoardPicture, EveryDotOfTheDisplayIsDrawnWhole) {
  const Wiring* wiring = find_wiring("chasegame");
  ASSERT_TRUE(wiring);
  DeviceView devices;
  devices.has_keypad = true;
  Display::Frame one;
  one.set(Display::bit_of(64, 32));
  const size_t dot = lit_pixels(board_png(*wiring, one, devices));
  ASSERT_GT(dot, 0u);
  const struct {
    const char* what;
    std::vector<std::pair<int, int>> set;
  } cases[] = {
      {"the four corners", {{1, 1}, {128, 1}, {1, 64}, {128, 64}}},
      {"the last column", {{128, 10}, {128, 20}, {128, 30}}},
      {"the last row", {{10, 64}, {20, 64}}},
  };
  for (const auto& c : cases) {
    Display::Frame frame;
    for (auto [x, y] : c.set) frame.set(Display::bit_of(x, y));
    EXPECT_EQ(lit_pixels(board_png(*wiring, frame, devices)), c.set.size() * dot) << c.what;
  }
  Display::Frame all;
  all.set();
  EXPECT_EQ(lit_pixels(board_png(*wiring, all, devices)), all.size() * dot) << "every dot";
}

// A running program's picture is the newest finished frame; the screen as
// it stands only when the program has ended or has finished no frame yet.
TEST(BoardPicture, ARunningProgramsPictureIsAFinishedFrame) {
  Display d;
  d.call(Display::kInit, 0, 0);
  d.call(Display::kSet, 5, 5);
  EXPECT_EQ(finished_frame(d, Halt::kTimeLimit), d.screen()) << "no frame finished yet";
  d.call(Display::kSet, 6, 6);
  d.call(Display::kClear, 0, 0);  // ends the frame of the two pixels
  Display::Frame drawn;
  drawn.set(Display::bit_of(5, 5));
  drawn.set(Display::bit_of(6, 6));
  d.call(Display::kSet, 100, 40);  // the next frame, half drawn
  const struct {
    Halt halt;
    bool whole_screen;
  } cases[] = {
      {Halt::kNone, false},      {Halt::kTimeLimit, false}, {Halt::kCycleLimit, false}, {Halt::kStopped, false},
      {Halt::kBreakpoint, false}, {Halt::kReturned, true},  {Halt::kFault, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(finished_frame(d, c.halt), c.whole_screen ? d.screen() : drawn) << halt_name(c.halt);
  // Erasing has begun: the frame before the first clear pixel.
  d.call(Display::kSet, 101, 40);
  d.call(Display::kClr, 100, 40);
  Display::Frame peak;
  peak.set(Display::bit_of(100, 40));
  peak.set(Display::bit_of(101, 40));
  EXPECT_EQ(finished_frame(d, Halt::kTimeLimit), peak);
}

}  // namespace
}  // namespace labsim
