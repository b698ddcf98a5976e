// gdb's reverse execution over the packet handler in process: bs and bc
// advertised in qSupported; 40 steps then 40 steps back give the same
// registers and memory; bc goes back to the previous breakpoint with the
// state of then, to the store that changed a watched variable, and tells
// the history's beginning.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/frontends/gdb/gdb_packets.h"
#include "sim/frontends/gdb/gdb_protocol.h"
#include "sim/frontends/gdb/session_target.h"
#include "sim/session/session.h"

namespace labsim {
namespace {

class ReversePackets : public testing::Test {
 protected:
  void open(const std::string& program) {
    std::string error;
    auto machine = Machine::load(std::string(LAB_IMAGE_DIR) + "/" + program + ".elf", "", &error);
    ASSERT_TRUE(machine) << error;
    session_ = std::make_unique<Session>(std::move(machine), Pace::unpaced());
    session_->runner().set_debugger_halted(true);
    session_->runner().start(true);
    target_ = std::make_unique<gdb::SessionTarget>(*session_);
    handler_ = std::make_unique<gdb::PacketHandler>(*target_, [this](std::string_view b) { sent_ += b; });
    handler_->connect();
    ASSERT_EQ(ask("QStartNoAckMode"), "OK");
    ask("qSupported:swbreak+;hwbreak+");
  }
  void TearDown() override {
    handler_.reset();
    target_.reset();
    session_.reset();
  }
  std::vector<std::string> take() {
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
  // The one reply to `packet` (a resume's stop reply once it came).
  std::string ask(const std::string& packet) {
    handler_->feed(gdb::frame(packet));
    std::vector<std::string> got = take();
    for (int i = 0; got.empty() && i < 5000; ++i) {
      handler_->poll();
      got = take();
      if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got.size() == 1 ? got[0] : "<" + std::to_string(got.size()) + " replies>";
  }
  uint32_t sym(const std::string& name) {
    const Symbol* s = session_->machine().image().find(name);
    EXPECT_NE(s, nullptr) << name;
    return s ? s->address & ~1u : 0;
  }
  static std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
  }
  uint32_t pc() { return session_->read_register(15); }

  std::unique_ptr<Session> session_;
  std::unique_ptr<gdb::SessionTarget> target_;
  std::unique_ptr<gdb::PacketHandler> handler_;
  std::string sent_;
};

TEST_F(ReversePackets, SupportedTellsReverseStepAndContinue) {
  open("bytecopy");
  const std::string reply = ask("qSupported:multiprocess+;swbreak+");
  EXPECT_NE(reply.find("ReverseStep+"), std::string::npos) << reply;
  EXPECT_NE(reply.find("ReverseContinue+"), std::string::npos) << reply;
}

TEST_F(ReversePackets, FortyStepsThenFortyStepsBackReturnToTheSameRegistersAndMemory) {
  open("bounceball");
  ASSERT_EQ(ask("Z0," + hex(sym("move_ballobject")) + ",2"), "OK");
  ASSERT_EQ(ask("c").substr(0, 3), "T05");
  ASSERT_EQ(ask("z0," + hex(sym("move_ballobject")) + ",2"), "OK");
  const std::string regs = ask("g");
  const std::string ram = ask("m20000000,2000");
  for (int i = 0; i < 40; ++i) ASSERT_EQ(ask("s").substr(0, 3), "T05");
  EXPECT_NE(ask("g"), regs);
  for (int i = 0; i < 40; ++i) {
    const std::string r = ask("bs");
    ASSERT_EQ(r.substr(0, 3), "T05") << i;
    ASSERT_EQ(r.find("replaylog"), std::string::npos) << i;
  }
  EXPECT_EQ(ask("g"), regs);
  EXPECT_EQ(ask("m20000000,2000"), ram);
}

TEST_F(ReversePackets, ContinueBackReturnsToThePreviousBreakpointWithItsState) {
  open("bounceball");
  const uint32_t move = sym("move_ballobject");
  ASSERT_EQ(ask("Z0," + hex(move) + ",2"), "OK");
  ASSERT_EQ(ask("c").substr(0, 3), "T05");
  const std::string regs_then = ask("g");
  const std::string ram_then = ask("m20000000,2000");
  ASSERT_EQ(ask("c").substr(0, 3), "T05");  // the next pass
  const std::string regs_now = ask("g");
  ASSERT_NE(regs_now, regs_then);
  const std::string back = ask("bc");
  EXPECT_NE(back.find("swbreak:;"), std::string::npos) << back;
  EXPECT_EQ(pc(), move);
  EXPECT_EQ(ask("g"), regs_then);
  EXPECT_EQ(ask("m20000000,2000"), ram_then);
  // Forward again: the same pass as before.
  ASSERT_EQ(ask("c").substr(0, 3), "T05");
  EXPECT_EQ(ask("g"), regs_now);
  // Back past the first stop: the history's beginning.
  ask("bc");
  EXPECT_NE(ask("bc").find("replaylog:begin;"), std::string::npos);
  EXPECT_EQ(pc(), session_->machine().image().entry() & ~1u);
}

TEST_F(ReversePackets, WatchAndContinueBackStopInTheFunctionThatStored) {
  open("bounceball");
  const uint32_t posx = sym("ballobject") + 12;
  ASSERT_EQ(ask("Z0," + hex(sym("move_ballobject")) + ",2"), "OK");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ask("c").substr(0, 3), "T05");
  ASSERT_EQ(ask("z0," + hex(sym("move_ballobject")) + ",2"), "OK");
  const std::string value_now = ask("m" + hex(posx) + ",4");
  ASSERT_EQ(ask("Z2," + hex(posx) + ",4"), "OK");
  const std::string back = ask("bc");
  EXPECT_NE(back.find("watch:" + std::string(8 - hex(posx).size(), '0') + hex(posx) + ";"), std::string::npos) << back;
  EXPECT_EQ(session_->symbolize(pc()).rfind("move_ballobject", 0), 0u) << session_->symbolize(pc());
  EXPECT_NE(ask("m" + hex(posx) + ",4"), value_now);  // before the store
  ASSERT_EQ(ask("z2," + hex(posx) + ",4"), "OK");
  ask("s");
  EXPECT_EQ(ask("m" + hex(posx) + ",4"), value_now);  // the store itself
}

TEST_F(ReversePackets, MonitorWhoWroteNamesTheStoreAndWhoLitTheDisplayCall) {
  open("bounceball");
  ASSERT_EQ(ask("Z0," + hex(sym("move_ballobject")) + ",2"), "OK");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ask("c").substr(0, 3), "T05");
  auto monitor = [&](const std::string& command) {
    handler_->feed(gdb::frame("qRcmd," + gdb::hex_encode(command)));
    std::string text;
    for (const std::string& p : take()) {
      if (!p.empty() && p[0] == 'O' && p != "OK") text += gdb::hex_decode(p.substr(1)).value_or("");
    }
    return text;
  };
  const std::string who = monitor("who-wrote ballobject");
  EXPECT_NE(who.find("move_ballobject"), std::string::npos) << who;
  EXPECT_NE(who.find("bounceball.cpp:"), std::string::npos) << who;
  const std::string rows = monitor("display");
  const size_t hash = rows.find('#');
  ASSERT_NE(hash, std::string::npos);
  const int x = static_cast<int>(hash % 129) + 1, y = static_cast<int>(hash / 129) + 1;
  const std::string lit = monitor("who-lit " + std::to_string(x) + " " + std::to_string(y));
  EXPECT_NE(lit.find("called from"), std::string::npos) << lit;
  EXPECT_NE(lit.find("draw_ballobject"), std::string::npos) << lit;
  EXPECT_NE(monitor("who-lit 0 0").find("X 1-128"), std::string::npos);
}

}  // namespace
}  // namespace labsim
