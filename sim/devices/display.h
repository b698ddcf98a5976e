// The graphic display service: 128 x 64 monochrome pixels reached through
// supervisor calls 0xF0-0xF3, with a history of frames (a frame ends at each
// clear screen) and call counts for reports and tests.
#pragma once

#include <bitset>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace labsim {

class Display {
 public:
  static constexpr int kWidth = 128;
  static constexpr int kHeight = 64;
  static constexpr uint8_t kInit = 0xF0, kClear = 0xF1, kSet = 0xF2, kClr = 0xF3;
  // Pixel (x, y), both counted from 1, is bit (y - 1) * kWidth + (x - 1).
  using Frame = std::bitset<kWidth * kHeight>;

  struct Counts {
    uint64_t init = 0, clear = 0, set = 0, clr = 0;
  };

  // Handles one display call; returns false for a number that is not one.
  // x and y are the raw argument registers (r0, r1), taken as signed ints.
  bool call(uint8_t number, uint32_t x, uint32_t y);

  bool pixel(int x, int y) const;  // false outside the screen
  const Frame& screen() const;
  const Counts& counts() const;

  // Frames closed by a clear screen, oldest first (the last kHistory kept),
  // and how many were closed in all.
  static constexpr size_t kHistory = 1024;
  const std::deque<Frame>& history() const;
  uint64_t frames() const;

  // Warnings: out-of-range coordinates and calls before initialise, each
  // kind once with a count.
  std::vector<std::string> warnings() const;

  // Rows as text, '#' set and '.' clear, row y = 1 first.
  static std::vector<std::string> rows(const Frame& frame);

  void reset();

 private:
  Frame screen_;
  Counts counts_;
  std::deque<Frame> history_;
  uint64_t frames_ = 0;
  bool initialised_ = false;
  uint64_t out_of_range_ = 0;
  uint64_t before_init_ = 0;
  std::string first_out_of_range_;
};

// Writes a frame as a PNG, each pixel a square dot of `scale` x `scale`
// screen pixels. Returns an error sentence, or "" on success.
std::string write_png(const Display::Frame& frame, const std::string& path, int scale = 6);

}  // namespace labsim
