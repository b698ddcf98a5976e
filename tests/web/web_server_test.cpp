// The web server on a socket: the Host, Origin and token checks of every
// request, the page's files, and WebSockets that send junk, huge frames or
// never read, while other tabs and the run go on unharmed.
#include "sim/frontends/web/web_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/web/web_fixture.h"

namespace labsim::web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

const std::string kToken(64, 'a');

TEST(WebGate, HostOriginAndToken) {
  Gate g{"127.0.0.1", 8080, kToken, {}};
  const struct {
    const char* host;
    const char* origin;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8080", "", true},
      {"localhost:8080", "http://localhost:8080", true},
      {"127.0.0.1:8080", "http://127.0.0.1:8080", true},
      {"evil.example:8080", "", false},        // DNS rebinding: a name that is not ours
      {"127.0.0.1:8081", "", false},           // another port
      {"127.0.0.1", "", false},                // no port
      {"", "", false},                         // no Host at all
      {"127.0.0.1:8080", "http://evil.example", false},  // another site's page
      {"127.0.0.1:8080", "null", false},
      {"127.0.0.1:8080", "https://127.0.0.1:8080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(g.check_host_origin(c.host, c.origin).empty(), c.allowed) << c.host << " " << c.origin;
  EXPECT_TRUE(g.token_ok("/ws?token=" + kToken));
  EXPECT_TRUE(g.token_ok("/?x=1&token=" + kToken));
  EXPECT_FALSE(g.token_ok("/ws"));
  EXPECT_FALSE(g.token_ok("/ws?token="));
  EXPECT_FALSE(g.token_ok("/ws?token=" + std::string(64, 'b')));
  EXPECT_FALSE(g.token_ok("/ws?token=" + kToken + "a"));
  EXPECT_FALSE(g.token_ok("/ws?tok=" + kToken));
  Gate no_token{"127.0.0.1", 8080, "", {}};
  EXPECT_FALSE(no_token.token_ok("/ws?token="));
  // Tokens come from the system's random source: two differ, 64 hex digits.
  std::string a = random_token(), b = random_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Served on every interface, the machine's own addresses are names a
// browser elsewhere uses; any other name is still refused.
TEST(WebGate, EveryInterfaceAcceptsTheMachinesAddresses) {
  Gate any{"0.0.0.0", 8080, kToken, {"127.0.0.1", "192.0.2.2", "fd00::2"}};
  Gate one{"127.0.0.1", 8080, kToken, {"127.0.0.1", "192.0.2.2", "fd00::2"}};
  const struct {
    const Gate& gate;
    const char* host;
    const char* origin;
    bool allowed;
  } cases[] = {
      {any, "192.0.2.2:8080", "", true},
      {any, "192.0.2.2:8080", "http://192.0.2.2:8080", true},
      {any, "[fd00::2]:8080", "http://[FD00::2]:8080", true},
      {any, "127.0.0.1:8080", "", true},
      {any, "localhost:8080", "", true},
      {any, "192.0.2.9:8080", "", false},       // no interface of this machine
      {any, "192.0.2.2:8081", "", false},       // another port
      {any, "evil.example:8080", "", false},    // a name, even one that resolves here
      {any, "192.0.2.2:8080", "http://evil.example", false},
      {one, "192.0.2.2:8080", "", false},       // served on one address: that one only
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.gate.check_host_origin(c.host, c.origin).empty(), c.allowed) << c.gate.host << " " << c.host << " " << c.origin;
  const std::vector<std::string> found = interface_addresses();
  EXPECT_NE(std::find(found.begin(), found.end(), "127.0.0.1"), found.end()) << "the loopback interface";
}

class WebServer_ : public ::testing::Test {
 protected:
  void SetUp() override { start("pressonce"); }
  // A session of `image`, unpaced, served and running.
  void start(const char* image) {
    auto m = load_image(image);
    ASSERT_TRUE(m);
    session = std::make_unique<Session>(std::move(m), Pace::unpaced());
    runner = &session->runner();
    serve(WebOptions{}.update_period);
    runner->start(false);
  }
  // (Re)starts the server, offering updates every `period`.
  void serve(std::chrono::microseconds period,
             std::chrono::milliseconds request_deadline = WebOptions{}.request_deadline) {
    if (server) server->stop();
    WebOptions o;
    o.port = 0;
    o.token = kToken;
    o.update_period = period;
    o.request_deadline = request_deadline;
    server = std::make_unique<WebServer>(*session, o);
    std::string error;
    ASSERT_TRUE(server->start(&error)) << error;
    host = "127.0.0.1:" + std::to_string(server->port());
  }
  // Serves on every interface (0.0.0.0).
  void serve_everywhere() {
    server->stop();
    WebOptions o;
    o.host = "0.0.0.0";
    o.token = kToken;
    server = std::make_unique<WebServer>(*session, o);
    std::string error;
    ASSERT_TRUE(server->start(&error)) << error;
  }
  void TearDown() override {
    server->stop();
    server.reset();
    session.reset();
  }

  http::response<http::string_body> get(const std::string& target, const std::string& host_header,
                                        const std::string& origin = "") {
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), uint16_t(server->port())));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    if (!host_header.empty()) req.set(http::field::host, host_header);
    if (!origin.empty()) req.set(http::field::origin, origin);
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res;
  }

  // A WebSocket client; `error` gets the handshake's failure.
  std::unique_ptr<websocket::stream<tcp::socket>> socket(const std::string& target, const std::string& origin,
                                                         beast::error_code* error) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    ws->next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), uint16_t(server->port())));
    ws->set_option(websocket::stream_base::decorator([origin](websocket::request_type& r) {
      if (!origin.empty()) r.set(http::field::origin, origin);
    }));
    ws->handshake(host, target, *error);
    return ws;
  }
  std::unique_ptr<websocket::stream<tcp::socket>> open_socket() {
    beast::error_code ec;
    auto ws = socket("/ws?token=" + kToken, "http://" + host, &ec);
    EXPECT_FALSE(ec) << ec.message();
    return ws;
  }
  static std::string read_text(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buf;
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
  }
  // Reads until a message of `type` comes; returns it.
  static std::string read_until(websocket::stream<tcp::socket>& ws, const std::string& type) {
    for (int i = 0; i < 500; ++i) {
      std::string m = read_text(ws);
      if (type_of(m) == type) return m;
    }
    return "";
  }

  net::io_context ioc;
  std::unique_ptr<Session> session;
  Runner* runner = nullptr;  // the session's
  std::unique_ptr<WebServer> server;
  std::string host;
};

