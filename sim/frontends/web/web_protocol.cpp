// The page protocol: messages in to WebBoard commands, snapshots out as
// JSON changes.
#include "sim/frontends/web/web_protocol.h"
#include "sim/cpu/hex.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sim/devices/keypad.h"
#include "sim/env/json.h"
#include "sim/env/quote.h"
#include "sim/session/input_keys.h"
#include "sim/session/vcd.h"

namespace labsim::web {
namespace {


// How deep a page's message may nest (a message is one flat object with at
// most a list of names in it).
constexpr int kMaxDepth = 16;

// The message's member `name`, nullptr when absent.
const nlohmann::json* member(const nlohmann::json& msg, const char* name) {
  auto it = msg.find(name);
  return it == msg.end() ? nullptr : &*it;
}

// A whole number field of a message in [lo, hi].
std::optional<uint64_t> whole(const nlohmann::json& msg, const char* name, uint64_t lo, uint64_t hi) {
  const nlohmann::json* v = member(msg, name);
  if (!v || !v->is_number()) return std::nullopt;
  // Read as a double, so 3.0 passes as 3 while 3.5 is refused. That is exact only up to 2^53, and
  // the callers' upper limits stay below it.
  double d = v->get<double>();
  if (d != std::floor(d) || d < double(lo) || d > double(hi)) return std::nullopt;
  return static_cast<uint64_t>(d);
}

// Points into the message without a copy, so it lasts as long as `msg`. An empty string is not
// nullptr, which lets a caller tell "" from an absent field.
const std::string* text_field(const nlohmann::json& msg, const char* name) {
  const nlohmann::json* v = member(msg, name);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// The text of a page's message as JSON, or nullopt with the reason.
std::optional<nlohmann::json> parse_message(std::string_view text, std::string* error) {
  bool too_deep = false;
  nlohmann::json::parser_callback_t limit = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxDepth) too_deep = true;
    return !too_deep;
  };
  try {
    nlohmann::json doc = nlohmann::json::parse(text, limit);
    if (too_deep) {
      *error = "nested too deeply (at most " + std::to_string(kMaxDepth) + " levels)";
      return std::nullopt;
    }
    return doc;
  } catch (const nlohmann::json::parse_error& e) {
    if (too_deep) {
      *error = "nested too deeply (at most " + std::to_string(kMaxDepth) + " levels)";
    } else {
      const bool trailing = std::string_view(e.what()).find("end of input") != std::string_view::npos;
      if (text.empty()) *error = "the message is empty";
      else if (trailing) *error = "unexpected text after the message at byte " + std::to_string(e.byte);
      else *error = "it breaks off or goes wrong at byte " + std::to_string(e.byte);
    }
    return std::nullopt;
  } catch (const nlohmann::json::exception& e) {
    // The parser's other refusals: a number too large for a double
    // (1e999), even in a field no message reads, is out_of_range.
    if (e.id == 406) *error = "a number in it is too large";
    else *error = "it cannot be read as JSON";
    return std::nullopt;
  }
}

// Compact JSON for a WebSocket text message, which must be UTF-8: bytes
// that are no UTF-8 (a register name never has any; a symbol of a strange
// image might) become U+FFFD. nlohmann's own dump, without the reports'
// json_text() pass over the text, which tripled the cost of an update.
std::string compact(const JsonDoc& doc) { return doc.dump(-1, ' ', false, JsonDoc::error_handler_t::replace); }

// The locals pane's values: a node each, its members (a struct's fields, an
// array's first elements) nested.
JsonDoc value_nodes(const std::vector<DebugValue>& values) {
  JsonDoc list = JsonDoc::array();
  for (const DebugValue& v : values) {
    JsonDoc node = {{"name", v.name}, {"type", v.type}, {"value", v.value}};
    if (!v.members.empty()) node["members"] = value_nodes(v.members);
    list.push_back(std::move(node));
  }
  return list;
}

std::string reply_or_error(const std::string& why) { return why.empty() ? std::string() : Protocol::error(why); }

}  // namespace

