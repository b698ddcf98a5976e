// The gdb remote stub: TCP listener, one debugger session at a time, the
// packet commands (registers, memory, run control, break- and watchpoints,
// monitor commands) and the target description of an M-profile core.
#include "sim/frontends/gdb/gdb_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/session/access_log.h"
#include "sim/frontends/gdb/gdb_protocol.h"
#include "sim/session/headless.h"
#include "sim/session/script.h"

namespace labsim {

namespace {

using gdb::hex_le32;
using gdb::parse_hex;

// Register numbers as the target description below gives them.
constexpr unsigned kRegXpsr = 16, kRegMsp = 17, kRegPsp = 18, kRegPrimask = 19, kRegControl = 20;
constexpr unsigned kNumRegs = 21;

// gdb knows org.gnu.gdb.arm.m-profile (the core registers; it marks the
// target as M-profile so exception frames unwind) and org.gnu.gdb.arm.m-system
// (msp, psp); primask and control ride along in the same feature.
constexpr std::string_view kTargetXml =
    R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0" type="uint32" group="general"/>
    <reg name="r1" bitsize="32" regnum="1" type="uint32" group="general"/>
    <reg name="r2" bitsize="32" regnum="2" type="uint32" group="general"/>
    <reg name="r3" bitsize="32" regnum="3" type="uint32" group="general"/>
    <reg name="r4" bitsize="32" regnum="4" type="uint32" group="general"/>
    <reg name="r5" bitsize="32" regnum="5" type="uint32" group="general"/>
    <reg name="r6" bitsize="32" regnum="6" type="uint32" group="general"/>
    <reg name="r7" bitsize="32" regnum="7" type="uint32" group="general"/>
    <reg name="r8" bitsize="32" regnum="8" type="uint32" group="general"/>
    <reg name="r9" bitsize="32" regnum="9" type="uint32" group="general"/>
    <reg name="r10" bitsize="32" regnum="10" type="uint32" group="general"/>
    <reg name="r11" bitsize="32" regnum="11" type="uint32" group="general"/>
    <reg name="r12" bitsize="32" regnum="12" type="uint32" group="general"/>
    <reg name="sp" bitsize="32" regnum="13" type="data_ptr" group="general"/>
    <reg name="lr" bitsize="32" regnum="14" type="uint32" group="general"/>
    <reg name="pc" bitsize="32" regnum="15" type="code_ptr" group="general"/>
    <reg name="xpsr" bitsize="32" regnum="16" type="uint32" group="general"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" regnum="17" type="data_ptr" group="system"/>
    <reg name="psp" bitsize="32" regnum="18" type="data_ptr" group="system"/>
    <reg name="primask" bitsize="32" regnum="19" type="uint32" group="system"/>
    <reg name="control" bitsize="32" regnum="20" type="uint32" group="system"/>
  </feature>
</target>
)";

uint32_t read_register(Machine& m, unsigned n) {
  Cpu& cpu = m.cpu();
  if (n < 16) return cpu.reg(n);
  switch (n) {
    case kRegXpsr: return cpu.xpsr();
    case kRegMsp: return cpu.msp();
    case kRegPsp: return cpu.psp();
    case kRegPrimask: return cpu.primask();
    case kRegControl: return cpu.control();
    default: return 0;
  }
}

void write_register(Machine& m, unsigned n, uint32_t v) {
  Cpu& cpu = m.cpu();
  if (n < 16) {
    cpu.set_reg(n, v);
    return;
  }
  switch (n) {
    case kRegXpsr: cpu.set_xpsr(v); break;
    case kRegMsp: cpu.set_msp(v); break;
    case kRegPsp: cpu.set_psp(v); break;
    case kRegPrimask: cpu.set_primask(v); break;
    case kRegControl: cpu.set_control(v); break;
    default: break;
  }
}

// The widest naturally aligned access that fits at `addr` with `left` bytes to go,
// so that a peripheral register is read or written with its own width.
Width chunk_width(uint32_t addr, size_t left) {
  if ((addr & 3) == 0 && left >= 4) return Width::k32;
  if ((addr & 1) == 0 && left >= 2) return Width::k16;
  return Width::k8;
}

// "ADDR,LEN" as in m, M, X and Z packets.
std::optional<std::pair<uint32_t, uint32_t>> parse_addr_len(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto a = parse_hex(text.substr(0, comma));
  auto l = parse_hex(text.substr(comma + 1));
  if (!a || !l || *a > 0xFFFFFFFFu || *l > 0xFFFFFFFFu) return std::nullopt;
  return std::make_pair(static_cast<uint32_t>(*a), static_cast<uint32_t>(*l));
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes the access log in the command line's format, to stderr or a file.
class IoLog : public AccessSink {
 public:
  explicit IoLog(FILE* out, bool owned) : out_(out), owned_(owned) {}
  ~IoLog() override {
    if (owned_) std::fclose(out_);
    else std::fflush(out_);
  }
  void on_access(const Access& a) override { std::fprintf(out_, "%s\n", format_access(a).c_str()); }

 private:
  FILE* out_;
  bool owned_;
};

constexpr const char* kMonitorHelp =
    "labsim monitor commands:\n"
    "  monitor press K        hold key K (key code 0-f) on the keypad\n"
    "  monitor release K      let key K go\n"
    "  monitor switches 0xNN  set the eight switches\n"
    "  monitor flag N         press flip-flop button N (0-2)\n"
    "  monitor reset          reset the board; the core is back at startup\n"
    "  monitor display        the screen as text ('#' set, '.' clear)\n"
    "  monitor devices        what the wired devices show\n"
    "  monitor io-log on [FILE] | off   log every peripheral access (stderr or FILE)\n";

}  // namespace

struct GdbServer::Session {
  Session(GdbServer& server, int fd) : server(server), runner(server.runner_), fd(fd) {}

