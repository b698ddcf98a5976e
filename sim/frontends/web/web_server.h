// The web face's transport: an HTTP server for the page (built into the
// binary) and a WebSocket per open tab, on a thread of its own (Boost.Beast
// over Asio). It refuses requests whose Host or Origin is not the address it
// serves, and asks for the run's token on the socket and the downloads.
//
//   WebServer web(session, options);
//   if (!web.start(&error)) ...
//   std::puts(("open " + web.url()).c_str());
//   ... until Ctrl-C ...
//   web.stop();   // before the Session goes away (the destructor does it too)
//
// Up to 60 times a second every tab that has nothing left to send gets one
// update with what changed since its last one: a slow tab gets fewer, a
// closed one none, and the simulation never waits for either. A tab with
// many answers still to send is read from again once half are out.
// Connections stay below the process's descriptor limit: at the cap the
// oldest that waits for a request makes room; should accept() find no
// descriptor, it waits a moment before it tries again.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/session/session.h"

namespace labsim::web {

struct WebOptions {
  std::string host = "127.0.0.1";
  int port = 0;                       // 0: the system picks a free one
  std::vector<std::string> watched;   // variables shown first (--symbol)
  std::string token;                  // "": a random one from the system
  // How often the tabs are offered an update: 60 a second. Tests shorten
  // it to make every step of a connection meet an update.
  std::chrono::microseconds update_period{16667};
  // How long a connection has to send its request (each request of a
  // kept-alive one): 30 s. A tab's WebSocket is not held to it. Tests
  // shorten it to see both sides of that rule without waiting half a minute.
  std::chrono::milliseconds request_deadline{30000};
};

// The security checks of a request, apart from the transport so that they
// are tested on strings. `host` and `origin` are the request's headers ("" when
// absent), `target` its path and query. Returns "" when the request may go
// on, else the reason it is refused (answered with 403).
struct Gate {
  std::string host;   // the host served ("127.0.0.1"; "0.0.0.0" or "::" for every interface)
  int port = 0;
  std::string token;
  // Served on every interface: the machine's own addresses, which a
  // browser on another machine puts in its Host header (any other name is
  // still refused, as a rebinding page's would be).
  std::vector<std::string> interfaces;

  bool every_interface() const { return host == "0.0.0.0" || host == "::"; }

  std::string check_host_origin(std::string_view host_header, std::string_view origin_header) const;
  // The token in the query ("?token=..."), compared in constant time.
  bool token_ok(std::string_view target) const;
};

// A random token of 32 bytes from the system, in hex.
std::string random_token();

// The addresses of the machine's network interfaces (getifaddrs) as a Host
// header names them: 192.0.2.2, fd00::2 (IPv6 without a zone).
std::vector<std::string> interface_addresses();

class WebServer {
 public:
  WebServer(Session& session, WebOptions options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds and listens, then serves on a thread of its own. On failure
  // returns false with one sentence in `error`.
  bool start(std::string* error);
  void stop();

  int port() const;
  const std::string& token() const;
  // "http://127.0.0.1:PORT/?token=..."
  std::string url() const;
  size_t clients() const;

  struct Impl;  // public so that the connection classes in the .cpp can name it

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens `url` with xdg-open when there is one and a display is set; never
// waits for it.
void open_in_browser(const std::string& url);

}  // namespace labsim::web
