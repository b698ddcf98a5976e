// The session's recording as a script.
#include "sim/session/recording.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/env/quote.h"

namespace labsim {

std::string script_action(const ScriptEvent& e) {
  char buf[32];
  switch (e.kind) {
    case ScriptEvent::Kind::kPress: std::snprintf(buf, sizeof buf, "press %X", e.value); break;
    case ScriptEvent::Kind::kRelease: std::snprintf(buf, sizeof buf, "release %X", e.value); break;
    case ScriptEvent::Kind::kSwitches: std::snprintf(buf, sizeof buf, "switches 0x%02x", e.value); break;
    case ScriptEvent::Kind::kFlag: std::snprintf(buf, sizeof buf, "flag %u", e.value); break;
  }
  return buf;
}

std::string Recording::open(const std::string& path, const std::string& image) {
  path_ = path;
  image_ = image;
  lines_.clear();
  open_ = true;
  error_.clear();
  const std::string err = write();
  if (!err.empty()) open_ = false;
  return err;
}

void Recording::add(uint64_t cycle, const HistoryInput& in, bool scripted) {
  if (!open_) return;
  Line l{cycle, scripted, seq_++, "", ""};
  char buf[96];
  switch (in.kind) {
    case HistoryInput::Kind::kBoard: l.action = script_action(in.event); break;
    case HistoryInput::Kind::kMemory:
      std::snprintf(buf, sizeof buf, "the debugger wrote %zu bytes at 0x%08x", in.bytes.size(), in.address);
      l.note = buf;
      break;
    case HistoryInput::Kind::kRegister:
      std::snprintf(buf, sizeof buf, "the debugger set register %u to 0x%08x", in.address, in.value);
      l.note = buf;
      break;
  }
  lines_.push_back(std::move(l));
  reached_ = std::max(reached_, cycle);
  write();
}

void Recording::note(uint64_t cycle, const std::string& what) {
  if (!open_) return;
  lines_.push_back(Line{cycle, false, seq_++, "", what});
  reached_ = std::max(reached_, cycle);
  write();
}

void Recording::drop_after(uint64_t cycle) {
  if (!open_) return;
  const auto gone = std::remove_if(lines_.begin(), lines_.end(), [&](const Line& l) { return !l.scripted && l.cycle > cycle; });
  if (gone == lines_.end()) return;
  lines_.erase(gone, lines_.end());
  write();
}

void Recording::reached(uint64_t cycle) { reached_ = cycle; }

std::string Recording::text() const {
  std::vector<const Line*> order;
  for (const Line& l : lines_) order.push_back(&l);
  // In time order; at one cycle a script's inputs come first (the machine
  // gave them inside the run that stopped there), then the faces' in turn.
  std::stable_sort(order.begin(), order.end(), [](const Line* a, const Line* b) {
    if (a->cycle != b->cycle) return a->cycle < b->cycle;
    if (a->scripted != b->scripted) return a->scripted;
    return a->seq < b->seq;
  });
  std::string s = "# labsim recording of " + image_ + ": the session reached cycle " + std::to_string(reached_) +
                  ";\n# labsim run IMAGE --script THIS_FILE --cycles " + std::to_string(reached_) +
                  " replays it. Times are processor cycles from the start.\n";
  for (const Line* l : order) {
    if (!l->action.empty()) {
      s += "at " + std::to_string(l->cycle) + " " + l->action + "\n";
    } else {
      s += "# at " + std::to_string(l->cycle) + " " + l->note + " (a script cannot give that)\n";
    }
  }
  return s;
}

std::string Recording::write() {
  if (!open_) return "";
  std::FILE* f = std::fopen(path_.c_str(), "w");
  if (!f) {
    error_ = "cannot write the recording " + as_word(path_, kPathQuoteLength) + ": " + std::strerror(errno);
    return error_;
  }
  const std::string s = text();
  const bool ok = std::fwrite(s.data(), 1, s.size(), f) == s.size();
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) error_ = "cannot write the recording " + as_word(path_, kPathQuoteLength) + ": " + std::strerror(errno);
  return ok && closed ? "" : error_;
}

std::string Recording::close() {
  if (!open_) return "";
  const std::string err = write();
  open_ = false;
  return err.empty() ? error_ : err;
}

}  // namespace labsim