  GdbServer& server;
  Runner& runner;
  int fd;
  gdb::PacketReader reader;
  bool no_ack = false;
  bool peer_swbreak = false;  // the debugger understands "swbreak:" in stop replies
  std::string last_reply;     // sent again on '-'
  bool running = false;       // the program runs for a c / vCont;c
  bool interrupting = false;  // Ctrl-C seen, waiting for the stop
  std::string last_stop;  // the reply to '?'
  std::map<uint32_t, int> breakpoints;  // address -> how many Z0/Z1 set it
  struct Watch {
    uint32_t addr, len;
    WatchKind kind;
  };
  std::vector<Watch> watches;
  std::unique_ptr<IoLog> io_log;
  End end = End::kRunning;
  bool closed = false;

  // --- transport ---------------------------------------------------------

  void send_packet(const std::string& data) {
    last_reply = gdb::frame(data);
    if (!send_all(fd, last_reply)) closed = true;
  }
  void send_raw(std::string_view bytes) {
    if (!send_all(fd, bytes)) closed = true;
  }
  void console(const std::string& text) { send_packet("O" + gdb::hex_encode(text)); }
  // A note on why the program stopped: to the debugger and, headless, to stderr.
  void note(const std::string& text) {
    if (server.options_.echo_to_stderr) std::fprintf(stderr, "%s", text.c_str());
    console(text);
  }

  // --- stopping and resuming ---------------------------------------------

  // Holds the runner: the slice it is running ends first, and the machine
  // stays put until the hold is let go.
  void hold() { runner.set_debugger_halted(true); }

  // One instruction with the breakpoint at the pc (if any) lifted, so that a
  // resume from a breakpoint leaves it.
  Halt step_off(Machine& m) {
    const uint32_t pc = m.cpu().reg(15);
    const bool lifted = breakpoints.count(pc) != 0;
    if (lifted) m.remove_breakpoint(pc);
    const Halt h = m.step();
    if (lifted) m.add_breakpoint(pc);
    return h;
  }

  std::string expedited(Machine& m) {
    std::string s;
    const unsigned regs[] = {13, 14, 15, kRegXpsr};
    for (unsigned r : regs) {
      char num[8];
      std::snprintf(num, sizeof num, "%02x:", r);
      s += num + hex_le32(read_register(m, r)) + ";";
    }
    return s + "thread:1;";
  }

