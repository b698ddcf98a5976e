// The page protocol in process: messages in, board state out, through the
// web face's adapter over a real session and lab image; and messages that
// are wrong in every way get one clear error while the run goes on.
#include "sim/frontends/web/web_protocol.h"

#include <gtest/gtest.h>

#include <random>

#include "sim/cpu/decoder.h"
#include "sim/session/input_keys.h"
#include "tests/web/web_fixture.h"

namespace labsim::web {
namespace {

class Protocol_ : public ::testing::Test {
 protected:
  void open(const std::string& program, Pace pace = Pace::unpaced()) {
    auto m = load_image(program);
    ASSERT_TRUE(m);
    machine = m.get();
    session = std::make_unique<Session>(std::move(m), pace);
    runner = &session->runner();
    board = std::make_unique<WebBoard>(*session, std::vector<std::string>{});
    protocol = std::make_unique<Protocol>(*board);
    runner->start(true);
  }
  // The replies to one message.
  std::vector<std::string> say(const std::string& text) { return protocol->handle(text, view); }
  JsonValue update() { return parse(protocol->update(board->snapshot(), view)); }
  uint32_t symbol(const std::string& name) { return machine->image().find(name)->address; }

  Machine* machine = nullptr;
  std::unique_ptr<Session> session;
  Runner* runner = nullptr;  // the session's, for the tests' looks at its status
  std::unique_ptr<WebBoard> board;
  std::unique_ptr<Protocol> protocol;
  ClientView view;

