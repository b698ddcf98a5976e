// The page protocol: messages in to WebBoard commands, snapshots out as
// JSON changes.
#include "sim/frontends/web/web_protocol.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sim/devices/keypad.h"
#include "sim/env/json.h"
#include "sim/frontends/web/web_json.h"
#include "sim/session/vcd.h"

namespace labsim::web {
namespace {

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

std::string hex8(uint32_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", v & 0xFF);
  return buf;
}

// A whole number field of a message in [lo, hi].
std::optional<uint64_t> whole(const JsonValue& msg, const char* name, uint64_t lo, uint64_t hi) {
  const JsonValue* v = msg.find(name);
  if (!v || v->type != JsonValue::Type::kNumber) return std::nullopt;
  double d = v->number;
  if (d != std::floor(d) || d < double(lo) || d > double(hi)) return std::nullopt;
  return static_cast<uint64_t>(d);
}

const std::string* text_field(const JsonValue& msg, const char* name) {
  const JsonValue* v = msg.find(name);
  return v && v->type == JsonValue::Type::kString ? &v->string : nullptr;
}

std::string reply_or_error(const std::string& why) { return why.empty() ? std::string() : Protocol::error(why); }

}  // namespace

std::string row_hex(const Display::Frame& frame, int y) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(Display::kWidth / 4, '0');
  for (int x = 1; x <= Display::kWidth; ++x) {
    if (frame.test(Display::bit_of(x, y))) {
      int i = (x - 1) / 4;
      int nibble = (out[size_t(i)] <= '9' ? out[size_t(i)] - '0' : out[size_t(i)] - 'a' + 10) | (8 >> ((x - 1) % 4));
      out[size_t(i)] = kDigits[nibble];
    }
  }
  return out;
}

std::string Protocol::error(const std::string& message) {
  JsonWriter w(false);
  w.begin_object().key("type").value("error").key("message").value(message).end_object();
  return w.str();
}

std::string Protocol::binary_refusal() {
  return error("binary messages are not understood: send JSON text messages such as {\"type\":\"run\"}");
}

std::string Protocol::hello() const {
  JsonWriter w(false);
  const Wiring& wi = board_.wiring();
  w.begin_object().key("type").value("hello").key("program").value(board_.program());
  w.key("wiring").begin_object()
      .key("keypad").value(wi.keypad).key("switches").value(wi.switches).key("leds").value(wi.leds)
      .key("segment").value(wi.segment).key("two_digit").value(wi.two_digit)
      .key("flipflop").value(wi.flipflop).key("display").value(wi.display)
      .key("description").value(wi.description)
      .end_object();
  w.key("key_table").begin_array();
  for (uint8_t code : Keypad::kKeyTable) w.value(unsigned(code));
  w.end_array();
  char pace[32];
  std::snprintf(pace, sizeof pace, "%.6g", board_.pace().speed);
  w.key("pace").begin_object().key("speed").value(std::string_view(pace)).key("note").value(board_.pace().note).end_object();
  w.key("max_speed").value(int64_t(Runner::kMaxSpeed));
  w.key("clock_hz").value(uint64_t(Runner::kClockHz));
  w.key("functions").begin_array();
  for (const FunctionInfo& f : board_.functions()) {
    w.begin_object().key("name").value(f.name).key("address").value(f.address).end_object();
  }
  w.end_array();
  w.key("objects").begin_array();
  for (const std::string& o : board_.objects()) w.value(o);
  w.end_array();
  w.key("irq_lines").begin_array();
  for (const TraceIrqLine& l : trace_irq_lines()) w.value(l.name);
  w.end_array();
  w.end_object();
  return w.str();
}

