// The gdb packet handler in process, on strings: a session on a real lab
// image behind the session target, the bytes the stub sends collected and
// split into packets. Registers and memory, breakpoints and watches (each
// stored once, a limit that says how many), run control, monitor commands
// (reset keeps the breakpoints; io-log writes new files only).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/bus/register_fields.h"
#include "sim/frontends/gdb/gdb_packets.h"
#include "sim/frontends/gdb/gdb_protocol.h"
#include "sim/frontends/gdb/session_target.h"
#include "sim/session/session.h"
#include "tests/cli/run_labsim.h"

namespace labsim {
namespace {

using test::slurp;

using gdb::frame;
using gdb::hex_encode;

class Packets : public testing::Test {
 protected:
  void open(const std::string& program) {
    std::string error;
    auto machine = Machine::load(std::string(LAB_IMAGE_DIR) + "/" + program + ".elf", "", &error);
    ASSERT_TRUE(machine) << error;
    session_ = std::make_unique<Session>(std::move(machine), Pace::unpaced());
    // As the gdb face starts it: held until the debugger lets it run.
    session_->runner().set_debugger_halted(true);
    session_->runner().start(true);
    target_ = std::make_unique<gdb::SessionTarget>(*session_);
    handler_ = std::make_unique<gdb::PacketHandler>(*target_, [this](std::string_view b) { sent_ += b; });
    handler_->connect();
    ASSERT_EQ(ask("QStartNoAckMode"), std::vector<std::string>{"OK"});
  }
  void TearDown() override {
    handler_.reset();
    target_.reset();
    session_.reset();
  }

