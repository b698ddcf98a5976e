// The page's protocol over the WebSocket: JSON text messages in (inputs,
// run control, breakpoints, memory, variables, log filter, history frames),
// JSON text messages out (a hello with what is fixed for the run, updates
// with what changed since the client's last update, replies and errors).
// The transport calls it; it calls only the WebBoard adapter.
//
// In:  {"type":"press","key":6}  {"type":"release","key":6}
//      {"type":"switch","index":3}  {"type":"switches","value":90}
//      {"type":"flag","button":0}
//      {"type":"run"} {"type":"pause"} {"type":"step"} {"type":"step_over"}
//      {"type":"run_to","function":"main"} {"type":"restart"}
//      {"type":"speed","value":0.0025}      (0: as fast as possible)
//      {"type":"break","address":536871000,"on":true}  or "function":"name"
//      {"type":"memory","at":"0x20000000"|"symbol","length":64}
//      {"type":"watch","names":["count"]}
//      {"type":"log","live":true}            (the live access log on or off)
//      {"type":"log_filter","text":"port D"}
//      {"type":"frame","number":12}           (a frame of the history)
//      {"type":"who","what":"pixel","x":10,"y":20}   (who did this: also
//        "led" with "index", "pin" with "port" and "pin", "register" with
//        "name" (GPIOD_MODER), "memory" with "address")
//      {"type":"who_cancel"}                  (ends the search under way: its
//        "who" answer has "cancelled": true)
//      {"type":"step_line"} {"type":"step_over_line"} {"type":"step_out"}
//      {"type":"source","file":0}             (a source file of the line table)
//      {"type":"source_code","file":0,"line":12}  (the instructions of a line)
// Out: {"type":"hello",...} {"type":"update",...} {"type":"memory",...}
//      {"type":"frame",...} {"type":"who",...} {"type":"source",...}
//      {"type":"source_code",...} {"type":"error","message":"..."}
//      {"type":"who_progress","stretch":3,"stretches":40,"done":N,"total":M}
//        (while a who-did search runs, in place of the updates)
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/env/json.h"
#include "sim/frontends/web/web_board.h"

namespace labsim::web {

// What one client was last sent, so that updates carry only changes.
struct ClientView {
  std::optional<Display::Frame> screen;
  std::map<std::string, std::string> sections;
  uint64_t log_seq = 0;
  uint64_t trace_seq = 0;
  bool log_started = false;
  bool log_live = false;
  unsigned log_id = 0;  // the board's log of this client while live
  std::string log_filter;
  uint16_t keys_down = 0;  // bit k: key k pressed by this client and not yet released
  // The peripheral view as last sent, one text per register of
  // WebBoard::periph_registers(): an update carries those that changed.
  std::vector<std::string> periph;
};

class Protocol {
 public:
  static constexpr size_t kMaxLogLines = 64;       // per update
  static constexpr size_t kMaxTraceEvents = 2048;  // per update: the newest; the VCD download has them all

  explicit Protocol(WebBoard& board) : board_(board) {}

  std::string hello() const;
  // One text message from a client: the replies to send it (an error for a
  // message it does not understand; the run goes on either way).
  std::vector<std::string> handle(std::string_view text, ClientView& view);
  // A binary message: the error that refuses it.
  static std::string binary_refusal();
  static std::string error(const std::string& message);
  // The update from a snapshot for this client, with only what changed
  // since its last one; "" when nothing did.
  std::string update(const BoardSnapshot& snap, ClientView& view);
  // The client has gone: what it asked for ends (the live access log).
  void closed(ClientView& view);

  // How far the who-did search under way has got, as a who_progress
  // message; "" when none runs. From any thread.
  std::string who_progress() const;
  // A message's "type" ("" when it has none), for the transport to route.
  static std::string message_type(std::string_view text);

 private:
  // The peripheral view and "who did this" (their own part of web_protocol.cpp).
  JsonDoc periph_registers_json() const;
  std::string periph_changes(const BoardSnapshot& snap, ClientView& view) const;
  std::vector<std::string> who(const nlohmann::json& msg);

  WebBoard& board_;
};

// Row y (from 1) of a frame as 32 hex digits: pixel x (from 1) is bit
// 3 - (x - 1) % 4 of digit (x - 1) / 4, so the leftmost pixel is the first
// digit's high bit.
std::string row_hex(const Display::Frame& frame, int y);

}  // namespace labsim::web