std::vector<std::string> Protocol::handle(std::string_view text, ClientView& view) {
  std::string perr;
  std::optional<JsonValue> parsed = parse_json(text, &perr);
  if (!parsed) return {error("not a JSON message: " + perr)};
  const JsonValue& msg = *parsed;
  if (msg.type != JsonValue::Type::kObject) return {error("a message is a JSON object with a \"type\"")};
  const std::string* type = text_field(msg, "type");
  if (!type) return {error("a message needs a \"type\" string")};
  const std::string& t = *type;
  auto needs = [&](const std::string& what) { return std::vector<std::string>{error(t + " needs " + what)}; };
  auto done = [](const std::string& why) {
    std::string r = reply_or_error(why);
    return r.empty() ? std::vector<std::string>{} : std::vector<std::string>{r};
  };

  if (t == "press" || t == "release") {
    auto key = whole(msg, "key", 0, 15);
    if (!key) return needs("\"key\": a key code from 0 to 15");
    return done(t == "press" ? board_.press_key(unsigned(*key)) : board_.release_key(unsigned(*key)));
  }
  if (t == "switch") {
    auto index = whole(msg, "index", 0, 7);
    if (!index) return needs("\"index\": a switch from 0 to 7");
    return done(board_.toggle_switch(unsigned(*index)));
  }
  if (t == "switches") {
    auto value = whole(msg, "value", 0, 255);
    if (!value) return needs("\"value\": a byte from 0 to 255");
    return done(board_.set_switches(unsigned(*value)));
  }
  if (t == "flag") {
    auto button = whole(msg, "button", 0, 2);
    if (!button) return needs("\"button\": a flip-flop button from 0 to 2");
    return done(board_.press_flag(unsigned(*button)));
  }
  if (t == "run") return done(board_.run());
  if (t == "pause") return done(board_.pause());
  if (t == "step") return done(board_.step());
  if (t == "step_over") return done(board_.step_over());
  if (t == "restart") {
    view.screen.reset();
    return done(board_.restart());
  }
  if (t == "run_to") {
    const std::string* f = text_field(msg, "function");
    if (!f) return needs("\"function\": a function's name");
    return done(board_.run_to(*f));
  }
  if (t == "speed") {
    const JsonValue* v = msg.find("value");
    if (!v || v->type != JsonValue::Type::kNumber) return needs("\"value\": a factor, 1 real time, 0 as fast as possible");
    return done(board_.set_speed(v->number));
  }
  if (t == "break") {
    const JsonValue* on = msg.find("on");
    if (!on || on->type != JsonValue::Type::kBool) return needs("\"on\": true or false");
    uint32_t address = 0;
    if (const std::string* f = text_field(msg, "function")) {
      bool found = false;
      for (const FunctionInfo& fi : board_.functions())
        if (fi.name == *f) {
          address = fi.address;
          found = true;
        }
      if (!found) return {error("the program has no function named " + *f)};
    } else if (auto a = whole(msg, "address", 0, 0xFFFFFFFFu)) {
      address = uint32_t(*a);
    } else {
      return needs("\"address\" (a number) or \"function\" (a name)");
    }
    return done(board_.set_breakpoint(address, on->boolean));
  }
  if (t == "memory") {
    const std::string* at = text_field(msg, "at");
    auto length = whole(msg, "length", 1, 4096);
    if (!at || !length) return needs("\"at\" (0x... or a symbol) and \"length\" (1 to 4096 bytes)");
    uint32_t address = 0;
    std::string why;
    auto bytes = board_.memory(*at, unsigned(*length), &address, &why);
    if (!bytes) return {error(why)};
    std::string hex;
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned char c : *bytes) {
      hex += kDigits[c >> 4];
      hex += kDigits[c & 15];
    }
    JsonWriter w(false);
    w.begin_object().key("type").value("memory").key("at").value(*at).key("address").value(address)
        .key("bytes").value(hex).end_object();
    return {w.str()};
  }
  if (t == "watch") {
    const JsonValue* names = msg.find("names");
    if (!names || names->type != JsonValue::Type::kArray) return needs("\"names\": a list of symbol names");
    std::vector<std::string> list;
    for (const JsonValue& n : names->items) {
      if (n.type != JsonValue::Type::kString || n.string.empty() || n.string.size() > 200)
        return needs("\"names\": a list of symbol names");
      list.push_back(n.string);
    }
    return done(board_.set_watched(list));
  }
  if (t == "log") {
    const JsonValue* live = msg.find("live");
    if (!live || live->type != JsonValue::Type::kBool) return needs("\"live\": true or false");
    if (live->boolean != view.log_live) {
      view.log_live = live->boolean;
      board_.want_log(view.log_live);
      view.log_started = false;
    }
    return {};
  }
  if (t == "log_filter") {
    const std::string* f = text_field(msg, "text");
    if (!f || f->size() > 200) return needs("\"text\": part of a register's name (\"\" for all)");
    view.log_filter = *f;
    view.log_started = false;  // the newest matching lines again
    return {};
  }
  if (t == "frame") {
    auto number = whole(msg, "number", 1, uint64_t(1) << 52);
    if (!number) return needs("\"number\": a frame number from 1");
    auto frame = board_.history_frame(*number);
    if (!frame) return {error("frame " + std::to_string(*number) + " is not in the history")};
    JsonWriter w(false);
    w.begin_object().key("type").value("frame").key("number").value(*number).key("rows").begin_array();
    for (int y = 1; y <= Display::kHeight; ++y) w.value(row_hex(*frame, y));
    w.end_array().end_object();
    return {w.str()};
  }
  std::string shown = t.size() > 40 ? t.substr(0, 40) + "..." : t;
  return {error("unknown message type \"" + shown + "\"")};
}

