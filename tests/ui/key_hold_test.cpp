// The terminal UI's keypad holds on a clock the test moves: typed taps and
// auto-repeat, and the mouse button that keeps its key down until it comes up.
#include "sim/frontends/tui/key_hold.h"

#include <gtest/gtest.h>

namespace labsim::tui {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t bit(unsigned code) { return uint16_t(1u << code); }

TEST(KeyHolds, TypedKeyIsHeldForATapAndRepeatsExtendIt) {
  KeyHolds h;
  KeyHolds::Time t{seconds(10)};
  EXPECT_TRUE(h.typed(6, t)) << "the first press puts the key down";
  EXPECT_EQ(h.expire(t + milliseconds(299)), 0);
  // An auto-repeat at 250 ms keeps it down for the repeat window from then.
  EXPECT_FALSE(h.typed(6, t + milliseconds(250))) << "a repeat does not press again";
  EXPECT_EQ(h.expire(t + milliseconds(449)), 0);
  EXPECT_EQ(h.expire(t + milliseconds(450)), bit(6));
  EXPECT_FALSE(h.held(6));
  EXPECT_EQ(h.expire(t + seconds(5)), 0) << "a key comes up once";
  EXPECT_TRUE(h.typed(6, t + seconds(5))) << "and goes down again at the next press";
}

TEST(KeyHolds, MouseHoldsItsKeyUntilTheButtonComesUp) {
  KeyHolds h;
  KeyHolds::Time t{seconds(1)};
  EXPECT_TRUE(h.mouse_down(0xA, t));
  EXPECT_TRUE(h.typed(3, t)) << "a typed key beside the mouse's";
  // Long past a tap, and checked at every instant of a 60 s hold: the
  // button still holds the key, while the typed one came up on time.
  uint16_t released = 0;
  for (int ms = 0; ms <= 60'000; ms += 5) released |= h.expire(t + milliseconds(ms));
  EXPECT_EQ(released, bit(3));
  EXPECT_TRUE(h.held(0xA));
  h.mouse_up();
  EXPECT_EQ(h.expire(t + milliseconds(60'001)), bit(0xA)) << "the button came up: so does the key";
  EXPECT_EQ(h.mouse_key(), -1);
}

TEST(KeyHolds, QuickClickStillHoldsForATap) {
  KeyHolds h;
  KeyHolds::Time t{seconds(1)};
  EXPECT_TRUE(h.mouse_down(5, t));
  h.mouse_up();  // 0 ms later: the program still sees a press of a tap's length
  EXPECT_EQ(h.expire(t + milliseconds(100)), 0);
  EXPECT_EQ(h.expire(t + KeyHolds::kTapHold), bit(5));
}

TEST(KeyHolds, ClearLetsEverythingGo) {
  KeyHolds h;
  KeyHolds::Time t{};
  h.mouse_down(1, t);
  h.typed(2, t);
  h.clear();
  EXPECT_FALSE(h.held(1));
  EXPECT_FALSE(h.held(2));
  EXPECT_EQ(h.mouse_key(), -1);
  EXPECT_EQ(h.expire(t + seconds(1)), 0);
  EXPECT_FALSE(h.typed(16, t)) << "no key 16";
}

}  // namespace
}  // namespace labsim::tui
