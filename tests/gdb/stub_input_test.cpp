// The stub against input gdb itself never sends: broken and oversize
// packets, unknown packets, Ctrl-C, a debugger that vanishes while the
// program runs (labsim keeps the program held and takes the next debugger),
// and a second debugger while one is connected (told so at once).
#include <gtest/gtest.h>

#include <string>

#include "sim/frontends/gdb/gdb_protocol.h"
#include "tests/gdb/gdb_harness.h"

namespace labsim {
namespace {

using gdb::frame;
using test::Labsim;
using test::RawClient;

// Sends one packet and returns the stub's answer: its ack and its reply.
std::string ask(RawClient& c, const std::string& data) {
  c.send(frame(data));
  const std::string ack = c.receive(1);
  return ack + c.packet();
}

TEST(GdbStubInput, RefusesBadPacketsAndSurvivesADebuggerThatLeaves) {
  Labsim l;
  test::start_labsim(l, "bytecopy");
  ASSERT_TRUE(l.ready) << l.stderr_text();
  {
    RawClient c(l.port);
    ASSERT_TRUE(c.ok());
    c.send("$?#00");  // wrong checksum: gdb is asked to send it again
    EXPECT_EQ(c.receive(1), "-");
    c.send("$?#zz");  // not a checksum at all
    EXPECT_EQ(c.receive(1), "-");
    EXPECT_EQ(ask(c, "qNoSuchThing").substr(0, 5), "+$#00");  // unknown: empty reply
    EXPECT_EQ(ask(c, "vMustReplyEmpty"), "+$#00");
    EXPECT_EQ(ask(c, std::string(gdb::kMaxPacket + 1, 'm')), "+" + frame("E01"));  // over PacketSize
    c.send("$ab}#" + std::string("40"));  // good checksum, an escape with nothing after it
    EXPECT_EQ(c.receive(1), "+");
    EXPECT_EQ(c.packet(), frame("E01"));
    EXPECT_EQ(ask(c, "m40020c14,zz"), "+" + frame("E01"));
    EXPECT_EQ(ask(c, "Z9,0,0").substr(0, 5), "+$#00");  // a breakpoint kind we lack
    const std::string supported = ask(c, "qSupported:multiprocess+;swbreak+");
    EXPECT_NE(supported.find("PacketSize=4000"), std::string::npos) << supported;
    // The stub still answers properly after all that: stopped at the entry.
    const std::string stop = ask(c, "?");
    EXPECT_EQ(stop.substr(0, 5), "+$T05") << stop;
    // '-' asks for the last reply again.
    c.send("-");
    EXPECT_EQ(c.packet(), stop.substr(1));

    // Run, interrupt with Ctrl-C: a SIGINT stop.
    c.send(frame("c"));
    EXPECT_EQ(c.receive(1), "+");
    EXPECT_EQ(c.packet(std::chrono::milliseconds(200)), "");  // no reply while it runs
    c.send("\x03");
    const std::string interrupted = c.packet();
    EXPECT_EQ(interrupted.substr(0, 4), "$T02") << interrupted;
    // Run again and vanish mid-run.
    c.send(frame("c"));
    EXPECT_EQ(c.receive(1), "+");
  }
  // labsim is still there and takes the next debugger, which finds the
  // program held, in the copy loop.
  RawClient c(l.port);
  ASSERT_TRUE(c.ok()) << l.stderr_text();
  EXPECT_EQ(ask(c, "?").substr(0, 5), "+$T05");
  EXPECT_EQ(ask(c, "QStartNoAckMode"), "+" + frame("OK"));
  c.send(frame("m40020c00,4"));  // no acks from here on
  EXPECT_EQ(c.packet(), frame("55550000"));
  c.send(frame("D"));
  EXPECT_EQ(c.packet(), frame("OK"));
  EXPECT_EQ(l.finish(), 0) << l.stderr_text();
  EXPECT_NE(l.stderr_text().find("debugger disconnected"), std::string::npos) << l.stderr_text();
}

TEST(GdbStubInput, ASecondDebuggerIsToldAtOnceAndTheNextOneIsServed) {
  Labsim l;
  test::start_labsim(l, "bytecopy");
  ASSERT_TRUE(l.ready) << l.stderr_text();
  {
    RawClient first(l.port);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(ask(first, "?").substr(0, 5), "+$T05");
    RawClient second(l.port);
    ASSERT_TRUE(second.ok());
    // Not left waiting in the queue until the first one goes: refused at
    // its first packet, with the reason.
    EXPECT_EQ(ask(second, "qSupported:swbreak+"),
              "+" + frame("E.labsim serves one debugger at a time, and another one is connected"));
    EXPECT_EQ(second.receive(1, std::chrono::milliseconds(2000)), "") << "and let go";
    EXPECT_EQ(ask(first, "m40020c00,4"), "+" + frame("00000000")) << "the first one is still served";
    EXPECT_EQ(ask(first, "Z0,20000100,2"), "+" + frame("OK"));
  }
  // The first went without detaching: the next one is served at once and
  // finds the board given back (no breakpoint left by the first).
  RawClient next(l.port);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(ask(next, "?").substr(0, 5), "+$T05");
  EXPECT_EQ(ask(next, "D"), "+" + frame("OK"));
  EXPECT_EQ(l.finish(), 0) << l.stderr_text();
  EXPECT_NE(l.stderr_text().find("refused a second debugger"), std::string::npos) << l.stderr_text();
}

TEST(GdbStubInput, KillEndsLabsim) {
  Labsim l;
  test::start_labsim(l, "linedemo");
  ASSERT_TRUE(l.ready) << l.stderr_text();
  RawClient c(l.port);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(ask(c, "Z0,200000b0,2"), "+" + frame("OK"));
  c.send(frame("k"));
  EXPECT_EQ(c.receive(1), "+");
  EXPECT_EQ(l.finish(), 0) << l.stderr_text();
  EXPECT_NE(l.stderr_text().find("debugger killed the program"), std::string::npos) << l.stderr_text();
}

}  // namespace
}  // namespace labsim
