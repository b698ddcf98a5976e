// The web face's HTTP and WebSocket server on Boost.Beast: one I/O thread
// for every connection and the update timer, the page from the binary.
#include "sim/frontends/web/web_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <functional>
#include <thread>

#include "sim/frontends/web/web_board.h"
#include "sim/frontends/web/web_page.h"
#include "sim/frontends/web/web_protocol.h"

// Serves the page, its two downloads and the tabs' WebSockets from one io_context run by one
// thread. An accepted connection becomes an HttpConnection, which checks each request with Gate
// and then answers it or hands its TCP stream to a Socket kept in Impl::sockets. A Socket passes
// incoming text to Protocol and queues the replies, while the timer offers board snapshots to the
// tabs. The list, queues and flags belong to the I/O thread and have no locks, so other threads
// post work to it or read the atomic count. start() fixes the port before that thread runs; stop()
// joins it before dropping leftover sockets.
extern char** environ;

namespace labsim::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kMaxMessage = 64 * 1024;     // a page's message; larger ones close the socket
constexpr size_t kMaxQueued = 64;             // replies waiting for a slow client
// A tab with this many replies still to send reads no further message
// until half of them are out: a page that sends many requests at once gets
// every answer, at the pace it reads them.
constexpr size_t kReadPause = 16;
constexpr size_t kMaxHeader = 8 * 1024;
constexpr size_t kMaxBody = 4 * 1024;
// Accepting again after the descriptor table was full: from the first
// wait, doubling to the last.
constexpr auto kFirstAcceptWait = std::chrono::milliseconds(10);
constexpr auto kLastAcceptWait = std::chrono::milliseconds(1000);

// How many connections the server keeps open at once: below the process's
// descriptor limit by a reserve for everything else (the listening socket,
// files, the debugger's port), so that accept() does not fail for want of
// a descriptor.
size_t connection_cap() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  const size_t soft = size_t(limit.rlim_cur);
  const size_t reserve = std::clamp<size_t>(soft / 4, 8, 64);
  return soft > reserve + 1 ? soft - reserve : 1;
}

