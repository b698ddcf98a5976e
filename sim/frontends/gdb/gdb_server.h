// The gdb remote stub's TCP side: serves the GDB remote serial protocol
// (gdb_packets.h) on a TCP port for a session, so a debugger and another
// face (the terminal UI) can share one running board.
//
// The command line starts it beside the face it runs:
//
//   GdbServer gdb(session, "127.0.0.1", 3333);
//   std::string error;
//   if (!gdb.start(&error)) { /* show error */ }
//   ...                       // the UI runs; the debugger halts and resumes the runner
//   gdb.stop();               // before the session goes away (the destructor does it too)
//
// While a debugger is connected and the program is stopped, the session's
// runner is held with Runner::set_debugger_halted(true) (the UI shows
// "halted by debugger"); the session's debugger() tells the other faces
// where the stub listens and whether a debugger is connected. A debugger that detaches (D) or disconnects lets the program
// run on, and the server waits for the next debugger. `k` (kill) resets the
// machine and lets it run from the start.
//
// run_gdb_server() (gdb_entry.h) is the same server without the UI, in the
// single-session mode: it returns when the debugger detaches or kills; a
// debugger that disconnects without detaching leaves the program held where
// it stopped, and the server waits for the next one.
//
// One debugger at a time: one that comes while another is connected gets an
// error reply to its first packet ("labsim serves one debugger at a time
// ..."), or after a while if it sends none, and each is waited on beside
// the connected debugger without holding up its packets; one that
// stops reading its replies is dropped after a few seconds, and a vanished
// peer is found by TCP keep-alive, so the next debugger is not kept waiting.
//
// Watchpoints stop after the access (gdb then steps one more instruction
// before it shows the stop, as on a Cortex-M). After `monitor reset` gdb
// keeps its cached registers until `maintenance flush register-cache`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/session/session.h"

namespace labsim {

class GdbServer {
 public:
  enum class End : uint8_t {
    kRunning,   // still serving
    kDetached,  // the debugger sent D
    kKilled,    // the debugger sent k
    kStopped,   // stop() was called, or the listening socket failed
  };

  struct Options {
    // Return after the first debugger detaches or kills (the headless
    // front end); otherwise keep serving one debugger after another.
    bool single_session = false;
    // Where stop-reason notes and `monitor` messages go besides the debugger.
    bool echo_to_stderr = false;
    // How long a connection that comes while a debugger is connected, and
    // sends nothing, is waited on for its first packet before it is told
    // (beside the debugger, which it never holds up).
    std::chrono::milliseconds refusal_wait{500};
  };

  // Port 0 lets the system choose one (port() tells which after start()).
  GdbServer(Session& session, std::string host, int port);
  GdbServer(Session& session, std::string host, int port, Options options);
  ~GdbServer();  // stop()
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;

  // Binds and listens (one debugger at a time), then serves on a thread of
  // its own. On failure returns false with one sentence in `error`.
  bool start(std::string* error);
  // Closes the sockets and joins the thread; the runner is released.
  void stop();

  int port() const { return bound_port_; }
  // Blocks until the server ends (single-session mode: detach or kill).
  End wait();
  End end() const { return end_.load(); }
  bool connected() const { return connected_.load(); }

 private:
  void serve();
  End serve_connection(int fd);

  Session& session_;
  std::string host_;
  int port_;
  Options options_;
  int listen_fd_ = -1;
  int bound_port_ = -1;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> connected_{false};
  std::atomic<End> end_{End::kRunning};
  std::mutex end_mutex_;
  std::condition_variable end_changed_;
};

}  // namespace labsim
