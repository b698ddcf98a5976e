// The stub's TCP loop in process, on a session of a lab image: connections
// that come while a debugger is connected are told so and let go beside
// it, and never hold up the debugger's own packets.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sim/frontends/gdb/gdb_protocol.h"
#include "sim/frontends/gdb/gdb_server.h"
#include "sim/session/session.h"
#include "tests/gdb/gdb_harness.h"

namespace labsim {
namespace {

using namespace std::chrono_literals;
using gdb::frame;
using test::RawClient;

const std::string kBusy = frame("E.labsim serves one debugger at a time, and another one is connected");

std::string ask(RawClient& c, const std::string& data) {
  c.send(frame(data));
  const std::string ack = c.receive(1);
  return ack + c.packet();
}

// labsim's gdb face on bytecopy as the command line starts it, with a
// refused connection that sends nothing waited on for `refusal_wait`.
class StubServer : public testing::Test {
 protected:
  void start(std::chrono::milliseconds refusal_wait) {
    std::string error;
    auto machine = Machine::load(std::string(LAB_IMAGE_DIR) + "/bytecopy.elf", "", &error);
    ASSERT_TRUE(machine) << error;
    session_ = std::make_unique<Session>(std::move(machine), Pace::unpaced());
    session_->hold_for_debugger(true);
    session_->start(/*paused=*/true);
    GdbServer::Options options;
    options.single_session = true;
    options.refusal_wait = refusal_wait;
    server_ = std::make_unique<GdbServer>(*session_, "127.0.0.1", 0, options);
    ASSERT_TRUE(server_->start(&error)) << error;
  }
  void TearDown() override {
    server_.reset();
    session_.reset();
  }
  int port() const { return server_->port(); }

  std::unique_ptr<Session> session_;
  std::unique_ptr<GdbServer> server_;
};

TEST_F(StubServer, SilentSecondConnectionsDoNotHoldUpTheDebugger) {
  // Longer than the test: a silent one is told only when the debugger leaves.
  start(std::chrono::minutes(10));
  RawClient debugger(port());
  ASSERT_TRUE(debugger.ok());
  EXPECT_EQ(ask(debugger, "?").substr(0, 5), "+$T05");
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 10; ++i) {
    silent.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(silent.back()->ok()) << i;
  }
  // Each round trip goes through the stub's loop, which has taken in the
  // silent ones by the second: none is waited on in the debugger's stead.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ask(debugger, "m40020c00,4"), "+" + frame("00000000")) << i;
  for (auto& c : silent) EXPECT_EQ(c->receive(1, 100ms), "") << "a silent connection was answered in the debugger's time";
  // One that asks is told at once and let go, while the silent ones wait.
  RawClient asking(port());
  ASSERT_TRUE(asking.ok());
  EXPECT_EQ(ask(asking, "qSupported:swbreak+"), "+" + kBusy);
  EXPECT_EQ(asking.receive(1, 2000ms), "") << "and let go";
  EXPECT_EQ(ask(debugger, "m40020c00,4"), "+" + frame("00000000"));
  // The debugger leaves: the silent ones are told and let go.
  EXPECT_EQ(ask(debugger, "D"), "+" + frame("OK"));
  for (auto& c : silent) {
    EXPECT_EQ(c->receive(kBusy.size()), kBusy);
    EXPECT_EQ(c->receive(1, 2000ms), "") << "and let go";
  }
  EXPECT_EQ(server_->wait(), GdbServer::End::kDetached);
}

TEST_F(StubServer, ASilentSecondConnectionIsToldAfterItsWait) {
  start(std::chrono::milliseconds(50));
  RawClient debugger(port());
  ASSERT_TRUE(debugger.ok());
  EXPECT_EQ(ask(debugger, "?").substr(0, 5), "+$T05");
  RawClient silent(port());
  ASSERT_TRUE(silent.ok());
  // No "+": it sent no packet to acknowledge.
  EXPECT_EQ(silent.receive(kBusy.size(), 20000ms), kBusy);
  EXPECT_EQ(silent.receive(1, 2000ms), "") << "and let go";
  EXPECT_EQ(ask(debugger, "m40020c00,4"), "+" + frame("00000000")) << "the debugger is still served";
  EXPECT_EQ(ask(debugger, "D"), "+" + frame("OK"));
  EXPECT_EQ(server_->wait(), GdbServer::End::kDetached);
}

}  // namespace
}  // namespace labsim