// One hex digit holds four pixels, the leftmost in its high bit, with x and y counted from 1.
// Pixel x = 6 falls in digit 1 with the bit 8 >> 1 = 4. The width must be a multiple of 4, or the
// last pixels would have no digit.
std::string row_hex(const Display::Frame& frame, int y) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(Display::kWidth / 4, '0');
  for (int x = 1; x <= Display::kWidth; ++x) {
    if (frame.test(Display::bit_of(x, y))) {
      int i = (x - 1) / 4;
      // The digit already in the string is the running total: '8' is read back as 8, or-ed with 4,
      // and stored as 'c'.
      int nibble = (out[size_t(i)] <= '9' ? out[size_t(i)] - '0' : out[size_t(i)] - 'a' + 10) | (8 >> ((x - 1) % 4));
      out[size_t(i)] = kDigits[nibble];
    }
  }
  return out;
}

std::string Protocol::error(const std::string& message) {
  return compact(JsonDoc{{"type", "error"}, {"message", message}});
}

std::string Protocol::binary_refusal() {
  return error("binary messages are not understood: send JSON text messages such as {\"type\":\"run\"}");
}

std::string Protocol::hello() const {
  const Wiring& wi = board_.wiring();
  JsonDoc h;
  h["type"] = "hello";
  h["program"] = board_.program();
  h["wiring"] = {{"keypad", wi.keypad},       {"switches", wi.switches}, {"leds", wi.leds},
                 {"segment", wi.segment},     {"two_digit", wi.two_digit}, {"flipflop", wi.flipflop},
                 {"display", wi.display},     {"description", wi.description}};
  JsonDoc& keys = h["key_table"] = JsonDoc::array();
  for (uint8_t code : Keypad::kKeyTable) keys.push_back(unsigned(code));
  // The keyboard of the switches and the flip-flop buttons, as the terminal
  // UI has it.
  JsonDoc& switch_keys = h["switch_keys"] = JsonDoc::array();
  for (char c : kSwitchKeys) switch_keys.push_back(std::string(1, c));
  JsonDoc& flag_keys = h["flag_keys"] = JsonDoc::array();
  for (char c : kFlagKeys) flag_keys.push_back(std::string(1, c));
  char pace[32];
  std::snprintf(pace, sizeof pace, "%.6g", board_.pace().speed);
  h["pace"] = {{"speed", pace}, {"note", board_.pace().note}};
  h["max_speed"] = int64_t(Runner::kMaxSpeed);
  h["clock_hz"] = uint64_t(Runner::kClockHz);
  JsonDoc& functions = h["functions"] = JsonDoc::array();
  for (const FunctionInfo& f : board_.functions()) functions.push_back({{"name", f.name}, {"address", f.address}});
  h["objects"] = board_.objects();
  JsonDoc& irq = h["irq_lines"] = JsonDoc::array();
  for (const TraceIrqLine& l : trace_irq_lines()) irq.push_back(l.name);
  h["registers"] = periph_registers_json();
  return compact(h);
}

// --- the peripheral view and "who did this" --------------------------------

// The registers of the peripheral view, fixed for the run: [name, address,
// bits, phrase] each, in the order of the updates' values.
JsonDoc Protocol::periph_registers_json() const {
  JsonDoc list = JsonDoc::array();
  for (const NamedRegister* r : board_.periph_registers())
    list.push_back(JsonDoc::array({r->name, r->row->address, bits_of(r->row->width), r->row->phrase}));
  return list;
}

// The registers whose value changed since this client's last update:
// {"GPIOD_MODER": ["0x00005555", [[field, meaning, lsb, width], ...]], ...},
// or "" when none did.
std::string Protocol::periph_changes(const BoardSnapshot& snap, ClientView& view) const {
  const auto& regs = board_.periph_registers();
  if (view.periph.size() != regs.size()) view.periph.assign(regs.size(), std::string());
  JsonDoc changed = JsonDoc::object();
  for (size_t i = 0; i < regs.size() && i < snap.periph.size(); ++i) {
    const std::optional<uint32_t>& v = snap.periph[i];
    std::string key = v ? std::to_string(*v) : "-";
    if (view.periph[i] == key) continue;
    view.periph[i] = std::move(key);
    const RegisterInfo& row = *regs[i]->row;
    if (!v) {
      changed[regs[i]->name] = JsonDoc::array({nullptr, JsonDoc::array()});
      continue;
    }
    JsonDoc fields = JsonDoc::array();
    for (const RegisterField& f : decode_register(row, *v))
      fields.push_back(JsonDoc::array({f.name, f.meaning, f.lsb, f.width}));
    const unsigned digits = bytes_of(row.width) * 2;
    changed[regs[i]->name] = JsonDoc::array({digits == 8 ? hex32(*v) : digits == 4 ? hex16(*v) : hex8(*v), std::move(fields)});
  }
  return changed.empty() ? std::string() : compact(changed);
}

