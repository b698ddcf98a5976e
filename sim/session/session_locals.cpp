// The session's source-level views: the image's debug information
// (debug_info.h) read against the machine as it is, for the faces' locals
// and globals, their watched variables and the report's "values".
#include "sim/env/json.h"
#include "sim/session/session.h"

namespace labsim {

DebugTarget debug_target(Machine& machine) {
  DebugTarget t;
  t.reg = [&machine](unsigned n) { return n < 16 ? machine.cpu().reg(n) : 0u; };
  t.read = [&machine](uint32_t addr, uint32_t len, uint8_t* out) {
    for (uint32_t i = 0; i < len; ++i) {
      const BusResult r = machine.bus().peek(addr + i, Width::k8);
      if (r.fault != Fault::kNone) return false;
      out[i] = static_cast<uint8_t>(r.value);
    }
    return true;
  };
  return t;
}

const DebugInfo& Session::debug_info() {
  std::call_once(debug_read_, [this] { debug_ = std::make_unique<DebugInfo>(machine_->image()); });
  return *debug_;
}

DebugFrame Session::current_frame() {
  const DebugInfo& info = debug_info();
  return runner_.with_machine([&](Machine& m) { return info.frame(debug_target(m)); });
}

std::vector<DebugValue> Session::globals_view() {
  const DebugInfo& info = debug_info();
  return runner_.with_machine([&](Machine& m) { return info.globals(debug_target(m)); });
}

std::optional<DebugValue> Session::variable(const std::string& name) {
  const DebugInfo& info = debug_info();
  return runner_.with_machine([&](Machine& m) { return info.variable(name, debug_target(m)); });
}

namespace {

// {"type": "OBJECT", "value": "{geo = ..., ...}", "fields": {"geo": {...}, ...}},
// an array's "elements" in a list.
JsonDoc value_json(const DebugValue& v) {
  JsonDoc j = {{"type", v.type}, {"value", v.value}};
  if (v.members.empty()) return j;
  const bool array = v.members.front().name.rfind('[', 0) == 0;
  JsonDoc& members = j[array ? "elements" : "fields"] = array ? JsonDoc::array() : JsonDoc::object();
  for (const DebugValue& m : v.members) {
    if (array) members.push_back(value_json(m));
    else members[m.name] = value_json(m);
  }
  return j;
}

}  // namespace

std::string Session::with_values(const std::string& report, const std::vector<std::string>& symbols) {
  JsonDoc j = JsonDoc::parse(report, nullptr, false);
  if (j.is_discarded()) return report;
  JsonDoc& values = j["values"] = JsonDoc::object();
  for (const std::string& name : symbols) {
    JsonDoc& v = values[name];  // null where the debug information has no such variable
    if (const auto value = variable(name)) v = value_json(*value);
  }
  return json_text(j);
}

}  // namespace labsim