  void TearDown() override {
    protocol.reset();
    board.reset();  // before the session it is a face of
  }
};

TEST_F(Protocol_, BadMessagesGetOneClearErrorAndTheRunGoesOn) {
  open("pressonce");
  std::string deep(100, '[');
  deep += std::string(100, ']');
  std::string junk;
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) junk += static_cast<char>(rng());
  const struct {
    std::string message;
    std::string error;  // part of the error's sentence
  } cases[] = {
      {"not json", "not a JSON message"},
      {"", "not a JSON message"},
      {junk, "not a JSON message"},
      {deep, "nested too deeply"},
      {"{\"type\":\"run\"} trailing", "unexpected text after"},
      {"[1,2]", "a message is a JSON object"},
      {"{}", "needs a \"type\""},
      {"{\"type\":123}", "needs a \"type\""},
      {"{\"type\":\"launch\"}", "unknown message type \"launch\""},
      // The client's own text in an error is quoted as labsim quotes all
      // outside text: escaped (DEL here), cut when long.
      {"{\"type\":\"frob\\u007fnicate\"}", "unknown message type \"frob\\x7fnicate\""},
      {"{\"type\":\"" + std::string(100, 'x') + "\"}", "unknown message type \"" + std::string(40, 'x') + "...\" (100 bytes)"},
      {"{\"type\":\"run_to\",\"function\":\"no\\u0007such\"}", "no function named \"no\\x07such\""},
      {"{\"type\":\"memory\",\"at\":\"no\\u001bwhere\",\"length\":4}", "\"no\\x1bwhere\" is neither an address"},
      {"{\"type\":\"press\"}", "press needs \"key\""},
      {"{\"type\":\"press\",\"key\":16}", "press needs \"key\""},
      {"{\"type\":\"press\",\"key\":\"6\"}", "press needs \"key\""},
      {"{\"type\":\"release\",\"key\":1.5}", "release needs \"key\""},
      {"{\"type\":\"switch\",\"index\":0}", "no switch bank on this board (wired as for pressonce)"},
      {"{\"type\":\"flag\",\"button\":1}", "no flip-flop board on this board (wired as for pressonce)"},
      {"{\"type\":\"speed\",\"value\":-1}", "the speed needs a factor of 0 or more (1 real time, 0 as fast as possible), not \"-1\""},
      {"{\"type\":\"speed\",\"value\":2000000}", "the speed 2e+06 is too fast a pace: at most 1000000 (or 0, as fast as possible)"},
      {"{\"type\":\"speed\"}", "speed needs \"value\""},
      {"{\"type\":\"memory\",\"at\":\"nowhere\",\"length\":4}", "neither an address"},
      {"{\"type\":\"memory\",\"at\":\"0x20000000\",\"length\":100000}", "memory needs"},
      {"{\"type\":\"break\",\"address\":1,\"on\":true}", "even address in SRAM"},
      {"{\"type\":\"break\",\"function\":\"nosuch\",\"on\":true}", "no function named nosuch"},
      {"{\"type\":\"break\",\"address\":536870912}", "break needs \"on\""},
      {"{\"type\":\"run_to\",\"function\":\"nosuch\"}", "no function named nosuch"},
      {"{\"type\":\"frame\",\"number\":1}", "not in the history"},
      {"{\"type\":\"watch\",\"names\":[1]}", "watch needs"},
      {"{\"type\":\"log\",\"live\":1}", "log needs \"live\""},
      // A number too large for a double, even in a field no message reads.
      {"{\"type\":\"pause\",\"x\":1e999}", "a number in it is too large"},
      {"{\"type\":\"press\",\"key\":-1e400}", "a number in it is too large"},
      {"{\"type\":\"run\",\"n\":[" + std::string(400, '9') + "]}", "a number in it is too large"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> replies = say(c.message);
    ASSERT_EQ(replies.size(), 1u) << c.message;
    JsonValue r = parse(replies[0]);
    EXPECT_EQ(r.find("type")->string, "error") << c.message;
    EXPECT_NE(r.find("message")->string.find(c.error), std::string::npos)
        << c.message << " gave: " << r.find("message")->string;
  }
  EXPECT_TRUE(Protocol::binary_refusal().find("binary messages are not understood") != std::string::npos);
  // The board still answers: a press shows its digit once the program runs.
  EXPECT_TRUE(say("{\"type\":\"press\",\"key\":6}").empty());
  EXPECT_TRUE(say("{\"type\":\"run\"}").empty());
  ASSERT_TRUE(eventually([&] { return board->snapshot().devices.segment == 0x7D; }));
  EXPECT_EQ(runner->status().halt, Halt::kNone);
}

TEST_F(Protocol_, UpdatesCarryOnlyWhatChanged) {
  open("pressonce");
  JsonValue first = update();
  for (const char* section : {"status", "regs", "devices", "disasm", "vars", "breakpoints", "frames", "display"})
    EXPECT_TRUE(first.find(section)) << section << " is missing from the first update";
  EXPECT_EQ(first.find("display")->items.size(), 64u) << "the first picture is whole";
  // Nothing ran: the next update has nothing to say.
  EXPECT_EQ(protocol->update(board->snapshot(), view), "");

  // Key 6 down, the program runs: the digit's byte arrives, the registers too.
  say("{\"type\":\"press\",\"key\":6}");
  say("{\"type\":\"run\"}");
  ASSERT_TRUE(eventually([&] { return board->snapshot().devices.segment == 0x7D; }));
  say("{\"type\":\"pause\"}");
  JsonValue u = update();
  ASSERT_TRUE(u.find("devices"));
  EXPECT_EQ(u.find("devices")->find("segment")->string, "0x7D");
  EXPECT_EQ(u.find("devices")->find("keys_held")->number, 1 << 6);
  EXPECT_TRUE(u.find("status"));
  EXPECT_FALSE(u.find("display")) << "pressonce draws nothing";
  // The pins: port D low byte drives the segments.
  EXPECT_EQ(int(u.find("devices")->find("port_d")->find("odr")->number) & 0xFF, 0x7D);
}

TEST_F(Protocol_, DisplayChangesRebuildTheScreen) {
  open("bounceball");
  ClientView& v = view;
  JsonValue first = update();
  std::vector<std::string> rows(64);
  auto apply = [&](const JsonValue& u) {
    if (const JsonValue* d = u.find("display"))
      for (const JsonValue& row : d->items) rows[size_t(row.items[0].number) - 1] = row.items[1].string;
  };
  apply(first);
  size_t partial = 0;
  say("{\"type\":\"run\"}");
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(5ms);
    std::string text = protocol->update(board->snapshot(), v);
    if (text.empty()) continue;
    JsonValue u = parse(text);
    if (const JsonValue* d = u.find("display")) partial += d->items.size() < 64;
    apply(u);
  }
  say("{\"type\":\"pause\"}");
  apply(update());
  EXPECT_GT(partial, 0u) << "a moving ball changes a few rows, not the whole screen";
  Display::Frame screen = runner->with_machine([](Machine& m) { return m.display().screen(); });
  for (int y = 1; y <= 64; ++y) EXPECT_EQ(rows[size_t(y - 1)], row_hex(screen, y)) << "row " << y;
}

TEST_F(Protocol_, StepBreakpointRunToAndMemory) {
  open("pressonce");
  const uint32_t out7seg = symbol("out7seg");
  uint64_t before = runner->status().instructions;
  EXPECT_TRUE(say("{\"type\":\"step\"}").empty());
  EXPECT_EQ(runner->status().instructions, before + 1);

  EXPECT_TRUE(say("{\"type\":\"break\",\"function\":\"out7seg\",\"on\":true}").empty());
  JsonValue u = update();
  ASSERT_EQ(u.find("breakpoints")->items.size(), 1u);
  EXPECT_EQ(u.find("breakpoints")->items[0].number, out7seg);
  say("{\"type\":\"press\",\"key\":5}");
  say("{\"type\":\"run\"}");
  ASSERT_TRUE(eventually([&] { return runner->status().paused; }));
  EXPECT_EQ(board->snapshot().regs[15], out7seg);
  u = update();
  EXPECT_EQ(u.find("regs")->find("pc")->string, "0x" + [&] { char b[9]; std::snprintf(b, 9, "%08X", out7seg); return std::string(b); }());
  // The code view shows the function's label and marks the pc.
  const JsonValue* lines = u.find("disasm")->find("lines");
  bool labelled = false;
  for (const JsonValue& l : lines->items)
    if (l.items[0].number == out7seg) labelled = l.items[1].string == "out7seg";
  EXPECT_TRUE(labelled);

  // Off again, then run to a function: the temporary stop goes away after.
  say("{\"type\":\"break\",\"function\":\"out7seg\",\"on\":false}");
  say("{\"type\":\"release\",\"key\":5}");
  EXPECT_TRUE(say("{\"type\":\"run_to\",\"function\":\"pressonce\"}").empty());
  ASSERT_TRUE(eventually([&] { return runner->status().paused; }));
  BoardSnapshot s = board->snapshot();
  EXPECT_EQ(s.regs[15], symbol("pressonce"));
  EXPECT_TRUE(s.breakpoints.empty());
  say("{\"type\":\"run\"}");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(runner->status().paused) << "the run-to stop was temporary";
  say("{\"type\":\"pause\"}");

  // Memory at a symbol: the program's segment table.
  std::vector<std::string> r = say("{\"type\":\"memory\",\"at\":\"segCode\",\"length\":16}");
  ASSERT_EQ(r.size(), 1u);
  JsonValue mem = parse(r[0]);
  EXPECT_EQ(mem.find("address")->number, symbol("segCode"));
  EXPECT_EQ(mem.find("bytes")->string, "3f065b4f666d7d077f67777c395e7971");
}

TEST_F(Protocol_, TheTimelineAndTheStepsBackOverTheHistory) {
  open("bounceball");
  const uint64_t start = runner->status().cycles;
  for (int i = 0; i < 5; ++i) say("{\"type\":\"step\"}");
  const uint64_t present = runner->status().cycles;
  ASSERT_GT(present, start);
  JsonValue u = update();
  const JsonValue* h = u.find("history");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->find("begin")->number, start);
  EXPECT_EQ(h->find("end")->number, present);
  EXPECT_EQ(h->find("now")->number, present);
  // One back: the cycle before, the present stays the end of the timeline.
  EXPECT_TRUE(say("{\"type\":\"step_back\"}").empty());
  const uint64_t back = runner->status().cycles;
  EXPECT_LT(back, present);
  u = update();
  EXPECT_EQ(u.find("history")->find("now")->number, back);
  EXPECT_EQ(u.find("history")->find("end")->number, present);
  // To the start and to the present by cycle.
  EXPECT_TRUE(say("{\"type\":\"go_to\",\"cycle\":" + std::to_string(start) + "}").empty());
  EXPECT_EQ(runner->status().cycles, start);
  EXPECT_TRUE(say("{\"type\":\"go_to\",\"cycle\":" + std::to_string(present) + "}").empty());
  EXPECT_EQ(runner->status().cycles, present);
  // No frame closed yet: a sentence, the board where it was.
  std::vector<std::string> r = say("{\"type\":\"step_back_frame\"}");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(parse(r[0]).find("message")->string.find("no finished frame"), std::string::npos) << r[0];
  EXPECT_EQ(runner->status().cycles, present);
  r = say("{\"type\":\"go_to\"}");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(parse(r[0]).find("message")->string.find("go_to needs \"cycle\""), std::string::npos) << r[0];
}