TEST_F(WebServer_, RefusesWrongHostForeignOriginAndMissingToken) {
  const std::string page = "/?token=" + kToken;
  auto ok = get(page, host);
  EXPECT_EQ(ok.result(), http::status::ok);
  EXPECT_NE(ok.body().find("data-testid=\"display\""), std::string::npos);
  EXPECT_NE(std::string(ok[http::field::content_type]).find("text/html"), std::string::npos);
  EXPECT_EQ(get("/app.js", host).result(), http::status::ok);

  const struct {
    std::string target, host, origin;
  } refused[] = {
      {page, "evil.example:" + std::to_string(server->port()), ""},
      {page, host, "http://evil.example"},
      {"/", host, ""},
      {"/?token=" + std::string(64, 'b'), host, ""},
      {"/trace.vcd", host, ""},
      {"/board.png?token=wrong", host, ""},
      {"/app.js", "evil.example", ""},
  };
  for (const auto& r : refused) {
    auto res = get(r.target, r.host, r.origin);
    EXPECT_EQ(res.result(), http::status::forbidden) << r.target << " Host " << r.host << " Origin " << r.origin;
    EXPECT_EQ(res.body().find("<html"), std::string::npos);
  }
  EXPECT_EQ(get("/nothing", host).result(), http::status::not_found);

  // The socket: a wrong token, none, or another site's page are refused.
  for (const auto& [target, origin] : std::vector<std::pair<std::string, std::string>>{
           {"/ws", "http://" + host},
           {"/ws?token=" + std::string(64, 'c'), "http://" + host},
           {"/ws?token=" + kToken, "http://evil.example"}}) {
    beast::error_code ec;
    socket(target, origin, &ec);
    EXPECT_TRUE(ec) << target << " " << origin << " was let in";
  }
  EXPECT_EQ(server->clients(), 0u);

  // The downloads with the token: a VCD and a PNG.
  auto vcd = get("/trace.vcd?token=" + kToken, host);
  EXPECT_EQ(vcd.result(), http::status::ok);
  EXPECT_NE(vcd.body().find("$enddefinitions $end"), std::string::npos);
  auto png = get("/board.png?token=" + kToken, host);
  EXPECT_EQ(png.body().substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(WebServer_, JunkAndHugeFramesHarmOnlyTheirSender) {
  auto good = open_socket();
  EXPECT_EQ(type_of(read_text(*good)), "hello");
  auto junk = open_socket();
  EXPECT_EQ(type_of(read_text(*junk)), "hello");

  // Binary junk: an error to that client, which stays connected.
  junk->binary(true);
  std::string bytes = "\x00\xff\x13\x37 not text";
  junk->write(net::buffer(bytes));
  std::string e = read_until(*junk, "error");
  EXPECT_NE(e.find("binary messages are not understood"), std::string::npos) << e;
  junk->text(true);
  junk->write(net::buffer(std::string("{\"type\":\"frobnicate\"}")));
  e = read_until(*junk, "error");
  EXPECT_NE(e.find("unknown message type"), std::string::npos);

  // A huge frame: that socket is closed with "too big" (1009).
  auto huge = open_socket();
  read_text(*huge);
  huge->write(net::buffer(std::string(70'000, ' ')));
  beast::error_code ec;
  beast::flat_buffer buf;
  while (!ec) huge->read(buf, ec);
  // The close frame arrives; the socket may be gone before the client's
  // own close reply, so the read ends in "closed" or a broken pipe.
  EXPECT_EQ(huge->reason().code, websocket::close_code::too_big) << ec.message();

  // The other tab still gets updates, and the run goes on.
  uint64_t cycles = runner->status().cycles;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(read_until(*good, "update").empty());
  EXPECT_GT(runner->status().cycles, cycles);
  EXPECT_EQ(runner->status().halt, Halt::kNone);
  EXPECT_TRUE(eventually([&] { return server->clients() == 2; })) << server->clients();
}

TEST_F(WebServer_, TabsShareTheRunAndAStalledTabDoesNotStallIt) {
  auto a = open_socket();
  auto b = open_socket();
  auto stalled = open_socket();  // never read from again
  read_until(*a, "hello");
  read_until(*b, "hello");
  // A press from one tab shows in the other.
  a->write(net::buffer(std::string("{\"type\":\"press\",\"key\":6}")));
  bool seen = false;
  for (int i = 0; i < 300 && !seen; ++i) {
    JsonValue u = parse(read_until(*b, "update"));
    if (const JsonValue* d = u.find("devices")) seen = d->find("segment")->string == "0x7D";
  }
  EXPECT_TRUE(seen) << "tab b never saw tab a's key";
  // Over a second the stalled tab holds nothing up: tab a keeps getting
  // updates at the timer's pace, and the run at full speed goes on.
  uint64_t c0 = runner->status().cycles;
  auto t0 = std::chrono::steady_clock::now();
  int updates = 0;
  while (std::chrono::steady_clock::now() - t0 < 1s) updates += type_of(read_text(*a)) == "update";
  EXPECT_GT(updates, 20);
  EXPECT_LE(updates, 70) << "at most 60 updates a second";
  EXPECT_GT(runner->status().cycles - c0, 10'000'000u);
  EXPECT_EQ(server->clients(), 3u);
}

// With a timer that never waits, an update is due at every step of a
// connection; none may go out before the handshake is done (Beast writes
// the handshake's answer outside its one-write guard), so every tab's first
// message is still hello.
TEST_F(WebServer_, NoUpdateOvertakesTheHandshake) {
  serve(std::chrono::microseconds(0));
  for (int i = 0; i < 40; ++i) {
    auto ws = open_socket();
    ASSERT_EQ(type_of(read_text(*ws)), "hello") << "tab " << i;
    EXPECT_EQ(type_of(read_text(*ws)), "update") << "tab " << i;
  }
  EXPECT_EQ(runner->status().halt, Halt::kNone);
}

// A tab stays open past the HTTP request's deadline (30 s, here shortened
// to 2 s): the upgraded socket keeps only the WebSocket's own timeouts,
// while a connection that sends no request is closed at that deadline.
TEST_F(WebServer_, ATabOutlivesTheRequestDeadline) {
  constexpr auto kDeadline = 2s;
  serve(WebOptions{}.update_period, kDeadline);
  auto a = open_socket();
  read_until(*a, "hello");
  tcp::socket idle(ioc);
  idle.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), uint16_t(server->port())));
  const auto t0 = std::chrono::steady_clock::now();
  beast::error_code ec;
  beast::flat_buffer buf;
  while (!ec && std::chrono::steady_clock::now() - t0 < 3 * kDeadline) {
    buf.consume(buf.size());
    a->read(buf, ec);
  }
  EXPECT_FALSE(ec) << "the tab was closed after " << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
                   << " s: " << ec.message();
  // The silent connection is closed by now (the wait is a bound on a
  // server that never closes it, not a timing).
  pollfd p{idle.native_handle(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60'000), 1) << "a connection without a request stayed open";
  char byte = 0;
  EXPECT_EQ(recv(idle.native_handle(), &byte, 1, 0), 0) << "closed without an answer";
}

// On --web 0.0.0.0:P the page loads from the machine's own address, as a
// browser on another machine asks for it.
TEST_F(WebServer_, EveryInterfaceServesTheMachinesOwnAddress) {
  serve_everywhere();
  std::string address;
  for (const std::string& a : interface_addresses())
    if (a.find(':') == std::string::npos && a.rfind("127.", 0) != 0) address = a;
  if (address.empty()) GTEST_SKIP() << "this machine has no IPv4 address but loopback";
  const std::string own = address + ":" + std::to_string(server->port());
  EXPECT_EQ(get("/?token=" + kToken, own).result(), http::status::ok) << own;
  EXPECT_EQ(get("/?token=" + kToken, own, "http://" + own).result(), http::status::ok) << own;
  EXPECT_EQ(get("/?token=" + kToken, "evil.example:" + std::to_string(server->port())).result(), http::status::forbidden);
}

// Headers over 8 KiB and bodies over 4 KiB are answered (431, 413) before
// the connection closes, not dropped without a word.
TEST_F(WebServer_, OversizedRequestsAreAnsweredWithTheirStatus) {
  const struct {
    size_t header_bytes, body_bytes;
    http::status status;
  } cases[] = {
      {9 * 1024, 0, http::status::request_header_fields_too_large},
      {0, 5 * 1024, http::status::payload_too_large},
      {0, 64 * 1024, http::status::payload_too_large},
  };
  for (const auto& c : cases) {
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), uint16_t(server->port())));
    http::request<http::string_body> req{c.body_bytes ? http::verb::post : http::verb::get, "/?token=" + kToken, 11};
    req.set(http::field::host, host);
    if (c.header_bytes) req.set("X-Filler", std::string(c.header_bytes, 'x'));
    req.body() = std::string(c.body_bytes, 'y');
    req.prepare_payload();
    beast::error_code ec;
    http::write(s, req, ec);  // the server may close before it has read all
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res, ec);
    EXPECT_FALSE(ec) << c.header_bytes << "/" << c.body_bytes << ": " << ec.message();
    EXPECT_EQ(res.result(), c.status) << c.header_bytes << "/" << c.body_bytes;
  }
  EXPECT_EQ(get("/?token=" + kToken, host).result(), http::status::ok) << "the server goes on";
}

