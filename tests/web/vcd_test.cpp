// The pin and interrupt trace: the keypad scan and the flip-flop interrupt
// line as a VCD that a small reader parses, the file and the ring alike.
#include "sim/session/vcd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Rises of a wire from `from` on (picoseconds), as offsets from `from`.
std::vector<uint64_t> rises_after(const Vcd& v, const std::string& wire, uint64_t from) {
  std::vector<uint64_t> out;
  for (auto [t, level] : v.changes.at(wire))
    if (level && t > from) out.push_back(t - from);
  return out;
}

// The session resets the board in place twice during a run traced to a
// file: the file's time goes on over each reset (the reader fails on time
// going back), a pulse on its reset line marks each, and after each the
// program's pins do what a fresh run does, at the same offsets.
TEST(PinTrace, AFileGoesOnOverAResetAndMarksIt) {
  const std::string path = own_temp_dir() + "/reset.vcd";
  uint64_t first = 0, second = 0, last = 0;  // the cycles each run ended at
  {
    PinTrace trace(1);
    Session session(web::load_image("pressonce"), Pace::unpaced());
    ASSERT_EQ(trace.open_file(path), "");
    session.set_pin_trace(&trace);
    session.run_for(400'000);
    first = session.status().cycles;
    session.reset();
    session.run_for(300'000);
    second = session.status().cycles;
    session.reset();
    session.run_for(200'000);
    last = session.status().cycles;
    session.set_pin_trace(nullptr);
    ASSERT_EQ(trace.close_file(), "");
  }
  std::string error;
  auto file = read_small_file(path, "", 64u << 20, &error);
  ASSERT_TRUE(file) << error;
  const Vcd v = read_vcd(*file);
  auto ps = [](uint64_t cycles) { return cycles * 1'000'000 / 168; };
  const uint64_t first_reset = ps(first), second_reset = ps(first + second);
  EXPECT_EQ(v.end, ps(first + second + last)) << "the file ends after the whole of the three runs";
  ASSERT_EQ(v.changes.count("reset"), 1u);
  const auto& reset = v.changes.at("reset");
  ASSERT_EQ(reset.size(), 5u) << "the dump's low, then a rise and a fall for each reset";
  EXPECT_EQ(reset[1], (std::pair<uint64_t, int>{first_reset, 1}));
  EXPECT_EQ(reset[2], (std::pair<uint64_t, int>{ps(first + 1), 0}));
  EXPECT_EQ(reset[3], (std::pair<uint64_t, int>{second_reset, 1}));
  EXPECT_EQ(reset[4], (std::pair<uint64_t, int>{ps(first + second + 1), 0}));

  // A fresh run, traced alike, for the pins after each reset.
  const std::string fresh_path = own_temp_dir() + "/fresh.vcd";
  {
    auto m = web::load_image("pressonce");
    ASSERT_TRUE(m);
    PinTrace trace(1);
    trace.attach(*m);
    ASSERT_EQ(trace.open_file(fresh_path), "");
    m->run(second);
    ASSERT_EQ(trace.close_file(), "");
    trace.detach(*m);
  }
  auto fresh_text = read_small_file(fresh_path, "", 64u << 20, &error);
  ASSERT_TRUE(fresh_text) << error;
  const Vcd fresh = read_vcd(*fresh_text);
  for (const char* row : {"PD12", "PD13", "PD14", "PD15"}) {
    const std::vector<uint64_t> want = rises_after(fresh, row, 0);
    ASSERT_GE(want.size(), 4u) << row;
    std::vector<uint64_t> got = rises_after(v, row, first_reset);
    got.resize(std::min(got.size(), want.size()));
    ASSERT_EQ(got.size(), want.size()) << row;
    for (size_t i = 0; i < want.size(); ++i)  // whole picoseconds, each rounded on its own
      EXPECT_LE(got[i] > want[i] ? got[i] - want[i] : want[i] - got[i], 1u) << row << " rise " << i;
    EXPECT_FALSE(rises_after(v, row, second_reset).empty()) << row << " after the second reset";
  }
}

// VCD time is exact at any cycle: the part of a second times 10^12 passes
// 64 bits past 18.4M cycles, 0.11 s into every second of a run.
TEST(VcdTime, ExactAtAnyCycle) {
  const struct {
    uint64_t cycle, ps;
  } cases[] = {
      {0, 0},
      {1, 5952},
      {168, 1'000'000},
      {18'400'000, 109'523'809'523},
      {18'500'000, 110'119'047'619},
      {167'999'999, 999'999'994'047},
      {168'000'000, 1'000'000'000'000},
      {336'000'001, 2'000'000'005'952},
      {1'000'000'000'000'007, 5'952'380'952'380'994'047},
  };
  for (const auto& c : cases) EXPECT_EQ(vcd::picoseconds(c.cycle), c.ps) << c.cycle;
  uint64_t last = 0;
  for (uint64_t cycle = 18'000'000; cycle < 19'000'000; cycle += 997) {
    const uint64_t t = vcd::picoseconds(cycle);
    ASSERT_GT(t, last) << cycle;
    last = t;
  }
}

// tickwatch's timer 6 interrupts every 10 ms: over 300 ms of a headless run
// its line rises every 10 ms in the file, past 0.11 s as before it.
TEST(VcdTime, TimerRisesKeepTheirPeriodOverARun) {
  const std::string dir = own_temp_dir();
  const std::string path = dir + "/tickwatch.vcd";
  const test::Result r = test::run_labsim(
      {"run", std::string(LAB_IMAGE_DIR) + "/tickwatch.elf", "--headless", "--time", "300ms", "--vcd", path}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  Vcd v = read_vcd(test::slurp(path));
  std::vector<uint64_t> rises;
  for (auto [t, level] : v.changes["TIM6_DAC"])
    if (level) rises.push_back(t);
  ASSERT_GE(rises.size(), 28u);
  for (size_t i = 1; i < rises.size(); ++i) {
    const uint64_t gap = rises[i] - rises[i - 1];
    EXPECT_GT(gap, 9'900'000'000ull) << "rise " << i << " at " << rises[i] << " ps";
    EXPECT_LT(gap, 10'100'000'000ull) << "rise " << i << " at " << rises[i] << " ps";
  }
  EXPECT_GT(rises.back(), 290'000'000'000ull);
}

// The keypad scan of pressonce toggles the row pins and puts them back on
// every pass: with a trace listening, the fast-forward still skips it, the
// trace repeating the pass. The ring then holds exactly what a run with
// every pass interpreted leaves in it, with a ring that the repeats
// overflow many times (only the newest written) and with one they do not.
TEST(PinTrace, ASkippedScanPassLeavesTheRingAsEveryPassWould) {
  struct Run {
    std::vector<size_t> vcds;  // the ring's text after each run, hashed
    std::string last;          // and the last one
    uint64_t first = 0, next = 0, cycles = 0, instructions = 0, skipped = 0;
    uint32_t pc = 0;
  };
  auto run = [](size_t capacity, bool fast_forward) {
    Run r;
    auto m = web::load_image("pressonce");
    if (!m) return r;
    m->set_fast_forward(fast_forward);
    PinTrace trace(capacity);
    trace.attach(*m);
    // Runs whose lengths step by 7 cycles end at every point of a scan pass
    // (253 cycles), also where nothing follows the skip.
    for (uint64_t i = 0; i < 40; ++i) {
      if (i == 10) m->board().press_key(6);
      if (i == 14) m->board().release_key(6);
      m->run(100'000 + 7 * i);
      r.last = trace.vcd();
      r.vcds.push_back(std::hash<std::string>{}(r.last));
    }
    r.first = trace.first_seq();
    r.next = trace.next_seq();
    r.cycles = m->cycles();
    r.instructions = m->cpu().instructions();
    r.skipped = m->cpu().fast_forwarded_passes();
    r.pc = m->cpu().reg(15);
    trace.detach(*m);
    return r;
  };
  for (size_t capacity : {size_t{1} << 10, size_t{1} << 20}) {
    const Run fast = run(capacity, true), slow = run(capacity, false);
    EXPECT_GT(fast.skipped, 1000u) << capacity << ": the traced scan is skipped";
    EXPECT_EQ(slow.skipped, 0u);
    EXPECT_EQ(fast.cycles, slow.cycles) << capacity;
    EXPECT_EQ(fast.instructions, slow.instructions) << capacity;
    EXPECT_EQ(fast.pc, slow.pc) << capacity;
    EXPECT_EQ(fast.first, slow.first) << capacity;
    EXPECT_EQ(fast.next, slow.next) << capacity;
    if (capacity < (size_t{1} << 20)) {
      EXPECT_GT(fast.next, 4 * capacity) << "the repeats overflow the small ring";
    } else {
      EXPECT_EQ(fast.first, 0u) << "the large ring keeps every change";
    }
    ASSERT_EQ(fast.vcds.size(), slow.vcds.size());
    for (size_t i = 0; i < fast.vcds.size(); ++i)
      EXPECT_TRUE(fast.vcds[i] == slow.vcds[i]) << capacity << ": the rings' texts differ after run " << i;
    EXPECT_TRUE(fast.last == slow.last) << capacity;
    Vcd v = read_vcd(fast.last);
    EXPECT_FALSE(v.changes["PD12"].empty()) << capacity;
  }
  // While a file takes every change, a pass that changes pins is run.
  auto m = web::load_image("pressonce");
  ASSERT_TRUE(m);
  PinTrace trace(1);
  trace.attach(*m);
  ASSERT_EQ(trace.open_file(own_temp_dir() + "/scan.vcd"), "");
  m->run(2'000'000);
  EXPECT_EQ(m->cpu().fast_forwarded_passes(), 0u);
  ASSERT_EQ(trace.close_file(), "");
  trace.detach(*m);
}

}  // namespace
}  // namespace labsim