  // The packets sent since the last look (acknowledgements dropped).
  std::vector<std::string> take() {
    // The reader is new on each call, so nothing carries over: sent_ has to hold whole packets,
    // and a half packet at its end would be lost.
    gdb::PacketReader reader;
    std::vector<gdb::ReaderEvent> events;
    reader.feed(sent_, events);
    sent_.clear();
    std::vector<std::string> packets;
    for (const auto& e : events) {
      if (e.kind == gdb::ReaderEvent::kPacket) packets.push_back(e.data);
    }
    return packets;
  }
  std::vector<std::string> ask(const std::string& packet) {
    handler_->feed(frame(packet));
    return take();
  }
  // For requests with exactly one reply. Any other count becomes text such as "<0 replies>", which
  // matches no expected reply and shows the count in the failure message.
  std::string ask1(const std::string& packet) {
    auto replies = ask(packet);
    return replies.size() == 1 ? replies[0] : "<" + std::to_string(replies.size()) + " replies>";
  }
  // Console text of a monitor command and its final reply.
  std::string monitor(const std::string& command, std::string* reply = nullptr) {
    std::string text;
    for (const std::string& p : ask("qRcmd," + hex_encode(command))) {
      // Console text comes as 'O' and hex digits. The final "OK" starts with the same letter, so
      // it is ruled out by name; K is no hex digit, so the two can't be confused.
      if (!p.empty() && p[0] == 'O' && p != "OK") {
        text += gdb::hex_decode(p.substr(1)).value_or("<bad hex>");
      } else if (reply) {
        *reply = p;
      }
    }
    return text;
  }
  // Polls the running program until the stop reply comes (generously bounded).
  std::string wait_stop() {
    // At most 5000 rounds of 2 ms, about 10 seconds of sleep. Running is checked again after the
    // poll so that a stop just found isn't followed by a needless sleep.
    for (int i = 0; i < 5000 && handler_->running(); ++i) {
      handler_->poll();
      if (handler_->running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto replies = take();
    // Empty when the time ran out with nothing sent, which then fails the caller's check on the
    // stop text.
    return replies.empty() ? "" : replies.back();
  }
  // The name must be in the image. Bit 0 is the Thumb flag of a function's address, cleared here
  // to compare with the pc and with stored breakpoints.
  uint32_t symbol(const std::string& name) { return session_->machine().image().find(name)->address & ~1u; }
  // Digits without "0x" or leading zeros, as packets write addresses.
  static std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
  }
  uint32_t pc() { return session_->read_register(15); }

  std::unique_ptr<Session> session_;
  std::unique_ptr<gdb::SessionTarget> target_;
  std::unique_ptr<gdb::PacketHandler> handler_;
  // Bytes sent by the stub and not yet looked at; take() empties it.
  std::string sent_;
};

TEST_F(Packets, RegistersMemoryAndTheFirstStop) {
  open("bytecopy");
  const uint32_t entry = session_->machine().image().entry() & ~1u;
  const std::string stop = ask1("?");
  EXPECT_EQ(stop.substr(0, 3), "T05") << stop;
  // Register numbers in packets are hex, so 0f is register 15, the pc. Its value follows in target
  // byte order: 0x2001C000 would read "00c00120".
  EXPECT_NE(stop.find("0f:" + gdb::hex_le32(entry)), std::string::npos) << stop;
  // 21 registers of 32 bits, 8 hex digits each: 168 characters.
  EXPECT_EQ(ask1("g").size(), 21u * 8);
  EXPECT_EQ(ask1("pf"), gdb::hex_le32(entry));
  EXPECT_EQ(ask1("pd"), gdb::hex_le32(0x2001C000));
  // 0x15 is 21, one past the last register, 20.
  EXPECT_EQ(ask1("p15"), "E01") << "no register 21";
  EXPECT_EQ(ask1("m40020c00,4"), "00000000") << "port D mode at reset";
  // Memory travels in address order, so these bytes are the little-endian word 0xDEADBEEF.
  EXPECT_EQ(ask1("M20010000,4:efbeadde"), "OK");
  EXPECT_EQ(ask1("m20010000,4"), "efbeadde");
  EXPECT_EQ(ask1("m50000000,4"), "E14") << "nothing mapped there";
  EXPECT_EQ(ask1("P0=78563412"), "OK");
  EXPECT_EQ(session_->read_register(0), 0x12345678u);
  const std::string xml = ask1("qXfer:features:read:target.xml:0,fff");
  // 'l' marks the last piece: the whole description fits in the 0xfff bytes asked for.
  EXPECT_EQ(xml.substr(0, 1), "l");
  EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
}

TEST_F(Packets, BreakpointsAndWatchesAreStoredOnceUpToALimit) {
  open("bytecopy");
  EXPECT_EQ(ask1("Z0,20000100,2"), "OK");
  EXPECT_EQ(ask1("Z0,20000100,2"), "OK");
  EXPECT_EQ(ask1("Z1,20000101,2"), "OK") << "the same address, Thumb bit or not";
  EXPECT_EQ(session_->breakpoints(), std::vector<uint32_t>{0x20000100});
  EXPECT_EQ(ask1("z0,20000100,2"), "OK");
  EXPECT_TRUE(session_->breakpoints().empty()) << "stored once, so one removal clears it";
  EXPECT_EQ(ask1("z0,20000100,2"), "OK") << "removing what is not there is no error";

  // Steps of 2 keep the addresses apart once the Thumb bit is dropped: 64 of them run from
  // 0x20000000 to 0x2000007e, clear of the 0x20001000 tried next.
  for (uint32_t n = 0; n < DebugPoints::kMaxBreakpoints; ++n) {
    ASSERT_EQ(ask1("Z0," + hex(0x20000000 + 2 * n) + ",2"), "OK") << n;
  }
  EXPECT_EQ(ask1("Z0,20001000,2"), "E.at most 64 breakpoints can be set at a time; delete one first");
  EXPECT_EQ(ask1("Z0,20000000,2"), "OK") << "one already set is no new one";
  EXPECT_EQ(session_->breakpoints().size(), DebugPoints::kMaxBreakpoints);

  for (uint32_t n = 0; n < DebugPoints::kMaxWatches; ++n) {
    ASSERT_EQ(ask1("Z2," + hex(0x20010000 + 4 * n) + ",4"), "OK") << n;
  }
  EXPECT_EQ(ask1("Z2,20010000,4"), "OK");
  // Same address and length, but a read watch instead of a write watch: it counts as a new one and
  // is refused until the write watch is removed.
  EXPECT_EQ(ask1("Z3,20010000,4"), "E.at most 16 watchpoints can be set at a time; delete one first");
  EXPECT_EQ(session_->watches().size(), DebugPoints::kMaxWatches);
  EXPECT_EQ(ask1("z2,20010000,4"), "OK");
  EXPECT_EQ(ask1("Z3,20010000,4"), "OK");
  EXPECT_EQ(ask1("Z2,20010000,0"), "E01") << "a watch needs a length";

  // The debugger leaves: its breakpoints and watches go with it.
  handler_->disconnect();
  EXPECT_TRUE(session_->breakpoints().empty());
  EXPECT_TRUE(session_->watches().empty());
}

TEST_F(Packets, ContinueStopsAtABreakpointAndCtrlCInterrupts) {
  open("bytecopy");
  const uint32_t main = symbol("main");
  EXPECT_EQ(ask1("Z0," + hex(main) + ",2"), "OK");
  EXPECT_TRUE(ask("c").empty()) << "no reply while it runs";
  const std::string stop = wait_stop();
  EXPECT_EQ(stop.substr(0, 3), "T05") << stop;
  EXPECT_NE(stop.find("0f:" + gdb::hex_le32(main)), std::string::npos) << stop;
  EXPECT_EQ(pc(), main);
  EXPECT_EQ(ask1("z0," + hex(main) + ",2"), "OK");

  // bytecopy copies its switches for ever: only Ctrl-C stops it.
  EXPECT_TRUE(ask("c").empty());
  EXPECT_EQ(ask1("m20000000,4"), "E01") << "all-stop: nothing but Ctrl-C while it runs";
  handler_->feed("\x03");
  // No poll is needed: the stop reply is already there when feed() returns. Signal 02 is SIGINT,
  // where a breakpoint gives 05.
  const std::string interrupted = take().back();
  EXPECT_EQ(interrupted.substr(0, 3), "T02") << interrupted;
  EXPECT_FALSE(handler_->running());
  EXPECT_EQ(ask1("?"), interrupted);
}

// Runs the program a good while (ten million cycles: a great many passes
// of bytecopy's copy loop), polling as the stub does; true while it has
// not stopped by then.
bool runs_on(gdb::PacketHandler& handler, Session& session) {
  const uint64_t until = session.status().cycles + 10'000'000;
  while (handler.running() && session.status().cycles < until) {
    handler.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return handler.running();
}

// gdb's watch on a port: a write watch stops only at a store that changes
// the watched byte (bytecopy stores the byte it already holds at every
// pass), an access or read watch at every pass.
TEST_F(Packets, AWriteWatchStopsWhenTheStoreChangesTheByte) {
  const struct {
    const char* insert;  // the Z packet
    const char* reason;  // in the stop reply
    bool runs_on;        // while the switches stay as they are
  } cases[] = {
      {"Z2,40020c14,1", "watch:40020c14;", true},
      {"Z4,40020c14,1", "awatch:40020c14;", false},
      {"Z3,40020c11,1", "rwatch:40020c11;", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.insert);
    open("bytecopy");
    ASSERT_EQ(ask1("Z0," + hex(symbol("main")) + ",2"), "OK");
    EXPECT_TRUE(ask("c").empty());
    ASSERT_NE(wait_stop().find("0f:" + gdb::hex_le32(symbol("main"))), std::string::npos);
    ASSERT_EQ(ask1("z0," + hex(symbol("main")) + ",2"), "OK");
    ASSERT_EQ(ask1(c.insert), "OK");
    for (int stop = 0; stop < 2; ++stop) {
      EXPECT_TRUE(ask("c").empty());
      if (c.runs_on) {
        EXPECT_TRUE(runs_on(*handler_, *session_)) << "stopped at a store of the same byte: " << take().back();
        // The switches change: the next store changes the byte.
        EXPECT_EQ(session_->input({"switches", stop == 0 ? "0x5a" : "0xc3"}), "");
      }
      const std::string reply = wait_stop();
      EXPECT_EQ(reply.substr(0, 3), "T05") << reply;
      EXPECT_NE(reply.find(c.reason), std::string::npos) << reply;
      if (c.runs_on) {
        EXPECT_EQ(ask1("m40020c14,1"), stop == 0 ? "5a" : "c3");
      }
    }
    TearDown();
  }
}

// Ctrl-C stops a running program whatever watches it, and one that comes
// while it is stopped (gdb sent it as the program stopped on its own) is
// kept for the next continue, which stops at once.
TEST_F(Packets, CtrlCAlwaysStopsTheProgram) {
  open("bytecopy");
  ASSERT_EQ(ask1("Z2,40020c14,1"), "OK");  // a byte that never changes
  EXPECT_TRUE(ask("c").empty());
  EXPECT_TRUE(runs_on(*handler_, *session_));
  handler_->feed("\x03");
  const std::string interrupted = take().back();
  EXPECT_EQ(interrupted.substr(0, 3), "T02") << interrupted;
  EXPECT_FALSE(handler_->running());

  handler_->feed("\x03");  // while stopped
  EXPECT_TRUE(take().empty()) << "no reply: nothing runs";
  const uint64_t cycles = session_->status().cycles;
  const std::string at_once = ask1("c");
  EXPECT_EQ(at_once.substr(0, 3), "T02") << at_once;
  EXPECT_FALSE(handler_->running());
  EXPECT_EQ(session_->status().cycles, cycles) << "nothing ran";
  // Taken once: the next continue runs.
  EXPECT_TRUE(ask("c").empty());
  EXPECT_TRUE(runs_on(*handler_, *session_));
  handler_->feed("\x03");
  EXPECT_EQ(take().back().substr(0, 3), "T02");
}

TEST_F(Packets, MonitorResetKeepsBreakpointsAndWatches) {
  open("bytecopy");
  const uint32_t main = symbol("main");
  const uint32_t entry = session_->machine().image().entry() & ~1u;
  ASSERT_EQ(ask1("Z0," + hex(main) + ",2"), "OK");
  ASSERT_EQ(ask1("Z2,40020c14,1"), "OK");
  EXPECT_TRUE(ask("c").empty());
  EXPECT_NE(wait_stop().find("0f:" + gdb::hex_le32(main)), std::string::npos);
  ASSERT_EQ(pc(), main);
  Machine& m = session_->machine();
  Board* board = &m.board();
  std::string reply;
  EXPECT_NE(monitor("reset", &reply).find("board reset"), std::string::npos);
  EXPECT_EQ(reply, "OK");
  EXPECT_EQ(&m.board(), board) << "reset works in place";
  EXPECT_EQ(pc(), entry);
  EXPECT_NE(ask1("?").find("0f:" + gdb::hex_le32(entry)), std::string::npos) << "'?' tells the new stop";
  EXPECT_EQ(session_->breakpoints(), std::vector<uint32_t>{main});
  EXPECT_EQ(session_->watches().size(), 1u);
  EXPECT_TRUE(ask("c").empty());
  EXPECT_NE(wait_stop().find("0f:" + gdb::hex_le32(main)), std::string::npos) << "the breakpoint still stops";
  // The watch on the output byte still fires: main's first store to it,
  // which copies switches that differ from the byte.
  EXPECT_EQ(monitor("switches 0x5a"), "");
  EXPECT_TRUE(ask("c").empty());
  const std::string watched = wait_stop();
  EXPECT_NE(watched.find("watch:40020c14;"), std::string::npos) << watched;
}

TEST_F(Packets, DisconnectWhileRunningHoldsTheProgramAndGivesTheBoardBack) {
  open("bytecopy");
  ASSERT_EQ(ask1("Z2,20010000,4"), "OK");
  ASSERT_EQ(monitor("io-log on"), "labsim: access log on, to labsim's stderr\n");
  EXPECT_TRUE(ask("vCont;c").empty());
  EXPECT_TRUE(handler_->running());
  handler_->disconnect();
  EXPECT_FALSE(handler_->running());
  // A copy, so its cycle count can be compared after the next debugger has connected.
  const Runner::Status held = session_->status();
  EXPECT_TRUE(held.debugger_halted) << "held where it was for the next debugger";
  EXPECT_TRUE(session_->watches().empty());
  // A new debugger on the same session finds it held and can step it.
  gdb::PacketHandler next(*target_, [this](std::string_view b) { sent_ += b; });
  next.connect();
  next.feed(frame("?"));
  EXPECT_EQ(take().back().substr(0, 3), "T05");
  EXPECT_EQ(session_->status().cycles, held.cycles) << "nothing ran in between";
}

TEST_F(Packets, MonitorInputsAndBadWords) {
  open("bytecopy");
  EXPECT_EQ(monitor("switches 0x5a"), "");
  EXPECT_EQ(session_->machine().board().view().switches, 0x5a);
  EXPECT_EQ(monitor("switches 0x1ff").substr(0, 8), "labsim: ");
  EXPECT_NE(monitor("switches 0x1ff").find("for example: monitor switches 0x5a"), std::string::npos);
  EXPECT_NE(monitor("frobnicate").find("unknown monitor command frobnicate\n"), std::string::npos);
  // A word that would act on the debugger's terminal comes back escaped.
  const std::string escaped = monitor("\x1b]0;pwned\x07");
  EXPECT_NE(escaped.find("unknown monitor command \"\\x1b]0;pwned\\x07\"\n"), std::string::npos) << escaped;
  EXPECT_EQ(escaped.find('\x1b'), std::string::npos);
  const std::string devices = monitor("devices");
  EXPECT_NE(devices.find("switches: 0x5A"), std::string::npos) << devices;
  // An input this board has no device for is refused in the session's one
  // sentence (it once reported nothing, as for success, and did nothing).
  EXPECT_EQ(monitor("press 6"), "labsim: no keypad on this board (wired as for bytecopy)\n");
  EXPECT_EQ(monitor("flag 1"), "labsim: no flip-flop board on this board (wired as for bytecopy)\n");
  EXPECT_EQ(session_->machine().board().view().keys_held, 0);
}

// monitor reg: the register map's registers by name and by field, read as
// a debugger reads (nothing about the device changes by looking).
TEST_F(Packets, MonitorRegShowsRegistersByField) {
  open("bytecopy");
  session_->run_for(20000);  // app_init has set port D's mode: pins 0-7 outputs
  const std::string mode = monitor("reg GPIOD_MODER");
  EXPECT_EQ(mode.substr(0, mode.find('\n')),
            "GPIOD_MODER (port D mode register, 0x40020C00, 32 bits) = 0x00005555");
  EXPECT_NE(mode.find("[7:6]   pin 3 mode"), std::string::npos) << mode;
  struct Line {
    const char* field;
    const char* meaning;
  };
  for (const Line& l : {Line{"pin 0 mode", "output"}, Line{"pin 3 mode", "output"}, Line{"pin 7 mode", "output"},
                        Line{"pin 8 mode", "input"}, Line{"pin 15 mode", "input"}}) {
    const size_t at = mode.find(std::string(l.field) + " ");
    ASSERT_NE(at, std::string::npos) << l.field << " in " << mode;
    const std::string line = mode.substr(at, mode.find('\n', at) - at);
    EXPECT_EQ(line.substr(line.find_last_of(' ') + 1), l.meaning) << line;
  }
  // The readable form names the same register.
  EXPECT_EQ(monitor("reg port D mode"), mode);
  EXPECT_EQ(monitor("reg port d mode register"), mode);
  // The switches reach the input byte; its part of the register is pins 8-15.
  EXPECT_EQ(monitor("switches 0x81"), "");
  EXPECT_NE(monitor("reg GPIOD_IDR_H").find("high pins                           8, 15\n"), std::string::npos)
      << monitor("reg GPIOD_IDR_H");
  // The list names every register of the map with its value.
  const std::string list = monitor("reg");
  for (const NamedRegister& r : named_registers())
    EXPECT_NE(list.find(" " + r.name + " "), std::string::npos) << r.name;
  EXPECT_NE(list.find("  GPIOD_MODER       0x40020C00  0x00005555  port D mode register\n"), std::string::npos)
      << list;
  // A name that is none: the rows it begins, or where to look.
  const std::string unknown = monitor("reg port D output");
  EXPECT_NE(unknown.find("labsim: no register named \"port D output\"; did you mean"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("GPIOD_ODR (port D output data register)"), std::string::npos) << unknown;
  EXPECT_NE(monitor("reg FOO").find("('monitor reg' lists them)"), std::string::npos);
}

// Who-did's answers of nothing say since when: the start of the recording,
// or the oldest moment still kept.
TEST_F(Packets, WhoWroteNothingSaysSinceWhen) {
  open("bytecopy");
  session_->run_for(20000);
  EXPECT_EQ(monitor("who-wrote 0x20010000"), "labsim: nothing changed it since the start of the recording\n");
  EXPECT_NE(monitor("who-wrote 0x40020C00 4").find("labsim: the instruction at 0x"), std::string::npos);
  session_->set_history(false);
  session_->set_history(true);  // the history begins again here
  session_->run_for(20000);
  const std::string older = monitor("who-wrote 0x40020C00 4");
  EXPECT_EQ(older.substr(0, older.find(", which")),
            "labsim: nothing changed it in the kept history: what did is older than the kept history")
      << older;
}

// Reading SysTick's control register clears its count flag; looking at it
// with monitor reg must not.
TEST_F(Packets, MonitorRegLeavesTheCountFlag) {
  open("bytecopy");  // never touches SysTick
  const uint32_t reload = 99, enable = 5;  // counter on, processor clock
  ASSERT_TRUE(session_->write_memory(0xE000E014, std::string(reinterpret_cast<const char*>(&reload), 4)));
  ASSERT_TRUE(session_->write_memory(0xE000E010, std::string(reinterpret_cast<const char*>(&enable), 4)));
  session_->run_for(1000);
  for (int look = 0; look < 2; ++look) {
    const std::string csr = monitor("reg SYST_CSR");
    EXPECT_NE(csr.find("count flag                          set\n"), std::string::npos) << "look " << look << ": " << csr;
    EXPECT_NE(csr.find("counter                             on\n"), std::string::npos) << csr;
  }
  const BusResult r = session_->machine().bus().read(0xE000E010, Width::k32);  // as the program would
  EXPECT_EQ(r.value >> 16 & 1, 1u);
  EXPECT_NE(monitor("reg SYST_CSR").find("count flag                          clear\n"), std::string::npos);
}

// Adds a scratch folder to the fixture. The process id in its name keeps test processes running
// side by side apart.
class MonitorIoLog : public Packets {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "monitor-io-log-" + std::to_string(::getpid());
    // Clears what an earlier run with the same process id may have left.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The session goes first, so that it no longer exists when its log folder is deleted.
    Packets::TearDown();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(MonitorIoLog, WritesNewFilesOnlyAndSaysSoInTheHelp) {
  open("bytecopy");
  EXPECT_NE(monitor("help").find("FILE must be new: an existing file or link is refused"), std::string::npos);

  const std::string existing = dir_ + "/existing.txt";
  std::ofstream(existing) << "keep me\n";
  const std::string link = dir_ + "/link.txt";
  const std::string victim = dir_ + "/victim.txt";
  std::ofstream(victim) << "keep me too\n";
  std::filesystem::create_symlink(victim, link);
  const std::string dangling = dir_ + "/dangling.txt";
  std::filesystem::create_symlink(dir_ + "/nowhere.txt", dangling);

  struct Case {
    std::string path;
    std::string why;
  } refused[] = {{existing, "an existing file"}, {link, "a link to a file"}, {dangling, "a link to nothing"}};
  for (const Case& c : refused) {
    std::string reply;
    const std::string text = monitor("io-log on " + c.path, &reply);
    EXPECT_EQ(text, "labsim: cannot write " + c.path + ": it exists already (the log is written to a new file only)\n")
        << c.why;
    EXPECT_EQ(reply, "OK") << c.why;
  }
  EXPECT_EQ(slurp(existing), "keep me\n");
  EXPECT_EQ(slurp(victim), "keep me too\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nowhere.txt"));
  EXPECT_NE(monitor("io-log on " + dir_ + "/no/such/folder.txt").find("No such file or directory"), std::string::npos);

  const std::string fresh = dir_ + "/fresh.txt";
  EXPECT_EQ(monitor("io-log on " + fresh), "labsim: access log on, to " + fresh + "\n");
  for (int i = 0; i < 200; ++i) ask("s");
  EXPECT_EQ(monitor("io-log off"), "labsim: access log off\n");
  const std::string logged = slurp(fresh);
  EXPECT_NE(logged.find(" W 32 0x40020C00 0x5555 port D mode register\n"), std::string::npos) << logged;
}

// The file is the whole rest of the line, spaces and all (trailing ones
// dropped); the words before a space are no file of their own.
TEST_F(MonitorIoLog, TakesTheRestOfTheLineAsTheFile) {
  open("bytecopy");
  const struct {
    std::string typed;  // after "io-log on "
    std::string file;   // in dir_
  } cases[] = {
      {dir_ + "/with space.log", "with space.log"},
      {dir_ + "/two  spaces and more.log   ", "two  spaces and more.log"},
      {dir_ + "/plain.log", "plain.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::string path = dir_ + "/" + c.file;
    EXPECT_EQ(monitor("io-log on " + c.typed), "labsim: access log on, to " + path + "\n");
    ask("s");
    EXPECT_EQ(monitor("io-log off"), "labsim: access log off\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
  }
  std::vector<std::string> made;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) made.push_back(entry.path().filename().string());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"plain.log", "two  spaces and more.log", "with space.log"}));
}

}  // namespace
}  // namespace labsim