// A page that reads promptly but sends 100 memory requests at once gets
// every answer, in order, and stays open. Its small receive buffer makes
// each 8 KiB answer take a while to go out, as a browser's tab does.
TEST_F(WebServer_, ManyRequestsAtOnceAreAllAnswered) {
  auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
  ws->next_layer().open(tcp::v4());
  ws->next_layer().set_option(net::socket_base::receive_buffer_size(4096));
  ws->next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), uint16_t(server->port())));
  ws->handshake(host, "/ws?token=" + kToken);
  read_until(*ws, "hello");
  for (int i = 0; i < 100; ++i) {
    char at[16];
    std::snprintf(at, sizeof at, "0x%08x", 0x20000000u + 4u * unsigned(i));
    ws->write(net::buffer("{\"type\":\"memory\",\"at\":\"" + std::string(at) + "\",\"length\":4096}"));
  }
  int answers = 0;
  beast::error_code ec;
  while (answers < 100 && !ec) {
    beast::flat_buffer buf;
    ws->read(buf, ec);
    if (ec) break;
    const std::string m = beast::buffers_to_string(buf.data());
    if (type_of(m) != "memory") continue;
    JsonValue r = parse(m);
    EXPECT_EQ(r.find("address")->number, double(0x20000000 + 4 * answers)) << "answer " << answers;
    ++answers;
  }
  EXPECT_FALSE(ec) << "closed after " << answers << " answers: " << ec.message() << " (" << ws->reason().reason << ")";
  EXPECT_EQ(answers, 100);
}