  // The stop reply (and a console note) for a halt of the machine.
  std::string stop_reply(Machine& m, Halt h, bool by_interrupt, std::string* note) {
    std::string signal = "05";
    std::string reason;
    switch (h) {
      case Halt::kAddressBreak:
        if (peer_swbreak) reason = "swbreak:;";
        break;
      case Halt::kWatchpoint: reason = watch_reason(m); break;
      case Halt::kStopped: signal = by_interrupt ? "02" : "05"; break;
      case Halt::kFault:
      case Halt::kUnhandledException:
        signal = "0b";
        *note = std::string("labsim: ") + halt_name(h) + ": " + m.halt_message() + "\n";
        break;
      case Halt::kReturned:
        *note = "labsim: main returned; the core stays in startup's endless loop\n";
        break;
      case Halt::kCycleLimit:
      case Halt::kTimeLimit:
        *note = std::string("labsim: ") + halt_name(h) + " reached\n";
        break;
      case Halt::kBreakpoint:
      case Halt::kNone: break;
    }
    return "T" + signal + expedited(m) + reason;
  }

  std::string watch_reason(Machine& m) {
    const WatchHit hit = m.bus().take_watch_hit();
    const Watch* best = nullptr;
    for (const Watch& w : watches) {
      const bool inside = hit.address >= w.addr && hit.address - w.addr < w.len;
      const bool overlaps = hit.address < w.addr + w.len && w.addr < hit.address + 4;
      if (inside || (!best && overlaps)) best = &w;
      if (inside) break;
    }
    if (!best && !watches.empty()) best = &watches.front();
    if (!best) return "";
    // gdb matches the address against its watch ranges, so it must fall inside one.
    const uint32_t addr = hit.address >= best->addr && hit.address - best->addr < best->len ? hit.address : best->addr;
    const char* what = best->kind == WatchKind::kAccess ? "awatch"
                       : best->kind == WatchKind::kRead ? "rwatch"
                                                        : "watch";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s:%08x;", what, addr);
    return buf;
  }

  void report_stop(Halt h, bool by_interrupt) {
    std::string note;
    const std::string reply = runner.with_machine([&](Machine& m) { return stop_reply(m, h, by_interrupt, &note); });
    if (!note.empty()) this->note(note);
    last_stop = reply;
    send_packet(reply);
  }

  // The stop reply for a program that is held where it is (connect, reset).
  void fresh_stop() {
    last_stop = runner.with_machine([&](Machine& m) { return "T05" + expedited(m); });
  }

  void do_step(std::optional<uint32_t> addr) {
    const Halt h = runner.with_machine([&](Machine& m) {
      if (addr) m.cpu().set_reg(15, *addr);
      return step_off(m);
    });
    report_stop(h, false);
  }

  void do_continue(std::optional<uint32_t> addr) {
    bool at_break = false;
    const Halt h = runner.with_machine([&](Machine& m) {
      if (addr) m.cpu().set_reg(15, *addr);
      const Halt r = step_off(m);
      at_break = breakpoints.count(m.cpu().reg(15)) != 0;
      return r;
    });
    if (h != Halt::kNone) return report_stop(h, false);
    if (at_break) return report_stop(Halt::kAddressBreak, false);
    running = true;
    interrupting = false;
    runner.resume();
    runner.set_debugger_halted(false);
  }

  // Called while running: has the machine halted, or has Ctrl-C brought it to a stop?
  void poll_running() {
    const Runner::Status s = runner.status();
    if (interrupting) {
      // hold() has waited for the runner: it sits between slices, or it
      // halted on its own (a breakpoint, a fault) in its last slice.
      running = false;
      interrupting = false;
      const bool by_interrupt = s.halt == Halt::kNone || s.halt == Halt::kStopped;
      report_stop(by_interrupt ? Halt::kStopped : s.halt, by_interrupt);
    } else if (s.halt != Halt::kNone && s.paused) {
      running = false;
      runner.set_debugger_halted(true);
      report_stop(s.halt, false);
    }
  }

  void interrupt() {
    if (!running || interrupting) return;
    interrupting = true;
    hold();
  }

  // --- packets -----------------------------------------------------------

  std::string handle(const std::string& p) {
    if (p.empty()) return "";
    const std::string_view args = std::string_view(p).substr(1);
    switch (p[0]) {
      case '?': return last_stop;
      case 'g': return read_all_registers();
      case 'G': return write_all_registers(args);
      case 'p': return read_one_register(args);
      case 'P': return write_one_register(args);
      case 'm': return read_memory(args);
      case 'M': return write_memory(args, false);
      case 'X': return write_memory(args, true);
      case 'c':
      case 's':
      case 'C':
      case 'S': return resume_packet(p[0], args);
      case 'Z':
      case 'z': return breakpoint_packet(p[0] == 'Z', args);
      case 'H': return "OK";
      case 'T': return args == "1" || args == "01" ? "OK" : "E01";
      case 'D':
        end = End::kDetached;
        return "OK";
      case 'k':
        end = End::kKilled;
        return "";
      case 'q': return query(p);
      case 'Q':
        if (p == "QStartNoAckMode") return "OK";
        return "";
      case 'v': return v_packet(p);
      default: return "";
    }
  }

