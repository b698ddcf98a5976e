// The web server on a socket: the Host, Origin and token checks of every
// request, the page's files, and WebSockets that send junk, huge frames or
// never read, while other tabs and the run go on unharmed.
#include "sim/frontends/web/web_server.h"

#include <gtest/gtest.h>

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
  Gate g{"127.0.0.1", 8080, kToken};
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
  Gate no_token{"127.0.0.1", 8080, ""};
  EXPECT_FALSE(no_token.token_ok("/ws?token="));
  // Tokens come from the system's random source: two differ, 64 hex digits.
  std::string a = random_token(), b = random_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

class WebServer_ : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = load_image("pressonce");
    ASSERT_TRUE(m);
    session = std::make_unique<Session>(std::move(m), Pace::unpaced());
    runner = &session->runner();
    serve(WebOptions{}.update_period);
    runner->start(false);
  }
  // (Re)starts the server, offering updates every `period`.
  void serve(std::chrono::microseconds period) {
    if (server) server->stop();
    WebOptions o;
    o.port = 0;
    o.token = kToken;
    o.update_period = period;
    server = std::make_unique<WebServer>(*session, o);
    std::string error;
    ASSERT_TRUE(server->start(&error)) << error;
    host = "127.0.0.1:" + std::to_string(server->port());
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
    if (const JsonValue* d = u.find("devices")) seen = d->find("segment")->string == "0x7d";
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

// A tab stays open past the HTTP request's deadline (30 s): the upgraded
// socket keeps only the WebSocket's own timeouts.
TEST_F(WebServer_, ATabOutlivesTheRequestDeadline) {
  auto a = open_socket();
  read_until(*a, "hello");
  const auto t0 = std::chrono::steady_clock::now();
  beast::error_code ec;
  beast::flat_buffer buf;
  while (!ec && std::chrono::steady_clock::now() - t0 < 33s) {
    buf.consume(buf.size());
    a->read(buf, ec);
  }
  EXPECT_FALSE(ec) << "the tab was closed after " << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
                   << " s: " << ec.message();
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

}  // namespace
}  // namespace labsim::web
