// The gdb Target over a Session: the debugger holds and releases the run,
// and reaches the board, through the session's commands alone.
#pragma once

#include "sim/frontends/gdb/gdb_target.h"
#include "sim/session/session.h"

namespace labsim::gdb {

class SessionTarget final : public Target {
 public:
  explicit SessionTarget(Session& session) : session_(session) {}

  uint32_t read_register(unsigned n) override { return session_.read_register(n); }
  void write_register(unsigned n, uint32_t value) override { session_.write_register(n, value); }
  std::string read_memory(uint32_t addr, uint32_t len) override { return session_.read_memory(addr, len); }
  bool write_memory(uint32_t addr, std::string_view bytes) override { return session_.write_memory(addr, bytes); }

  std::string add_breakpoint(uint32_t addr) override { return session_.add_breakpoint(addr); }
  // The session's own call also tells whether a breakpoint was there; that answer is dropped, as
  // the interface returns nothing.
  void remove_breakpoint(uint32_t addr) override { session_.remove_breakpoint(addr); }
  bool at_breakpoint() override { return session_.at_breakpoint(); }
  std::string add_watch(uint32_t addr, uint32_t len, WatchKind kind) override {
    return session_.add_watch(addr, len, kind);
  }
  void remove_watch(uint32_t addr, uint32_t len, WatchKind kind) override { session_.remove_watch(addr, len, kind); }
  std::vector<Watch> watches() override { return session_.watches(); }
  WatchHit take_watch_hit() override { return session_.take_watch_hit(); }

  void hold() override { session_.hold_for_debugger(true); }
  Halt step() override { return session_.step(); }
  void go() override;
  Halt poll_halt() override;
  Halt interrupt() override;
  std::string halt_message() override { return session_.halt_message(); }
  BackStop reverse_step() override;
  BackStop reverse_continue() override;

  MonitorResult monitor(std::string_view command) override;
  void release() override;

 private:
  // Not owned: the session must outlive this target, which is built anew for each debugger
  // connection.
  Session& session_;
};

}  // namespace labsim::gdb
