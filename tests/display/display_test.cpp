// The display service: calls, counts, warnings, the frame rule, rows as text
// and the PNG pictures read back with libpng.
#include <unistd.h>

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/devices/display.h"

namespace labsim {
namespace {

namespace fs = std::filesystem;
using Rgb = std::array<uint8_t, 3>;

// GoogleTest builds a new fixture for each test, so every test gets its own Display and no pixel,
// count or warning carries over. A test that skips start() talks to a display that was never
// initialised.
class DisplayTest : public ::testing::Test {
 protected:
  // Initialise has to come before the clear: a clear made first acts, but is itself counted as a
  // call before initialise and would add a warning.
  void start() {
    d.call(Display::kInit, 0, 0);
    d.call(Display::kClear, 0, 0);
  }
  void set(int x, int y) { d.call(Display::kSet, static_cast<uint32_t>(x), static_cast<uint32_t>(y)); }
  void clr(int x, int y) { d.call(Display::kClr, static_cast<uint32_t>(x), static_cast<uint32_t>(y)); }
  void clear() { d.call(Display::kClear, 0, 0); }

  Display d;
};

// Builds the expected screen without going through call(). Coordinates are 1-based and stored row
// by row, so (1, 1) is bit 0 and (2, 64) is bit 63 * 128 + 1 = 8065. Nothing is checked here, so
// the pixels passed in must lie on the screen.
Display::Frame frame_of(std::initializer_list<std::pair<int, int>> pixels) {
  Display::Frame f;
  for (auto [x, y] : pixels) f.set(static_cast<size_t>(y - 1) * Display::kWidth + (x - 1));
  return f;
}

// Copies into a std::array because two plain C arrays cannot be compared by value with ==, which
// the picture checks rely on.
Rgb rgb(const uint8_t (&c)[3]) { return {c[0], c[1], c[2]}; }

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> data;
  std::string error;
  // Picture coordinates are 0-based, unlike display pixels. In a 780 pixel wide picture, at(10,
  // 10) starts at byte (10 * 780 + 10) * 3 = 23430. There is no bounds check and data is empty
  // when the file could not be opened, so assert on error first.
  Rgb at(int x, int y) const {
    const uint8_t* p = data.data() + (static_cast<size_t>(y) * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

Picture read_png(const std::string& path) {
  Picture pic;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&png, path.c_str()) == 0) {
    pic.error = png.message;
    return pic;
  }
  // The format must be set between begin and finish: libpng converts to it while reading, and
  // PNG_IMAGE_SIZE below uses it to work out the buffer size.
  png.format = PNG_FORMAT_RGB;
  pic.width = static_cast<int>(png.width);
  pic.height = static_cast<int>(png.height);
  pic.data.resize(PNG_IMAGE_SIZE(png));
  // A row stride of 0 asks libpng for tightly packed rows, which is the layout at() computes its
  // offsets from.
  if (png_image_finish_read(&png, nullptr, pic.data.data(), 0, nullptr) == 0) pic.error = png.message;
  png_image_free(&png);
  return pic;
}

// A folder of this process alone (the pid keeps apart runs of the same test
// by other checkouts at once), removed when the tests end.
fs::path fresh_dir(const std::string& name) {
  struct Cleanup : ::testing::Environment {
    std::vector<fs::path> dirs;
    void TearDown() override {
      for (const fs::path& d : dirs) fs::remove_all(d);
    }
  };
  // The static initialiser registers the environment on the first call only, and later calls just
  // add their folder to its list. GoogleTest takes ownership of the object, so it must not be
  // deleted here.
  static Cleanup* cleanup = static_cast<Cleanup*>(::testing::AddGlobalTestEnvironment(new Cleanup));
  fs::path dir = fs::path(::testing::TempDir()) / ("labsim-display-" + name + "-" + std::to_string(getpid()));
  // A former process may have had the same pid and left files behind, which would upset the checks
  // that a file does not exist. The folder is not created again: a test that needs it beforehand
  // does that itself.
  fs::remove_all(dir);
  cleanup->dirs.push_back(dir);
  return dir;
}

TEST_F(DisplayTest, CountsEveryCallOfEachKindAndRefusesOtherNumbers) {
  start();
  set(1, 1);
  set(1, 1);
  set(0, 1);  // ignored, still counted
  clr(1, 1);
  // The refused calls come before the totals are read, so the totals also show that a refused
  // number is counted under no kind.
  EXPECT_FALSE(d.call(0xF4, 1, 1));
  EXPECT_FALSE(d.call(0xEF, 1, 1));
  EXPECT_FALSE(d.call(0x00, 1, 1));
  EXPECT_EQ(d.counts().init, 1u);
  EXPECT_EQ(d.counts().clear, 1u);
  EXPECT_EQ(d.counts().set, 3u);
  EXPECT_EQ(d.counts().clr, 1u);
  // The one warning stems from set(0, 1). The three refused numbers report themselves through the
  // return value and add no warning.
  EXPECT_TRUE(d.warnings().size() == 1) << "only the out-of-range call warns";
}

TEST_F(DisplayTest, SetAndClearTouchOnlyTheirPixelAndAreIdempotent) {
  start();
  set(5, 5);
  set(5, 5);
  set(7, 7);
  clr(7, 7);
  clr(7, 7);
  clr(8, 8);  // clearing a clear pixel
  // Comparing the whole screen, not just the pixels named, also catches a call that touches a
  // neighbour.
  EXPECT_EQ(d.screen(), frame_of({{5, 5}}));
  EXPECT_TRUE(d.pixel(5, 5));
  EXPECT_FALSE(d.pixel(7, 7));
}

TEST_F(DisplayTest, ClearScreenClearsEveryPixel) {
  start();
  for (int y = 1; y <= Display::kHeight; ++y)
    for (int x = 1; x <= Display::kWidth; ++x) set(x, y);
  EXPECT_TRUE(d.screen().all());
  clear();
  EXPECT_TRUE(d.screen().none());
  set(3, 4);
  // A new pixel after the clear must stand alone, so nothing of the full screen may come back with
  // the next drawing.
  EXPECT_EQ(d.screen(), frame_of({{3, 4}}));
}

TEST_F(DisplayTest, FourCornersAreDistinctPixelsAndRowsPlaceThem) {
  struct Corner {
    int x, y;
  };
  const Corner corners[] = {{1, 1}, {128, 1}, {1, 64}, {128, 64}};
  start();
  for (const Corner& c : corners) {
    clear();
    set(c.x, c.y);
    EXPECT_EQ(d.screen().count(), 1u) << c.x << "," << c.y;
    // Comparing addresses expects true for the corner just set and false for the other three, so
    // two corners sharing one bit would fail.
    for (const Corner& o : corners) EXPECT_EQ(d.pixel(o.x, o.y), &o == &c) << o.x << "," << o.y;
    const std::vector<std::string> rows = Display::rows(d.screen());
    ASSERT_EQ(rows.size(), 64u);
    // The row lengths are asserted before the indexing below, which would otherwise read past the
    // end of a short row.
    for (const std::string& row : rows) ASSERT_EQ(row.size(), 128u);
    EXPECT_EQ(rows[c.y - 1][c.x - 1], '#');
  }
}

TEST_F(DisplayTest, RowsAreTextWithRowOneFirst) {
  const std::vector<std::string> rows = Display::rows(frame_of({{1, 1}, {3, 1}, {128, 2}, {2, 64}}));
  EXPECT_EQ(rows[0].substr(0, 4), "#.#.");
  EXPECT_EQ(rows[1], std::string(127, '.') + "#");
  EXPECT_EQ(rows[63].substr(0, 3), ".#.");
  EXPECT_EQ(rows[5], std::string(128, '.'));
}

TEST_F(DisplayTest, OutOfRangeCoordinatesChangeNothingAndAreWarned) {
  // Raw register values: 0, one past each edge, negative, and values whose
  // low bits alone would look valid.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 5},          {129, 1},        {1, 65},          {1, 0},           {0xFFFFFFFF, 1},
      {1, 0xFFFFFFC0}, {0x80000000, 1}, {0x00000101, 1},  {1, 0x00010001},  {0x80000001, 0x80000001},
  };
  start();
  // Uses call() directly because the raw values do not all fit the int parameters of set(). Among
  // them 0x101 is 257, whose low byte is 1, and 0xFFFFFFC0 is -64, whose low seven bits are 64.
  for (auto [x, y] : cases) d.call(Display::kSet, x, y);
  EXPECT_TRUE(d.screen().none());
  EXPECT_FALSE(d.open_frame_drawn()) << "an ignored set is no drawing";

