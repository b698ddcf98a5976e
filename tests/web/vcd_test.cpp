// The pin and interrupt trace: the keypad scan and the flip-flop interrupt
// line as a VCD that a small reader parses, the file and the ring alike.
#include "sim/session/vcd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <algorithm>

#include "sim/env/read_file.h"
#include "tests/cli/run_labsim.h"
#include "tests/web/vcd_reader.h"
#include "tests/web/web_fixture.h"

namespace labsim {
namespace {

using test::own_temp_dir;

TEST(PinTrace, KeypadRowsAndTheFileMatchTheRing) {
  auto m = web::load_image("pressonce");
  ASSERT_TRUE(m);
  PinTrace trace(1 << 20);
  trace.attach(*m);
  std::string path = own_temp_dir() + "/pressonce.vcd";
  ASSERT_EQ(trace.open_file(path), "");
  m->run(400'000);
  m->board().press_key(6);
  m->run(400'000);
  ASSERT_EQ(trace.close_file(), "");
  std::string ring = trace.vcd();
  std::string error;
  auto file = read_small_file(path, "", 64u << 20, &error);
  ASSERT_TRUE(file) << error;
  EXPECT_EQ(*file, ring) << "the streamed file and the ring's text differ";

  Vcd v = read_vcd(ring);
  EXPECT_EQ(v.end, m->cycles() * 1'000'000 / 168) << "the trace ends at the end of the run";
  // The scan drives one row at a time, 12 to 15, again and again.
  std::vector<std::pair<uint64_t, std::string>> rises;
  for (const char* row : {"PD12", "PD13", "PD14", "PD15"}) {
    for (auto [t, level] : v.changes[row])
      if (level) rises.push_back({t, row});
    EXPECT_GE(v.changes[row].size(), 6u) << row;
  }
  std::sort(rises.begin(), rises.end());
  ASSERT_GE(rises.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(rises[i].second, "PD1" + std::to_string(2 + i));
  // Key 6 joins row 2 (PD13) to column 3 (PD10); the digit shows on PD0-7.
  EXPECT_FALSE(v.changes["PD10"].empty());
  EXPECT_EQ(m->board().port('D').odr & 0xFF, 0x7Du);
  trace.detach(*m);
}

TEST(PinTrace, FlipFlopInterruptLineAndRingBound) {
  auto m = web::load_image("latchcount");
  ASSERT_TRUE(m);
  PinTrace trace(64);
  trace.attach(*m);
  m->run(200'000);
  for (int i = 0; i < 20; ++i) {
    m->board().press_flag(0);
    m->run(20'000);
  }
  EXPECT_EQ(m->board().view().leds, 21);
  EXPECT_LE(trace.next_seq() - trace.first_seq(), 64u) << "the ring keeps its bound";
  EXPECT_GT(trace.next_seq(), 64u);
  Vcd v = read_vcd(trace.vcd());
  // Each press raises PE3 and EXTI3 (interrupt 9); the handler's
  // acknowledge clears the flag and the pending line falls.
  int exti_rises = 0, pe3_rises = 0;
  for (auto [t, level] : v.changes["EXTI3"]) exti_rises += level;
  for (auto [t, level] : v.changes["PE3"]) pe3_rises += level;
  EXPECT_GE(exti_rises, 3);
  EXPECT_GE(pe3_rises, 3);
  ASSERT_FALSE(v.changes["EXTI3"].empty());
  EXPECT_EQ(v.changes["EXTI3"].back().second, 0) << "the line falls once handled";
  trace.detach(*m);
}

}  // namespace
}  // namespace labsim