bool out_of_descriptors(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

// Folds ASCII letters only, whatever the locale is. Host names compare without regard to case, so
// both sides of the comparisons in check_host_origin() go through this.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Walks the pairs between '&' signs and returns the first value whose name matches, as a view into
// `target`. With "/ws?a=1&token=ab" and "token" it passes over "a=1" and returns "ab". A pair
// without '=' is passed over, and nothing is percent-decoded, so values are compared exactly as
// sent. A missing name and an empty value look the same to the caller.
std::string_view query_value(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// Without a '?' find() gives npos, and substr(0, npos) is the whole target; "/ws?token=ab" gives
// "/ws".
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

bool is_loopback_or_any(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "0.0.0.0" || host == "::" || host == "::1";
}

}  // namespace

std::string Gate::check_host_origin(std::string_view host_header, std::string_view origin_header) const {
  std::vector<std::string> allowed;
  auto shown = [](const std::string& h) { return h.find(':') != std::string::npos ? "[" + h + "]" : h; };
  allowed.push_back(lower(shown(host) + ":" + std::to_string(port)));
  if (is_loopback_or_any(host)) {
    allowed.push_back("127.0.0.1:" + std::to_string(port));
    allowed.push_back("localhost:" + std::to_string(port));
  }
  if (every_interface())
    for (const std::string& a : interfaces) allowed.push_back(lower(shown(a) + ":" + std::to_string(port)));
  std::string h = lower(host_header);
  bool host_ok = false;
  for (const std::string& a : allowed) host_ok |= h == a;
  if (!host_ok) return "the Host header \"" + std::string(host_header.substr(0, 100)) + "\" is not the address labsim serves";
  if (!origin_header.empty()) {
    std::string o = lower(origin_header);
    bool origin_ok = false;
    for (const std::string& a : allowed) origin_ok |= o == "http://" + a;
    if (!origin_ok) return "pages from " + std::string(origin_header.substr(0, 100)) + " may not use this board";
  }
  return "";
}

// Collects the differing bits of every character instead of stopping at the first mismatch, so the
// time does not tell how much of a guess was right. One wrong character, 'a' for 'b', leaves 0x61
// ^ 0x62 = 3 in `diff`, and later matches cannot clear it. An empty configured token matches
// nothing.
bool Gate::token_ok(std::string_view target) const {
  std::string_view given = query_value(target, "token");
  if (token.empty() || given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  return diff == 0;
}

std::string random_token() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom() may deliver fewer bytes than asked, or be interrupted by a signal, so the loop
    // goes on from `got` until all 32 are there.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("the system gave no random bytes for the page's token");
    }
    got += size_t(n);
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // High nibble first: the byte 0xa7 becomes "a7", and 32 bytes become 64 digits. Hex digits need
  // no escaping in a URL, which matters because query_value() does not decode.
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::vector<std::string> interface_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = "";
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    if (*text && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  freeifaddrs(list);
  return out;
}

void open_in_browser(const std::string& url) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Without an X11 or Wayland display there is nowhere to show a browser; an empty variable counts
  // as unset.
  if ((!display || !*display) && (!wayland || !*wayland)) return;
  std::string found;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty() && found.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry stands for the current directory, by long-standing Unix convention.
    std::string candidate = (dir.empty() ? "." : dir) + "/xdg-open";
    if (access(candidate.c_str(), X_OK) == 0) found = candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (found.empty()) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout and stderr go to /dev/null, so its messages do not mix with what labsim
  // prints.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(found.c_str()), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, found.c_str(), &actions, nullptr, argv, environ) == 0) {
    // Some thread has to wait for the child or it stays a zombie until labsim exits. The thread is
    // detached so that the caller goes on at once, and it takes `pid` by value because this
    // function will have returned.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  }
  posix_spawn_file_actions_destroy(&actions);
}

class Socket;
class HttpConnection;

struct WebServer::Impl {
  Impl(Session& session, WebOptions o)
      : options(std::move(o)), board(session, options.watched), protocol(board),
        acceptor(ioc), timer(ioc), accept_timer(ioc) {
    gate.host = options.host;
    gate.token = options.token.empty() ? random_token() : options.token;
  }

  void accept();
  void accepted(tcp::socket socket);
  void schedule_tick();
  void tick();
  void remove(Socket* s);
  size_t open_connections();
  bool drop_oldest_waiting();
  // The Host and Origin check; on every interface, a Host that names none
  // of the addresses known looks at the interfaces again (they change).
  std::string check_host_origin(std::string_view host, std::string_view origin);

  WebOptions options;
  WebBoard board;
  Protocol protocol;
  Gate gate;
  net::io_context ioc{1};
  tcp::acceptor acceptor;
  net::steady_timer timer;
  net::steady_timer accept_timer;  // accepting again after the descriptors ran out
  std::chrono::milliseconds accept_wait{0};
  size_t cap = 0;  // connections open at once: connection_cap()
  // The HTTP connections, oldest first (a WebSocket's goes once upgraded).
  std::list<std::weak_ptr<HttpConnection>> connections;
  std::list<std::shared_ptr<Socket>> sockets;
  std::atomic<size_t> socket_count{0};
  std::thread thread;
  bool started = false;

  // "Who did this" searches replay the kept history with the machine held,
  // for seconds or a minute: one at a time on a thread of their own, so
  // that the I/O thread goes on answering. Meanwhile it touches nothing
  // that needs the machine: the tabs get the search's progress in place of
  // their updates, a who_cancel ends it, a board command (run, step,
  // restart...) ends it and runs after it, and every other message (and a
  // closing tab's cleanup) waits in `deferred` for its end, in order.
  void start_search(const std::shared_ptr<Socket>& tab, std::string text);
  void search_done(const std::shared_ptr<Socket>& tab, std::vector<std::string> replies);
  void send_progress();
  bool searching = false;  // the I/O thread's own
  std::weak_ptr<Socket> search_tab;
  std::thread searcher;
  std::deque<std::function<void()>> deferred;
  std::chrono::steady_clock::time_point progress_sent;
};