void Protocol::closed(ClientView& view) {
  if (view.log_live) board_.want_log(false);
  view.log_live = false;
}

std::string Protocol::update(const BoardSnapshot& snap, ClientView& view) {
  std::map<std::string, std::string> sections;
  {
    const Runner::Status& s = snap.status;
    JsonWriter w(false);
    char buf[64];
    w.begin_object().key("state").value(snap.state).key("cycles").value(s.cycles)
        .key("instructions").value(s.instructions);
    std::snprintf(buf, sizeof buf, "%.6f", double(s.cycles) / Runner::kClockHz);
    w.key("time").value(std::string_view(buf));
    std::snprintf(buf, sizeof buf, "%.1f", s.sim_mhz);
    w.key("mhz").value(std::string_view(buf));
    std::snprintf(buf, sizeof buf, "%.6g", s.speed);
    w.key("speed").value(std::string_view(buf));
    w.key("paused").value(s.paused).key("debugger").value(s.debugger_halted)
        .key("halt").value(halt_name(s.halt)).key("message").value(s.message).end_object();
    sections["status"] = w.str();
  }
  {
    JsonWriter w(false);
    w.begin_object();
    static const char* const kNames[16] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7",
                                           "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    for (unsigned r = 0; r < 16; ++r) w.key(kNames[r]).value(hex32(snap.regs[r]));
    w.key("xpsr").value(hex32(snap.xpsr));
    std::string flags;
    flags += (snap.xpsr >> 31) & 1 ? 'N' : 'n';
    flags += (snap.xpsr >> 30) & 1 ? 'Z' : 'z';
    flags += (snap.xpsr >> 29) & 1 ? 'C' : 'c';
    flags += (snap.xpsr >> 28) & 1 ? 'V' : 'v';
    w.key("flags").value(flags).key("ipsr").value(snap.xpsr & 0x1FF).key("where").value(snap.pc_where);
    w.end_object();
    sections["regs"] = w.str();
  }
  {
    const DeviceView& d = snap.devices;
    JsonWriter w(false);
    w.begin_object();
    if (d.has_leds) w.key("leds").value(hex8(d.leds));
    if (d.has_segment) w.key("segment").value(hex8(d.segment)).key("segment_char").value(std::string(1, d.segment_char));
    if (d.has_two_digit) w.key("two_digit").value(hex8(d.two_digit));
    if (d.has_switches) w.key("switches").value(hex8(d.switches));
    if (d.has_keypad) w.key("keys_held").value(unsigned(d.keys_held));
    if (d.has_flipflop) w.key("flags").value(unsigned(d.flags));
    w.key("port_d").begin_object().key("mode").value(snap.port_d.mode).key("odr").value(snap.port_d.odr)
        .key("idr").value(snap.port_d.idr).end_object();
    w.key("port_e").begin_object().key("mode").value(snap.port_e.mode).key("odr").value(snap.port_e.odr)
        .key("idr").value(snap.port_e.idr).end_object();
    w.end_object();
    sections["devices"] = w.str();
  }
  {
    JsonWriter w(false);
    w.begin_object().key("pc").value(snap.regs[15]).key("lines").begin_array();
    for (const DisasmLine& l : snap.disasm) {
      w.begin_array().value(l.address).value(l.label).value(l.text).end_array();
    }
    w.end_array().end_object();
    sections["disasm"] = w.str();
  }
  {
    JsonWriter w(false);
    w.begin_array();
    for (const auto& [name, value] : snap.vars) w.begin_array().value(name).value(value).end_array();
    w.end_array();
    sections["vars"] = w.str();
  }
  {
    JsonWriter w(false);
    w.begin_array();
    for (uint32_t b : snap.breakpoints) w.value(b);
    w.end_array();
    sections["breakpoints"] = w.str();
  }
  {
    JsonWriter w(false);
    w.begin_object().key("total").value(snap.frames).key("kept").value(snap.frames_kept).end_object();
    sections["frames"] = w.str();
  }

  std::string body;
  for (const auto& [name, text] : sections) {
    auto it = view.sections.find(name);
    if (it != view.sections.end() && it->second == text) continue;
    body += ",\"" + name + "\":" + text;
    view.sections[name] = text;
  }
  // The display as the rows that changed since the client's last picture.
  {
    std::string rows;
    for (int y = 1; y <= Display::kHeight; ++y) {
      bool changed = !view.screen;
      if (!changed) {
        for (int x = 1; x <= Display::kWidth && !changed; ++x)
          changed = view.screen->test(Display::bit_of(x, y)) != snap.screen.test(Display::bit_of(x, y));
      }
      if (!changed) continue;
      if (!rows.empty()) rows += ',';
      rows += "[" + std::to_string(y) + ",\"" + row_hex(snap.screen, y) + "\"]";
    }
    if (!rows.empty()) body += ",\"display\":[" + rows + "]";
    view.screen = snap.screen;
  }
  // New access-log lines (the newest few first time and after a new filter).
  if (view.log_live) {
    uint64_t from = std::max(view.log_started ? view.log_seq : 0, snap.log_first);
    std::vector<const LogEntry*> lines;
    // Newest first, so that the limit keeps the newest, then put in order.
    for (uint64_t q = snap.log_next; q > from && lines.size() < kMaxLogLines;) {
      const LogEntry& e = snap.log[size_t(--q - snap.log_first)];
      if (view.log_filter.empty() || e.name.find(view.log_filter) != std::string::npos) lines.push_back(&e);
    }
    bool reset = !view.log_started;
    view.log_started = true;
    view.log_seq = snap.log_next;
    if (!lines.empty() || reset) {
      JsonWriter w(false);
      w.begin_object().key("reset").value(reset).key("lines").begin_array();
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const LogEntry& e = **it;
        w.begin_array().value(e.cycle).value(e.pc).value(e.write).value(unsigned(e.width)).value(e.address)
            .value(e.value).value(e.name).end_array();
      }
      w.end_array().end_object();
      body += ",\"log\":" + w.str();
    }
  }
  // Pin changes for the logic analyzer: the newest that the client has not had.
  {
    uint64_t from = std::max(view.trace_seq, snap.trace_first);
    if (snap.trace_next - from > kMaxTraceEvents) from = snap.trace_next - kMaxTraceEvents;
    view.trace_seq = snap.trace_next;
    std::string list;
    for (uint64_t q = from; q < snap.trace_next; ++q) {
      const PinEvent& e = snap.trace[size_t(q - snap.trace_first)];
      if (!list.empty()) list += ',';
      list += "[" + std::to_string(e.cycle) + "," + std::to_string(int(e.kind)) + "," + std::to_string(e.line) + "," +
              std::to_string(e.value) + "]";
    }
    std::string now_text = std::to_string(snap.now);
    if (!list.empty() || view.sections["trace_now"] != now_text) {
      body += ",\"trace\":{\"now\":" + now_text + ",\"events\":[" + list + "]}";
      view.sections["trace_now"] = now_text;
    }
  }
  if (body.empty()) return "";
  return "{\"type\":\"update\"" + body + "}";
}

}  // namespace labsim::web