std::vector<std::string> Protocol::who(const nlohmann::json& msg) {
  const std::string* what = text_field(msg, "what");
  auto refuse = [](const std::string& why) { return std::vector<std::string>{error(why)}; };
  if (!what) return refuse("who needs \"what\": pixel, led, pin, register or memory");
  if (std::string why = board_.who_refusal(); !why.empty()) return refuse(why);
  std::optional<WhoDid> w;
  if (*what == "pixel") {
    auto x = whole(msg, "x", 1, Display::kWidth), y = whole(msg, "y", 1, Display::kHeight);
    if (!x || !y) return refuse("who of a pixel needs \"x\" (1 to 128) and \"y\" (1 to 64)");
    if (!board_.wiring().display) return refuse("no display on this board (wired as for " + board_.program() + ")");
    w = board_.who_pixel(int(*x), int(*y));
  } else if (*what == "led") {
    auto index = whole(msg, "index", 0, 7);
    if (!index) return refuse("who of an LED needs \"index\": an LED from 0 to 7");
    if (!board_.wiring().leds) return refuse("no LED bar on this board (wired as for " + board_.program() + ")");
    w = board_.who_led(unsigned(*index));
  } else if (*what == "pin") {
    const std::string* port = text_field(msg, "port");
    auto pin = whole(msg, "pin", 0, 15);
    if (!port || port->size() != 1 || (*port)[0] < 'A' || (*port)[0] > 'E' || !pin)
      return refuse("who of a pin needs \"port\" (A to E) and \"pin\" (0 to 15)");
    w = board_.who_pin((*port)[0], unsigned(*pin));
  } else if (*what == "register") {
    const std::string* name = text_field(msg, "name");
    if (!name || name->size() > 64) return refuse("who of a register needs \"name\": a register's name (GPIOD_MODER)");
    std::string why;
    w = board_.who_register(*name, &why);
    if (!w) return refuse(why);
  } else if (*what == "memory") {
    auto address = whole(msg, "address", 0, 0xFFFFFFFFu);
    if (!address) return refuse("who of memory needs \"address\": a byte's address");
    w = board_.who_memory(uint32_t(*address));
  } else {
    return refuse("who knows pixel, led, pin, register and memory, not " + quote_text(*what, 40));
  }
  JsonDoc r{{"type", "who"},         {"what", *what},           {"subject", w->subject},
            {"found", w->found},     {"cancelled", w->cancelled}, {"sentence", w->sentence}};
  if (w->found) {
    r["cycle"] = w->cycle;
    r["pc"] = w->pc;
    r["function"] = w->function;
    r["line"] = w->line;
    r["before"] = w->before;
    r["after"] = w->after;
    if (*what == "pixel") {
      r["caller"] = w->caller;
      r["caller_function"] = w->caller_function;
      r["caller_line"] = w->caller_line;
    }
  }
  return {compact(r)};
}

std::string Protocol::who_progress() const {
  const WebBoard::WhoProgress p = board_.who_progress();
  if (!p.searching) return "";
  return compact(JsonDoc{
      {"type", "who_progress"}, {"stretch", p.stretch}, {"stretches", p.stretches}, {"done", p.done}, {"total", p.total}});
}

std::string Protocol::message_type(std::string_view text) {
  std::string perr;
  std::optional<nlohmann::json> parsed = parse_message(text, &perr);
  if (!parsed || !parsed->is_object()) return "";
  const std::string* type = text_field(*parsed, "type");
  return type ? *type : "";
}

