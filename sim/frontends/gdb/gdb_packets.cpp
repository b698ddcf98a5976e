// The gdb remote protocol's packets over a Target: acknowledgements,
// registers, memory, run control, break- and watchpoints, queries and the
// stop replies.
#include "sim/frontends/gdb/gdb_packets.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "sim/session/session.h"

namespace labsim::gdb {
namespace {

// Answers a debugger's packets by calling the Target, with all output going through one send
// function. Bytes pass from feed() through the reader to on_event(), which acknowledges them and
// lets handle() pick the method that builds the reply. Resuming packets differ: do_step() and
// do_continue() report a stop themselves, or running_ is set and poll() or interrupt() reports it
// later. connect() has to come first, since it holds the program and fills the reply to '?';
// disconnect() gives the board back.
constexpr unsigned kNumRegs = kNumRegisters;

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

// "ADDR,LEN" as in m, M, X and Z packets.
std::optional<std::pair<uint32_t, uint32_t>> parse_addr_len(std::string_view text) {
  // "20000000,40" gives 0x20000000 and 0x40. parse_hex() takes up to 16 digits, so both values are
  // checked against 32 bits before the casts, which would silently cut off the upper half.
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto a = parse_hex(text.substr(0, comma));
  auto l = parse_hex(text.substr(comma + 1));
  if (!a || !l || *a > 0xFFFFFFFFu || *l > 0xFFFFFFFFu) return std::nullopt;
  return std::make_pair(static_cast<uint32_t>(*a), static_cast<uint32_t>(*l));
}

// An error reply with a sentence, which gdb shows to the user.
std::string error_reply(const std::string& sentence) { return "E." + sentence; }

}  // namespace

PacketHandler::PacketHandler(Target& target, Send send, std::function<void(const std::string&)> note)
    : target_(target), send_(std::move(send)), note_(std::move(note)) {}

// Keeps the framed bytes so that a '-' can be answered with the very same packet. The single '+'
// and '-' bytes bypass this method and so never replace the stored reply.
void PacketHandler::send_packet(const std::string& data) {
  last_reply_ = frame(data);
  send_(last_reply_);
}

// An O packet carries console text as hex and is not a final answer: gdb prints it and goes on
// waiting for the reply that follows.
void PacketHandler::console(const std::string& text) { send_packet("O" + hex_encode(text)); }

void PacketHandler::connect() {
  target_.hold();
  interrupt_pending_ = false;
  fresh_stop();
}

void PacketHandler::disconnect() {
  // The halt that interrupt() returns is dropped, as no debugger is left to read it.
  if (running_) target_.interrupt();
  running_ = false;
  // The debugger's own breakpoints and watches go (gdb takes them out
  // before it detaches, but not when its connection breaks); those of the
  // other faces stay in the one list.
  for (uint32_t a : own_breakpoints_) target_.remove_breakpoint(a);
  for (const Watch& w : own_watches_) target_.remove_watch(w.addr, w.len, w.kind);
  // Emptied so that a second disconnect() cannot take out a breakpoint that another face has set
  // at the same address in the meantime.
  own_breakpoints_.clear();
  own_watches_.clear();
  target_.release();
}

// Puts sp, lr, pc and xpsr into the stop reply, so gdb can show where the program stopped without
// asking for all registers. Register numbers are hex and values go lowest byte first: a pc of
// 0x08000120 becomes "0f:20010008;".
std::string PacketHandler::expedited() {
  std::string s;
  const unsigned regs[] = {13, 14, 15, kRegXpsr};
  for (unsigned r : regs) {
    char num[8];
    std::snprintf(num, sizeof num, "%02x:", r);
    s += num + hex_le32(target_.read_register(r)) + ";";
  }
  return s + "thread:1;";
}

// The stop reply (and a console note) for a halt of the machine.
std::string PacketHandler::stop_reply(Halt h, bool by_interrupt, std::string* note) {
  // The signals are gdb's numbers in hex: 05 is SIGTRAP, the ordinary debugger stop, 02 is SIGINT
  // for a Ctrl-C, and 0b is SIGSEGV for a fault.
  std::string signal = "05";
  std::string reason;
  switch (h) {
    case Halt::kAddressBreak:
      // The set holds addresses without bit 0, the Thumb bit, so the pc is masked the same way: an
      // insert at 0x08000101 is found for a pc of 0x08000100. A debugger that did not announce
      // swbreak+ gets the plain signal.
      if (peer_swbreak_ && own_breakpoints_.count(target_.read_register(15) & ~1u)) reason = "swbreak:;";
      break;
    case Halt::kWatchpoint: reason = watch_reason(); break;
    case Halt::kStopped: signal = by_interrupt ? "02" : "05"; break;
    case Halt::kFault:
    case Halt::kUnhandledException:
      signal = "0b";
      *note = std::string("labsim: ") + halt_name(h) + ": " + target_.halt_message() + "\n";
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
  return "T" + signal + expedited() + reason;
}

std::string PacketHandler::watch_reason() { return watch_reason_for(target_.take_watch_hit()); }

std::string PacketHandler::watch_reason_for(const WatchHit& hit) {
  const std::vector<Watch> watches = target_.watches();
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

// The note has to go out before the stop reply: gdb accepts console packets while it waits for a
// stop, and the stop reply ends that wait. The reply is also stored for a later '?'.
void PacketHandler::report_stop(Halt h, bool by_interrupt) {
  std::string note;
  const std::string reply = stop_reply(h, by_interrupt, &note);
  if (!note.empty()) {
    if (note_) note_(note);
    console(note);
  }
  last_stop_ = reply;
  send_packet(reply);
}

// The stop reply for a program that is held where it is (connect, reset).
void PacketHandler::fresh_stop() { last_stop_ = "T05" + expedited(); }

void PacketHandler::do_step(std::optional<uint32_t> addr) {
  if (addr) target_.write_register(15, *addr);
  // A step that ends normally returns kNone, which stop_reply() turns into a plain T05, so each
  // step is answered at once.
  report_stop(target_.step(), false);
}

// Leaves a breakpoint at the pc with one step, then runs on; a program that
// halts in that step, or steps onto another breakpoint, stops at once.
void PacketHandler::do_continue(std::optional<uint32_t> addr) {
  if (addr) target_.write_register(15, *addr);
  if (interrupt_pending_) {  // a Ctrl-C that came while it was stopped
    interrupt_pending_ = false;
    return report_stop(Halt::kStopped, true);
  }
  const Halt h = target_.step();
  if (h != Halt::kNone) return report_stop(h, false);
  if (target_.at_breakpoint()) return report_stop(Halt::kAddressBreak, false);
  running_ = true;
  target_.go();
}

// bs and bc: the history rebuilds the moment before; the stop reply tells
// which breakpoint or watch stopped it, or that the history's beginning
// was reached (gdb: "No more reverse-execution history").
void PacketHandler::reverse(bool step) {
  const Target::BackStop b = step ? target_.reverse_step() : target_.reverse_continue();
  std::string reason;
  switch (b.kind) {
    case Target::BackStop::Kind::kStep: break;
    case Target::BackStop::Kind::kBreakpoint:
      if (peer_swbreak_ && own_breakpoints_.count(target_.read_register(15) & ~1u)) reason = "swbreak:;";
      break;
    case Target::BackStop::Kind::kWatch: reason = watch_reason_for(b.hit); break;
    case Target::BackStop::Kind::kBegin: reason = "replaylog:begin;"; break;
  }
  last_stop_ = "T05" + expedited() + reason;
  send_packet(last_stop_);
}

// To be called repeatedly while the program runs; it does nothing when no resume is pending or no
// halt has come yet. running_ is cleared before the report, so one resume gets one stop reply,
// whether it comes from here or from interrupt().
void PacketHandler::poll() {
  if (!running_) return;
  const Halt h = target_.poll_halt();
  if (h == Halt::kNone) return;
  running_ = false;
  target_.hold();
  report_stop(h, false);
}

void PacketHandler::interrupt() {
  if (!running_) {
    // gdb sent it as the program stopped on its own (the stop reply on its
    // way): kept for the next continue, which then stops at once, so that
    // a Ctrl-C is not lost to a stop that gdb resumes from unseen (a
    // breakpoint's false condition).
    interrupt_pending_ = true;
    return;
  }
  running_ = false;
  const Halt h = target_.interrupt();
  const bool by_interrupt = h == Halt::kNone || h == Halt::kStopped;
  report_stop(by_interrupt ? Halt::kStopped : h, by_interrupt);
}

void PacketHandler::feed(std::string_view bytes) {
  std::vector<ReaderEvent> events;
  reader_.feed(bytes, events);
  for (const ReaderEvent& e : events) {
    on_event(e);
    // A detach or kill ends the session, so events behind it in the same batch are left unhandled.
    if (end_ != End::kServing) break;
  }
}

void PacketHandler::on_event(const ReaderEvent& e) {
  switch (e.kind) {
    case ReaderEvent::kAck: return;
    case ReaderEvent::kNack:
      if (!no_ack_ && !last_reply_.empty()) send_(last_reply_);
      return;
    case ReaderEvent::kInterrupt: interrupt(); return;
    case ReaderEvent::kBadChecksum:
      if (!no_ack_) send_("-");
      return;
    case ReaderEvent::kOversize:
    case ReaderEvent::kMalformed:
      if (!no_ack_) send_("+");
      send_packet("E01");
      return;
    case ReaderEvent::kPacket: break;
  }
  if (!no_ack_) send_("+");
  if (running_) {
    // All-stop: while the program runs the debugger only sends Ctrl-C.
    send_packet("E01");
    return;
  }
  const bool resume = !e.data.empty() && (std::strchr("csCS", e.data[0]) != nullptr || e.data.rfind("vCont;", 0) == 0 ||
                                          e.data == "bs" || e.data == "bc");
  std::string reply = handle(e.data);
  if (end_ == End::kKilled && e.data[0] == 'k') return;
  if (!resume) send_packet(reply);
  else if (!reply.empty()) send_packet(reply);
  if (e.data == "QStartNoAckMode") no_ack_ = true;
}

std::string PacketHandler::handle(const std::string& p) {
  if (p.empty()) return "";
  const std::string_view args = std::string_view(p).substr(1);
  switch (p[0]) {
    case '?': return last_stop_;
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
    case 'b':
      if (p == "bs" || p == "bc") {
        reverse(p == "bs");
        return "";
      }
      return "";
    case 'H': return "OK";
    case 'T': return args == "1" || args == "01" ? "OK" : "E01";
    case 'D':
      end_ = End::kDetached;
      return "OK";
    case 'k':
      end_ = End::kKilled;
      return "";
    case 'q': return query(p);
    case 'Q':
      if (p == "QStartNoAckMode") return "OK";
      return "";
    case 'v': return v_packet(p);
    default: return "";
  }
}

std::string PacketHandler::read_all_registers() {
  std::string s;
  for (unsigned r = 0; r < kNumRegs; ++r) s += hex_le32(target_.read_register(r));
  return s;
}

std::string PacketHandler::write_all_registers(std::string_view hex) {
  // r0 to pc are required, 16 registers of 8 digits each, so at least 128 digits. Registers after
  // pc may be missing, and values beyond kNumRegs are ignored. Everything is parsed before the
  // first write, so a bad digit leaves the registers untouched.
  if (hex.size() < 16 * 8 || hex.size() % 8 != 0) return "E01";
  std::vector<uint32_t> values;
  for (size_t i = 0; i + 8 <= hex.size() && values.size() < kNumRegs; i += 8) {
    auto v = parse_hex_le32(hex.substr(i, 8));
    if (!v) return "E01";
    values.push_back(*v);
  }
  // The stack pointers first, then sp itself, so the banked copies agree.
  for (unsigned r = static_cast<unsigned>(values.size()); r-- > 0;) target_.write_register(r, values[r]);
  return "OK";
}

std::string PacketHandler::read_one_register(std::string_view args) {
  auto n = parse_hex(args);
  if (!n || *n >= kNumRegs) return "E01";
  return hex_le32(target_.read_register(static_cast<unsigned>(*n)));
}

std::string PacketHandler::write_one_register(std::string_view args) {
  const size_t eq = args.find('=');
  if (eq == std::string_view::npos) return "E01";
  auto n = parse_hex(args.substr(0, eq));
  // The number is plain hex but the value is in the target's byte order: "f=20010008" writes
  // 0x08000120 to pc.
  auto v = parse_hex_le32(args.substr(eq + 1));
  if (!n || *n >= kNumRegs || !v) return "E01";
  target_.write_register(static_cast<unsigned>(*n), *v);
  return "OK";
}

std::string PacketHandler::read_memory(std::string_view args) {
  auto al = parse_addr_len(args);
  if (!al) return "E01";
  const uint32_t addr = al->first, len = al->second;
  // Each byte becomes two hex digits, so half the packet limit is the most that fits in a reply.
  if (len > kMaxPacket / 2) return "E01";
  const std::string bytes = target_.read_memory(addr, len);
  if (bytes.empty() && len > 0) return "E14";  // EFAULT: nothing there
  return hex_encode(bytes);
}

std::string PacketHandler::write_memory(std::string_view args, bool binary) {
  const size_t colon = args.find(':');
  if (colon == std::string_view::npos) return "E01";
  auto al = parse_addr_len(args.substr(0, colon));
  if (!al) return "E01";
  std::string data;
  if (binary) {
    // The packet reader has already undone the escapes, so these are the raw bytes. A colon among
    // them does no harm, because the search above stopped at the first one.
    data = std::string(args.substr(colon + 1));
  } else {
    auto d = hex_decode(args.substr(colon + 1));
    if (!d) return "E01";
    data = std::move(*d);
  }
  // The announced length must match: "20000000,2:abcd" holds two bytes and passes, while a third
  // byte would be refused before anything is written.
  if (data.size() != al->second) return "E01";
  return target_.write_memory(al->first, data) ? "OK" : "E14";
}

// c [ADDR], s [ADDR], C SIG[;ADDR], S SIG[;ADDR]: signals mean nothing to the board.
std::string PacketHandler::resume_packet(char kind, std::string_view args) {
  std::optional<uint32_t> addr;
  std::string_view a = args;
  // The signal is skipped and only the part after ';' counts: "05;8000100" resumes at 0x8000100,
  // and "05" alone resumes at the present pc.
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

// Z0/Z1 (breakpoints) and Z2/Z3/Z4 (watches) go to the board's one list,
// where each is stored once and the number is limited: a refusal says how
// many in its error reply.
std::string PacketHandler::breakpoint_packet(bool insert, std::string_view args) {
  const auto parts = split(args, ',');
  if (parts.size() < 3 || parts[0].size() != 1) return "E01";
  auto addr = parse_hex(parts[1]);
  // Whatever follows a ';' is cut off, so "0,8000100,2;..." has kind 2. For a watch this number is
  // its length in bytes; for a breakpoint it only has to parse.
  auto kind = parse_hex(parts[2].substr(0, parts[2].find(';')));
  if (!addr || *addr > 0xFFFFFFFFu || !kind) return "E01";
  const uint32_t a = static_cast<uint32_t>(*addr);
  const char type = parts[0][0];
  if (type == '0' || type == '1') {
    if (!insert) {
      // Removing is answered with OK whether or not such a breakpoint was set, so a repeated 'z'
      // does no harm.
      target_.remove_breakpoint(a);
      own_breakpoints_.erase(a & ~1u);
      return "OK";
    }
    const std::string refused = target_.add_breakpoint(a);
    // Recorded only once the list has accepted it, so disconnect() takes out nothing that was
    // refused.
    if (refused.empty()) own_breakpoints_.insert(a & ~1u);
    return refused.empty() ? "OK" : error_reply(refused);
  }
  if (type < '2' || type > '4') return "";  // not supported: gdb falls back
  // A watch spans 1 to 0x10000 bytes, which also makes the cast to 32 bits below lossless.
  if (*kind == 0 || *kind > 0x10000) return "E01";
  const WatchKind wk = type == '2' ? WatchKind::kWrite : type == '3' ? WatchKind::kRead : WatchKind::kAccess;
  const uint32_t len = static_cast<uint32_t>(*kind);
  if (!insert) {
    target_.remove_watch(a, len, wk);
    own_watches_.erase(Watch{a, len, wk});
    return "OK";
  }
  const std::string refused = target_.add_watch(a, len, wk);
  if (refused.empty()) own_watches_.insert(Watch{a, len, wk});
  return refused.empty() ? "OK" : error_reply(refused);
}

std::string PacketHandler::query(const std::string& p) {
  if (p.rfind("qSupported", 0) == 0) {
    peer_swbreak_ = p.find("swbreak+") != std::string::npos;
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+;vContSupported+;swbreak+;hwbreak+;"
                  "ReverseStep+;ReverseContinue+",
                  kMaxPacket);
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
std::string PacketHandler::xfer_features(std::string_view args) {
  const size_t colon = args.find(':');
  if (colon == std::string_view::npos) return "E01";
  if (args.substr(0, colon) != "target.xml") return "E00";
  auto al = parse_addr_len(args.substr(colon + 1));
  if (!al) return "E01";
  const uint32_t offset = al->first, length = al->second;
  // gdb fetches the text in pieces, where 'm' means more follows and 'l' marks the last. For a
  // text of 3000 bytes read by 0x800, offset 0 gives 'm' with 2048 bytes and offset 0x800 gives
  // 'l' with the other 952.
  if (offset >= kTargetXml.size()) return "l";
  const std::string_view part = kTargetXml.substr(offset, length);
  return (offset + part.size() >= kTargetXml.size() ? "l" : "m") + std::string(part);
}

std::string PacketHandler::v_packet(const std::string& p) {
  // gdb uses this packet to learn how an unknown v packet is answered, so the reply has to stay
  // empty.
  if (p == "vMustReplyEmpty") return "";
  // gdb uses vCont only when all four of these actions are offered.
  if (p == "vCont?") return "vCont;c;C;s;S";
  if (p.rfind("vCont;", 0) == 0) {
    // Actions apply to our one thread: the first one that names it (or all threads) wins.
    for (std::string_view action : split(std::string_view(p).substr(6), ';')) {
      const size_t colon = action.find(':');
      const std::string_view thread = colon == std::string_view::npos ? "" : action.substr(colon + 1);
      // An action without a thread applies to all. "s:1;c" therefore steps and never reaches the
      // c, while "c:2;s" skips the first action and steps as well.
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
    end_ = End::kKilled;
    return "OK";
  }
  return "";
}

// qRcmd: the command arrives hex-encoded; output goes back as O packets,
// in pieces of a sensible size. A command that cannot be done says why and
// still answers OK: an error reply would only make gdb print "Protocol
// error with Rcmd".
std::string PacketHandler::monitor(std::string_view hex) {
  auto text = hex_decode(hex);
  if (!text) return "E01";
  const Target::MonitorResult result = target_.monitor(*text);
  // The stored stop reply still holds the registers from before the reset. It is replaced but not
  // sent, since gdb expects only the answer to its command here.
  if (result.board_reset) fresh_stop();
  std::string chunk;
  size_t start = 0;
  while (start < result.text.size()) {
    size_t nl = result.text.find('\n', start);
    size_t end = nl == std::string::npos ? result.text.size() : nl + 1;
    chunk.append(result.text, start, end - start);
    start = end;
    // Lines are gathered whole and sent once they exceed 1000 bytes, so a piece ends at a line
    // break or at the end of the text. Hex doubles the size: 1001 bytes travel as 2002 digits
    // after the 'O'.
    if (chunk.size() > 1000) {
      console(chunk);
      chunk.clear();
    }
  }
  if (!chunk.empty()) console(chunk);
  return "OK";
}

}  // namespace labsim::gdb
