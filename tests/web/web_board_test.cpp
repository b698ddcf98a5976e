// The web face's adapter over a real session: each page's live access log
// is filtered as the accesses come, so that a rare access stays among many.
#include "sim/frontends/web/web_board.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "sim/frontends/web/web_protocol.h"

#include "tests/web/web_fixture.h"

namespace labsim::web {
namespace {

// latchcount writes port D on every pass of its loop and port E only when
// it acknowledges a flip-flop: three acknowledgements among millions of
// accesses, far more than a ring holds.
TEST(WebBoardLog, EachPageFiltersBeforeItsRingIgnoringCase) {
  auto m = load_image("latchcount");
  ASSERT_TRUE(m);
  Session session(std::move(m), Pace::unpaced());
  WebBoard board(session, {});
  const struct {
    std::string filter;
    std::string holds;  // every entry's register phrase or address holds it
  } cases[] = {
      {"PORT e output", "port E output byte"},
      {"port e", "port E"},
      {"0x40021014", "port E output byte"},
      {"0X40021014", "port E output byte"},
  };
  std::vector<unsigned> logs;
  for (const auto& c : cases) logs.push_back(board.open_log(c.filter));
  const unsigned all = board.open_log("");
  session.run_for(2'000'000);
  for (int i = 0; i < 3; ++i) {
    session.flag(0);
    session.run_for(2'000'000);
  }
  const BoardSnapshot snap = board.snapshot();
  ASSERT_TRUE(snap.logs.count(all));
  EXPECT_GT(snap.logs.at(all).next, 100'000u) << "far more accesses than a ring keeps";
  for (size_t i = 0; i < logs.size(); ++i) {
    const LogSlice& s = snap.logs.at(logs[i]);
    size_t acks = 0;
    for (const LogEntry& e : s.entries) {
      EXPECT_NE(e.name.find(cases[i].holds), std::string::npos) << cases[i].filter << ": " << e.name;
      acks += e.write && e.address == 0x40021014 && e.value == 0x10;
    }
    EXPECT_EQ(acks, 3u) << cases[i].filter;
  }
  // A new filter starts from what the unfiltered log still keeps: the
  // newest port D writes, with the run paused.
  board.set_log_filter(logs[0], "port D LOW");
  const BoardSnapshot refilled = board.snapshot();
  const LogSlice& d = refilled.logs.at(logs[0]);
  ASSERT_FALSE(d.entries.empty());
  for (const LogEntry& e : d.entries) EXPECT_EQ(e.name, "port D low output byte");
  // A closed log is gone from the snapshots; the others go on.
  board.close_log(logs[1]);
  const BoardSnapshot after = board.snapshot();
  EXPECT_FALSE(after.logs.count(logs[1]));
  EXPECT_TRUE(after.logs.count(all));
}

// A tab that closes (or crashes) with a key down lets its keys go, and
// only its own: the other tab's key stays down.
TEST(WebBoardKeys, AClosedTabLetsGoOfItsKeys) {
  auto m = load_image("pressonce");
  ASSERT_TRUE(m);
  Session session(std::move(m), Pace::unpaced());
  WebBoard board(session, {});
  Protocol protocol(board);
  ClientView gone, stays;
  EXPECT_TRUE(protocol.handle("{\"type\":\"press\",\"key\":6}", gone).empty());
  EXPECT_TRUE(protocol.handle("{\"type\":\"press\",\"key\":9}", gone).empty());
  EXPECT_TRUE(protocol.handle("{\"type\":\"release\",\"key\":9}", gone).empty());
  EXPECT_TRUE(protocol.handle("{\"type\":\"press\",\"key\":3}", stays).empty());
  EXPECT_EQ(board.snapshot().devices.keys_held, (1u << 6) | (1u << 3));
  protocol.closed(gone);
  EXPECT_EQ(board.snapshot().devices.keys_held, 1u << 3);
}

// The code view lists a function's literal pool as data, never decoded as
// instructions: by the image's mapping symbols, and by the loads that read
// it in an image without them (a copy with $d and $t stripped).
TEST(WebBoardCode, ALiteralPoolIsListedAsData) {
  const std::string dir = ::testing::TempDir() + "/web_board_pool_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string built = std::string(LAB_IMAGE_DIR) + "/pressonce.elf", stripped = dir + "/pressonce.elf";
  ASSERT_EQ(std::system(("arm-none-eabi-objcopy --strip-symbol='$d' --strip-symbol='$t' '" + built + "' '" + stripped + "'")
                            .c_str()),
            0);
  for (const std::string& path : {built, stripped}) {
    std::string error;
    auto m = Machine::load(path, "pressonce", &error);
    ASSERT_TRUE(m) << error;
    const Symbol* f = m->image().find("pressonce");
    ASSERT_TRUE(f);
    Session session(std::move(m), Pace::unpaced());
    WebBoard board(session, {});
    ASSERT_EQ(session.add_breakpoint(f->address), "");
    session.run_for(10'000'000);
    const BoardSnapshot snap = board.snapshot();
    ASSERT_EQ(snap.regs[15], f->address) << path;
    // The code shown from before the pc holds the pool of the set-up before
    // pressonce: the words its loads of port D's addresses read, listed as
    // words, each whole (no line begins inside one).
    std::set<uint32_t> starts, words;
    bool port_d = false, reads_pool = false;
    for (const DisasmLine& line : snap.disasm) {
      starts.insert(line.address);
      reads_pool = reads_pool || line.text.find("[pc, #") != std::string::npos;
      if (line.text.rfind(".word ", 0) != 0) continue;
      words.insert(line.address);
      EXPECT_EQ(line.address % 4, 0u) << path << ": " << line.text;
      port_d = port_d || line.text.rfind(".word 0x40020C", 0) == 0;
    }
    EXPECT_TRUE(port_d) << path << ": no port D register address is listed as a word";
    EXPECT_TRUE(reads_pool) << path;
    for (uint32_t w : words) EXPECT_EQ(starts.count(w + 2), 0u) << path << ": a line begins inside the word at " << w;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace labsim::web
