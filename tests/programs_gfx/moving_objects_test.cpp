// bounceball, steerball and chasegame run as a student's grader would: stop
// at the entry of a move (or of the overlap test), read the objects' fields
// through their symbols, press keys on the keypad, and look at the display.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/programs_gfx/graphics_fixture.h"

namespace labsim::gfxtest {
namespace {

const Pixels kBall = {{0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {1, 3},
                      {2, 0}, {2, 1}, {2, 2}, {2, 3}, {3, 1}, {3, 2}};
const Pixels kSpider = {{0, 2}, {0, 3}, {0, 7}, {1, 1}, {1, 2}, {1, 4}, {1, 6}, {2, 0},
                        {2, 2}, {2, 3}, {2, 5}, {3, 0}, {3, 2}, {3, 3}, {3, 5}, {4, 1},
                        {4, 2}, {4, 4}, {4, 6}, {5, 2}, {5, 3}, {3, 7}};

std::set<Pixel> shape_at(const Pixels& shape, uint32_t x, uint32_t y) {
  std::set<Pixel> out;
  for (auto [dx, dy] : shape) out.insert({static_cast<int>(x) + dx, static_cast<int>(y) + dy});
  return out;
}

// ---------------------------------------------------------------- bounceball

class BounceballTest : public ProgramTest {
 protected:
  void SetUp() override { boot("bounceball"); }
};

struct PathPoint {
  unsigned move;
  ObjectState state;
};

// The ball from (1, 1) at speed (4, 1): the edge rules put it on the limit
// and flip the speed component in the same move.
TEST_F(BounceballTest, BallFollowsTheEdgeRules) {
  const PathPoint path[] = {
      {1, {4, 1, 5, 2}},      // first move
      {30, {4, 1, 121, 31}},
      {31, {-4, 1, 124, 32}},  // candidate 125: 4 + 125 > 128
      {59, {-4, 1, 12, 60}},   // y 60 reached exactly
      {60, {-4, -1, 8, 60}},   // candidate 61: 4 + 61 > 64
      {61, {-4, -1, 4, 59}},
      {62, {4, -1, 1, 58}},    // candidate 0 < 1
  };
  unsigned entries = 0;  // entries of move_ballobject passed so far
  for (const auto& p : path) {
    ASSERT_TRUE(run_to_entry("move_ballobject", p.move + 1 - entries)) << "move " << p.move;
    entries = p.move + 1;
    EXPECT_EQ(object("ballobject"), p.state) << "after move " << p.move;
  }
}

// Each move erases the 12 points and draws them again, and between two
// moves exactly one ball is on the screen, at its position.
TEST_F(BounceballTest, EveryMoveClearsAndSetsTwelvePoints) {
  ASSERT_TRUE(run_to_entry("move_ballobject", 1));
  ObjectState before = object("ballobject");
  for (unsigned move = 1; move <= 64; ++move) {
    Display::Counts c0 = m().display().counts();
    ASSERT_TRUE(run_to_entry("move_ballobject", 1)) << "move " << move;
    Display::Counts c1 = m().display().counts();
    EXPECT_EQ(c1.set - c0.set, 12u) << "move " << move;
    EXPECT_EQ(c1.clr - c0.clr, 12u) << "move " << move;
    EXPECT_EQ(c1.clear, c0.clear) << "move " << move;
    ObjectState now = object("ballobject");
    EXPECT_EQ(lit(m().display().screen()), shape_at(kBall, now.posx, now.posy)) << "after move " << move;
    if (move > 1) {
      // The frame that the move's erasing closed is the ball where it was.
      ASSERT_EQ(m().display().frames(), move - 1u) << "move " << move;
      EXPECT_EQ(lit(m().display().history().back()), shape_at(kBall, before.posx, before.posy))
          << "move " << move;
    }
    before = now;
  }
}

// Over several bounces on every edge, no frame and no screen ever lights
// column 128 or row 64, while column 127 and row 63 are reached.
TEST_F(BounceballTest, ColumnAndRowAtTheFarEdgesStayDark) {
  ASSERT_TRUE(run_to_entry("move_ballobject", 401));
  const Display& d = m().display();
  ASSERT_GE(d.frames(), 399u);
  bool reached_127 = false, reached_63 = false;
  auto check = [&](const Display::Frame& f, size_t i) {
    for (int y = 1; y <= 64; ++y) EXPECT_FALSE(f.test((y - 1) * 128 + 127)) << "frame " << i << " lights (128, " << y << ")";
    for (int x = 1; x <= 128; ++x) EXPECT_FALSE(f.test(63 * 128 + (x - 1))) << "frame " << i << " lights (" << x << ", 64)";
    for (int y = 1; y <= 64; ++y) reached_127 |= f.test((y - 1) * 128 + 126);
    for (int x = 1; x <= 128; ++x) reached_63 |= f.test(62 * 128 + (x - 1));
  };
  for (size_t i = 0; i < d.history().size(); ++i) check(d.history()[i], i);
  check(d.screen(), d.history().size());
  EXPECT_TRUE(reached_127);
  EXPECT_TRUE(reached_63);
  EXPECT_TRUE(d.warnings().empty()) << d.warnings().front();
}

// ----------------------------------------------------------------- steerball

class SteerballTest : public ProgramTest {
 protected:
  void SetUp() override { boot("steerball"); }
  ::testing::AssertionResult next_move(unsigned count = 1) { return run_to_entry("move_object", count); }
};

// The ball with no key after 39 moves (bounced at x 124 on move 31).
constexpr ObjectState kSteerAfter39 = {-4, 1, 92, 40};

TEST_F(SteerballTest, WithoutKeysTheBallBouncesAsInTheObjectModel) {
  ASSERT_TRUE(next_move(2));
  EXPECT_EQ(object("ball"), (ObjectState{4, 1, 5, 2}));
  ASSERT_TRUE(next_move(38));
  EXPECT_EQ(object("ball"), kSteerAfter39);
}

// Key 5 pressed during move 10: the key read after it sets (0, 0), and the
// ball stays where move 10 put it, erased and drawn again on every move.
TEST_F(SteerballTest, KeyFiveStopsTheBall) {
  ASSERT_TRUE(next_move(10));
  m().board().press_key(5);
  ASSERT_TRUE(next_move(1));
  const ObjectState stopped = {0, 0, 41, 11};
  EXPECT_EQ(object("ball"), stopped);
  for (unsigned i = 0; i < 20; ++i) {
    Display::Counts c0 = m().display().counts();
    ASSERT_TRUE(next_move(1));
    EXPECT_EQ(object("ball"), stopped);
    EXPECT_EQ(m().display().counts().set - c0.set, 12u);
    EXPECT_EQ(m().display().counts().clr - c0.clr, 12u);
    EXPECT_EQ(lit(m().display().screen()), shape_at(kBall, 41, 11));
  }
}

// Key 6 held for two passes and released: the speed (4, 0) stays, and the
// ball goes back and forth between x 1 and x 124 on the row it was on.
TEST_F(SteerballTest, AfterKeySixIsReleasedTheBallKeepsFourZero) {
  ASSERT_TRUE(next_move(3));  // move 3 runs next; the key read after it sees key 6
  m().board().press_key(6);
  ASSERT_TRUE(next_move(2));
  m().board().release_key(6);
  uint32_t lowest = 1000, highest = 0;
  for (unsigned move = 5; move <= 140; ++move) {
    ASSERT_TRUE(next_move(1));
    ObjectState s = object("ball");
    EXPECT_EQ(s.posy, 4u) << "after move " << move;
    EXPECT_EQ(s.diry, 0) << "after move " << move;
    EXPECT_EQ(std::abs(s.dirx), 4) << "after move " << move;
    EXPECT_GE(s.posx, 1u);
    EXPECT_LE(s.posx, 124u);
    lowest = std::min(lowest, s.posx);
    highest = std::max(highest, s.posx);
  }
  EXPECT_EQ(lowest, 1u);
  EXPECT_EQ(highest, 124u);
}

// Key 2 read after move 5 turns (4, 1) into (0, -4): straight up toward y 1.
TEST_F(SteerballTest, KeyTwoTurnsTheBallStraightUp) {
  ASSERT_TRUE(next_move(5));
  m().board().press_key(2);
  ASSERT_TRUE(next_move(1));
  EXPECT_EQ(object("ball"), (ObjectState{0, -4, 21, 6}));
  ASSERT_TRUE(next_move(1));
  EXPECT_EQ(object("ball"), (ObjectState{0, -4, 21, 2}));
}

class SteerballOtherKey : public SteerballTest, public ::testing::WithParamInterface<unsigned> {};

// A key that steers nothing, held from move 5 on, leaves the path exactly
// as it is without keys.
TEST_P(SteerballOtherKey, ChangesNothing) {
  ASSERT_TRUE(next_move(5));
  m().board().press_key(GetParam());
  ASSERT_TRUE(next_move(35));
  EXPECT_EQ(object("ball"), kSteerAfter39) << "key " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Keys, SteerballOtherKey,
                         ::testing::Values(0x0u, 0x1u, 0x3u, 0x7u, 0x9u, 0xAu, 0xBu, 0xCu, 0xDu, 0xEu, 0xFu),
                         [](const auto& info) { return "key_" + std::to_string(info.param); });

// ----------------------------------------------------------------- chasegame

class ChasegameTest : public ProgramTest {
 protected:
  void SetUp() override { boot("chasegame"); }
  // Stops at the overlap test of the next `count`-th pass: both objects moved.
  ::testing::AssertionResult to_overlap_test(unsigned count = 1) { return run_to_entry("objects_overlap", count); }
};

// With no key the spider stays at (50, 50); the boxes meet in pass 48 with
// the ball at (56, 49), main returns and both objects stay on the screen.
TEST_F(ChasegameTest, WithoutKeysTheGameEndsInPass48) {
  ASSERT_TRUE(to_overlap_test(47));
  EXPECT_EQ(object("ball"), (ObjectState{-4, 1, 60, 48}));
  EXPECT_EQ(object("spider"), (ObjectState{0, 0, 50, 50}));
  ASSERT_TRUE(to_overlap_test(1));
  EXPECT_EQ(object("ball"), (ObjectState{-4, 1, 56, 49}));
  EXPECT_EQ(object("spider"), (ObjectState{0, 0, 50, 50}));
  EXPECT_EQ(m().cpu().reg(0), address_of("ball")) << "the ball must be o1";
  EXPECT_EQ(m().cpu().reg(1), address_of("spider")) << "the spider must be o2";

  Halt h = m().run_to_symbol("objects_overlap", 1, kBudget);
  ASSERT_EQ(h, Halt::kReturned) << halt_name(h) << " " << m().halt_message();
  EXPECT_EQ(object("ball"), (ObjectState{-4, 1, 56, 49}));

  std::set<Pixel> both = shape_at(kBall, 56, 49);
  std::set<Pixel> spider = shape_at(kSpider, 50, 50);
  both.insert(spider.begin(), spider.end());
  ASSERT_EQ(both.size(), 12u + 22u) << "the shapes share no pixel";
  EXPECT_EQ(lit(m().display().screen()), both) << show(lit(m().display().screen()));
  EXPECT_EQ(m().display().counts().set, 48u * 34u);
  EXPECT_EQ(m().display().counts().clr, 48u * 34u);
}

struct OverlapCase {
  const char* name;
  uint32_t ball_x, ball_y, spider_x, spider_y;
  int ball_first;    // objects_overlap(ball, spider)
  int spider_first;  // objects_overlap(spider, ball)
};

std::ostream& operator<<(std::ostream& os, const OverlapCase& c) { return os << c.name; }

class ChasegameOverlap : public ChasegameTest, public ::testing::WithParamInterface<OverlapCase> {
 protected:
  // At the first overlap test: place both objects, pass them in the given
  // order, and step to the return for the result in r0.
  int overlap(const OverlapCase& c, bool ball_first) {
    EXPECT_TRUE(to_overlap_test(1));
    place("ball", c.ball_x, c.ball_y);
    place("spider", c.spider_x, c.spider_y);
    uint32_t ball = address_of("ball"), spider = address_of("spider");
    m().cpu().set_reg(0, ball_first ? ball : spider);
    m().cpu().set_reg(1, ball_first ? spider : ball);
    const ObjectState ball_before = object("ball"), spider_before = object("spider");
    uint32_t back = m().cpu().reg(14) & ~1u;
    for (int i = 0; i < 1000; ++i) {
      if (m().step() != Halt::kNone) break;
      if ((m().cpu().reg(15) & ~1u) == back) {
        EXPECT_EQ(object("ball"), ball_before) << "objects_overlap wrote the ball";
        EXPECT_EQ(object("spider"), spider_before) << "objects_overlap wrote the spider";
        return static_cast<int>(m().cpu().reg(0));
      }
    }
    ADD_FAILURE() << "objects_overlap did not return";
    return -1;
  }
};

TEST_P(ChasegameOverlap, BallFirst) {
  EXPECT_EQ(overlap(GetParam(), true), GetParam().ball_first);
}
TEST_P(ChasegameOverlap, SpiderFirst) {
  EXPECT_EQ(overlap(GetParam(), false), GetParam().spider_first);
}

// Ball 4 x 4, spider 6 x 8; boxes closed: position .. position + size.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChasegameOverlap,
    ::testing::Values(
        OverlapCase{"spider_spans_the_ball_on_both_axes", 10, 10, 9, 8, 0, 1},
        OverlapCase{"same_x_spider_lower", 10, 10, 10, 12, 1, 1},
        OverlapCase{"spider_spans_on_x_only", 10, 10, 9, 12, 0, 1},
        OverlapCase{"spider_box_ends_at_the_ball_x", 10, 10, 4, 10, 1, 1},
        OverlapCase{"spider_one_past_the_ball_box", 10, 10, 15, 10, 0, 0},
        OverlapCase{"spider_box_ends_at_the_ball_y", 10, 10, 10, 2, 1, 1},
        OverlapCase{"spider_one_above", 10, 10, 10, 1, 0, 0},
        OverlapCase{"end_of_the_game_without_keys", 56, 49, 50, 50, 1, 1},
        OverlapCase{"the_pass_before", 60, 48, 50, 50, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Key 6 held from the start: the spider, (4, 0) from the key read of pass 1,
// moves four columns a pass until x 122 and stays there, bouncing each move.
TEST_F(ChasegameTest, HoldingKeySixStopsTheSpiderAt122) {
  m().board().press_key(6);
  for (unsigned pass = 1; pass <= 30; ++pass) {
    ASSERT_TRUE(to_overlap_test(1)) << "pass " << pass;
    ObjectState s = object("spider");
    EXPECT_EQ(s.posx, std::min(50u + 4u * (pass - 1), 122u)) << "pass " << pass;
    EXPECT_EQ(s.posy, 50u) << "pass " << pass;
    EXPECT_EQ(s.dirx, 4) << "pass " << pass;
    EXPECT_EQ(s.diry, 0) << "pass " << pass;
  }
}

// Any other key stops the spider like key 5: held from the start, it never
// leaves (50, 50).
TEST_F(ChasegameTest, OtherKeysStopTheSpider) {
  for (unsigned key : {0x0u, 0x1u, 0x3u, 0x5u, 0x7u, 0x9u, 0xAu, 0xBu, 0xCu, 0xDu, 0xEu, 0xFu}) {
    boot("chasegame");
    m().board().press_key(6);
    ASSERT_TRUE(to_overlap_test(3));
    EXPECT_EQ(object("spider").posx, 58u);
    m().board().release_key(6);
    m().board().press_key(key);
    ASSERT_TRUE(to_overlap_test(1));
    EXPECT_EQ(object("spider"), (ObjectState{0, 0, 62, 50})) << "key " << key;
    ASSERT_TRUE(to_overlap_test(3));
    EXPECT_EQ(object("spider"), (ObjectState{0, 0, 62, 50})) << "key " << key;
  }
}

}  // namespace
}  // namespace labsim::gfxtest