// The messages that move the board: each ends a who-did search under way.
static bool moves_board(const std::string& type) {
  static const char* const kMoves[] = {"run",       "pause",     "step",           "step_over",       "run_to",
                                       "restart",   "step_back", "step_back_frame", "step_back_line", "step_line",
                                       "step_over_line", "step_out", "go_to"};
  for (const char* m : kMoves)
    if (type == m) return true;
  return false;
}

// One open tab: its WebSocket, what it was last sent, and the replies
// waiting to go out.
class Socket : public std::enable_shared_from_this<Socket> {
 public:
  // The WebSocket runs on the plain socket: it keeps its own timeouts, and
  // the HTTP stream's deadline and its one-operation guards stay behind.
  Socket(WebServer::Impl& server, beast::tcp_stream&& stream)
      : server_(server), ws_(std::move(stream).release_socket()) {}

  // Until the handshake completes `ready_` is false, which holds back updates, replies and closes.
  // A close asked for meanwhile is only noted in `closing_` and starts in this handler, in place
  // of the hello.
  void start(http::request<http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxMessage);
    ws_.text(true);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->close_down();
      self->ready_ = true;
      if (self->closing_) return self->start_close();
      self->queue(self->server_.protocol.hello());
      self->read();
    });
  }

  // One update from the newest snapshot, only when nothing else waits to
  // be sent: a client that reads slowly gets fewer, larger changes.
  void offer(const BoardSnapshot& snap) {
    if (!ready_ || !open_ || closing_ || writing_ || !out_.empty()) return;
    std::string u = server_.protocol.update(snap, view_);
    if (!u.empty()) queue(std::move(u));
  }

  void close_down() {
    if (!open_) return;
    open_ = false;
    if (server_.searching) {
      // The tab's cleanup may need the machine: after the search, which
      // ends now if this tab asked for it.
      if (server_.search_tab.lock().get() == this) server_.board.who_cancel();
      server_.deferred.push_back([self = shared_from_this()] { self->server_.protocol.closed(self->view_); });
    } else {
      server_.protocol.closed(view_);
    }
    server_.remove(this);
  }

  // A who_progress message, only when nothing else waits to be sent.
  void offer_text(const std::string& message) {
    if (!ready_ || !open_ || closing_ || writing_ || !out_.empty() || message.empty()) return;
    queue(message);
  }

  void answer(std::vector<std::string> replies) {
    for (std::string& reply : replies) queue(std::move(reply));
  }

  // One message through the protocol (the I/O thread, no search under way).
  void dispatch(const std::string& text) {
    if (!open_) return;
    // No message ends labsim or another tab: whatever the protocol throws
    // (it refuses what it knows of with an error reply of its own) is this
    // message's error alone.
    std::vector<std::string> replies;
    try {
      replies = server_.protocol.handle(text, view_);
    } catch (const std::exception&) {
      replies = {Protocol::error("labsim could not handle the message")};
    }
    answer(std::move(replies));
  }

  // Ends the connection at once (labsim is ending and the tab did not
  // answer the close in time).
  void drop() {
    // Called from stop() after the I/O thread has been joined. It does not call remove(), because
    // stop() is walking the list at that moment.
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
    if (open_) server_.protocol.closed(view_);
    open_ = false;
  }

  // Closes with `code`. Beast allows one write at a time on a stream, and a
  // close is a write: with a message in flight, or the handshake's answer,
  // the close waits for it.
  void shut(websocket::close_code code, const std::string& reason) {
    // The first close wins: a later code or reason is ignored.
    if (!open_ || closing_) return;
    closing_ = true;
    close_reason_ = websocket::close_reason(code, reason);
    if (ready_ && !writing_) start_close();
  }

 private:
  void read() {
    if (out_.size() >= kReadPause) {
      read_paused_ = true;  // write() reads on once half the replies are out
      return;
    }
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        // A message over the limit fails the read with message_too_big and
        // Beast closes the socket with close code 1009 (too big).
        return self->close_down();
      }
      self->handle();
      self->read();
    });
  }

  void handle() {
    std::string text = beast::buffers_to_string(in_.data());
    in_.consume(in_.size());
    if (!ws_.got_text()) {
      queue(Protocol::binary_refusal());
      return;
    }
    const std::string type = Protocol::message_type(text);
    if (server_.searching) {
      if (type == "who_cancel") return server_.board.who_cancel();
      if (moves_board(type)) server_.board.who_cancel();
      server_.deferred.push_back([self = shared_from_this(), text = std::move(text)] { self->dispatch(text); });
      return;
    }
    if (type == "who") return server_.start_search(shared_from_this(), std::move(text));
    if (type == "who_cancel") return;  // none runs: nothing to cancel
    dispatch(text);
  }

  void start_close() {
    ws_.async_close(close_reason_, [self = shared_from_this()](beast::error_code) { self->close_down(); });
  }

  void queue(std::string message) {
    if (!ready_ || !open_ || closing_) return;
    // With 64 messages waiting the client is given up and what has not started is dropped. The
    // front string must survive a write in flight, since async_write reads straight from its
    // memory: of 64 queued, 63 go.
    if (out_.size() >= kMaxQueued) {
      // The message in flight stays until its write completes.
      out_.erase(writing_ ? out_.begin() + 1 : out_.begin(), out_.end());
      shut(websocket::close_code::policy_error, "too many messages unread: the page does not keep up");
      return;
    }
    // Appending to a deque leaves its other elements where they are, so the string being written
    // keeps its address. A vector could move it.
    out_.push_back(std::move(message));
    write();
  }

  void write() {
    if (writing_ || out_.empty() || !open_ || closing_) return;
    writing_ = true;
    ws_.async_write(net::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) return self->close_down();
      self->out_.pop_front();
      if (self->closing_) return self->start_close();
      if (self->read_paused_ && self->out_.size() <= kReadPause / 2) {
        self->read_paused_ = false;
        self->read();
      }
      self->write();
    });
  }

  WebServer::Impl& server_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer in_;
  std::deque<std::string> out_;
  // The handshake's answer is written outside the WebSocket's own one-write
  // guard, and the stream resets that guard when the handshake completes:
  // nothing else may be written before then.
  bool ready_ = false;
  bool writing_ = false;
  bool read_paused_ = false;  // too many replies waiting: no message is read
  bool open_ = true;
  bool closing_ = false;  // a close is asked for (sent once no write is in flight)
  websocket::close_reason close_reason_;
  ClientView view_;
};