// The server in a process of its own with 64 descriptors: 200 connections
// that never send a request (more than it has descriptors for) do not keep
// the page from loading, the oldest of them making room, and the server
// ends cleanly after.
TEST(WebServerDescriptors, HalfOpenConnectionsPastTheLimitLeaveThePageServed) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    close(done[1]);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
    std::string error;
    auto m = Machine::load(std::string(LAB_IMAGE_DIR) + "/pressonce.elf", "", &error);
    if (!m) _exit(4);
    Session session(std::move(m), Pace::unpaced());
    WebOptions o;
    o.token = kToken;
    WebServer server(session, o);
    if (!server.start(&error)) _exit(5);
    const int port = server.port();
    if (write(ready[1], &port, sizeof port) != sizeof port) _exit(6);
    char c;
    if (read(done[0], &c, 1) != 1) _exit(7);
    server.stop();
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  int port = 0;
  ASSERT_EQ(read(ready[0], &port, sizeof port), ssize_t(sizeof port));
  net::io_context ioc;
  const tcp::endpoint at(net::ip::make_address("127.0.0.1"), uint16_t(port));
  std::vector<std::unique_ptr<tcp::socket>> silent;
  for (int i = 0; i < 200; ++i) {
    silent.push_back(std::make_unique<tcp::socket>(ioc));
    silent.back()->connect(at);
  }
  tcp::socket s(ioc);
  s.connect(at);
  http::request<http::empty_body> req{http::verb::get, "/?token=" + kToken, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  bool answered = false;
  beast::error_code ec;
  http::async_read(s, buf, res, [&](beast::error_code e, size_t) {
    ec = e;
    answered = true;
  });
  // A bound on the wait, so that a server that cannot answer fails the test
  // instead of hanging it (the connections before this one wait out their
  // 30 s request deadline on a server that does not make room).
  ioc.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(answered) << "no answer while 200 silent connections are open";
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result(), http::status::ok);
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(WebServer_, StopClosesTheTabsCleanly) {
  auto a = open_socket();
  read_until(*a, "hello");
  server->stop();
  beast::error_code ec;
  beast::flat_buffer buf;
  while (!ec) a->read(buf, ec);
  EXPECT_EQ(a->reason().code, websocket::close_code::going_away) << ec.message();
  EXPECT_EQ(a->reason().reason, "labsim has ended");
}