std::vector<std::string> Protocol::handle(std::string_view text, ClientView& view) {
  std::string perr;
  std::optional<nlohmann::json> parsed = parse_message(text, &perr);
  if (!parsed) return {error("not a JSON message: " + perr)};
  const nlohmann::json& msg = *parsed;
  if (!msg.is_object()) return {error("a message is a JSON object with a \"type\"")};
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
    const std::string why = t == "press" ? board_.press_key(unsigned(*key)) : board_.release_key(unsigned(*key));
    if (why.empty()) {
      const uint16_t bit = uint16_t(1u << *key);
      view.keys_down = t == "press" ? uint16_t(view.keys_down | bit) : uint16_t(view.keys_down & ~bit);
    }
    return done(why);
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
  if (t == "step_back") return done(board_.step_back());
  if (t == "step_back_frame") return done(board_.step_back_frame());
  if (t == "step_back_line") return done(board_.step_back_line());
  // The source view: steps by source line, a file of the line table by its
  // index (only those), the instructions of one of its lines.
  if (t == "step_line") return done(board_.source_step(SourceStepKind::kLine));
  if (t == "step_over_line") return done(board_.source_step(SourceStepKind::kOver));
  if (t == "step_out") return done(board_.source_step(SourceStepKind::kOut));
  if (t == "source") {
    auto file = whole(msg, "file", 0, 0xFFFFFFFFu);
    if (!file) return needs("\"file\": the number of a source file of the image");
    auto f = board_.source_file(uint32_t(*file));
    if (!f) return {error("the image has no source file number " + std::to_string(*file))};
    JsonDoc code = JsonDoc::array();
    for (const auto& [line, address] : f->code) code.push_back(JsonDoc::array({line, address}));
    JsonDoc reply{{"type", "source"}, {"file", *file}, {"name", f->name}, {"path", f->path}, {"code", std::move(code)}};
    if (f->text) reply["text"] = *f->text;
    else reply["error"] = f->error;
    return {compact(reply)};
  }
  if (t == "source_code") {
    auto file = whole(msg, "file", 0, 0xFFFFFFFFu);
    auto line = whole(msg, "line", 1, 0xFFFFFFFFu);
    if (!file || !line) return needs("\"file\" (a source file's number) and \"line\" (a line from 1)");
    std::string why;
    auto listing = board_.line_code(uint32_t(*file), uint32_t(*line), &why);
    if (!listing) return {error(why)};
    JsonDoc lines = JsonDoc::array();
    for (const DisasmLine& l : *listing) lines.push_back(JsonDoc::array({l.address, l.label, l.text}));
    return {compact(JsonDoc{{"type", "source_code"}, {"file", *file}, {"line", *line}, {"lines", std::move(lines)}})};
  }
  if (t == "go_to") {
    auto cycle = whole(msg, "cycle", 0, uint64_t(1) << 62);
    if (!cycle) return needs("\"cycle\": a cycle of the recorded run");
    return done(board_.go_to(*cycle));
  }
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
    const nlohmann::json* v = member(msg, "value");
    if (!v || !v->is_number()) return needs("\"value\": a factor, 1 real time, 0 as fast as possible");
    return done(board_.set_speed(v->get<double>()));
  }
  if (t == "break") {
    const nlohmann::json* on = member(msg, "on");
    if (!on || !on->is_boolean()) return needs("\"on\": true or false");
    uint32_t address = 0;
    if (const std::string* f = text_field(msg, "function")) {
      bool found = false;
      for (const FunctionInfo& fi : board_.functions())
        if (fi.name == *f) {
          address = fi.address;
          found = true;
        }
      if (!found) return {error("the program has no function named " + as_word(*f))};
    } else if (auto a = whole(msg, "address", 0, 0xFFFFFFFFu)) {
      address = uint32_t(*a);
    } else {
      return needs("\"address\" (a number) or \"function\" (a name)");
    }
    return done(board_.set_breakpoint(address, on->get<bool>()));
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
    return {compact(JsonDoc{{"type", "memory"}, {"at", *at}, {"address", address}, {"bytes", hex}})};
  }
  if (t == "watch") {
    const nlohmann::json* names = member(msg, "names");
    if (!names || !names->is_array()) return needs("\"names\": a list of symbol names");
    std::vector<std::string> list;
    for (const nlohmann::json& n : *names) {
      if (!n.is_string() || n.get_ref<const std::string&>().empty() || n.get_ref<const std::string&>().size() > 200)
        return needs("\"names\": a list of symbol names");
      list.push_back(n.get<std::string>());
    }
    return done(board_.set_watched(list));
  }
  if (t == "log") {
    const nlohmann::json* live = member(msg, "live");
    if (!live || !live->is_boolean()) return needs("\"live\": true or false");
    if (live->get<bool>() != view.log_live) {
      view.log_live = live->get<bool>();
      if (view.log_live) view.log_id = board_.open_log(view.log_filter);
      else board_.close_log(view.log_id);
      view.log_started = false;
    }
    return {};
  }
  if (t == "log_filter") {
    const std::string* f = text_field(msg, "text");
    if (!f || f->size() > 200) return needs("\"text\": part of a register's name (\"\" for all)");
    view.log_filter = *f;
    // The board filters before its ring, so that rare accesses are kept.
    if (view.log_live) board_.set_log_filter(view.log_id, view.log_filter);
    view.log_started = false;  // the newest matching lines again
    return {};
  }
  if (t == "frame") {
    auto number = whole(msg, "number", 1, uint64_t(1) << 52);
    if (!number) return needs("\"number\": a frame number from 1");
    auto frame = board_.history_frame(*number);
    if (!frame) return {error("frame " + std::to_string(*number) + " is not in the history")};
    JsonDoc rows = JsonDoc::array();
    for (int y = 1; y <= Display::kHeight; ++y) rows.push_back(row_hex(*frame, y));
    return {compact(JsonDoc{{"type", "frame"}, {"number", *number}, {"rows", std::move(rows)}})};
  }
  if (t == "who") return who(msg);
  if (t == "who_cancel") {
    board_.who_cancel();  // the search's own answer says it was cancelled
    return {};
  }
  return {error("unknown message type " + quote_text(t, 40))};
}