  std::string read_all_registers() {
    return runner.with_machine([](Machine& m) {
      std::string s;
      for (unsigned r = 0; r < kNumRegs; ++r) s += hex_le32(read_register(m, r));
      return s;
    });
  }

  std::string write_all_registers(std::string_view hex) {
    if (hex.size() < 16 * 8 || hex.size() % 8 != 0) return "E01";
    std::vector<uint32_t> values;
    for (size_t i = 0; i + 8 <= hex.size() && values.size() < kNumRegs; i += 8) {
      auto v = gdb::parse_hex_le32(hex.substr(i, 8));
      if (!v) return "E01";
      values.push_back(*v);
    }
    runner.with_machine([&](Machine& m) {
      // The stack pointers first, then sp itself, so the banked copies agree.
      for (unsigned r = static_cast<unsigned>(values.size()); r-- > 0;) write_register(m, r, values[r]);
      return 0;
    });
    return "OK";
  }

  std::string read_one_register(std::string_view args) {
    auto n = parse_hex(args);
    if (!n || *n >= kNumRegs) return "E01";
    return runner.with_machine([&](Machine& m) { return hex_le32(read_register(m, static_cast<unsigned>(*n))); });
  }

  std::string write_one_register(std::string_view args) {
    const size_t eq = args.find('=');
    if (eq == std::string_view::npos) return "E01";
    auto n = parse_hex(args.substr(0, eq));
    auto v = gdb::parse_hex_le32(args.substr(eq + 1));
    if (!n || *n >= kNumRegs || !v) return "E01";
    runner.with_machine([&](Machine& m) {
      write_register(m, static_cast<unsigned>(*n), *v);
      return 0;
    });
    return "OK";
  }

  std::string read_memory(std::string_view args) {
    auto al = parse_addr_len(args);
    if (!al) return "E01";
    const uint32_t addr = al->first, len = al->second;  // lambdas below use them
    if (len > gdb::kMaxPacket / 2) return "E01";
    std::string bytes;
    runner.with_machine([&](Machine& m) {
      uint32_t a = addr;
      while (bytes.size() < len) {
        const Width w = chunk_width(a, len - bytes.size());
        const BusResult r = m.bus().peek(a, w);
        if (r.fault != Fault::kNone) break;
        for (unsigned i = 0; i < bytes_of(w); ++i) bytes += static_cast<char>(r.value >> (8 * i));
        a += bytes_of(w);
      }
      return 0;
    });
    if (bytes.empty() && len > 0) return "E14";  // EFAULT: nothing there
    return gdb::hex_encode(bytes);
  }

  std::string write_memory(std::string_view args, bool binary) {
    const size_t colon = args.find(':');
    if (colon == std::string_view::npos) return "E01";
    auto al = parse_addr_len(args.substr(0, colon));
    if (!al) return "E01";
    std::string data;
    if (binary) {
      data = std::string(args.substr(colon + 1));
    } else {
      auto d = gdb::hex_decode(args.substr(colon + 1));
      if (!d) return "E01";
      data = std::move(*d);
    }
    const uint32_t addr = al->first, len = al->second;  // lambdas below use them
    if (data.size() != len) return "E01";
    bool ok = true;
    runner.with_machine([&](Machine& m) {
      size_t done = 0;
      while (done < len && ok) {
        const uint32_t a = addr + static_cast<uint32_t>(done);
        const Width w = chunk_width(a, len - done);
        uint32_t v = 0;
        for (unsigned i = 0; i < bytes_of(w); ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(data[done + i])) << (8 * i);
        ok = m.bus().poke(a, w, v).fault == Fault::kNone;
        done += bytes_of(w);
      }
      return 0;
    });
    return ok ? "OK" : "E14";
  }