  for (int y = 1; y <= Display::kHeight; ++y)
    for (int x = 1; x <= Display::kWidth; ++x) set(x, y);
  const uint64_t frames = d.frames();
  // The clears run on a full screen, where one landing on a wrong pixel would leave a hole.
  // Drawing is also open at this point, so a clear wrongly accepted would close a frame.
  for (auto [x, y] : cases) d.call(Display::kClr, x, y);
  EXPECT_TRUE(d.screen().all());
  EXPECT_EQ(d.frames(), frames) << "an ignored clear is no frame boundary";
  EXPECT_FALSE(d.pixel(0, 5));
  EXPECT_FALSE(d.pixel(129, 1));
  EXPECT_FALSE(d.pixel(1, 65));

  ASSERT_EQ(d.warnings().size(), 1u);
  // Ten pairs, each used for one set and one clear, make 20 calls. They share a single line that
  // keeps the first offender, so a program looping over bad coordinates does not flood the list.
  EXPECT_EQ(d.warnings()[0],
            "display: 20 calls with coordinates outside 1..128 x 1..64 (first: set pixel (0, 5))");
}

TEST_F(DisplayTest, CallsBeforeInitialiseActAndAreWarned) {
  EXPECT_TRUE(d.warnings().empty());
  set(3, 3);
  EXPECT_EQ(d.warnings(), std::vector<std::string>{"display: 1 call before initialise"});
  clear();
  set(4, 4);
  EXPECT_EQ(d.screen(), frame_of({{4, 4}})) << "calls before initialise still act";
  start();
  set(5, 5);
  // The three are set, clear and set. start() initialises before it clears, so neither its clear
  // nor the later set adds to the number.
  EXPECT_EQ(d.warnings(), std::vector<std::string>{"display: 3 calls before initialise"});
}

TEST_F(DisplayTest, ProperUseGivesNoWarnings) {
  start();
  set(1, 1);
  clr(128, 64);
  clear();
  EXPECT_TRUE(d.warnings().empty());
}

TEST_F(DisplayTest, StartOfProgramAndRepeatedClearsCloseNoEmptyFrame) {
  start();
  clear();
  // Neither the clear in start() nor the one after it had any drawing to close.
  EXPECT_EQ(d.frames(), 0u);
  EXPECT_FALSE(d.open_frame_drawn());
  set(2, 3);
  EXPECT_TRUE(d.open_frame_drawn());
  clear();
  clear();
  // The first of the two clears closes the frame with (2, 3); the second finds nothing drawn since
  // and adds none.
  EXPECT_EQ(d.frames(), 1u);
  ASSERT_EQ(d.history().size(), 1u);
  EXPECT_EQ(d.history()[0], frame_of({{2, 3}})) << "the screen before the clear";
}

// The shape of linedemo's demonstration: figures closed by clear screens,
// then a figure drawn and erased pixel by pixel.
TEST_F(DisplayTest, FramesEndAtClearScreenAndAtTheFirstEraseAfterDrawing) {
  start();
  set(10, 1);
  set(10, 2);
  clear();
  set(1, 10);
  clear();
  for (int x = 1; x <= 128; ++x) set(x, 10);
  for (int y = 1; y <= 64; ++y) set(10, y);
  // The very first erase, (1, 10), closes the third frame with the whole cross still in it. The
  // erases after it have no new drawing before them, so they close nothing more.
  for (int x = 1; x <= 128; ++x) clr(x, 10);
  for (int y = 1; y <= 64; ++y) clr(10, y);

  ASSERT_EQ(d.frames(), 3u);
  ASSERT_EQ(d.history().size(), 3u);
  EXPECT_EQ(d.history()[0], frame_of({{10, 1}, {10, 2}}));
  EXPECT_EQ(d.history()[1], frame_of({{1, 10}}));
  const std::vector<std::string> peak = Display::rows(d.history()[2]);
  EXPECT_EQ(peak[9], std::string(128, '#'));
  // The row has 128 pixels and the column 64, and they share (10, 10), which counts once.
  EXPECT_EQ(d.history()[2].count(), 128u + 64u - 1u);
  EXPECT_TRUE(d.screen().none());
  EXPECT_FALSE(d.open_frame_drawn());
  clear();
  EXPECT_EQ(d.frames(), 3u) << "clearing an erased screen closes nothing";
}

TEST_F(DisplayTest, AnimationClosesOneFramePerEraseAndKeepsTheLastFramesOnly) {
  start();
  // Move a dot: erase the old position, draw the new one.
  const int moves = static_cast<int>(Display::kHistory) + 6;
  set(1, 1);
  // Move i erases dot i - 1 and draws dot i. Each erase is the first one since a set, so it closes
  // exactly one frame. Positions run along a row and then wrap: dot 127 is at (128, 1) and dot 128
  // at (1, 2).
  for (int i = 1; i <= moves; ++i) {
    clr((i - 1) % 128 + 1, (i - 1) / 128 + 1);
    set(i % 128 + 1, i / 128 + 1);
  }
  EXPECT_EQ(d.frames(), static_cast<uint64_t>(moves));
  ASSERT_EQ(d.history().size(), Display::kHistory);
  // The oldest kept frame is frame 7, showing the dot of move 6.
  EXPECT_EQ(d.history().front(), frame_of({{7, 1}}));
  // The newest closed frame shows the dot before the last one, because the last dot was drawn
  // after the final erase and still belongs to the open frame.
  EXPECT_EQ(d.history().back(), frame_of({{(moves - 1) % 128 + 1, (moves - 1) / 128 + 1}}));
  EXPECT_TRUE(d.open_frame_drawn());
}

// Before the reset the display has both kinds of warning, counted calls, a closed frame and the
// initialised state, so each has something to lose.
TEST_F(DisplayTest, ResetReturnsToPowerOn) {
  set(1, 1);
  d.call(Display::kSet, 0, 0);
  start();
  set(2, 2);
  clear();
  d.reset();
  EXPECT_TRUE(d.screen().none());
  EXPECT_EQ(d.frames(), 0u);
  EXPECT_TRUE(d.history().empty());
  EXPECT_EQ(d.counts().set, 0u);
  EXPECT_TRUE(d.warnings().empty());
  set(1, 1);
  // The warning returns with a count of 1, which shows that reset forgets the initialisation as
  // well as the old tally.
  EXPECT_EQ(d.warnings(), std::vector<std::string>{"display: 1 call before initialise"});
}

TEST(DisplayPng, PictureHasDotsWithGapsOnADarkPanel) {
  const fs::path dir = fresh_dir("png");
  fs::create_directories(dir);
  const std::string path = (dir / "screen.png").string();
  ASSERT_EQ(write_png(frame_of({{1, 1}, {2, 1}, {128, 64}}), path, 6), "");

  const Picture pic = read_png(path);
  ASSERT_EQ(pic.error, "");
  // One empty cell surrounds the 128 x 64 pixels, giving 130 x 66 cells of 6 picture pixels. With
  // that margin, display column x starts at picture column x * 6, and its dot covers five pixels,
  // 6 to 10 for column 1, before a gap of one.
  ASSERT_EQ(pic.width, 130 * 6);
  ASSERT_EQ(pic.height, 66 * 6);
  const Rgb panel = rgb(PngColours::kPanel), on = rgb(PngColours::kOn), off = rgb(PngColours::kOff);
  // If two of these colours were equal, the checks below could not tell a dot from a gap.
  EXPECT_NE(on, off);
  EXPECT_NE(off, panel);
  EXPECT_EQ(pic.at(0, 0), panel) << "margin";
  EXPECT_EQ(pic.at(5, 6), panel) << "margin left of column 1";
  EXPECT_EQ(pic.at(6, 6), on) << "(1, 1) top left of its dot";
  EXPECT_EQ(pic.at(10, 10), on) << "(1, 1) bottom right of its dot";
  EXPECT_EQ(pic.at(11, 8), panel) << "gap between (1, 1) and (2, 1)";
  EXPECT_EQ(pic.at(8, 11), panel) << "gap between rows 1 and 2";
  EXPECT_EQ(pic.at(12, 8), on) << "(2, 1)";
  EXPECT_EQ(pic.at(18, 8), off) << "(3, 1)";
  EXPECT_EQ(pic.at(8, 14), off) << "(1, 2)";
  EXPECT_EQ(pic.at(128 * 6 + 2, 64 * 6 + 2), on) << "(128, 64)";
  EXPECT_EQ(pic.at(127 * 6 + 2, 64 * 6 + 2), off) << "(127, 64)";
  EXPECT_EQ(pic.at(129 * 6 + 2, 64 * 6 + 2), panel) << "margin right of column 128";
}

TEST(DisplayPng, SmallScaleHasNoGapAndBadRequestsGiveSentences) {
  const fs::path dir = fresh_dir("png-small");
  fs::create_directories(dir);
  const std::string path = (dir / "one.png").string();
  ASSERT_EQ(write_png(frame_of({{1, 1}, {2, 1}}), path, 1), "");
  const Picture pic = read_png(path);
  ASSERT_EQ(pic.error, "");
  EXPECT_EQ(pic.width, 130);
  EXPECT_EQ(pic.height, 66);
  // At scale 1 a cell is a single picture pixel, so the margin makes picture and display
  // coordinates the same.
  EXPECT_EQ(pic.at(1, 1), rgb(PngColours::kOn));
  EXPECT_EQ(pic.at(2, 1), rgb(PngColours::kOn));
  EXPECT_EQ(pic.at(3, 1), rgb(PngColours::kOff));

  const std::string missing = (dir / "no-such-dir" / "x.png").string();
  const std::string error = write_png(Display::Frame{}, missing);
  EXPECT_NE(error.find("cannot write " + missing), std::string::npos) << error;
  // This path was written successfully above, so the sentence must come from the scale. An empty
  // string means success, here as in write_frames.
  EXPECT_NE(write_png(Display::Frame{}, path, 0), "");
  EXPECT_NE(write_png(Display::Frame{}, path, 33), "");
}

// GoogleTest names a suite after its fixture class, so this empty subclass gives the frame tests a
// suite of their own with the same helpers.
class DisplayFrames : public DisplayTest {};

TEST_F(DisplayFrames, WritesClosedFramesThenTheDrawnOpenFrame) {
  // Neither the folder nor its parent exists yet, so write_frames has to create both levels.
  const fs::path dir = fresh_dir("frames") / "nested";
  start();
  set(1, 1);
  clear();
  set(2, 1);
  clear();
  set(3, 1);
  ASSERT_EQ(write_frames(d, dir.string(), 2), "");
  EXPECT_TRUE(fs::exists(dir / "frame-001.png"));
  EXPECT_TRUE(fs::exists(dir / "frame-002.png"));
  ASSERT_TRUE(fs::exists(dir / "frame-003.png")) << "the open frame has drawing";
  EXPECT_FALSE(fs::exists(dir / "frame-004.png"));
  const Picture open = read_png((dir / "frame-003.png").string());
  ASSERT_EQ(open.error, "");
  // At scale 2, display column 3 starts at picture column 6 and row 1 at picture row 2.
  EXPECT_EQ(open.at(3 * 2, 2), rgb(PngColours::kOn));
  EXPECT_EQ(open.at(1 * 2, 2), rgb(PngColours::kOff));
  const Picture first = read_png((dir / "frame-001.png").string());
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first.at(1 * 2, 2), rgb(PngColours::kOn));