// A who-did search over a long recorded run replays it on a thread of its
// own: every tab hears how far it has got, a who_cancel or another tab's
// board command ends it, and the board is then as it was (the same cycle
// and machine, paused or running as before). The run is long enough that
// the search outlasts the messages that cancel it.
TEST_F(WebServer_, ALongWhoSearchTellsItsProgressAndIsCancelledFromAnyTab) {
  server.reset();  // before the session it serves
  session.reset();
  start("bounceball");
  ASSERT_TRUE(session);
  const uint64_t kLong = 1'500'000'000;  // some seconds of the board's time
  ASSERT_TRUE(eventually([&] { return runner->status().cycles >= kLong; }, 600s));
  auto a = open_socket();
  auto b = open_socket();
  read_until(*a, "hello");
  read_until(*b, "hello");
  a->write(net::buffer(std::string("{\"type\":\"pause\"}")));
  ASSERT_TRUE(eventually([&] { return runner->status().paused; }, 60s));
  const uint64_t at = runner->status().cycles;
  const MachineState before = session->inspect([](Machine& mm) { return mm.save(); });
  auto same_machine = [&] {
    const MachineState now = session->inspect([](Machine& mm) { return mm.save(); });
    return now.cpu == before.cpu && now.sram.size() == before.sram.size() &&
           std::equal(now.sram.begin(), now.sram.end(), before.sram.begin(),
                      [](const auto& x, const auto& y) { return *x == *y; }) &&
           now.display == before.display;
  };
  const std::string who = "{\"type\":\"who\",\"what\":\"memory\",\"address\":536936448}";  // a byte nothing writes
  // Paused, cancelled by the tab that asked.
  a->write(net::buffer(who));
  JsonValue p = parse(read_until(*b, "who_progress"));  // the other tab hears it too
  ASSERT_NE(p.find("stretches"), nullptr);
  EXPECT_GT(p.find("stretches")->number, 1);
  EXPECT_GT(p.find("total")->number, 0);
  p = parse(read_until(*a, "who_progress"));
  EXPECT_LE(p.find("done")->number, p.find("total")->number);
  a->write(net::buffer(std::string("{\"type\":\"who_cancel\"}")));
  JsonValue w = parse(read_until(*a, "who"));
  ASSERT_NE(w.find("cancelled"), nullptr);
  EXPECT_TRUE(w.find("cancelled")->boolean) << w.find("sentence")->string;
  EXPECT_FALSE(w.find("found")->boolean);
  EXPECT_EQ(w.find("sentence")->string,
            "The search for what changed the byte at 0x20010000 was cancelled: the board is as it was before it.");
  EXPECT_EQ(runner->status().cycles, at);
  EXPECT_TRUE(runner->status().paused);
  EXPECT_TRUE(same_machine());
  // Running, cancelled by another tab's pause (which then pauses the board).
  a->write(net::buffer(std::string("{\"type\":\"run\"}")));
  ASSERT_TRUE(eventually([&] { return !runner->status().paused; }, 60s));
  ASSERT_NE(read_until(*b, "update"), "") << "the updates come again once the search has ended";
  a->write(net::buffer(who));
  read_until(*b, "who_progress");
  ASSERT_TRUE(runner->status().paused) << "the search holds the board at rest";
  b->write(net::buffer(std::string("{\"type\":\"pause\"}")));
  w = parse(read_until(*a, "who"));
  ASSERT_NE(w.find("cancelled"), nullptr);
  EXPECT_TRUE(w.find("cancelled")->boolean) << w.find("sentence")->string;
  EXPECT_TRUE(eventually([&] { return runner->status().paused; }, 60s));
}

}  // namespace
}  // namespace labsim::web