TEST_F(Protocol_, StepOverRunsACallAsAWhole) {
  open("pressonce");
  // Run to main, then step until the pc sits on a BL.
  say("{\"type\":\"run_to\",\"function\":\"main\"}");
  ASSERT_TRUE(eventually([&] { return runner->status().paused; }));
  uint32_t pc = 0;
  uint16_t first = 0, second = 0;
  for (int i = 0; i < 50; ++i) {
    runner->with_machine([&](Machine& m) {
      pc = m.cpu().reg(15);
      first = uint16_t(m.bus().peek(pc, Width::k16).value);
      second = uint16_t(m.bus().peek(pc + 2, Width::k16).value);
    });
    if ((first & 0xF800) == 0xF000 && (second & 0xD000) == 0xD000) break;
    say("{\"type\":\"step\"}");
  }
  ASSERT_TRUE((first & 0xF800) == 0xF000) << "no call in main's first instructions";
  uint64_t instructions = runner->status().instructions;
  say("{\"type\":\"step_over\"}");
  ASSERT_TRUE(eventually([&] { return runner->status().paused; }));
  EXPECT_EQ(board->snapshot().regs[15], pc + 4);
  EXPECT_GT(runner->status().instructions, instructions + 2) << "the callee ran";
}

// The source view: the update names the pc's file and line, a file is
// sent by its number in the line table (nothing else can be asked for),
// a line's instructions on demand, and the steps by line.
TEST_F(Protocol_, SourceViewFilesLinesAndStepsByLine) {
  open("pressonce");
  say("{\"type\":\"run_to\",\"function\":\"main\"}");
  ASSERT_TRUE(eventually([&] { return runner->status().paused; }));
  const JsonValue u = update();
  const JsonValue* at = u.find("source");
  ASSERT_TRUE(at);
  const int file = int(at->find("file")->number);
  const uint32_t line = uint32_t(at->find("line")->number);
  ASSERT_GE(file, 0);
  const std::vector<std::string> replies = say("{\"type\":\"source\",\"file\":" + std::to_string(file) + "}");
  ASSERT_EQ(replies.size(), 1u);
  const JsonValue src = parse(replies[0]);
  EXPECT_EQ(src.find("name")->string, "pressonce.cpp");
  ASSERT_TRUE(src.find("text")) << replies[0].substr(0, 300);
  // The line marked is main's, and it has code at main's first address.
  std::vector<std::string> text;
  for (size_t from = 0; from <= src.find("text")->string.size();) {
    const size_t nl = src.find("text")->string.find('\n', from);
    text.push_back(src.find("text")->string.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  ASSERT_LT(line - 1, text.size());
  EXPECT_NE(text[line - 1].find("int main"), std::string::npos) << text[line - 1];
  bool main_line = false;
  for (const JsonValue& c : src.find("code")->items)
    if (uint32_t(c.items[0].number) == line) main_line = uint32_t(c.items[1].number) == symbol("main");
  EXPECT_TRUE(main_line);
  // A line's instructions: main's first.
  const std::vector<std::string> code =
      say("{\"type\":\"source_code\",\"file\":" + std::to_string(file) + ",\"line\":" + std::to_string(line) + "}");
  ASSERT_EQ(code.size(), 1u);
  const JsonValue listing = parse(code[0]);
  ASSERT_FALSE(listing.find("lines")->items.empty()) << code[0];
  EXPECT_EQ(uint32_t(listing.find("lines")->items[0].items[0].number), symbol("main"));
  // Only files of the table, by number: a path is no file number.
  const struct {
    std::string message, error;
  } refused[] = {
      {"{\"type\":\"source\",\"file\":\"/etc/passwd\"}", "source needs \"file\""},
      {"{\"type\":\"source\",\"path\":\"/etc/passwd\"}", "source needs \"file\""},
      {"{\"type\":\"source\",\"file\":99999}", "has no source file number 99999"},
      {"{\"type\":\"source_code\",\"file\":" + std::to_string(file) + ",\"line\":1}", "has no code"},
  };
  for (const auto& c : refused) {
    const std::vector<std::string> r = say(c.message);
    ASSERT_EQ(r.size(), 1u) << c.message;
    EXPECT_NE(parse(r[0]).find("message")->string.find(c.error), std::string::npos) << r[0];
  }
  // next: to the following line of main, told in the status.
  EXPECT_TRUE(say("{\"type\":\"step_over_line\"}").empty());
  ASSERT_TRUE(eventually([&] { return !session->source_step_note().empty(); }));
  const JsonValue after = update();
  ASSERT_TRUE(after.find("source"));
  EXPECT_GT(uint32_t(after.find("source")->find("line")->number), line);
  EXPECT_NE(after.find("status")->find("step")->string.find("step over: at"), std::string::npos);
  // step out of main never ends while the loop runs: pause ends it.
  EXPECT_TRUE(say("{\"type\":\"step_out\"}").empty());
  EXPECT_TRUE(say("{\"type\":\"pause\"}").empty());
  EXPECT_TRUE(runner->status().paused);
  EXPECT_NE(session->source_step_note().find("paused at"), std::string::npos);
}

TEST_F(Protocol_, LogFilterAndTraceFollowARestart) {
  open("pressonce");
  EXPECT_TRUE(say("{\"type\":\"log\",\"live\":true}").empty());
  say("{\"type\":\"run\"}");
  ASSERT_TRUE(eventually([&] { return runner->status().cycles > 200'000; }));
  say("{\"type\":\"pause\"}");
  say("{\"type\":\"log_filter\",\"text\":\"port D high input\"}");
  JsonValue u = update();
  ASSERT_TRUE(u.find("log"));
  const JsonValue& lines = *u.find("log")->find("lines");
  ASSERT_FALSE(lines.items.empty());
  EXPECT_LE(lines.items.size(), Protocol::kMaxLogLines);
  for (const JsonValue& l : lines.items) EXPECT_NE(l.items[6].string.find("port D high input"), std::string::npos);
  ASSERT_TRUE(u.find("trace"));
  EXPECT_FALSE(u.find("trace")->find("events")->items.empty()) << "the keypad scan drives the rows";
  // Off again: no more lines, even while the program runs.
  say("{\"type\":\"log\",\"live\":false}");
  say("{\"type\":\"run\"}");
  std::this_thread::sleep_for(20ms);
  say("{\"type\":\"pause\"}");
  EXPECT_FALSE(update().find("log"));

  // A reset from elsewhere (the debugger's monitor reset) is in place: the
  // trace stays on the board and starts anew with the run, so that no
  // change of the old run is shown after the new one's time.
  const uint64_t before_reset = board->snapshot().trace_next;
  ASSERT_GT(before_reset, 0u);
  session->reset();
  EXPECT_TRUE(board->trace_attached());
  BoardSnapshot after = board->snapshot();
  EXPECT_GE(after.trace_first, before_reset) << "the old run's changes are gone";
  for (const PinEvent& e : after.trace) EXPECT_LE(e.cycle, after.now);
  say("{\"type\":\"restart\"}");
  EXPECT_TRUE(board->trace_attached());
  say("{\"type\":\"press\",\"key\":6}");
  say("{\"type\":\"run\"}");
  ASSERT_TRUE(eventually([&] { return board->snapshot().devices.segment == 0x7D; }));
}

// pressonce's keypad scan reads and writes port D on every pass: with the
// page's live log on (and its pin trace), the fast-forward still skips the
// scan, and the log ring then holds exactly what it holds when every pass
// is interpreted, at every point of a pass, also around a key press.
TEST(WebBoardLog, ASkippedScanLeavesTheLiveLogAsEveryPassWould) {
  struct Look {
    uint64_t first, next;
    std::string entries;  // the copied entries, one line each
  };
  auto run = [](bool fast_forward, uint64_t* skipped) {
    std::vector<Look> looks;
    auto m = load_image("pressonce");
    if (!m) return looks;
    m->set_fast_forward(fast_forward);
    Session session(std::move(m), Pace::unpaced());
    WebBoard board(session, {});
    board.want_log(true);
    for (uint64_t i = 0; i < 30; ++i) {
      // A key breaks the scan's pattern; the look soon after it shows the
      // passes before it and the accesses after.
      if (i == 10) session.press(6);
      if (i == 14) session.release(6);
      session.run_for(i == 10 || i == 14 ? 1'000 : 100'000 + 7 * i);
      const BoardSnapshot snap = board.snapshot();
      Look look{snap.log_first, snap.log_next, ""};
      for (const LogEntry& e : snap.log) {
        look.entries += std::to_string(e.cycle) + " " + std::to_string(e.pc) + (e.write ? " W " : " R ") +
                        std::to_string(e.width) + " " + std::to_string(e.address) + " " + std::to_string(e.value) +
                        " " + e.name + "\n";
      }
      looks.push_back(std::move(look));
    }
    board.want_log(false);
    *skipped = session.machine().cpu().fast_forwarded_passes();
    return looks;
  };
  uint64_t skipped_fast = 0, skipped_slow = 0;
  const std::vector<Look> fast = run(true, &skipped_fast), slow = run(false, &skipped_slow);
  EXPECT_GT(skipped_fast, 1000u) << "the logged and traced scan is skipped";
  EXPECT_EQ(skipped_slow, 0u);
  ASSERT_EQ(fast.size(), slow.size());
  for (size_t i = 0; i < fast.size(); ++i) {
    EXPECT_EQ(fast[i].first, slow[i].first) << i;
    EXPECT_EQ(fast[i].next, slow[i].next) << i;
    EXPECT_TRUE(fast[i].entries == slow[i].entries) << "look " << i << " differs";
  }
  ASSERT_FALSE(fast.empty());
  EXPECT_GT(fast.back().next, 50'000u) << "many more accesses than the ring keeps";
  EXPECT_NE(fast.back().entries.find("port D"), std::string::npos);
}

TEST_F(Protocol_, HelloTellsWhatIsFixed) {
  open("latchcount");
  JsonValue h = parse(protocol->hello());
  EXPECT_EQ(h.find("program")->string, "latchcount");
  EXPECT_TRUE(h.find("wiring")->find("flipflop")->boolean);
  EXPECT_TRUE(h.find("wiring")->find("leds")->boolean);
  EXPECT_FALSE(h.find("wiring")->find("keypad")->boolean);
  bool has_handler = false;
  for (const JsonValue& f : h.find("functions")->items) has_handler |= f.find("name")->string == "irq_handler";
  EXPECT_TRUE(has_handler);
  EXPECT_EQ(h.find("key_table")->items.size(), 16u);
  // The keys of the switches and the flip-flop buttons are the terminal
  // UI's table, sent to the page.
  const JsonValue* switch_keys = h.find("switch_keys");
  ASSERT_TRUE(switch_keys);
  ASSERT_EQ(switch_keys->items.size(), 8u);
  for (size_t k = 0; k < 8; ++k) EXPECT_EQ(switch_keys->items[k].string, std::string(1, kSwitchKeys[k]));
  const JsonValue* flag_keys = h.find("flag_keys");
  ASSERT_TRUE(flag_keys);
  ASSERT_EQ(flag_keys->items.size(), 3u);
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(flag_keys->items[k].string, std::string(1, kFlagKeys[k]));
  // Flip-flop button 0 through the protocol counts once.
  say("{\"type\":\"run\"}");
  ASSERT_TRUE(eventually([&] { return board->snapshot().devices.leds == 1; }));
  say("{\"type\":\"flag\",\"button\":0}");
  ASSERT_TRUE(eventually([&] { return board->snapshot().devices.leds == 2; }));
}

}  // namespace
}  // namespace labsim::web

namespace labsim::web {
namespace {

// The page's breakpoints are the session's one list: what the page sets, the
// debugger and the terminal UI see, and what they set, the page shows.
TEST_F(Protocol_, BreakpointsAreTheSessionsOneList) {
  open("pressonce");
  const uint32_t out7seg = symbol("out7seg");
  const uint32_t main_addr = symbol("main");
  EXPECT_TRUE(say("{\"type\":\"break\",\"function\":\"out7seg\",\"on\":true}").empty());
  EXPECT_EQ(session->breakpoints(), std::vector<uint32_t>{out7seg});
  // Set elsewhere (as gdb's Z0 does): the page's next update lists it.
  EXPECT_EQ(session->add_breakpoint(main_addr), "");
  JsonValue u = update();
  const JsonValue* points = u.find("breakpoints");
  ASSERT_TRUE(points);
  std::vector<uint32_t> shown;
  for (const JsonValue& p : points->items) shown.push_back(uint32_t(p.number));
  std::vector<uint32_t> want{main_addr, out7seg};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(shown, want);
  // Cleared from the page: gone from the one list.
  say("{\"type\":\"break\",\"function\":\"main\",\"on\":false}");
  EXPECT_EQ(session->breakpoints(), std::vector<uint32_t>{out7seg});
  // A run-to stop is no breakpoint of the list: the list stays as it was.
  say("{\"type\":\"run_to\",\"function\":\"main\"}");
  ASSERT_TRUE(eventually([&] { return runner->status().paused; }));
  EXPECT_EQ(board->snapshot().regs[15], main_addr);
  EXPECT_EQ(session->breakpoints(), std::vector<uint32_t>{out7seg});
}

}  // namespace
}  // namespace labsim::web

namespace labsim::web {
namespace {

// The peripheral view: every register of the map in the hello, each with
// its value and fields in the first update, then only those that change.
TEST_F(Protocol_, ThePeripheralViewCarriesTheRegistersThatChange) {
  open("bytecopy");
  const JsonValue hello = parse(protocol->hello());
  const JsonValue* regs = hello.find("registers");
  ASSERT_TRUE(regs);
  ASSERT_EQ(regs->items.size(), board->periph_registers().size());
  bool moder = false;
  for (const JsonValue& r : regs->items) {
    if (r.items[0].string != "GPIOD_MODER") continue;
    moder = true;
    EXPECT_EQ(r.items[1].number, 0x40020C00);
    EXPECT_EQ(r.items[2].number, 32);
    EXPECT_EQ(r.items[3].string, "port D mode register");
  }
  EXPECT_TRUE(moder);
  auto field = [](const JsonValue& reg, const std::string& name) {
    for (const JsonValue& f : reg.items[1].items)
      if (f.items[0].string == name) return f.items[1].string;
    return std::string("<no field " + name + ">");
  };
  JsonValue u = update();
  const JsonValue* periph = u.find("periph");
  ASSERT_TRUE(periph);
  EXPECT_EQ(periph->names.size(), board->periph_registers().size()) << "all of them the first time";
  ASSERT_TRUE(periph->find("GPIOD_MODER"));
  EXPECT_EQ(periph->find("GPIOD_MODER")->items[0].string, "0x00000000");
  EXPECT_EQ(field(*periph->find("GPIOD_MODER"), "pin 3 mode"), "input");
  EXPECT_EQ(periph->find("TIM6_CR1")->items[0].string, "0x0000") << "a 16-bit register in four digits";
  // app_init sets pins 0-7 to outputs: the update carries that register.
  session->run_for(20000);
  u = update();
  periph = u.find("periph");
  ASSERT_TRUE(periph);
  ASSERT_TRUE(periph->find("GPIOD_MODER"));
  EXPECT_EQ(periph->find("GPIOD_MODER")->items[0].string, "0x00005555");
  EXPECT_EQ(field(*periph->find("GPIOD_MODER"), "pin 3 mode"), "output");
  EXPECT_EQ(field(*periph->find("GPIOD_MODER"), "pin 8 mode"), "input");
  EXPECT_FALSE(periph->find("GPIOA_MODER")) << "an unchanged register is not sent again";
  // Going back in time, the view is as it was then.
  EXPECT_TRUE(say("{\"type\":\"go_to\",\"cycle\":0}").empty());
  u = update();
  ASSERT_TRUE(u.find("periph") && u.find("periph")->find("GPIOD_MODER"));
  EXPECT_EQ(u.find("periph")->find("GPIOD_MODER")->items[0].string, "0x00000000");
}

// Reading SysTick's control register clears its count flag: the view's
// looks must not (they peek).
TEST_F(Protocol_, ThePeripheralViewLeavesTheCountFlag) {
  open("bytecopy");  // never touches SysTick
  const uint32_t reload = 99, enable = 5;
  ASSERT_TRUE(session->write_memory(0xE000E014, std::string(reinterpret_cast<const char*>(&reload), 4)));
  ASSERT_TRUE(session->write_memory(0xE000E010, std::string(reinterpret_cast<const char*>(&enable), 4)));
  session->run_for(1000);
  for (int look = 0; look < 3; ++look) protocol->update(board->snapshot(), view);  // each look peeks every register
  EXPECT_EQ(session->machine().bus().read(0xE000E010, Width::k32).value >> 16 & 1, 1u);
}

// Who did this, by what the page was clicked on: the instruction, its
// function and line, and a jump there.
TEST_F(Protocol_, WhoDidNamesTheInstructionAndJumpsThere) {
  open("bytecopy");
  EXPECT_TRUE(say("{\"type\":\"switches\",\"value\":129}").empty());
  session->run_for(40000);
  const uint64_t present = runner->status().cycles;
  auto who = [&](const std::string& msg) {
    std::vector<std::string> r = say(msg);
    EXPECT_EQ(r.size(), 1u) << msg;
    return r.empty() ? JsonValue{} : parse(r[0]);
  };
  const uint32_t app_init = symbol("app_init") & ~1u, main_fn = symbol("main") & ~1u;
  const uint32_t app_init_size = machine->image().find("app_init")->size;
  JsonValue w = who("{\"type\":\"who\",\"what\":\"register\",\"name\":\"GPIOD_MODER\"}");
  ASSERT_EQ(w.find("type")->string, "who");
  ASSERT_TRUE(w.find("found")->boolean) << w.find("sentence")->string;
  EXPECT_EQ(w.find("function")->string, "app_init");
  const uint32_t pc = uint32_t(w.find("pc")->number);
  EXPECT_GE(pc, app_init);
  EXPECT_LT(pc, app_init + app_init_size);
  EXPECT_NE(w.find("line")->string.find("bytecopy.cpp:"), std::string::npos);
  EXPECT_EQ(w.find("after")->number, 0x5555);
  EXPECT_NE(w.find("sentence")->string.find("changed GPIOD_MODER (port D mode register) in cycle"), std::string::npos)
      << w.find("sentence")->string;
  EXPECT_EQ(runner->status().cycles, present) << "the search leaves the board where it was";
  // The jump: the board just before that store.
  const uint64_t cycle = uint64_t(w.find("cycle")->number);
  EXPECT_TRUE(say("{\"type\":\"go_to\",\"cycle\":" + std::to_string(cycle) + "}").empty());
  EXPECT_EQ(session->read_register(15), pc);
  EXPECT_TRUE(say("{\"type\":\"go_to\",\"cycle\":" + std::to_string(present) + "}").empty());
  // An LED and its pin: main's loop stored the switches' byte.
  for (const std::string& msg : {std::string("{\"type\":\"who\",\"what\":\"led\",\"index\":7}"),
                                 std::string("{\"type\":\"who\",\"what\":\"pin\",\"port\":\"D\",\"pin\":0}")}) {
    w = who(msg);
    ASSERT_TRUE(w.find("found")->boolean) << msg << ": " << w.find("sentence")->string;
    EXPECT_EQ(w.find("function")->string, "main") << msg;
    EXPECT_GE(uint32_t(w.find("pc")->number), main_fn);
  }
  EXPECT_EQ(who("{\"type\":\"who\",\"what\":\"led\",\"index\":7}").find("subject")->string, "LED 7 (PD7)");
  // What nothing changed, in one sentence each.
  struct Case {
    const char* msg;
    const char* sentence;
  };
  const Case cases[] = {
      {"{\"type\":\"who\",\"what\":\"memory\",\"address\":536936448}",
       "Nothing changed the byte at 0x20010000 since the start of the recording."},
      {"{\"type\":\"who\",\"what\":\"register\",\"name\":\"GPIOD_IDR\"}",
       "No instruction changes GPIOD_IDR (port D input data register): the chip sets it from its pins or its own state."},
      {"{\"type\":\"who\",\"what\":\"led\",\"index\":3}", "Nothing changed LED 3 (PD3) since the start of the recording."},
  };
  for (const Case& c : cases) {
    w = who(c.msg);
    EXPECT_FALSE(w.find("found")->boolean) << c.msg;
    EXPECT_EQ(w.find("sentence")->string, c.sentence) << c.msg;
  }
  // What cannot be asked: one sentence each.
  const Case refused[] = {
      {"{\"type\":\"who\",\"what\":\"pixel\",\"x\":3,\"y\":4}", "no display on this board (wired as for bytecopy)"},
      {"{\"type\":\"who\",\"what\":\"pixel\",\"x\":0,\"y\":4}", "who of a pixel needs \"x\" (1 to 128) and \"y\" (1 to 64)"},
      {"{\"type\":\"who\",\"what\":\"register\",\"name\":\"FOO\"}", "the register map has no register named FOO"},
      {"{\"type\":\"who\",\"what\":\"pin\",\"port\":\"Q\",\"pin\":3}", "who of a pin needs \"port\" (A to E) and \"pin\" (0 to 15)"},
      {"{\"type\":\"who\",\"what\":\"cat\"}", "who knows pixel, led, pin, register and memory, not \"cat\""},
      {"{\"type\":\"who\"}", "who needs \"what\": pixel, led, pin, register or memory"},
  };
  for (const Case& c : refused) {
    w = who(c.msg);
    EXPECT_EQ(w.find("type")->string, "error") << c.msg;
    EXPECT_EQ(w.find("message")->string, c.sentence) << c.msg;
  }
  // While a debugger holds the program, its run is gdb's: the page asks nothing.
  runner->set_debugger_halted(true);
  w = who("{\"type\":\"who\",\"what\":\"led\",\"index\":7}");
  EXPECT_EQ(w.find("message")->string, "the debugger holds the program: ask gdb (monitor who-wrote, who-lit, who-pin)");
  runner->set_debugger_halted(false);
}

// What changed a byte before the oldest kept moment is older than the kept history.
TEST_F(Protocol_, WhoDidSaysWhenTheChangeIsOlderThanTheKeptHistory) {
  open("bytecopy");
  session->run_for(20000);  // app_init has set port D's mode
  session->set_history(false);
  session->set_history(true);  // the history begins again here
  session->run_for(20000);
  std::vector<std::string> r = say("{\"type\":\"who\",\"what\":\"register\",\"name\":\"GPIOD_MODER\"}");
  ASSERT_EQ(r.size(), 1u);
  const JsonValue w = parse(r[0]);
  EXPECT_FALSE(w.find("found")->boolean);
  const std::string s = w.find("sentence")->string;
  EXPECT_EQ(s.substr(0, s.find(" which begins")),
            "Nothing changed GPIOD_MODER (port D mode register) in the kept history: what did is older than the kept "
            "history,")
      << s;
}

}  // namespace
}  // namespace labsim::web

namespace labsim::web {
namespace {

// A pixel's origin: the display call (its SVC in the runtime's call) and
// the drawing step that called it; the jump stands at that call.
TEST_F(Protocol_, WhoLitAPixelNamesTheDisplayCallAndItsCaller) {
  open("linedemo");
  // Into the first line (x = 10, drawn down from y = 1), before it is cleared.
  for (int i = 0; i < 100 && machine->display().pixel(10, 3) == 0; ++i) session->run_for(50);
  ASSERT_NE(machine->display().pixel(10, 1), 0u);
  std::vector<std::string> r = say("{\"type\":\"who\",\"what\":\"pixel\",\"x\":10,\"y\":1}");
  ASSERT_EQ(r.size(), 1u);
  const JsonValue w = parse(r[0]);
  ASSERT_TRUE(w.find("found")->boolean) << r[0];
  const uint32_t pc = uint32_t(w.find("pc")->number), caller = uint32_t(w.find("caller")->number);
  const Symbol* set = machine->image().find("graphic_pixel_set");
  const Symbol* line2 = machine->image().find("line2");
  ASSERT_TRUE(set && line2);
  EXPECT_GE(pc, set->address & ~1u);
  EXPECT_LT(pc, (set->address & ~1u) + set->size);
  EXPECT_GE(caller, line2->address & ~1u);
  EXPECT_LT(caller, (line2->address & ~1u) + line2->size);
  EXPECT_EQ(w.find("caller_function")->string, "line2");
  EXPECT_NE(w.find("caller_line")->string.find("linedemo.cpp:"), std::string::npos);
  EXPECT_NE(w.find("sentence")->string.find("set pixel (10, 1) in cycle"), std::string::npos) << r[0];
  // The jump: the board at the display call, the pixel not yet set.
  EXPECT_TRUE(say("{\"type\":\"go_to\",\"cycle\":" + std::to_string(uint64_t(w.find("cycle")->number)) + "}").empty());
  EXPECT_EQ(session->read_register(15), pc);
  EXPECT_EQ(machine->display().pixel(10, 1), 0u);
}

// ---- locals ----
// The locals section: the frame at the pc with its function and argument,
// the globals by field; a watched struct by field and a watched local.
TEST_F(Protocol_, TheLocalsSectionCarriesTheFrameAndTheGlobalsByField) {
  open("bounceball");
  say("{\"type\":\"break\",\"function\":\"move_ballobject\",\"on\":true}");
  say("{\"type\":\"watch\",\"names\":[\"ballobject\",\"o\",\"no_such_name\"]}");
  say("{\"type\":\"run\"}");
  ASSERT_TRUE(eventually([&] { return runner->status().paused; }));
  ASSERT_EQ(board->snapshot().regs[15], symbol("move_ballobject"));
  JsonValue u = update();
  const JsonValue* locals = u.find("locals");
  ASSERT_TRUE(locals);
  EXPECT_EQ(locals->find("function")->string, "move_ballobject");
  EXPECT_EQ(locals->find("cfa")->string.substr(0, 2), "0x");
  const JsonValue& o = locals->find("args")->items.at(0);
  EXPECT_EQ(o.find("name")->string, "o");
  EXPECT_EQ(o.find("type")->string, "POBJECT");
  EXPECT_NE(o.find("value")->string.find("<ballobject>"), std::string::npos) << o.find("value")->string;
  const JsonValue* ball = nullptr;
  for (const JsonValue& g : locals->find("globals")->items)
    if (g.find("name")->string == "ballobject") ball = &g;
  ASSERT_TRUE(ball);
  const std::string posx_bytes = session->read_memory(symbol("ballobject") + 12, 4);
  ASSERT_EQ(posx_bytes.size(), 4u);
  uint32_t posx = 0;
  for (int i = 3; i >= 0; --i) posx = posx << 8 | uint8_t(posx_bytes[size_t(i)]);
  bool field = false;
  for (const JsonValue& m : ball->find("members")->items)
    if (m.find("name")->string == "posx") field = m.find("value")->string == std::to_string(posx);
  EXPECT_TRUE(field) << "posx is " << posx;
  // The watched variables: the struct by field with its bytes after, the
  // local by its value, an unknown name as before.
  const JsonValue* vars = u.find("vars");
  ASSERT_TRUE(vars);
  ASSERT_EQ(vars->items.size(), 3u);
  const std::string ball_text = vars->items[0].items[1].string;
  EXPECT_EQ(ball_text.rfind("{geo = 0x", 0), 0u) << ball_text;
  EXPECT_NE(ball_text.find("posx = " + std::to_string(posx) + ","), std::string::npos) << ball_text;
  EXPECT_NE(ball_text.find(" ("), std::string::npos) << ball_text;
  EXPECT_EQ(vars->items[1].items[1].string, o.find("value")->string);
  EXPECT_EQ(vars->items[2].items[1].string, "no such symbol");
  // Nothing moved: the next update leaves the section out.
  EXPECT_EQ(protocol->update(board->snapshot(), view), "");
}

}  // namespace
}  // namespace labsim::web