  // A separate folder is needed, since files left by the first call would satisfy the checks
  // below.
  const fs::path blank_end = fresh_dir("frames-blank-end");
  clr(3, 1);  // closes frame 3; the open frame is blank
  ASSERT_EQ(write_frames(d, blank_end.string(), 1), "");
  EXPECT_TRUE(fs::exists(blank_end / "frame-003.png"));
  EXPECT_FALSE(fs::exists(blank_end / "frame-004.png"));
}

TEST_F(DisplayFrames, NumbersFollowTheRunWhenHistoryIsTrimmed) {
  start();
  const int frames = static_cast<int>(Display::kHistory) + 6;
  for (int i = 0; i < frames; ++i) {
    set(1, 1);
    clear();
  }
  const fs::path dir = fresh_dir("frames-trimmed");
  ASSERT_EQ(write_frames(d, dir.string(), 1), "");
  // Six more frames are closed than the history keeps, so frames 1 to 6 are gone. The files keep
  // the numbers of the run and start at 7 instead of being renumbered from 1.
  EXPECT_FALSE(fs::exists(dir / "frame-006.png"));
  EXPECT_TRUE(fs::exists(dir / "frame-007.png"));
  // to_string adds no leading zeros, so this name fits the three-digit form only while the total
  // is at least 100.
  EXPECT_TRUE(fs::exists(dir / ("frame-" + std::to_string(frames) + ".png")));
}

TEST_F(DisplayFrames, UnwritableDirectoryGivesASentence) {
  const fs::path dir = fresh_dir("frames-file");
  fs::create_directories(dir);
  const fs::path file = dir / "plain-file";
  std::ofstream(file) << "x";
  start();
  set(1, 1);
  clear();
  const std::string error = write_frames(d, file.string());
  EXPECT_NE(error.find(file.string()), std::string::npos) << error;
  // The first target is itself a plain file. This one lies below that file, so the directory
  // cannot even be created and the sentence differs.
  const std::string below = write_frames(d, (file / "sub").string());
  EXPECT_NE(below.find("cannot create directory"), std::string::npos) << below;
}

}  // namespace
}  // namespace labsim