  // c [ADDR], s [ADDR], C SIG[;ADDR], S SIG[;ADDR]: signals mean nothing to the board.
  std::string resume_packet(char kind, std::string_view args) {
    std::optional<uint32_t> addr;
    std::string_view a = args;
    if (kind == 'C' || kind == 'S') {
      const size_t semi = a.find(';');
      a = semi == std::string_view::npos ? std::string_view() : a.substr(semi + 1);
    }
    if (!a.empty()) {
      auto v = parse_hex(a);
      if (!v || *v > 0xFFFFFFFFu) return "E01";
      addr = static_cast<uint32_t>(*v);
    }
    if (kind == 'c' || kind == 'C') do_continue(addr);
    else do_step(addr);
    return {};  // the stop reply is sent when the program stops
  }

  std::string breakpoint_packet(bool insert, std::string_view args) {
    const auto parts = gdb::split(args, ',');
    if (parts.size() < 3 || parts[0].size() != 1) return "E01";
    auto addr = parse_hex(parts[1]);
    auto kind = parse_hex(parts[2].substr(0, parts[2].find(';')));
    if (!addr || *addr > 0xFFFFFFFFu || !kind) return "E01";
    const uint32_t a = static_cast<uint32_t>(*addr);
    const char type = parts[0][0];
    if (type == '0' || type == '1') {
      runner.with_machine([&](Machine& m) {
        int& count = breakpoints[a];
        if (insert) {
          if (count++ == 0) m.add_breakpoint(a);
        } else if (count > 0 && --count == 0) {
          m.remove_breakpoint(a);
          breakpoints.erase(a);
        } else if (count == 0) {
          breakpoints.erase(a);
        }
        return 0;
      });
      return "OK";
    }
    if (type < '2' || type > '4') return "";  // not supported: gdb falls back
    if (*kind == 0 || *kind > 0x10000) return "E01";
    const WatchKind wk = type == '2' ? WatchKind::kWrite : type == '3' ? WatchKind::kRead : WatchKind::kAccess;
    const uint32_t len = static_cast<uint32_t>(*kind);
    runner.with_machine([&](Machine& m) {
      if (insert) {
        m.add_watch(a, len, wk);
        watches.push_back({a, len, wk});
      } else {
        for (auto it = watches.begin(); it != watches.end(); ++it) {
          if (it->addr == a && it->len == len && it->kind == wk) {
            m.remove_watch(a, len, wk);
            watches.erase(it);
            break;
          }
        }
      }
      return 0;
    });
    return "OK";
  }

  std::string query(const std::string& p) {
    if (p.rfind("qSupported", 0) == 0) {
      peer_swbreak = p.find("swbreak+") != std::string::npos;
      char buf[160];
      std::snprintf(buf, sizeof buf,
                    "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+;vContSupported+;swbreak+;hwbreak+",
                    gdb::kMaxPacket);
      return buf;
    }
    if (p.rfind("qXfer:features:read:", 0) == 0) return xfer_features(std::string_view(p).substr(20));
    if (p == "qAttached" || p.rfind("qAttached:", 0) == 0) return "1";
    if (p == "qC") return "QC1";
    if (p == "qfThreadInfo") return "m1";
    if (p == "qsThreadInfo") return "l";
    if (p == "qOffsets") return "Text=0;Data=0;Bss=0";
    if (p.rfind("qSymbol", 0) == 0) return "OK";
    if (p.rfind("qRcmd,", 0) == 0) return monitor(std::string_view(p).substr(6));
    return "";
  }

  // qXfer:features:read:ANNEX:OFFSET,LENGTH
  std::string xfer_features(std::string_view args) {
    const size_t colon = args.find(':');
    if (colon == std::string_view::npos) return "E01";
    if (args.substr(0, colon) != "target.xml") return "E00";
    auto al = parse_addr_len(args.substr(colon + 1));
    if (!al) return "E01";
    const auto [offset, length] = *al;
    if (offset >= kTargetXml.size()) return "l";
    const std::string_view part = kTargetXml.substr(offset, length);
    return (offset + part.size() >= kTargetXml.size() ? "l" : "m") + std::string(part);
  }

