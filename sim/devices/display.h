// The graphic display service: 128 x 64 monochrome pixels reached through
// supervisor calls 0xF0-0xF3, with a history of frames and call counts for
// reports and tests, and pictures of frames as PNG files.
//
// display.cpp: the screen, the calls, frames, warnings, rows as text.
// png.cpp:     write_png, write_frames.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace labsim {

// Calls:
//   0xF0 initialise   marks the display ready; the screen keeps what it holds
//                     (blank at power-on).
//   0xF1 clear screen every pixel becomes clear.
//   0xF2 set pixel    pixel (r0, r1) becomes set.
//   0xF3 clear pixel  pixel (r0, r1) becomes clear.
// r0 and r1 are taken as signed 32-bit ints; x runs 1..128, y 1..64. A call
// with a coordinate outside the screen changes nothing at all (no pixel, no
// frame boundary) and is counted as a warning. Calls before the first 0xF0
// act as usual and are counted as a warning. Every call is counted in
// counts(), ignored ones included.
//
// Frames: a frame is a picture the program finished drawing. "Drawing" means
// an in-range set pixel call since the last frame boundary. A frame closes,
// and the screen as it was just before the closing call goes to history(),
// when, with drawing since the last boundary:
//   * a clear screen is called, or
//   * an in-range clear pixel is called (the program starts erasing: the
//     screen at that moment is the peak of what it drew).
// So a clear screen of a blank screen, or of one only erased since the last
// frame, closes nothing; the 0xF0, 0xF1 start of every program adds no empty
// frame. linedemo closes seven frames: t5; t6; the rectangle with t1; t2; t3;
// t4 (each closed by a clear screen); the row-10 and column-10 figure (closed
// by its first clear pixel). An animation that erases and redraws an object
// closes one frame per erase. The frame still open at the end of a run is not
// in history(); open_frame_drawn() tells whether it holds drawing.
// The display's screen and counts as a value, its frame history apart
// (Display::state(): the session's history keeps each frame once).
using DisplayFrame = std::bitset<128 * 64>;
struct DisplayCounts {
  uint64_t init = 0, clear = 0, set = 0, clr = 0;
  bool operator==(const DisplayCounts&) const = default;
};
struct DisplayState {
  DisplayFrame screen_;
  DisplayCounts counts_;
  uint64_t frames_ = 0;
  bool initialised_ = false;
  bool drawn_ = false;
  uint64_t out_of_range_ = 0;
  uint64_t before_init_ = 0;
  std::string first_out_of_range_;
  bool operator==(const DisplayState&) const = default;
};

class Display : private DisplayState {
 public:
  static constexpr int kWidth = 128;
  static constexpr int kHeight = 64;
  static constexpr uint8_t kInit = 0xF0, kClear = 0xF1, kSet = 0xF2, kClr = 0xF3;
  // Pixel (x, y), both counted from 1, is bit (y - 1) * kWidth + (x - 1).
  using Frame = DisplayFrame;
  static_assert(Frame().size() == kWidth * kHeight);
  static constexpr size_t bit_of(int x, int y) {
    return static_cast<size_t>(y - 1) * kWidth + static_cast<size_t>(x - 1);
  }

  using Counts = DisplayCounts;

  // Handles one display call; returns false for a number that is not one
  // (nothing is counted then).
  // x and y are the raw argument registers (r0, r1), taken as signed ints.
  bool call(uint8_t number, uint32_t x, uint32_t y);

  bool pixel(int x, int y) const;  // false outside the screen
  const Frame& screen() const;
  const Counts& counts() const;

  // Closed frames, oldest first (the last kHistory kept), and how many were
  // closed in all (the report's "frames").
  static constexpr size_t kHistory = 1024;
  const std::deque<Frame>& history() const;
  uint64_t frames() const;
  // True when there was drawing since the last frame boundary: the current
  // screen is a frame that a clear would close.
  bool open_frame_drawn() const;

  // Warnings as sentences: out-of-range coordinates and calls before
  // initialise, each kind once with a count.
  std::vector<std::string> warnings() const;
  // Calls ignored so far for coordinates off the screen (the lint tells
  // them apart by the pc of the call).
  uint64_t off_screen_calls() const { return out_of_range_; }

  // Rows as text, '#' set and '.' clear, row y = 1 first: kHeight strings of
  // kWidth characters.
  static std::vector<std::string> rows(const Frame& frame);

  // Back to power-on: blank, not initialised, no counts, no history.
  void reset();

  // The screen and counts as a value; set_state() puts them back with the
  // frames of history that went with them (the newest kHistory at most).
  const DisplayState& state() const { return *this; }
  void set_state(const DisplayState& s, std::deque<Frame> history) {
    static_cast<DisplayState&>(*this) = s;
    history_ = std::move(history);
  }

 private:
  void close_frame();

  std::deque<Frame> history_;
};

// Writes a frame as an RGB PNG that looks like a lit LCD: each screen pixel a
// square dot of `scale` image pixels less a thin gap (1 image pixel for
// scale 3..11, more when larger, none below 3), set pixels bright on a dark
// panel, clear ones faintly visible, and a margin of one dot around the
// screen. The image is (kWidth + 2) * scale by (kHeight + 2) * scale; screen
// pixel (x, y) starts at image pixel (x * scale, y * scale). scale: 1..32.
// Returns an error sentence, or "" on success.
std::string write_png(const Display::Frame& frame, const std::string& path, int scale = 6);

// Colours of write_png, for tests and front ends that match its look.
struct PngColours {
  static constexpr uint8_t kPanel[3] = {0x10, 0x16, 0x12};  // margin and gaps
  static constexpr uint8_t kOff[3] = {0x22, 0x30, 0x26};    // a clear pixel
  static constexpr uint8_t kOn[3] = {0xA8, 0xFF, 0x60};     // a set pixel
};

// Writes every closed frame of the display's history as DIR/frame-NNN.png
// (NNN the frame's number among all frames closed, from 001, at least three
// digits), then the open frame as the next number when open_frame_drawn().
// Creates DIR (and its parents) when missing; files already there are left
// alone except those overwritten. Returns an error sentence, or "" on success.
std::string write_frames(const Display& display, const std::string& dir, int scale = 6);

}  // namespace labsim
