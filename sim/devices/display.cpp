// The display service's screen: calls, frame history, counts and warnings.
#include "sim/devices/display.h"

namespace labsim {

namespace {

// Keeps a one-bit screen driven by numbered calls and splits the drawing into frames. Setting a
// pixel marks the open frame as drawn; the next erase, of one pixel or the whole screen, first
// stores the picture through close_frame. Coordinates start at 1, and calls that are out of range
// or come before initialise are counted for warnings.
bool on_screen(int x, int y) {
  return x >= 1 && x <= Display::kWidth && y >= 1 && y <= Display::kHeight;
}

std::string plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

bool Display::call(uint8_t number, uint32_t raw_x, uint32_t raw_y) {
  if (number < kInit || number > kClr) return false;
  if (number == kInit) {
    ++counts_.init;
    initialised_ = true;
    return true;
  }
  // Only counted: the call still takes effect.
  if (!initialised_) ++before_init_;
  if (number == kClear) {
    ++counts_.clear;
    // Must come before the reset, or the stored picture would be blank. A second clear in a row
    // adds no frame.
    if (drawn_) close_frame();
    screen_.reset();
    return true;
  }

  const bool set = number == kSet;
  ++(set ? counts_.set : counts_.clr);
  // Read as signed, so 0xFFFFFFFF becomes -1 and is reported that way.
  const int x = static_cast<int32_t>(raw_x);
  const int y = static_cast<int32_t>(raw_y);
  if (!on_screen(x, y)) {
    // The text is built for the first bad call only; later ones just raise the count.
    if (out_of_range_++ == 0) {
      first_out_of_range_ = std::string(set ? "set pixel (" : "clear pixel (") +
                            std::to_string(x) + ", " + std::to_string(y) + ")";
    }
    return true;
  }
  if (set) {
    screen_.set(bit_of(x, y));
    drawn_ = true;
  } else {
    // The first erase after drawing: the screen now is the finished picture.
    if (drawn_) close_frame();
    screen_.reset(bit_of(x, y));
  }
  return true;
}

void Display::close_frame() {
  history_.push_back(screen_);
  // Drops the oldest picture once the limit is passed, while frames_ goes on counting all closed
  // frames.
  if (history_.size() > kHistory) history_.pop_front();
  ++frames_;
  drawn_ = false;
}

// The range test comes first, so off-screen coordinates give false without reaching bit_of.
bool Display::pixel(int x, int y) const { return on_screen(x, y) && screen_.test(bit_of(x, y)); }

const Display::Frame& Display::screen() const { return screen_; }

const Display::Counts& Display::counts() const { return counts_; }

const std::deque<Display::Frame>& Display::history() const { return history_; }

uint64_t Display::frames() const { return frames_; }

bool Display::open_frame_drawn() const { return drawn_; }

std::vector<std::string> Display::warnings() const {
  std::vector<std::string> out;
  if (out_of_range_ != 0) {
    out.push_back("display: " + plural(out_of_range_, "call", "calls") +
                  " with coordinates outside 1..128 x 1..64 (first: " + first_out_of_range_ + ")");
  }
  if (before_init_ != 0) {
    out.push_back("display: " + plural(before_init_, "call", "calls") + " before initialise");
  }
  return out;
}

std::vector<std::string> Display::rows(const Frame& frame) {
  std::vector<std::string> out(kHeight, std::string(kWidth, '.'));
  for (int y = 1; y <= kHeight; ++y) {
    for (int x = 1; x <= kWidth; ++x) {
      if (frame.test(bit_of(x, y))) out[y - 1][x - 1] = '#';
    }
  }
  return out;
}

// Assigning a new object also discards history, counts and warnings.
void Display::reset() { *this = Display(); }

}  // namespace labsim