  std::string v_packet(const std::string& p) {
    if (p == "vMustReplyEmpty") return "";
    if (p == "vCont?") return "vCont;c;C;s;S";
    if (p.rfind("vCont;", 0) == 0) {
      // Actions apply to our one thread: the first one that names it (or all threads) wins.
      for (std::string_view action : gdb::split(std::string_view(p).substr(6), ';')) {
        const size_t colon = action.find(':');
        const std::string_view thread = colon == std::string_view::npos ? "" : action.substr(colon + 1);
        if (!thread.empty() && thread != "-1" && thread != "1" && thread != "p1.1" && thread != "p1.-1") continue;
        const std::string_view op = action.substr(0, colon);
        if (op.empty()) return "E01";
        if (op[0] == 'c' || op[0] == 'C') {
          do_continue(std::nullopt);
          return {};
        }
        if (op[0] == 's' || op[0] == 'S') {
          do_step(std::nullopt);
          return {};
        }
        return "E01";
      }
      return "E01";
    }
    if (p.rfind("vKill", 0) == 0) {
      end = End::kKilled;
      return "OK";
    }
    return "";
  }

  // qRcmd: the command arrives hex-encoded; output goes back as O packets.
  // qRcmd: the command arrives hex-encoded; output goes back as O packets.
  // A command that cannot be done says why and still answers OK: an error
  // reply would only make gdb print "Protocol error with Rcmd".
  std::string monitor(std::string_view hex) {
    auto text = gdb::hex_decode(hex);
    if (!text) return "E01";
    std::vector<std::string> words;
    for (std::string_view w : gdb::split(*text, ' ')) {
      if (!w.empty()) words.emplace_back(w);
    }
    if (words.empty() || words[0] == "help") {
      console(kMonitorHelp);
      return "OK";
    }
    const std::string& cmd = words[0];
    // The board's inputs take the words of a script's actions.
    if (cmd == "press" || cmd == "release" || cmd == "switches" || cmd == "flag") {
      std::string reason;
      auto input = parse_action({words.begin(), words.end()}, &reason);
      if (!input) {
        const char* example = cmd == "switches" ? "0x5a" : cmd == "flag" ? "0" : "6";
        console("labsim: " + reason + "; for example: monitor " + cmd + " " + example + "\n");
        return "OK";
      }
      runner.with_machine([&](Machine& m) {
        apply_event(*input, m.board());
        return 0;
      });
      return "OK";
    }
    if (cmd == "reset") {
      runner.with_machine([&](Machine& m) {
        m.reset();  // keeps the breakpoints, watches and the access log
        return 0;
      });
      fresh_stop();
      console("labsim: board reset; the core is at startup (gdb still shows the old registers until 'maintenance flush register-cache')\n");
      return "OK";
    }
    if (cmd == "display") {
      const std::vector<std::string> rows = runner.with_machine([](Machine& m) {
        return Display::rows(m.display().screen());
      });
      std::string chunk;
      for (const std::string& row : rows) {
        chunk += row + "\n";
        if (chunk.size() > 1000) {
          console(chunk);
          chunk.clear();
        }
      }
      if (!chunk.empty()) console(chunk);
      return "OK";
    }
    if (cmd == "devices") {
      console(runner.with_machine([](Machine& m) { return describe_devices(m); }));
      return "OK";
    }
    if (cmd == "io-log") {
      if (words.size() >= 2 && words[1] == "off") {
        set_io_log(nullptr);
        console("labsim: access log off\n");
        return "OK";
      }
      if (words.size() >= 2 && words[1] == "on") {
        FILE* out = stderr;
        if (words.size() >= 3) {
          out = std::fopen(words[2].c_str(), "w");
          if (!out) {
            console("labsim: cannot write " + words[2] + ": " + std::strerror(errno) + "\n");
            return "OK";
          }
        }
        set_io_log(std::make_unique<IoLog>(out, out != stderr));
        console("labsim: access log on, to " + (words.size() >= 3 ? words[2] : std::string("labsim's stderr")) + "\n");
        return "OK";
      }
      console("labsim: monitor io-log on [FILE] | off\n");
      return "OK";
    }
    console("labsim: unknown monitor command '" + cmd + "'\n" + kMonitorHelp);
    return "OK";
  }

