// The gdb stub's TCP loop: listens (loopback unless told otherwise), takes
// one debugger at a time and feeds its bytes to a PacketHandler over the
// session, polling the running program between reads.
#include "sim/frontends/gdb/gdb_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "sim/frontends/gdb/gdb_packets.h"
#include "sim/frontends/gdb/session_target.h"

namespace labsim {

namespace {

// A debugger that stops reading its replies for this long is dropped, so
// that the stub never blocks on it and the next debugger gets in.
constexpr int kSendTimeoutSeconds = 5;

const std::string kBusyReply =
    labsim::gdb::frame("E.labsim serves one debugger at a time, and another one is connected");

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

GdbServer::GdbServer(Session& session, std::string host, int port)
    : GdbServer(session, std::move(host), port, Options{}) {}

GdbServer::GdbServer(Session& session, std::string host, int port, Options options)
    : session_(session), host_(host.empty() ? "127.0.0.1" : std::move(host)), port_(port), options_(options) {}

GdbServer::~GdbServer() { stop(); }

bool GdbServer::start(std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port_);
  if (port_ < 0 || port_ > 65535) {
    if (error) *error = "the gdb port must be between 0 and 65535";
    return false;
  }
  if (const int rc = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &found); rc != 0) {
    if (error) *error = "cannot listen on " + host_ + ": " + ::gai_strerror(rc);
    return false;
  }
  std::string why = "no address";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 16) == 0) {
      listen_fd_ = fd;
      sockaddr_storage bound{};
      socklen_t blen = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
      bound_port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      break;
    }
    why = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (listen_fd_ < 0) {
    if (error) *error = "cannot listen on " + host_ + ":" + service + ": " + why;
    return false;
  }
  quit_ = false;
  end_ = End::kRunning;
  session_.debugger().address = host_ + ":" + std::to_string(bound_port_);
  session_.debugger().listening = true;
  thread_ = std::thread([this] { serve(); });
  return true;
}

void GdbServer::stop() {
  quit_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  session_.debugger().listening = false;
  std::lock_guard<std::mutex> lock(end_mutex_);
  if (end_ == End::kRunning) end_ = End::kStopped;
  end_changed_.notify_all();
}

GdbServer::End GdbServer::wait() {
  std::unique_lock<std::mutex> lock(end_mutex_);
  end_changed_.wait(lock, [this] { return end_.load() != End::kRunning; });
  return end_.load();
}

void GdbServer::serve() {
  End result = End::kStopped;
  while (!quit_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    const int idle = 10, interval = 5, probes = 3;  // a vanished peer is dropped within half a minute
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    timeval send_timeout{kSendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    connected_ = true;
    session_.debugger().connected = true;
    const End how = serve_connection(fd);
    ::close(fd);
    connected_ = false;
    session_.debugger().connected = false;
    if (quit_) break;
    if (how == End::kKilled && !options_.single_session) session_.reset();
    if (options_.single_session) {
      if (how != End::kRunning) {
        result = how;  // the front end ends; the program stays where it is
        break;
      }
      // The debugger went away without detaching: the program stays where it
      // stopped and the next debugger finds it there.
      if (options_.echo_to_stderr) std::fprintf(stderr, "labsim: debugger disconnected; waiting for the next one\n");
      continue;
    }
    // Detached, killed or gone, with the UI beside it: the program runs on.
    session_.resume();
    session_.hold_for_debugger(false);
  }
  std::lock_guard<std::mutex> lock(end_mutex_);
  end_ = result;
  end_changed_.notify_all();
}

}  // namespace labsim