void Protocol::closed(ClientView& view) {
  if (view.log_live) board_.close_log(view.log_id);
  view.log_live = false;
  // A tab that closes with a key down lets it go, as a finger leaving the board.
  for (unsigned k = 0; k < 16; ++k)
    if ((view.keys_down >> k) & 1) board_.release_key(k);
  view.keys_down = 0;
}

std::string Protocol::update(const BoardSnapshot& snap, ClientView& view) {
  std::map<std::string, std::string> sections;
  {
    const Runner::Status& st = snap.status;
    char time[32], mhz[32], speed[32];
    std::snprintf(time, sizeof time, "%.6f", double(st.cycles) / Runner::kClockHz);
    std::snprintf(mhz, sizeof mhz, "%.1f", st.sim_mhz);
    std::snprintf(speed, sizeof speed, "%.6g", st.speed);
    sections["status"] = compact(JsonDoc{{"state", snap.state},
                                         {"cycles", st.cycles},
                                         {"instructions", st.instructions},
                                         {"time", time},
                                         {"mhz", mhz},
                                         {"speed", speed},
                                         {"paused", st.paused},
                                         {"debugger", st.debugger_halted},
                                         {"halt", halt_name(st.halt)},
                                         {"message", st.message},
                                         {"step", snap.step_note}});
  }
  {
    static const char* const kNames[16] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7",
                                           "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    JsonDoc r;
    for (unsigned n = 0; n < 16; ++n) r[kNames[n]] = hex32(snap.regs[n]);
    r["xpsr"] = hex32(snap.xpsr);
    std::string flags;
    flags += (snap.xpsr >> 31) & 1 ? 'N' : 'n';
    flags += (snap.xpsr >> 30) & 1 ? 'Z' : 'z';
    flags += (snap.xpsr >> 29) & 1 ? 'C' : 'c';
    flags += (snap.xpsr >> 28) & 1 ? 'V' : 'v';
    r["flags"] = flags;
    r["ipsr"] = snap.xpsr & 0x1FF;
    r["where"] = snap.pc_where;
    sections["regs"] = compact(r);
  }
  {
    const DeviceView& d = snap.devices;
    JsonDoc v = JsonDoc::object();
    if (d.has_leds) v["leds"] = hex8(d.leds);
    if (d.has_segment) {
      v["segment"] = hex8(d.segment);
      v["segment_char"] = std::string(1, d.segment_char);
    }
    if (d.has_two_digit) v["two_digit"] = hex8(d.two_digit);
    if (d.has_switches) v["switches"] = hex8(d.switches);
    if (d.has_keypad) v["keys_held"] = unsigned(d.keys_held);
    if (d.has_flipflop) v["flags"] = unsigned(d.flags);
    v["port_d"] = {{"mode", snap.port_d.mode}, {"odr", snap.port_d.odr}, {"idr", snap.port_d.idr}};
    v["port_e"] = {{"mode", snap.port_e.mode}, {"odr", snap.port_e.odr}, {"idr", snap.port_e.idr}};
    sections["devices"] = compact(v);
  }
  {
    JsonDoc lines = JsonDoc::array();
    for (const DisasmLine& l : snap.disasm) lines.push_back(JsonDoc::array({l.address, l.label, l.text}));
    // Without the pc (the registers carry it): the section changes only
    // when the code shown does, and the page keeps its lines in place.
    sections["disasm"] = compact(JsonDoc{{"lines", std::move(lines)}});
  }
  {
    JsonDoc vars = JsonDoc::array();
    for (const auto& [name, value] : snap.vars) vars.push_back(JsonDoc::array({name, value}));
    sections["vars"] = compact(vars);
  }
  // ---- locals: the frame at the pc and the globals, each value a node
  // {"name","type","value"} with its "members" (fields, elements) where it has them.
  {
    JsonDoc f = {{"function", snap.frame.function}, {"inlined_into", snap.frame.inlined_into}};
    if (snap.frame.cfa) f["cfa"] = hex32(*snap.frame.cfa);
    f["args"] = value_nodes(snap.frame.arguments);
    f["locals"] = value_nodes(snap.frame.locals);
    f["globals"] = value_nodes(snap.globals);
    sections["locals"] = compact(f);
  }
  sections["breakpoints"] = compact(JsonDoc(snap.breakpoints));
  // The source view's line of the pc (the page asks for a file's text once).
  sections["source"] = compact(JsonDoc{{"file", snap.source_file}, {"line", snap.source_line}});
  // The recorded run for the timeline: from its oldest moment to the
  // present, and the cycle the board stands at.
  sections["history"] = compact(JsonDoc{{"begin", snap.history.begin},
                                        {"end", snap.history.end},
                                        {"now", snap.history.now}});
  sections["frames"] = compact(JsonDoc{{"total", snap.frames}, {"kept", snap.frames_kept}});
  // The run's warnings (unlisted registers, display misuse, ...) as the
  // report gives them; the page lists them in its warnings panel.
  sections["warnings"] = compact(JsonDoc(snap.warnings));
  // The peripheral view: only the registers that changed, whatever the sections say.
  const std::string periph = periph_changes(snap, view);

  std::string body;
  for (const auto& [name, text] : sections) {
    auto it = view.sections.find(name);
    if (it != view.sections.end() && it->second == text) continue;
    body += ",\"" + name + "\":" + text;
    view.sections[name] = text;
  }
  if (!periph.empty()) body += ",\"periph\":" + periph;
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
  auto log = view.log_live ? snap.logs.find(view.log_id) : snap.logs.end();
  if (log != snap.logs.end()) {
    const LogSlice& slice = log->second;  // filtered as the accesses came
    uint64_t from = std::max(view.log_started ? view.log_seq : 0, slice.first);
    std::vector<const LogEntry*> lines;
    // Newest first, so that the limit keeps the newest, then put in order.
    for (uint64_t q = slice.next; q > from && lines.size() < kMaxLogLines;)
      lines.push_back(&slice.entries[size_t(--q - slice.first)]);
    bool reset = !view.log_started;
    view.log_started = true;
    view.log_seq = slice.next;
    if (!lines.empty() || reset) {
      JsonDoc out = JsonDoc::array();
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const LogEntry& e = **it;
        out.push_back(JsonDoc::array({e.cycle, e.pc, e.write, unsigned(e.width), e.address, e.value, e.name}));
      }
      body += ",\"log\":" + compact(JsonDoc{{"reset", reset}, {"lines", std::move(out)}});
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
