// The gdb remote protocol over a Target, without sockets: bytes from the
// debugger go in through feed(), the stub's bytes come out through the
// send function. Acknowledgements and no-ack mode, the packets a
// debugger of an M-profile core uses (registers, memory, run control,
// break- and watchpoints, qXfer target description, vCont, monitor
// commands), and the stop replies. The TCP loop (gdb_server.h) and the
// in-process tests drive it alike.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "sim/frontends/gdb/gdb_protocol.h"
#include "sim/frontends/gdb/gdb_target.h"

namespace labsim::gdb {

class PacketHandler {
 public:
  enum class End : uint8_t { kServing, kDetached, kKilled };

  using Send = std::function<void(std::string_view bytes)>;
  // `note` gets the stop notes (a fault, main returned) besides the
  // debugger's console; may be empty.
  PacketHandler(Target& target, Send send, std::function<void(const std::string&)> note = {});

  // A debugger came: hold the program where it is.
  void connect();
  // Bytes from the debugger.
  void feed(std::string_view bytes);
  // While the program runs: sends the stop reply once it halted.
  void poll();
  bool running() const { return running_; }
  End end() const { return end_; }
  // The debugger is gone (or the server stops): hold the program and give
  // the board back (Target::release()).
  void disconnect();

 private:
  void on_event(const ReaderEvent& e);
  std::string handle(const std::string& p);
  void send_packet(const std::string& data);
  void console(const std::string& text);
  std::string expedited();
  std::string stop_reply(Halt h, bool by_interrupt, std::string* note);
  std::string watch_reason();
  std::string watch_reason_for(const WatchHit& hit);
  void reverse(bool step);
  void report_stop(Halt h, bool by_interrupt);
  void fresh_stop();
  void do_step(std::optional<uint32_t> addr);
  void do_continue(std::optional<uint32_t> addr);
  void interrupt();
  std::string read_all_registers();
  std::string write_all_registers(std::string_view hex);
  std::string read_one_register(std::string_view args);
  std::string write_one_register(std::string_view args);
  std::string read_memory(std::string_view args);
  std::string write_memory(std::string_view args, bool binary);
  std::string resume_packet(char kind, std::string_view args);
  std::string breakpoint_packet(bool insert, std::string_view args);
  std::string query(const std::string& p);
  std::string xfer_features(std::string_view args);
  std::string v_packet(const std::string& p);
  std::string monitor(std::string_view hex);

  Target& target_;
  Send send_;
  std::function<void(const std::string&)> note_;
  PacketReader reader_;
  bool no_ack_ = false;
  bool peer_swbreak_ = false;  // the debugger understands "swbreak:" in stop replies
  // The addresses of the breakpoints this debugger inserted (Z0/Z1). A stop
  // at a breakpoint that another face set (the web page's) is told without
  // "swbreak:": gdb takes a swbreak stop where it has no breakpoint for a
  // late report of one it removed, and silently runs on.
  std::set<uint32_t> own_breakpoints_;
  std::set<Watch> own_watches_;
  std::string last_reply_;     // sent again on '-'
  bool running_ = false;       // the program runs for a c / vCont;c
  bool interrupt_pending_ = false;  // a Ctrl-C came while it was stopped
  std::string last_stop_;      // the reply to '?'
  End end_ = End::kServing;
};

}  // namespace labsim::gdb
