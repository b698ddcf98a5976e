// The session's commands over the run's history: reverse execution and
// "who did this" (history.h), each with the runner paused.
#include <cctype>
#include <charconv>
#include <cstdio>

#include "sim/cpu/hex.h"
#include "sim/env/json.h"
#include "sim/env/quote.h"

#include "sim/session/session.h"

namespace labsim {

namespace {

// One of History's backward searches, with the runner paused and the
// search telling `progress` (or nobody) how far it has got.
template <typename Search>
History::Change search_history(Runner& runner, History& history, History::SearchProgress* progress,
                               Search&& search) {
  runner.pause();
  return runner.with_machine([&](Machine&) {
    history.set_search_progress(progress);
    History::Change c = search();
    history.set_search_progress(nullptr);
    return c;
  });
}

}  // namespace

bool Session::step_back() {
  lift_temporary();
  runner_.pause();
  return runner_.with_machine([&](Machine&) { return history_.step_back(); });
}

History::BackStop Session::continue_back() {
  lift_temporary();
  runner_.pause();
  return runner_.with_machine([&](Machine&) { return history_.continue_back(); });
}

std::string Session::go_to_cycle(uint64_t cycle) {
  lift_temporary();
  runner_.pause();
  return runner_.with_machine([&](Machine&) {
    std::string error;
    history_.go_to(cycle, &error);
    return error;
  });
}

History::Change Session::who_wrote(uint32_t addr, uint32_t len, History::SearchProgress* progress) {
  return search_history(runner_, history_, progress, [&] { return history_.last_write(addr, len); });
}

History::Change Session::who_set_pin(char port, unsigned pin, History::SearchProgress* progress) {
  return search_history(runner_, history_, progress, [&] { return history_.last_pin(port, pin); });
}

History::Change Session::who_lit(int x, int y, History::SearchProgress* progress) {
  return search_history(runner_, history_, progress, [&] { return history_.last_pixel(x, y); });
}

std::string Session::describe_change(const History::Change& c) {
  if (!c.found) {
    // Since the run began, or since the oldest moment still kept.
    const HistoryFigures f = history_figures();
    if (f.moments == 0) return "the run is not recorded, so nothing can tell what changed it";
    if (f.begin == 0) return "nothing changed it since the start of the recording";
    return "nothing changed it in the kept history: what did is older than the kept history, which begins at cycle " +
           std::to_string(f.begin);
  }
  const std::string values = c.offset != 0 ? " (byte " + std::to_string(c.offset) + " on: " + hex(c.before) + " -> " +
                                                  hex(c.after) + ")"
                                            : " (" + hex(c.before) + " -> " + hex(c.after) + ")";
  return "the instruction at " + describe_address(c.pc) + " in cycle " + std::to_string(c.cycle) + values;
}

namespace {

std::optional<uint64_t> number(std::string_view w) {
  if (w.empty()) return std::nullopt;
  int base = 10;
  if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
    w.remove_prefix(2);
    base = 16;
  }
  uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(w.data(), w.data() + w.size(), v, base);
  if (ec != std::errc() || ptr != w.data() + w.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string Session::who_did(const std::vector<std::string_view>& words) {
  const std::string cmd = words.empty() ? "" : std::string(words[0]);
  if (cmd == "who-wrote") {
    if (words.size() < 2) return "who-wrote takes an address or a symbol: who-wrote 0x40020C14, who-wrote ballobject";
    uint32_t addr = 0, len = 0;
    if (const auto n = number(words[1]); n && *n <= 0xFFFFFFFFu) {
      addr = static_cast<uint32_t>(*n);
      len = 1;
    } else if (const Symbol* s = machine_->image().find(std::string(words[1]))) {
      addr = s->address & (s->function ? ~1u : ~0u);
      len = s->size == 0 ? 4 : s->size;
    } else {
      return "no symbol or address " + as_word(words[1]);
    }
    if (words.size() >= 3) {
      const auto n = number(words[2]);
      if (!n || *n == 0 || *n > History::kMaxWatched) {
        return "who-wrote's length is 1 to " + std::to_string(History::kMaxWatched) + " bytes, not " + as_word(words[2]);
      }
      len = static_cast<uint32_t>(*n);
    }
    len = std::min<uint32_t>(len, History::kMaxWatched);
    return describe_change(who_wrote(addr, len));
  }
  if (cmd == "who-lit") {
    const auto x = words.size() >= 3 ? number(words[1]) : std::nullopt;
    const auto y = words.size() >= 3 ? number(words[2]) : std::nullopt;
    if (!x || !y || *x < 1 || *x > 128 || *y < 1 || *y > 64) return "who-lit takes a pixel: X 1-128, Y 1-64 (who-lit 10 20)";
    const History::Change c = who_lit(static_cast<int>(*x), static_cast<int>(*y));
    if (!c.found) return describe_change(c);
    return "the display call at " + describe_address(c.pc) + ", called from " + describe_address(c.lr) + ", in cycle " +
           std::to_string(c.cycle) + (c.after ? " (set)" : " (cleared)");
  }
  if (cmd == "who-pin") {
    const char port = words.size() >= 3 && words[1].size() == 1 ? static_cast<char>(std::toupper(words[1][0])) : 0;
    const auto pin = words.size() >= 3 ? number(words[2]) : std::nullopt;
    if (port < 'A' || port > 'E' || !pin || *pin > 15) return "who-pin takes a port A-E and a pin 0-15 (who-pin D 3)";
    return describe_change(who_set_pin(port, static_cast<unsigned>(*pin)));
  }
  return "unknown command " + as_word(cmd);
}

std::string Session::with_writers(const std::string& report, const std::vector<std::string>& symbols) {
  JsonDoc j = JsonDoc::parse(report, nullptr, false);
  if (j.is_discarded()) return report;
  JsonDoc& writers = j["writers"] = JsonDoc::object();
  for (const std::string& name : symbols) {
    JsonDoc& w = writers[name];  // null unless an instruction of the history changed it
    const Symbol* s = machine_->image().find(name);
    if (!s) continue;
    const uint32_t len = std::clamp<uint32_t>(s->size == 0 ? 4 : s->size, 1, History::kMaxWatched);
    const History::Change c = who_wrote(s->address & (s->function ? ~1u : ~0u), len);
    if (!c.found) continue;
    std::string function = symbolize(c.pc);
    if (const size_t plus = function.find('+'); plus != std::string::npos) function.resize(plus);
    w = {{"cycle", c.cycle}, {"pc", c.pc}, {"function", function}, {"line", lines().where(c.pc)}};
  }
  return json_text(j);
}

Session::HistoryFigures Session::history_figures() {
  return runner_.with_machine([&](Machine& m) {
    HistoryFigures f;
    f.begin = history_.begin();
    f.end = std::max(history_.end(), m.cycles());
    f.now = m.cycles();
    f.moments = history_.moments();
    f.inputs = history_.inputs();
    f.bytes = history_.bytes();
    f.budget = history_.budget();
    return f;
  });
}

std::string Session::start_recording(const std::string& path) {
  return runner_.with_machine([&](Machine& m) {
    std::string err = recording_.open(path, m.image().path());
    if (!err.empty()) return err;
    for (const ScriptEvent& ev : armed_) {
      HistoryInput in;
      in.event = ev;
      recording_.add(ev.cycle, in, true);
    }
    recording_.reached(m.cycles());
    return std::string();
  });
}

std::string Session::stop_recording() {
  return runner_.with_machine([&](Machine& m) {
    recording_.reached(std::max(history_.end(), m.cycles()));
    return recording_.close();
  });
}

void Session::set_history(bool on) {
  runner_.with_machine([&](Machine&) { history_.set_enabled(on); });
}

}  // namespace labsim