// One HTTP connection: the page's files and downloads, or the upgrade to a
// WebSocket.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(WebServer::Impl& server, tcp::socket&& socket) : server_(server), stream_(std::move(socket)) {}

  void read() {
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    parser_->body_limit(kMaxBody);
    waiting_ = true;
    stream_.expires_after(server_.options.request_deadline);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->waiting_ = false;
      if (ec == http::error::header_limit)
        return self->refuse(http::status::request_header_fields_too_large,
                            "labsim: a request's headers are at most 8 KiB");
      if (ec == http::error::body_limit)
        return self->refuse(http::status::payload_too_large, "labsim: a request's body is at most 4 KiB");
      if (ec) {
        beast::error_code ignored;
        if (ec != http::error::end_of_stream) self->stream_.socket().close(ignored);
        else self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->handle(self->parser_->release());
    });
  }

  // Waiting for a request (a new connection, or a kept-alive one between
  // requests): the kind that makes room when connections run short.
  bool waiting() const { return waiting_; }
  void drop() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  // Answers a request that cannot be read whole with `status`, then closes:
  // what the client still sends is read and thrown away for a moment, so
  // that the close does not reset the connection before it reads the answer.
  void refuse(http::status status, const std::string& body) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = body + "\n";
    res.keep_alive(false);
    res.set(http::field::server, "labsim");
    res.prepare_payload();
    auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
    stream_.expires_after(std::chrono::seconds(5));
    http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, size_t) {
      beast::error_code ignored;
      if (ec) {
        self->stream_.socket().close(ignored);
        return;
      }
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->discard();
    });
  }
  void discard() {
    auto sink = std::make_shared<std::array<char, 4096>>();
    stream_.async_read_some(net::buffer(*sink), [self = shared_from_this(), sink](beast::error_code ec, size_t) {
      beast::error_code ignored;
      if (ec) {
        self->stream_.socket().close(ignored);
        return;
      }
      self->discard();
    });
  }

  template <class Body>
  void send(http::response<Body>&& res, bool keep) {
    res.keep_alive(keep);
    res.set(http::field::server, "labsim");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.prepare_payload();
    // async_write keeps only a reference to the message, so the handler's copy of `sp` keeps it
    // alive until the write ends.
    auto sp = std::make_shared<http::response<Body>>(std::move(res));
    http::async_write(stream_, *sp, [self = shared_from_this(), sp, keep](beast::error_code ec, size_t) {
      if (ec || !keep) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }

  void text(http::status status, const std::string& body, const http::request<http::string_body>& req) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = body + "\n";
    send(std::move(res), req.keep_alive() && status == http::status::ok);
  }

  void handle(http::request<http::string_body> req) {
    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = path_of(target);
    std::string why = server_.check_host_origin(std::string_view(req[http::field::host].data(), req[http::field::host].size()),
                                                std::string_view(req[http::field::origin].data(), req[http::field::origin].size()));
    if (!why.empty()) return text(http::status::forbidden, "labsim: " + why, req);

    if (websocket::is_upgrade(req)) {
      if (path != "/ws") return text(http::status::not_found, "labsim: the board's socket is at /ws", req);
      if (!server_.gate.token_ok(target)) return text(http::status::forbidden, "labsim: the socket needs the run's token", req);
      auto sock = std::make_shared<Socket>(server_, std::move(stream_));
      server_.sockets.push_back(sock);
      server_.socket_count = server_.sockets.size();
      sock->start(std::move(req));
      return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return text(http::status::method_not_allowed, "labsim: only GET is served", req);

    if (path == "/" || path == "/index.html") {
      if (!server_.gate.token_ok(target))
        return text(http::status::forbidden,
                    "labsim: this page needs the run's token: open the address labsim printed (open http://...?token=...)", req);
      return file("/index.html", req);
    }
    if (path == "/trace.vcd" || path == "/board.png") {
      if (!server_.gate.token_ok(target)) return text(http::status::forbidden, "labsim: downloads need the run's token", req);
      http::response<http::string_body> res{http::status::ok, req.version()};
      const std::string name = server_.board.program().empty() ? "board" : server_.board.program();
      if (path == "/trace.vcd") {
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::content_disposition, "attachment; filename=\"" + name + ".vcd\"");
        res.body() = server_.board.trace_vcd();
      } else {
        res.set(http::field::content_type, "image/png");
        res.set(http::field::content_disposition, "attachment; filename=\"" + name + "-board.png\"");
        res.body() = server_.board.board_png();
      }
      return send(std::move(res), req.keep_alive());
    }
    if (page_file(path) && path != "/index.html") return file(path, req);
    return text(http::status::not_found, "labsim: nothing at " + std::string(path.substr(0, 200)), req);
  }

  // `path` must be one that page_file() knows, since the result is used without a test.
  void file(std::string_view path, const http::request<http::string_body>& req) {
    const PageFile* f = page_file(path);
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, std::string(f->content_type));
    std::string served = server_.gate.host.find(':') != std::string::npos ? "[" + server_.gate.host + "]" : server_.gate.host;
    res.set("Content-Security-Policy",
            "default-src 'self'; img-src 'self' blob: data:; style-src 'self'; script-src 'self'; "
            "connect-src 'self' ws://" + std::string(req[http::field::host].data(), req[http::field::host].size()) +
            "; frame-ancestors 'none'");
    if (req.method() != http::verb::head) res.body() = std::string(f->bytes);
    send(std::move(res), req.keep_alive());
  }

  WebServer::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool waiting_ = false;
};

void WebServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (ec && out_of_descriptors(ec)) {
      // The process has no descriptor left: the oldest connection that
      // waits for a request makes room, and the next accept waits a moment
      // (doubling) instead of failing again at once while the pending
      // connection stays in the listen queue.
      drop_oldest_waiting();
      accept_wait = std::clamp(accept_wait * 2, std::chrono::milliseconds(kFirstAcceptWait),
                               std::chrono::milliseconds(kLastAcceptWait));
      accept_timer.expires_after(accept_wait);
      accept_timer.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) accept();
      });
      return;
    }
    if (!ec) {
      accept_wait = std::chrono::milliseconds(0);
      accepted(std::move(socket));
    }
    accept();  // a connection that failed alone (reset while queued): the next one
  });
}

// A new connection, within the cap: at the cap the oldest that waits for a
// request goes (a half-open one that never sends, an idle kept-alive one);
// with none such the new one is closed.
void WebServer::Impl::accepted(tcp::socket socket) {
  if (open_connections() >= cap && !drop_oldest_waiting()) {
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  auto c = std::make_shared<HttpConnection>(*this, std::move(socket));
  connections.push_back(c);
  c->read();
}

size_t WebServer::Impl::open_connections() {
  connections.remove_if([](const std::weak_ptr<HttpConnection>& w) { return w.expired(); });
  return connections.size() + sockets.size();
}

bool WebServer::Impl::drop_oldest_waiting() {
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    std::shared_ptr<HttpConnection> c = it->lock();
    if (!c || !c->waiting()) continue;
    c->drop();
    connections.erase(it);
    return true;
  }
  return false;
}