namespace labsim {

namespace {

// A connection that came while a debugger is connected: it is told so and
// let go, instead of waiting unseen until the first one leaves. gdb opens
// with a packet (qSupported) and shows the error reply to it as the reason
// it cannot connect; one that sends nothing is told after a while. Each is
// waited on beside the debugger, whose packets are never held up by them.
struct Refusal {
  int fd = -1;
  gdb::PacketReader reader;
  std::chrono::steady_clock::time_point until;
};

// At most this many wait for their first packet at a time; the oldest is
// told first when more come.
constexpr size_t kMostRefusals = 16;

void refuse(Refusal& r, bool asked, bool echo) {
  const std::string reply = (asked ? "+" : "") + kBusyReply;
  (void)!::send(r.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(r.fd, SHUT_WR);
  ::close(r.fd);
  r.fd = -1;
  if (echo) std::fprintf(stderr, "labsim: refused a second debugger: one is connected already\n");
}

// Reads what a refused connection sent; true once it is done with (told, or gone).
bool read_refused(Refusal& r, bool echo) {
  char buf[512];
  const ssize_t n = ::recv(r.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  if (n <= 0) {  // gone before it asked
    ::close(r.fd);
    r.fd = -1;
    return true;
  }
  std::vector<gdb::ReaderEvent> events;
  r.reader.feed(std::string_view(buf, static_cast<size_t>(n)), events);
  bool asked = false;
  for (const auto& e : events) asked |= e.kind == gdb::ReaderEvent::kPacket || e.kind == gdb::ReaderEvent::kBadChecksum;
  if (asked) refuse(r, true, echo);
  return asked;
}

}  // namespace

// Serves one debugger until it leaves or the server stops.
GdbServer::End GdbServer::serve_connection(int fd) {
  using Clock = std::chrono::steady_clock;
  bool closed = false;
  gdb::SessionTarget target(session_);
  auto send = [&](std::string_view bytes) {
    if (!closed && !send_all(fd, bytes)) closed = true;
  };
  auto note = [this](const std::string& text) {
    if (options_.echo_to_stderr) std::fprintf(stderr, "%s", text.c_str());
  };
  gdb::PacketHandler handler(target, send, note);
  handler.connect();
  std::vector<Refusal> refusals;
  std::vector<pollfd> pfds;
  char buf[4096];
  while (!closed && handler.end() == gdb::PacketHandler::End::kServing && !quit_) {
    pfds.assign({{fd, POLLIN, 0}, {listen_fd_, POLLIN, 0}});
    int timeout = handler.running() ? 5 : 100;
    const auto now = Clock::now();
    for (const Refusal& r : refusals) {
      pfds.push_back({r.fd, POLLIN, 0});
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(r.until - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, timeout));
    }
    const int ready = ::poll(pfds.data(), pfds.size(), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (pfds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      handler.feed(std::string_view(buf, static_cast<size_t>(n)));
    }
    if (!closed && handler.end() == gdb::PacketHandler::End::kServing) handler.poll();
    // The refused connections: told once they ask, or once their wait is over.
    const bool echo = options_.echo_to_stderr;
    for (size_t i = 0; i < refusals.size(); ++i) {
      Refusal& r = refusals[i];
      if (ready > 0 && (pfds[2 + i].revents & (POLLIN | POLLHUP | POLLERR)) && read_refused(r, echo)) continue;
      if (Clock::now() >= r.until) refuse(r, false, echo);
    }
    std::erase_if(refusals, [](const Refusal& r) { return r.fd < 0; });
    if (ready > 0 && (pfds[1].revents & POLLIN) && !closed && handler.end() == gdb::PacketHandler::End::kServing) {
      // A debugger that has just closed its connection (its end not read
      // yet) makes way for the one that comes after it.
      char c;
      const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      const int other = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (other >= 0) {
        if (refusals.size() >= kMostRefusals) {
          refuse(refusals.front(), false, echo);
          refusals.erase(refusals.begin());
        }
        refusals.push_back(Refusal{other, {}, Clock::now() + options_.refusal_wait});
      }
    }
  }
  for (Refusal& r : refusals) refuse(r, false, options_.echo_to_stderr);
  handler.disconnect();
  switch (handler.end()) {
    case gdb::PacketHandler::End::kDetached: return End::kDetached;
    case gdb::PacketHandler::End::kKilled: return End::kKilled;
    case gdb::PacketHandler::End::kServing: break;
  }
  return End::kRunning;
}

}  // namespace labsim