  static std::string describe_devices(Machine& m) {
    const DeviceView v = m.board().view();
    const PortView d = m.board().port('D'), e = m.board().port('E');
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "port D: mode 0x%08x odr 0x%04x idr 0x%04x\nport E: mode 0x%08x odr 0x%04x idr 0x%04x\n",
                          d.mode, d.odr, d.idr, e.mode, e.odr, e.idr);
    std::string s(buf, static_cast<size_t>(n));
    auto line = [&](const char* fmt, unsigned value) {
      std::snprintf(buf, sizeof buf, fmt, value);
      s += buf;
    };
    if (v.has_leds) line("leds: 0x%02x\n", v.leds);
    if (v.has_segment) s += std::string("seven-segment digit: '") + v.segment_char + "'\n";
    if (v.has_two_digit) line("two-digit display: %02x\n", v.two_digit);
    if (v.has_switches) line("switches: 0x%02x\n", v.switches);
    if (v.has_keypad) line("keys held: 0x%04x\n", v.keys_held);
    if (v.has_flipflop) line("flip-flop flags: 0x%x\n", v.flags);
    return s;
  }

  void set_io_log(std::unique_ptr<IoLog> log) {
    runner.with_machine([&](Machine& m) {
      m.set_access_sink(log.get());
      return 0;
    });
    io_log = std::move(log);  // the old sink goes only once the bus no longer points at it
  }

  // Gives the board back: breakpoints and watches gone, access log off.
  void release_board() {
    runner.with_machine([&](Machine& m) {
      for (const auto& [addr, count] : breakpoints) m.remove_breakpoint(addr);
      for (const Watch& w : watches) m.remove_watch(w.addr, w.len, w.kind);
      if (io_log) m.set_access_sink(nullptr);
      return 0;
    });
    breakpoints.clear();
    watches.clear();
    io_log.reset();
  }

  void on_event(const gdb::ReaderEvent& e) {
    using gdb::ReaderEvent;
    switch (e.kind) {
      case ReaderEvent::kAck: return;
      case ReaderEvent::kNack:
        if (!no_ack && !last_reply.empty()) send_raw(last_reply);
        return;
      case ReaderEvent::kInterrupt: interrupt(); return;
      case ReaderEvent::kBadChecksum:
        if (!no_ack) send_raw("-");
        return;
      case ReaderEvent::kOversize:
      case ReaderEvent::kMalformed:
        if (!no_ack) send_raw("+");
        send_packet("E01");
        return;
      case ReaderEvent::kPacket: break;
    }
    if (!no_ack) send_raw("+");
    if (running) {
      // All-stop: while the program runs the debugger only sends Ctrl-C.
      send_packet("E01");
      return;
    }
    const bool resume = !e.data.empty() && (std::strchr("csCS", e.data[0]) != nullptr || e.data.rfind("vCont;", 0) == 0);
    std::string reply = handle(e.data);
    if (end == End::kKilled && e.data[0] == 'k') return;
    if (!resume) send_packet(reply);
    else if (!reply.empty()) send_packet(reply);
    if (e.data == "QStartNoAckMode") no_ack = true;
  }

  // Serves until the debugger leaves or the server stops.
  void run() {
    hold();
    fresh_stop();
    char buf[4096];
    std::vector<gdb::ReaderEvent> events;
    while (!closed && end == End::kRunning && !server.quit_) {
      pollfd pfd{fd, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, running ? 5 : 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          closed = true;
          break;
        }
        events.clear();
        reader.feed(std::string_view(buf, static_cast<size_t>(n)), events);
        for (const auto& e : events) {
          on_event(e);
          if (closed || end != End::kRunning) break;
        }
      }
      if (running && !closed && end == End::kRunning) poll_running();
    }
    if (running) hold();
    running = false;
    release_board();
  }
};

GdbServer::GdbServer(Runner& runner, std::string host, int port) : GdbServer(runner, std::move(host), port, Options{}) {}

GdbServer::GdbServer(Runner& runner, std::string host, int port, Options options)
    : runner_(runner), host_(host.empty() ? "127.0.0.1" : std::move(host)), port_(port), options_(options) {}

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
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1) == 0) {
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
    connected_ = true;
    Session session(*this, fd);
    session.run();
    ::close(fd);
    connected_ = false;
    const End how = session.end;
    if (how == End::kKilled && !options_.single_session) {
      runner_.restart();
    }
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
    runner_.resume();
    runner_.set_debugger_halted(false);
  }
  std::lock_guard<std::mutex> lock(end_mutex_);
  end_ = result;
  end_changed_.notify_all();
}

}  // namespace labsim