std::string WebServer::Impl::check_host_origin(std::string_view host, std::string_view origin) {
  std::string why = gate.check_host_origin(host, origin);
  if (!why.empty() && gate.every_interface()) {
    gate.interfaces = interface_addresses();
    why = gate.check_host_origin(host, origin);
  }
  return why;
}

// The next wait starts after tick() has returned, so slow ticks stretch the period instead of
// piling up. A cancelled wait ends the chain.
void WebServer::Impl::schedule_tick() {
  timer.expires_after(options.update_period);
  timer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    tick();
    schedule_tick();
  });
}

void WebServer::Impl::start_search(const std::shared_ptr<Socket>& tab, std::string text) {
  board.who_arm();
  searching = true;
  search_tab = tab;
  progress_sent = std::chrono::steady_clock::now();
  searcher = std::thread([this, tab, text = std::move(text)] {
    // "who" reads nothing of the tab's view: a view of its own.
    ClientView view;
    std::vector<std::string> replies;
    try {
      replies = protocol.handle(text, view);
    } catch (const std::exception&) {
      replies = {Protocol::error("labsim could not handle the message")};
    }
    net::post(ioc, [this, tab, replies = std::move(replies)]() mutable { search_done(tab, std::move(replies)); });
  });
}

void WebServer::Impl::search_done(const std::shared_ptr<Socket>& tab, std::vector<std::string> replies) {
  searcher.join();
  board.who_disarm();  // a refused search never began
  searching = false;
  search_tab.reset();
  tab->answer(std::move(replies));
  // What waited, in order, until one of them starts another search.
  while (!searching && !deferred.empty()) {
    std::function<void()> next = std::move(deferred.front());
    deferred.pop_front();
    next();
  }
}

