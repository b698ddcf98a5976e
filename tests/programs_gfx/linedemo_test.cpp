// linedemo run as a student's grader would: the frames the display service
// keeps, the pixel calls in order (traced at graphic_pixel_set's entry), and
// the line and rectangle edge cases through the figures' variables written
// before the run.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/programs_gfx/graphics_fixture.h"

namespace labsim::gfxtest {
namespace {

// The line as the integer stepping method defines it: validate, choose the
// stepping axis (a tie steps along x), start at the endpoint with the smaller
// stepping coordinate, slope in 64ths truncated toward zero, offset per step
// truncated toward zero. Empty for a refused line.
Pixels reference_line(int sx, int sy, int ex, int ey) {
  auto x_ok = [](int x) { return x >= 1 && x <= 128; };
  auto y_ok = [](int y) { return y >= 1 && y <= 64; };
  if (!x_ok(sx) || !y_ok(sy) || !x_ok(ex) || !y_ok(ey)) return {};
  Pixels out;
  if (std::abs(ey - sy) > std::abs(ex - sx)) {
    if (sy > ey) std::swap(sx, ex), std::swap(sy, ey);
    int k = ((ex - sx) * 64) / (ey - sy);
    for (int y = sy; y <= ey; ++y) out.push_back({sx + (k * (y - sy)) / 64, y});
  } else {
    if (sx > ex) std::swap(sx, ex), std::swap(sy, ey);
    int k = ex == sx ? 0 : ((ey - sy) * 64) / (ex - sx);
    for (int x = sx; x <= ex; ++x) out.push_back({x, sy + (k * (x - sx)) / 64});
  }
  return out;
}

Pixels concat(std::initializer_list<Pixels> parts) {
  Pixels out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::set<Pixel> outline(int x1, int y1, int x2, int y2) {
  std::set<Pixel> out;
  for (int x = x1; x <= x2; ++x) out.insert({x, y1}), out.insert({x, y2});
  for (int y = y1; y <= y2; ++y) out.insert({x1, y}), out.insert({x2, y});
  return out;
}

const std::vector<std::string> kTraced = {"draw_line", "draw_rect", "graphic_initalize",
                                          "graphic_clear_screen", "graphic_pixel_set",
                                          "graphic_pixel_clear", "delay_milli"};

class LinedemoTest : public ProgramTest {
 protected:
  void SetUp() override { boot("linedemo"); }

  // Writes a LINE figure (start.x, start.y, end.x, end.y bytes) or the RECT
  // me (origo.x, origo.y, size.x, size.y) before the run.
  void write_figure(const std::string& symbol, std::array<uint8_t, 4> bytes) {
    uint32_t a = address_of(symbol);
    for (uint32_t i = 0; i < 4; ++i) poke8(a + i, bytes[i]);
  }
  std::array<uint8_t, 4> read_figure(const std::string& symbol) {
    uint32_t a = address_of(symbol);
    return {peek8(a), peek8(a + 1), peek8(a + 2), peek8(a + 3)};
  }
};

// Seven frames, each holding exactly its figures; blank at the end; main returns.
TEST_F(LinedemoTest, FramesHoldTheFiguresInOrderAndTheRunEndsBlank) {
  m().set_cycle_limit(50'000'000);
  ASSERT_EQ(m().run_to_end(), Halt::kReturned) << m().halt_message();
  EXPECT_STREQ(halt_name(Halt::kReturned), "returned");

  const Pixels t1 = reference_line(1, 64, 128, 1);
  const Pixels t2 = reference_line(1, 1, 128, 64);
  std::set<Pixel> rect_and_t1 = outline(20, 20, 60, 60);
  rect_and_t1.insert(t1.begin(), t1.end());
  std::set<Pixel> cross;
  for (int x = 1; x <= 128; ++x) cross.insert({x, 10});
  for (int y = 1; y <= 64; ++y) cross.insert({10, y});

  const std::vector<std::pair<const char*, std::set<Pixel>>> expected = {
      {"t5", distinct(reference_line(10, 1, 10, 64))},
      {"t6", distinct(reference_line(1, 10, 128, 11))},
      {"me with t1", rect_and_t1},
      {"t2", distinct(t2)},
      {"t3", distinct(t2)},
      {"t4", distinct(t1)},
      {"row 10 and column 10", cross},
  };
  const Display& d = m().display();
  ASSERT_EQ(d.frames(), expected.size());
  ASSERT_EQ(d.history().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lit(d.history()[i]), expected[i].second)
        << "frame " << i + 1 << " (" << expected[i].first << "): " << show(lit(d.history()[i]));
  }
  EXPECT_EQ(lit(d.history()[0]).size(), 64u);
  EXPECT_EQ(lit(d.history()[1]).size(), 128u);
  EXPECT_EQ(lit(d.history()[6]).size(), 191u);

  EXPECT_TRUE(d.screen().none()) << show(lit(d.screen()));
  EXPECT_FALSE(d.open_frame_drawn());
  EXPECT_EQ(d.counts().init, 1u);
  EXPECT_EQ(d.counts().clear, 7u);
  EXPECT_EQ(d.counts().set, 64u + 128u + 164u + 4 * 128u + 128u + 64u);
  EXPECT_EQ(d.counts().clr, 128u + 64u);
  EXPECT_TRUE(d.warnings().empty()) << d.warnings().front();
}

// The calls in order: which figure each draw_line gets, every pixel of every
// figure in stepping order, the figure table's counts and end pixels, and the
// row and column drawn and erased pixel by pixel.
TEST_F(LinedemoTest, PixelCallsFollowTheFiguresInSteppingOrder) {
  CallTracer trace(m(), kTraced);
  ASSERT_FALSE(trace.run_to_end());
  ASSERT_EQ(trace.halt(), Halt::kReturned) << m().halt_message();
  const auto& ev = trace.events;

  // The calls main makes itself (depth 0), in order.
  std::vector<std::string> top;
  std::vector<size_t> figure_calls;
  for (size_t i = 0; i < ev.size(); ++i) {
    if (!ev[i].enter || ev[i].depth != 0) continue;
    if (ev[i].function == "draw_line" || ev[i].function == "draw_rect") figure_calls.push_back(i);
    if (top.empty() || top.back() != ev[i].function) top.push_back(ev[i].function);
  }
  const std::vector<std::string> expected_top = {
      "graphic_initalize", "graphic_clear_screen", "draw_line", "graphic_clear_screen",
      "draw_line", "graphic_clear_screen", "draw_rect", "draw_line", "graphic_clear_screen",
      "draw_line", "graphic_clear_screen", "draw_line", "graphic_clear_screen", "draw_line",
      "graphic_clear_screen", "graphic_pixel_set", "delay_milli", "graphic_pixel_clear"};
  ASSERT_EQ(top, expected_top);

  const char* figures[] = {"t5", "t6", "me", "t1", "t2", "t3", "t4"};
  ASSERT_EQ(figure_calls.size(), 7u);
  std::vector<Pixels> drawn;
  for (size_t f = 0; f < 7; ++f) {
    size_t at = figure_calls[f];
    EXPECT_EQ(ev[at].r0, address_of(figures[f])) << figures[f];
    size_t ret = return_of(ev, at);
    ASSERT_LT(ret, ev.size()) << figures[f];
    if (ev[at].function == "draw_line") {
      EXPECT_EQ(ev[ret].r0, 1u) << figures[f] << " refused";
    }
    drawn.push_back(calls_of(ev, "graphic_pixel_set", at, ret));
  }

  struct Row {
    const char* name;
    Pixels expected;
    size_t count;
    Pixel first, last;
  };
  const Row rows[] = {
      {"t5", reference_line(10, 1, 10, 64), 64, {10, 1}, {10, 64}},
      {"t6", reference_line(1, 10, 128, 11), 128, {1, 10}, {128, 10}},
      {"t1", reference_line(1, 64, 128, 1), 128, {1, 64}, {128, 3}},
      {"t2", reference_line(1, 1, 128, 64), 128, {1, 1}, {128, 62}},
      {"t3", reference_line(1, 1, 128, 64), 128, {1, 1}, {128, 62}},
      {"t4", reference_line(1, 64, 128, 1), 128, {1, 64}, {128, 3}},
  };
  const size_t index_of[] = {0, 1, 3, 4, 5, 6};
  for (size_t r = 0; r < 6; ++r) {
    const Pixels& got = drawn[index_of[r]];
    ASSERT_EQ(got.size(), rows[r].count) << rows[r].name;
    EXPECT_EQ(got.front(), rows[r].first) << rows[r].name;
    EXPECT_EQ(got.back(), rows[r].last) << rows[r].name;
    EXPECT_EQ(got, rows[r].expected) << rows[r].name;
  }
  EXPECT_EQ(drawn[6], drawn[3]) << "t4 sets other pixels or another order than t1";
  for (auto [x, y] : drawn[1]) EXPECT_EQ(y, 10) << "t6 leaves row 10 at x " << x;

  // me: four edges of 41 pixels as the table gives them, 164 calls, 160 pixels.
  const Pixels& rect = drawn[2];
  EXPECT_EQ(rect.size(), 164u);
  EXPECT_EQ(distinct(rect), outline(20, 20, 60, 60));
  std::vector<size_t> edges;
  for (size_t i = figure_calls[2]; i < return_of(ev, figure_calls[2]); ++i) {
    if (ev[i].enter && ev[i].function == "draw_line") edges.push_back(i);
  }
  ASSERT_EQ(edges.size(), 4u);
  const std::pair<Pixel, Pixel> edge_ends[] = {
      {{20, 20}, {60, 20}}, {{60, 20}, {60, 60}}, {{20, 60}, {60, 60}}, {{20, 20}, {20, 60}}};
  for (size_t e = 0; e < 4; ++e) {
    Pixels got = calls_of(ev, "graphic_pixel_set", edges[e], return_of(ev, edges[e]));
    ASSERT_EQ(got.size(), 41u) << "edge " << e + 1;
    EXPECT_EQ(got.front(), edge_ends[e].first) << "edge " << e + 1;
    EXPECT_EQ(got.back(), edge_ends[e].second) << "edge " << e + 1;
  }

  // Row 10 then column 10, set, then cleared in the same order.
  Pixels cross;
  for (int x = 1; x <= 128; ++x) cross.push_back({x, 10});
  for (int y = 1; y <= 64; ++y) cross.push_back({10, y});
  size_t last_figure_return = return_of(ev, figure_calls[6]);
  EXPECT_EQ(calls_of(ev, "graphic_pixel_set", last_figure_return, ev.size()), cross);
  EXPECT_EQ(calls_of(ev, "graphic_pixel_clear", 0, ev.size()), cross);
  Pixels delays = calls_of(ev, "delay_milli", 0, ev.size());
  ASSERT_EQ(delays.size(), 1u);
  EXPECT_EQ(delays[0].first, 500);
}

struct LineCase {
  const char* name;
  std::array<uint8_t, 4> line;  // start.x, start.y, end.x, end.y
  bool drawn;
  Pixels expected;  // the set calls in order
};

std::ostream& operator<<(std::ostream& os, const LineCase& c) { return os << c.name; }

Pixels column(int x, int y1, int y2) {
  Pixels out;
  for (int y = y1; y <= y2; ++y) out.push_back({x, y});
  return out;
}
Pixels row(int y, int x1, int x2) {
  Pixels out;
  for (int x = x1; x <= x2; ++x) out.push_back({x, y});
  return out;
}
Pixels diagonal(int n) {
  Pixels out;
  for (int i = 1; i <= n; ++i) out.push_back({i, i});
  return out;
}
Pixels rising_diagonal(int n) {
  Pixels out;
  for (int i = 1; i <= n; ++i) out.push_back({i, n + 1 - i});
  return out;
}

class LineEdgeCase : public LinedemoTest, public ::testing::WithParamInterface<LineCase> {};

// t5 rewritten before the run: the first draw_line of the demonstration
// draws the case; stop at the clear screen that follows it.
TEST_P(LineEdgeCase, FirstFigureSetsExactlyTheLinePixels) {
  const LineCase& c = GetParam();
  write_figure("t5", c.line);
  CallTracer trace(m(), kTraced);
  unsigned clears = 0;
  ASSERT_TRUE(trace.run([&](const Event& e) {
    return e.enter && e.function == "graphic_clear_screen" && ++clears == 2;
  })) << "halted: " << halt_name(trace.halt());
  const auto& ev = trace.events;
  auto first = std::find_if(ev.begin(), ev.end(), [](const Event& e) { return e.enter && e.function == "draw_line"; });
  ASSERT_NE(first, ev.end());
  size_t at = static_cast<size_t>(first - ev.begin());
  EXPECT_EQ(first->r0, address_of("t5"));
  size_t ret = return_of(ev, at);
  ASSERT_LT(ret, ev.size());
  EXPECT_EQ(ev[ret].r0, c.drawn ? 1u : 0u) << "draw_line result";

  EXPECT_EQ(calls_of(ev, "graphic_pixel_set", at, ret), c.expected);
  EXPECT_EQ(m().display().counts().set, c.expected.size());
  EXPECT_EQ(lit(m().display().screen()), distinct(c.expected)) << show(lit(m().display().screen()));
  EXPECT_EQ(read_figure("t5"), c.line) << "draw_line wrote its line";
  EXPECT_TRUE(m().display().warnings().empty()) << m().display().warnings().front();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineEdgeCase,
    ::testing::Values(
        LineCase{"x_zero_refused", {0, 1, 5, 5}, false, {}},
        LineCase{"x_129_refused", {129, 1, 5, 5}, false, {}},
        LineCase{"y_zero_refused", {1, 0, 5, 5}, false, {}},
        LineCase{"end_y_65_refused", {5, 5, 128, 65}, false, {}},
        LineCase{"end_x_255_refused", {5, 5, 255, 5}, false, {}},
        LineCase{"single_point", {5, 5, 5, 5}, true, {{5, 5}}},
        LineCase{"vertical_upward_is_drawn_from_y1", {1, 64, 1, 1}, true, column(1, 1, 64)},
        LineCase{"horizontal_leftward_is_drawn_from_x1", {128, 1, 1, 1}, true, row(1, 1, 128)},
        LineCase{"tie_steps_along_x_with_slope_one", {64, 64, 1, 1}, true, diagonal(64)},
        // A tie steps along x, so a rising diagonal starts at its left end.
        LineCase{"rising_tie_starts_at_the_left_end", {1, 64, 64, 1}, true, rising_diagonal(64)},
        LineCase{"shallow_short", {1, 1, 3, 2}, true, {{1, 1}, {2, 1}, {3, 2}}},
        LineCase{"steep_short", {1, 1, 2, 3}, true, {{1, 1}, {1, 2}, {2, 3}}},
        LineCase{"corners_1_64_to_128_64", {1, 64, 128, 64}, true, row(64, 1, 128)},
        LineCase{"steep_slope_19", {10, 10, 13, 20}, true,
                 {{10, 10}, {10, 11}, {10, 12}, {10, 13}, {11, 14}, {11, 15}, {11, 16}, {12, 17},
                  {12, 18}, {12, 19}, {12, 20}}},
        LineCase{"negative_slope_from_the_left_end", {100, 5, 40, 60}, true,
                 reference_line(100, 5, 40, 60)}),
    [](const auto& info) { return std::string(info.param.name); });

// The reference agrees with the counts and end pixels listed for the
// negative-slope and steep cases, so the table above is anchored to them.
TEST(LineReference, MatchesTheListedCountsAndEnds) {
  Pixels neg = reference_line(100, 5, 40, 60);
  ASSERT_EQ(neg.size(), 61u);
  EXPECT_EQ(neg.front(), Pixel(40, 60));
  EXPECT_EQ(neg.back(), Pixel(100, 6));
  Pixels steep = reference_line(10, 10, 13, 20);
  EXPECT_EQ(steep.size(), 11u);
  EXPECT_EQ(steep.back(), Pixel(12, 20));
}

struct RectCase {
  const char* name;
  std::array<uint8_t, 4> rect;  // origo.x, origo.y, size.x, size.y
  std::array<bool, 4> edges_drawn;
  Pixels expected;  // the set calls in order
  size_t distinct_pixels;
};

std::ostream& operator<<(std::ostream& os, const RectCase& c) { return os << c.name; }

class RectEdgeCase : public LinedemoTest, public ::testing::WithParamInterface<RectCase> {};

// me rewritten before the run; stop when draw_rect returns, with only the
// rectangle on the screen.
TEST_P(RectEdgeCase, OutlineSetsTheDrawnEdgesInOrder) {
  const RectCase& c = GetParam();
  write_figure("me", c.rect);
  CallTracer trace(m(), kTraced);
  ASSERT_TRUE(trace.run([](const Event& e) { return !e.enter && e.function == "draw_rect"; }))
      << "halted: " << halt_name(trace.halt());
  const auto& ev = trace.events;
  auto enter = std::find_if(ev.begin(), ev.end(), [](const Event& e) { return e.enter && e.function == "draw_rect"; });
  ASSERT_NE(enter, ev.end());
  size_t at = static_cast<size_t>(enter - ev.begin());
  EXPECT_EQ(enter->r0, address_of("me"));

  std::vector<bool> drawn;
  for (size_t i = at; i < ev.size(); ++i) {
    if (ev[i].enter && ev[i].function == "draw_line") drawn.push_back(ev[return_of(ev, i)].r0 == 1);
  }
  EXPECT_EQ(drawn, std::vector<bool>(c.edges_drawn.begin(), c.edges_drawn.end()));
  Pixels got = calls_of(ev, "graphic_pixel_set", at, ev.size());
  EXPECT_EQ(got, c.expected);
  EXPECT_EQ(distinct(got).size(), c.distinct_pixels);
  EXPECT_EQ(lit(m().display().screen()), distinct(c.expected)) << show(lit(m().display().screen()));
  EXPECT_EQ(read_figure("me"), c.rect) << "draw_rect wrote its rectangle";
}

INSTANTIATE_TEST_SUITE_P(
    Rectangles, RectEdgeCase,
    ::testing::Values(
        RectCase{"me_as_loaded", {20, 20, 40, 40}, {true, true, true, true},
                 concat({row(20, 20, 60), column(60, 20, 60), row(60, 20, 60), column(20, 20, 60)}),
                 160},
        RectCase{"lower_edges_off_the_display", {10, 50, 20, 20}, {true, false, false, false},
                 row(50, 10, 30), 21},
        // 100 + 200 wraps to 44 in the 8-bit corner arithmetic; 44 - 200 back to 100.
        RectCase{"size_wraps_at_8_bits", {100, 10, 200, 20}, {true, true, true, true},
                 concat({row(10, 44, 100), column(44, 10, 30), row(30, 44, 100), column(100, 10, 30)}),
                 2 * 57 + 2 * 21 - 4},
        RectCase{"size_zero_is_one_pixel_four_times", {5, 5, 0, 0}, {true, true, true, true},
                 {{5, 5}, {5, 5}, {5, 5}, {5, 5}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace labsim::gfxtest
