// The script parser and the time values of the command line.
#include "sim/session/script.h"

#include <algorithm>

#include "sim/bus/scheduler.h"
#include "sim/env/number.h"
#include "sim/env/quote.h"
#include "sim/env/read_file.h"

namespace labsim {
namespace {

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<uint64_t> parse_time(std::string_view text, bool allow_cycles, bool* too_large) {
  if (too_large) *too_large = false;
  // DIGITS[.DIGITS]UNIT
  constexpr std::string_view kDigits = "0123456789";
  size_t i = std::min(text.find_first_not_of(kDigits), text.size());
  const std::string_view whole = text.substr(0, i);
  std::string_view fraction;
  bool point = false;
  if (i < text.size() && text[i] == '.') {
    point = true;
    const size_t start = ++i;
    i = std::min(text.find_first_not_of(kDigits, start), text.size());
    fraction = text.substr(start, i - start);
  }
  if (whole.empty() && fraction.empty()) return std::nullopt;
  std::string_view unit = text.substr(i);
  // Cycles per unit as a fraction per_unit / divisor (168 MHz: 0.168 a ns).
  uint64_t per_unit = 0;
  uint64_t divisor = 1;
  if (unit.empty()) {
    if (!allow_cycles || point) return std::nullopt;
    per_unit = 1;
  } else if (unit == "s") {
    per_unit = Scheduler::kCpuHz;
  } else if (unit == "ms") {
    per_unit = Scheduler::kCpuHz / 1'000;
  } else if (unit == "us") {
    per_unit = Scheduler::kCpuHz / 1'000'000;
  } else if (unit == "ns") {
    per_unit = Scheduler::kCpuHz / 1'000'000;
    divisor = 1'000;
  } else {
    return std::nullopt;
  }
  // A time of the right form that no run can count.
  auto too_long = [&]() -> std::optional<uint64_t> {
    if (too_large) *too_large = true;
    return std::nullopt;
  };
  // Leading zeros of the whole part and trailing zeros of the fraction add
  // nothing; past 18 significant digits of the whole part no run is long
  // enough.
  std::string_view significant = whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
  fraction = fraction.substr(0, fraction.find_last_not_of('0') + 1);
  if (significant.size() > 18) return too_long();
  // Digits alone, at most 18 of them: always a number that fits.
  const unsigned __int128 units = significant.empty() ? 0 : parse_whole(significant).value;
  // The fraction's share, rounded down: multiplying the decimal fraction by
  // per_unit digit by digit from its end leaves the whole cycles as the
  // final carry, exactly, however many digits it has.
  uint64_t carry = 0;
  for (size_t k = fraction.size(); k-- > 0;) {
    carry = (static_cast<uint64_t>(fraction[k] - '0') * per_unit + carry) / 10;
  }
  // Whole units times per_unit, plus the fraction's carry, over the divisor:
  // (W * p + floor(F * p)) / d rounds down as (W + F) * p / d does, since
  // W * p is whole.
  const unsigned __int128 cycles = (units * per_unit + carry) / divisor;
  if (cycles >= Scheduler::kNever) return too_long();
  return static_cast<uint64_t>(cycles);
}

std::optional<ScriptEvent> parse_action(const std::vector<std::string_view>& w, std::string* error) {
  auto refuse = [&](const std::string& reason) {
    if (error) *error = reason;
    return std::nullopt;
  };
  if (w.empty()) return refuse("missing action (press, release, switches or flag)");
  std::string action(w[0]);
  ScriptEvent ev{0, ScriptEvent::Kind::kPress, 0, 0};
  if (action == "press" || action == "release") {
    ev.kind = action == "press" ? ScriptEvent::Kind::kPress : ScriptEvent::Kind::kRelease;
    if (w.size() < 2) return refuse(action + " needs a key, one hexadecimal digit 0-F");
    const WholeNumber key = w[1].size() == 1 ? parse_whole(w[1], 16) : WholeNumber{};
    if (!key.ok()) return refuse("bad key " + quote_text(w[1]) + " (a key is one hexadecimal digit 0-F)");
    ev.value = static_cast<unsigned>(key.value);
  } else if (action == "switches") {
    ev.kind = ScriptEvent::Kind::kSwitches;
    if (w.size() < 2) return refuse("switches needs a value 0x00-0xFF");
    const WholeNumber v = parse_whole_or_hex(w[1], 0xFF);
    if (!v.ok()) return refuse("bad switch value " + quote_text(w[1]) + " (0x00-0xFF, or 0-255)");
    ev.value = static_cast<unsigned>(v.value);
  } else if (action == "flag") {
    ev.kind = ScriptEvent::Kind::kFlag;
    if (w.size() < 2) return refuse("flag needs a button number 0, 1 or 2");
    const WholeNumber v = parse_whole_or_hex(w[1], 2);
    if (!v.ok()) return refuse("bad flag " + quote_text(w[1]) + " (the flip-flop buttons are 0, 1 and 2)");
    ev.value = static_cast<unsigned>(v.value);
  } else {
    return refuse("unknown action " + quote_text(action) + " (press, release, switches or flag)");
  }
  if (w.size() > 2) return refuse("unexpected " + quote_text(w[2]) + " after the action");
  return ev;
}

std::optional<std::vector<ScriptEvent>> parse_script(std::string_view text, const std::string& name,
                                                     std::string* error) {
  std::vector<ScriptEvent> events;
  int line_no = 0;
  size_t pos = 0;
  // Some editors begin a UTF-8 file with a byte-order mark.
  if (text.substr(0, 3) == "\xef\xbb\xbf") pos = 3;
  while (pos <= text.size()) {
    // A line ends at LF, CR LF or a lone CR (old Mac editors).
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
    ++line_no;
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> w = words(line);
    if (w.empty()) continue;

    auto refuse = [&](const std::string& reason) {
      if (error) *error = name + ":" + std::to_string(line_no) + ": " + reason;
      return std::nullopt;
    };
    if (w[0] != "at") return refuse("expected \"at TIME ACTION\", found " + quote_text(w[0]));
    if (w.size() < 2) return refuse("missing time after \"at\"");
    auto when = parse_time(w[1], true);
    if (!when) {
      return refuse("bad time " + quote_text(w[1]) +
                    " (a number with s, ms, us or ns, such as 10ms, or a plain cycle count)");
    }
    if (w.size() < 3) return refuse("missing action after the time (press, release, switches or flag)");
    std::string reason;
    auto ev = parse_action({w.begin() + 2, w.end()}, &reason);
    if (!ev) return refuse(reason);
    ev->cycle = *when;
    ev->line = line_no;
    events.push_back(*ev);
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const ScriptEvent& a, const ScriptEvent& b) { return a.cycle < b.cycle; });
  return events;
}

std::optional<std::vector<ScriptEvent>> load_script(const std::string& path, std::string* error) {
  // A script of timed inputs is a few lines; the limit only stops an
  // endless device such as /dev/zero.
  constexpr size_t kMaxScriptFile = size_t{16} << 20;
  std::optional<std::string> text = read_small_file(path, "the script", kMaxScriptFile, error);
  if (!text) return std::nullopt;
  return parse_script(*text, path, error);
}

std::string input_refusal(const ScriptEvent& event, const Wiring& wiring) {
  const char* missing = nullptr;
  switch (event.kind) {
    case ScriptEvent::Kind::kPress:
    case ScriptEvent::Kind::kRelease:
      if (!wiring.keypad) missing = "keypad";
      else if (event.value > 15) return "the keypad's keys are 0 to F, not " + std::to_string(event.value);
      break;
    case ScriptEvent::Kind::kSwitches:
      if (!wiring.switches) missing = "switch bank";
      else if (event.value > 0xFF) return "the switches show one byte, 0x00 to 0xFF, not " + std::to_string(event.value);
      break;
    case ScriptEvent::Kind::kFlag:
      if (!wiring.flipflop) missing = "flip-flop board";
      else if (event.value > 2) return "the flip-flop buttons are 0, 1 and 2, not " + std::to_string(event.value);
      break;
  }
  if (missing == nullptr) return "";
  const std::string board = wiring.name == "none" ? "a bare board" : "wired as for " + wiring.name;
  return std::string("no ") + missing + " on this board (" + board + ")";
}

std::string check_script(const std::vector<ScriptEvent>& events, const Wiring& wiring,
                         const std::string& name) {
  for (const ScriptEvent& ev : events) {
    if (std::string why = input_refusal(ev, wiring); !why.empty()) {
      return name + ":" + std::to_string(ev.line) + ": " + why;
    }
  }
  return "";
}

}  // namespace labsim