void WebServer::Impl::send_progress() {
  // A few times a second: enough for the page's bar, little to send.
  const auto now = std::chrono::steady_clock::now();
  if (now - progress_sent < std::chrono::milliseconds(200)) return;
  progress_sent = now;
  const std::string message = protocol.who_progress();
  std::vector<std::shared_ptr<Socket>> open(sockets.begin(), sockets.end());
  for (auto& s : open) s->offer_text(message);
}

void WebServer::Impl::tick() {
  if (sockets.empty()) return;
  if (searching) return send_progress();  // the machine is the search's
  BoardSnapshot snap = board.snapshot();
  // A copy: offer() may close a socket, which removes it from the list.
  std::vector<std::shared_ptr<Socket>> now(sockets.begin(), sockets.end());
  for (auto& s : now) s->offer(snap);
}

void WebServer::Impl::remove(Socket* s) {
  sockets.remove_if([s](const std::shared_ptr<Socket>& p) { return p.get() == s; });
  socket_count = sockets.size();
}

WebServer::WebServer(Session& session, WebOptions options)
    : impl_(std::make_unique<Impl>(session, std::move(options))) {}

WebServer::~WebServer() { stop(); }

bool WebServer::start(std::string* error) {
  Impl& d = *impl_;
  beast::error_code ec;
  std::string host = d.options.host == "localhost" ? "127.0.0.1" : d.options.host;
  auto address = net::ip::make_address(host, ec);
  if (ec) {
    *error = "--web needs a numeric host address such as 127.0.0.1, not \"" + d.options.host + "\"";
    return false;
  }
  if (d.options.port < 0 || d.options.port > 65535) {
    *error = "--web needs a port from 0 to 65535";
    return false;
  }
  tcp::endpoint endpoint(address, static_cast<unsigned short>(d.options.port));
  d.acceptor.open(endpoint.protocol(), ec);
  if (!ec) d.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) d.acceptor.bind(endpoint, ec);
  if (!ec) d.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot serve the page on " + d.options.host + ":" + std::to_string(d.options.port) + ": " + ec.message();
    return false;
  }
  d.gate.port = d.acceptor.local_endpoint().port();
  if (d.gate.every_interface()) d.gate.interfaces = interface_addresses();
  d.cap = connection_cap();
  d.accept();
  d.schedule_tick();
  d.thread = std::thread([&d] { d.ioc.run(); });
  d.started = true;
  return true;
}

void WebServer::stop() {
  Impl& d = *impl_;
  if (!d.started) return;
  d.started = false;
  d.board.who_cancel();  // a search under way ends at once
  net::post(d.ioc, [&d] {
    beast::error_code ec;
    d.acceptor.close(ec);
    d.timer.cancel();
    d.accept_timer.cancel();
    std::vector<std::shared_ptr<Socket>> now(d.sockets.begin(), d.sockets.end());
    for (auto& s : now) s->shut(websocket::close_code::going_away, "labsim has ended");
  });
  // Give the sockets a moment to say goodbye, then end.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (d.socket_count.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  d.ioc.stop();
  d.thread.join();
  if (d.searcher.joinable()) {
    d.board.who_cancel();
    d.searcher.join();
  }
  d.deferred.clear();
  for (auto& s : d.sockets) s->drop();
  d.sockets.clear();
  d.socket_count = 0;
}

int WebServer::port() const { return impl_->gate.port; }
const std::string& WebServer::token() const { return impl_->gate.token; }
std::string WebServer::url() const {
  const std::string& h = impl_->options.host;
  std::string shown = h == "0.0.0.0" || h == "::" ? "127.0.0.1" : (h.find(':') != std::string::npos ? "[" + h + "]" : h);
  return "http://" + shown + ":" + std::to_string(port()) + "/?token=" + token();
}
size_t WebServer::clients() const { return impl_->socket_count.load(); }

}  // namespace labsim::web
