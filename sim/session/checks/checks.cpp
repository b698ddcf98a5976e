// The check-file reader: YAML through yaml-cpp, every refusal one sentence
// with the file and line of the offending entry.
#include "sim/session/checks/checks.h"
#include "sim/cpu/hex.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "sim/env/board.h"
#include "sim/env/number.h"
#include "sim/env/quote.h"

namespace labsim::checks {
namespace {

// Thrown inside the reader only, caught in parse_checks: carries the line.
struct ReadError {
  // Counted from 1 as editors do, or 0 when the node has no position in the text.
  int line;
  // Holds no file name; parse_checks puts "FILE:LINE: " in front when it catches the error.
  std::string sentence;
};

// Turns a refusal anywhere in the reader into a ReadError, so the helpers below return plain
// values and need no error paths. yaml-cpp counts lines from 0 and gives a negative line for a
// node without a position, hence the + 1 and the fallback to 0. Being noreturn, it may stand as
// the last statement of a function that returns a value.
[[noreturn]] void fail(const YAML::Node& at, const std::string& sentence) {
  throw ReadError{at.Mark().line >= 0 ? at.Mark().line + 1 : 0, sentence};
}

// The gate for single values: number, time_value and boolean go through it. A key written with
// nothing after it is a null node, which is not a scalar, so it is refused here too and does not
// count as an empty string.
std::string scalar(const YAML::Node& n, const std::string& what) {
  if (!n.IsScalar()) fail(n, what + " must be a single value, not a list or a map");
  return n.Scalar();
}

// A whole number: decimal, 0x hexadecimal or 0b binary, its digits in
// groups that '_' may separate (0b1010_0101).
std::optional<uint64_t> parse_number(const std::string& s) {
  // Decimal unless a prefix says otherwise. The size test requires at least one character after
  // the prefix, so a bare "0x" stays in base 10 with its x among the digits.
  int base = 10;
  size_t start = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, start = 2;
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2, start = 2;
  std::string digits;
  for (size_t i = start; i < s.size(); ++i) {
    // Underscores are dropped wherever they stand, so "0b1010_0101" leaves "10100101" and yields
    // 165.
    if (s[i] != '_') digits += s[i];
  }
  const WholeNumber n = parse_whole(digits, base);
  if (!n.ok()) return std::nullopt;
  return n.value;
}

// Reads a number no larger than max. Both refusals quote the text as written, so the reader of the
// message sees 0x1FF and not its decimal form.
uint64_t number(const YAML::Node& n, const std::string& what, uint64_t max = UINT64_MAX) {
  std::string s = scalar(n, what);
  auto v = parse_number(s);
  if (!v) fail(n, what + " must be a whole number (decimal or 0x hexadecimal), not " + quote_text(s));
  if (*v > max) fail(n, what + " " + quote_text(s) + " is too large: at most " + std::to_string(max));
  return *v;
}

// The limit of 0xFF makes the cast lossless: 0x100 is refused here and does not wrap to 0.
uint8_t byte(const YAML::Node& n, const std::string& what) {
  return static_cast<uint8_t>(number(n, what, 0xFF));
}

// Simulated time ("10ms", "1.5ms") or a plain number of cycles.
uint64_t time_value(const YAML::Node& n, const std::string& what) {
  std::string s = scalar(n, what);
  bool too_large = false;
  // The flag separates a well-formed time that is too long from text that is no time at all. It is
  // tested first so that each gets its own sentence.
  auto t = parse_time(s, true, &too_large);
  if (too_large) fail(n, what + " " + quote_text(s) + " is longer than a run can count");
  if (!t) fail(n, what + " must be a time with a unit s, ms, us or ns (such as 10ms) or a number of cycles, not " + quote_text(s));
  return *t;
}

// What a case is worth: a number of points from 0 to 1000000 with at most
// two decimals (2, 0.5, 1.25), kept in hundredths so that sums are exact.
uint64_t points_value(const YAML::Node& n) {
  const std::string s = scalar(n, "points");
  const size_t dot = s.find('.');
  const std::string whole = s.substr(0, dot), part = dot == std::string::npos ? "" : s.substr(dot + 1);
  const bool digits = !whole.empty() && whole.find_first_not_of("0123456789") == std::string::npos &&
                      part.find_first_not_of("0123456789") == std::string::npos && part.size() <= 2 &&
                      (dot == std::string::npos || !part.empty());
  if (!digits || whole.size() > 7 || std::stoull(whole) > 1'000'000) {
    fail(n, "points must be a number from 0 to 1000000 with at most two decimals (such as 2 or 0.5), not " + quote_text(s));
  }
  return std::stoull(whole) * 100 + (part.empty() ? 0 : std::stoull(part) * (part.size() == 1 ? 10 : 1));
}

// Works on the scalar's raw text, so only these four lower-case spellings count; "True" or "on" is
// refused.
bool boolean(const YAML::Node& n, const std::string& what) {
  std::string s = scalar(n, what);
  if (s == "true" || s == "yes") return true;
  if (s == "false" || s == "no") return false;
  fail(n, what + " must be true or false, not " + quote_text(s));
}

// Refuses keys of a map that are not in `known`.
void only_keys(const YAML::Node& map, std::initializer_list<const char*> known, const std::string& where) {
  for (const auto& kv : map) {
    // A key that is itself a list or map has no text, so "?" stands in for it; no known list holds
    // "?", so such a key is refused as well.
    std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "?";
    if (std::find_if(known.begin(), known.end(), [&](const char* k) { return key == k; }) == known.end()) {
      std::string list;
      for (const char* k : known) list += std::string(list.empty() ? "" : ", ") + k;
      // Points at the key and not at the whole map, so the reported line is the one with the
      // misspelling.
      fail(kv.first, "unknown key " + quote_text(key) + " in " + where + " (known: " + list + ")");
    }
  }
}

// Reads the part of an access after "=". On failure it still returns a spec and only sets *error,
// so the caller must pass an empty string and test it afterwards; success leaves *error untouched.
ValueSpec parse_value(const std::string& text, std::string* error) {
  ValueSpec v;
  // "*" hands back the default-constructed spec, so this case depends on ValueSpec's defaults.
  if (text == "*") return v;
  std::string num = text;
  if (text.rfind("|", 0) == 0) {
    v.kind = ValueSpec::Kind::kOrBits;
    num = text.substr(1);
  } else if (text.rfind("&~", 0) == 0) {
    // The mask is stored as written, not inverted: "&~0x0F" gives kClearBits with the value 0x0F,
    // and "|0x70" gives kOrBits with 0x70.
    v.kind = ValueSpec::Kind::kClearBits;
    num = text.substr(2);
  } else {
    v.kind = ValueSpec::Kind::kEquals;
  }
  // The number is tried before the name. Because parse_number drops underscores, "_12" is the
  // number 12 and not a function called _12.
  auto n = parse_number(num);
  if (n && *n <= 0xFFFFFFFFu) {
    v.value = static_cast<uint32_t>(*n);
    return v;
  }
  // Only a bare value may be a function's name; after "|" or "&~" a number is required. A number
  // above 32 bits begins with a digit, so it also fails this test and ends in the error below.
  bool name = v.kind == ValueSpec::Kind::kEquals && !text.empty() &&
              (std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_') &&
              std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  if (name) {
    // The name is kept as text; nothing at this stage checks that the image has such a function.
    v.kind = ValueSpec::Kind::kFunction;
    v.function = text;
    return v;
  }
  *error = "the value " + quote_text(text) + " is none of a number, |MASK, &~MASK, * or a function's name";
  return v;
}

// parse_access sees only text, so the line is added here for later messages about this access.
AccessPattern access_of(const YAML::Node& n, const std::string& what) {
  std::string error;
  auto p = parse_access(scalar(n, what), &error);
  if (!p) fail(n, error);
  p->line = n.Mark().line + 1;
  return *p;
}

// An event: "returned", or a map of one of frame, access or entered with
// nth and after. `extra` names keys the caller reads itself (do).
Event read_event(const YAML::Node& n, const std::string& what, std::initializer_list<const char*> extra = {}) {
  Event ev;
  ev.line = n.Mark().line + 1;
  if (n.IsScalar()) {
    if (n.Scalar() == "returned") return ev;
    fail(n, what + " must be returned or an event such as {frame: 70}, {access: \"W8 port D low output byte = 0x3F\"} or "
            "{entered: out7seg}, not " + quote_text(n.Scalar()));
  }
  if (!n.IsMap()) fail(n, what + " must be returned or an event such as {frame: 70}");
  std::vector<const char*> known = {"frame", "access", "entered", "nth", "after"};
  known.insert(known.end(), extra.begin(), extra.end());
  for (const auto& kv : n) {
    std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "?";
    if (std::find_if(known.begin(), known.end(), [&](const char* k) { return key == k; }) == known.end()) {
      std::string list;
      for (const char* k : known) list += std::string(list.empty() ? "" : ", ") + k;
      fail(kv.first, "unknown key " + quote_text(key) + " in " + what + " (known: " + list + ")");
    }
  }
  int kinds = (n["frame"] ? 1 : 0) + (n["access"] ? 1 : 0) + (n["entered"] ? 1 : 0);
  if (kinds != 1) fail(n, what + " names one of frame, access or entered");
  if (n["frame"]) {
    ev.kind = Event::Kind::kFrame;
    ev.nth = number(n["frame"], "frame");
    if (n["nth"]) fail(n["nth"], "a frame event counts with its own number (frame: 3), not with nth");
  } else if (n["access"]) {
    ev.kind = Event::Kind::kAccess;
    ev.access = access_of(n["access"], "access");
  } else {
    ev.kind = Event::Kind::kEntered;
    ev.function = scalar(n["entered"], "entered");
  }
  if (n["nth"]) ev.nth = number(n["nth"], "nth");
  if (ev.nth == 0) fail(n["nth"] ? n["nth"] : n["frame"], "events are counted from 1");
  if (n["after"]) ev.after = time_value(n["after"], "after");
  return ev;
}

void read_state(const YAML::Node& e, Expectation* x) {
  x->kind = Expectation::Kind::kState;
  if (e["at"]) {
    if (e["at"].IsMap()) {
      x->at_event = read_event(e["at"], "at");
    } else if (e["at"].IsScalar() && e["at"].Scalar() == "returned") {
      fail(e["at"], "a state when main returned is the state at the end of a case with until: returned; leave at out");
    } else {
      x->at = time_value(e["at"], "at");
    }
  }
  if (e["output"]) x->output = byte(e["output"], "output");
  if (e["high_output"]) x->high_output = byte(e["high_output"], "high_output");
  if (e["port_e_output"]) x->port_e_output = byte(e["port_e_output"], "port_e_output");
  if (e["segment"]) x->segment = byte(e["segment"], "segment");
  if (e["leds"]) x->leds = byte(e["leds"], "leds");
  if (e["two_digit"]) x->two_digit = byte(e["two_digit"], "two_digit");
  if (e["digit"]) {
    std::string d = scalar(e["digit"], "digit");
    if (d == "dark" || d == "blank") d = " ";
    if (d.size() != 1) fail(e["digit"], "digit must be one character (0-9, A, b, C, d, E, F) or dark, not " + quote_text(d));
    x->digit = d[0];
  }
  if (const YAML::Node s = e["symbols"]) {
    if (!s.IsMap()) fail(s, "symbols must be a map of names to values, as in {count: 1}");
    for (const auto& kv : s) {
      x->symbols.emplace_back(scalar(kv.first, "a symbol's name"),
                              static_cast<uint32_t>(number(kv.second, "the value of " + quote_text(kv.first.Scalar()), 0xFFFFFFFFu)));
    }
  }
  if (!x->output && !x->high_output && !x->port_e_output && !x->segment && !x->digit && !x->leds &&
      !x->two_digit && x->symbols.empty()) {
    fail(e, "this expectation names nothing to check (output, high_output, port_e_output, segment, digit, leds, two_digit or symbols)");
  }
}

Expectation read_expectation(const YAML::Node& e, const std::string& dir) {
  Expectation x;
  x.line = e.Mark().line + 1;
  if (!e.IsMap()) fail(e, "an expectation must be a map, as in {at: 2ms, output: 0x3F}");
  if (e["sequence"]) {
    only_keys(e, {"sequence", "accesses", "between", "from", "handler", "entry", "times"}, "a sequence");
    x.kind = Expectation::Kind::kSequence;
    std::string mode = scalar(e["sequence"], "sequence");
    if (mode == "setup") x.mode = Expectation::Mode::kSetup;
    else if (mode == "handler") x.mode = Expectation::Mode::kHandler;
    else if (mode == "repeat") x.mode = Expectation::Mode::kRepeat;
    else fail(e["sequence"], "sequence must be setup, handler or repeat, not " + quote_text(mode));
    if (e["between"]) {
      std::string b = scalar(e["between"], "between");
      if (b == "nothing") x.nothing_between = true;
      else if (b == "anything") x.nothing_between = false;
      else fail(e["between"], "between must be nothing or anything, not " + quote_text(b));
    }
    if (e["from"]) x.from = time_value(e["from"], "from");
    if (x.mode == Expectation::Mode::kHandler) {
      if (!e["handler"]) fail(e, "a handler sequence needs the handler's function name (handler: NAME)");
      x.handler = scalar(e["handler"], "handler");
      if (e["entry"]) x.entry = number(e["entry"], "entry");
    } else if (e["handler"] || e["entry"]) {
      fail(e["handler"] ? e["handler"] : e["entry"], "handler and entry belong to a handler sequence only");
    }
    if (e["times"]) {
      if (x.mode != Expectation::Mode::kRepeat) fail(e["times"], "times belongs to a repeat sequence only");
      x.repeat_times = number(e["times"], "times");
      if (x.repeat_times == 0) fail(e["times"], "times must be at least 1");
    }
    const YAML::Node list = e["accesses"];
    if (!list || !list.IsSequence() || list.size() == 0) fail(e, "a sequence needs a list of accesses");
    for (const auto& a : list) x.accesses.push_back(access_of(a, "an access"));
  } else if (e["interval"] || e["period"]) {
    bool interval = static_cast<bool>(e["interval"]);
    const YAML::Node body = interval ? e["interval"] : e["period"];
    if (interval) {
      x.kind = Expectation::Kind::kInterval;
      only_keys(e, {"interval"}, "an interval expectation");
      if (!body.IsMap()) fail(body, "interval must be a map with from, to, cycles or time, tolerance");
      only_keys(body, {"from", "to", "cycles", "time", "tolerance", "skip", "count"}, "an interval");
      if (!body["from"] || !body["to"]) fail(body, "an interval needs the access it starts at (from) and the one it ends at (to)");
      x.from_access = access_of(body["from"], "from");
      x.to_access = access_of(body["to"], "to");
    } else {
      x.kind = Expectation::Kind::kPeriod;
      only_keys(e, {"period"}, "a period expectation");
      if (!body.IsMap()) fail(body, "period must be a map with of, cycles or time, tolerance");
      only_keys(body, {"of", "cycles", "time", "tolerance", "skip", "count"}, "a period");
      if (!body["of"]) fail(body, "a period needs the function whose entries it measures (of: NAME)");
      x.function = scalar(body["of"], "of");
    }
    if (body["cycles"] && body["time"]) fail(body, "give the length as cycles or as time, not both");
    if (body["cycles"]) x.cycles = number(body["cycles"], "cycles");
    else if (body["time"]) x.cycles = time_value(body["time"], "time");
    else fail(body, "give the expected length as cycles: N or time: T");
    if (body["tolerance"]) {
      std::string t = scalar(body["tolerance"], "tolerance");
      if (!t.empty() && t.back() == '%') {
        auto pct = parse_number(t.substr(0, t.size() - 1));
        if (!pct || *pct > 100) fail(body["tolerance"], "tolerance must be cycles or a whole percentage such as 5%, not " + quote_text(t));
        x.tolerance = x.cycles * *pct / 100;
      } else {
        x.tolerance = number(body["tolerance"], "tolerance");
      }
    }
    if (body["skip"]) x.skip = number(body["skip"], "skip");
    if (body["count"]) x.count = number(body["count"], "count");
  } else if (e["count"]) {
    x.kind = Expectation::Kind::kCount;
    only_keys(e, {"count", "times", "at_least", "at_most", "per", "from"}, "a count");
    x.counted = access_of(e["count"], "count");
    if (e["times"]) x.exactly = number(e["times"], "times");
    if (e["at_least"]) x.at_least = number(e["at_least"], "at_least");
    if (e["at_most"]) x.at_most = number(e["at_most"], "at_most");
    if (!x.exactly && !x.at_least && !x.at_most) fail(e, "a count needs times: N, at_least: N or at_most: N");
    if (x.exactly && (x.at_least || x.at_most)) fail(e, "times is exact: give it alone, or at_least and at_most");
    if (x.at_least && x.at_most && *x.at_least > *x.at_most) fail(e, "at_least is more than at_most");
    if (e["per"]) {
      if (e["per"].IsScalar() && e["per"].Scalar() == "frame") {
        x.per = Expectation::Per::kFrame;
      } else {
        x.per = Expectation::Per::kAccess;
        x.per_access = access_of(e["per"], "per");
      }
    }
    if (e["from"]) x.from = time_value(e["from"], "from");
  } else if (e["reached"] || e["not_reached"]) {
    x.kind = Expectation::Kind::kReached;
    x.reached = static_cast<bool>(e["reached"]);
    only_keys(e, {"reached", "not_reached", "times"}, "a reached expectation");
    if (e["reached"] && e["not_reached"]) fail(e, "reached and not_reached exclude each other");
    x.function = scalar(x.reached ? e["reached"] : e["not_reached"], "reached");
    if (e["times"]) {
      if (!x.reached) fail(e["times"], "times belongs to reached, not to not_reached");
      x.times = number(e["times"], "times");
    }
  } else if (e["display"]) {
    x.kind = Expectation::Kind::kDisplay;
    only_keys(e, {"display"}, "a display expectation");
    const YAML::Node d = e["display"];
    if (!d.IsMap()) fail(d, "display must be a map (frames, frame, rows, png, pixels, blank)");
    only_keys(d, {"frames", "frame", "rows", "png", "pixels", "blank"}, "a display expectation");
    if (d["frames"]) x.frames = number(d["frames"], "frames");
    if (d["frame"]) {
      x.frame = number(d["frame"], "frame");
      if (*x.frame == 0) fail(d["frame"], "frames are counted from 1");
    }
    if (d["pixels"]) x.pixels = number(d["pixels"], "pixels", 128 * 64);
    if (d["blank"]) x.blank = boolean(d["blank"], "blank");
    if (const YAML::Node rows = d["rows"]) {
      if (!rows.IsSequence() || rows.size() != 64) fail(rows, "rows must list all 64 rows of the screen, row y = 1 first");
      for (const auto& r : rows) {
        std::string s = scalar(r, "a row");
        if (s.size() != 128 || s.find_first_not_of("#.") != std::string::npos) {
          fail(r, "a row must be 128 characters of '#' (set) and '.' (clear)");
        }
        x.rows.push_back(s);
      }
    }
    if (d["png"]) {
      std::string p = scalar(d["png"], "png");
      std::filesystem::path path(p);
      if (path.is_relative() && !dir.empty()) path = std::filesystem::path(dir) / path;
      std::error_code ec;
      if (!std::filesystem::is_regular_file(path, ec)) fail(d["png"], "there is no picture " + path.string());
      x.png = path.string();
    }
    if (!x.frames && x.rows.empty() && x.png.empty() && !x.pixels && !x.blank) {
      fail(d, "this display expectation names nothing to check (frames, rows, png, pixels or blank)");
    }
    if (x.blank && (x.frame || !x.rows.empty() || !x.png.empty() || x.pixels)) {
      fail(d, "blank is about the screen at the end; give frame, rows, png or pixels in an expectation of their own");
    }
  } else if (e["halt"]) {
    x.kind = Expectation::Kind::kHalt;
    only_keys(e, {"halt"}, "a halt expectation");
    x.halt = scalar(e["halt"], "halt");
    if (x.halt != "returned" && x.halt != "no-fault" && x.halt != "limit") {
      fail(e["halt"], "halt must be returned, no-fault or limit, not " + quote_text(x.halt));
    }
  } else if (e["no_warnings"]) {
    x.kind = Expectation::Kind::kNoWarnings;
    only_keys(e, {"no_warnings"}, "a no_warnings expectation");
    const YAML::Node w = e["no_warnings"];
    std::vector<std::string> kinds;
    if (w.IsSequence()) {
      for (const auto& k : w) kinds.push_back(scalar(k, "a warning kind"));
    } else {
      kinds.push_back(scalar(w, "no_warnings"));
    }
    const WarningKind all[] = {WarningKind::kUnlisted, WarningKind::kReadOnly, WarningKind::kTrap, WarningKind::kStorm,
                               WarningKind::kDisplay, WarningKind::kStack, WarningKind::kCode, WarningKind::kEnvironment};
    for (size_t i = 0; i < kinds.size(); ++i) {
      const std::string& k = kinds[i];
      const YAML::Node at = w.IsSequence() ? w[i] : w;
      if (k == "all") {
        x.warnings.assign(std::begin(all), std::end(all));
        continue;
      }
      auto found = std::find_if(std::begin(all), std::end(all), [&](WarningKind wk) { return k == warning_kind_name(wk); });
      if (found == std::end(all)) {
        fail(at, "no_warnings knows the kinds all, unlisted, read-only, trap, storm, display, stack, code and environment, not " + quote_text(k));
      }
      x.warnings.push_back(*found);
    }
  } else {
    only_keys(e, {"at", "output", "high_output", "port_e_output", "segment", "digit", "leds", "two_digit", "symbols"},
              "an expectation of pins, devices and symbols (or it lacks its sequence, interval, period, count, reached, display, halt or no_warnings key)");
    read_state(e, &x);
  }
  return x;
}

Case read_case(const YAML::Node& c, const std::string& dir) {
  Case k;
  k.line = c.Mark().line + 1;
  if (!c.IsMap()) fail(c, "a case must be a map with name, inputs, limit and expect");
  only_keys(c, {"name", "inputs", "limit", "until", "expect", "points", "visibility"}, "a case");
  if (!c["name"]) fail(c, "a case needs a name");
  k.name = scalar(c["name"], "name");
  if (k.name.empty()) fail(c["name"], "a case's name must not be empty");
  if (!c["limit"]) fail(c, "the case " + quote_text(k.name) + " needs a limit (simulated time such as 10ms, or cycles)");
  k.limit = time_value(c["limit"], "limit");
  k.limit_line = c["limit"].Mark().line + 1;
  if (k.limit == 0) fail(c["limit"], "a limit of 0 runs nothing");
  if (c["points"]) k.points = points_value(c["points"]);
  if (c["visibility"]) {
    k.visibility = scalar(c["visibility"], "visibility");
    if (k.visibility != "visible" && k.visibility != "hidden" && k.visibility != "after_due_date" &&
        k.visibility != "after_published") {
      fail(c["visibility"], "visibility must be visible, hidden, after_due_date or after_published, not " + quote_text(k.visibility));
    }
  }
  k.limit_text = scalar(c["limit"], "limit");
  const std::string limit_text = quote_text(k.limit_text);
  // A time past the limit is never reached: the teacher meant another.
  auto within = [&](const YAML::Node& at, uint64_t t, const std::string& what) {
    if (t > k.limit) fail(at, what + " lies past the case's limit of " + limit_text + ": the run ends before it");
  };
  if (c["until"]) {
    k.until = read_event(c["until"], "until");
    k.until_returned = k.until->kind == Event::Kind::kReturned;
    within(c["until"], k.until->after, "the until event's after");
  }
  if (const YAML::Node in = c["inputs"]) {
    if (!in.IsSequence()) fail(in, "inputs must be a list of \"at T ACTION\" lines");
    for (const auto& line : in) {
      if (line.IsMap()) {
        EventInput ei;
        ei.when = read_event(line, "an input at an event", {"do"});
        if (ei.when.kind == Event::Kind::kReturned) fail(line, "an input at an event names frame, access or entered");
        if (!line["do"]) fail(line, "an input at an event needs its action (do: press 6)");
        std::string text = scalar(line["do"], "do");
        std::istringstream words_in(text);
        std::vector<std::string> words;
        for (std::string w; words_in >> w;) words.push_back(w);
        std::vector<std::string_view> action(words.begin(), words.end());
        std::string error;
        auto ev = parse_action(action, &error);
        if (!ev) fail(line["do"], error);
        ev->cycle = ei.when.after;
        ev->line = line.Mark().line + 1;
        ei.action = *ev;
        k.event_inputs.push_back(ei);
        k.input_texts.push_back("at " + describe(ei.when) + ": " + text);
        continue;
      }
      std::string text = scalar(line, "an input");
      k.input_texts.push_back(text);
      std::istringstream words_in(text);
      std::vector<std::string> words;
      for (std::string w; words_in >> w;) words.push_back(w);
      if (words.size() < 3 || words[0] != "at") fail(line, "an input must read \"at T ACTION\", as in \"at 1ms press 6\"");
      bool too_large = false;
      auto t = parse_time(words[1], true, &too_large);
      if (!t) fail(line, "the input's time " + quote_text(words[1]) + " is not a time with a unit s, ms, us or ns, or a number of cycles");
      if (words[2] == "set") {
        if (words.size() != 5) fail(line, "a set input reads \"at T set NAME VALUE\" or \"at T set NAME+OFFSET VALUE\"");
        SetVariable v;
        v.cycle = *t;
        v.line = line.Mark().line + 1;
        std::string target = words[3];
        if (size_t plus = target.find('+'); plus != std::string::npos) {
          auto off = parse_number(target.substr(plus + 1));
          if (!off || *off > 0xFFFF || *off % 4 != 0) fail(line, "the offset in " + quote_text(target) + " must be a multiple of 4 below 65536");
          v.offset = static_cast<uint32_t>(*off);
          target.resize(plus);
        }
        if (target.empty()) fail(line, "a set input names the variable it sets");
        v.symbol = target;
        std::string value = words[4];
        bool negative = !value.empty() && value[0] == '-';
        auto n = parse_number(negative ? value.substr(1) : value);
        if (!n || *n > (negative ? 0x80000000ull : 0xFFFFFFFFull)) fail(line, "the value " + quote_text(value) + " is not a 32-bit number");
        v.value = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(*n)) : static_cast<uint32_t>(*n);
        k.sets.push_back(v);
        continue;
      }
      std::vector<std::string_view> action(words.begin() + 2, words.end());
      std::string error;
      auto ev = parse_action(action, &error);
      if (!ev) fail(line, error);
      ev->cycle = *t;
      ev->line = line.Mark().line + 1;
      k.inputs.push_back(*ev);
    }
    std::stable_sort(k.inputs.begin(), k.inputs.end(),
                     [](const ScriptEvent& a, const ScriptEvent& b) { return a.cycle < b.cycle; });
  }
  const YAML::Node ex = c["expect"];
  if (!ex || !ex.IsSequence() || ex.size() == 0) fail(c, "the case " + quote_text(k.name) + " expects nothing: give it a list under expect");
  for (const auto& e : ex) k.expect.push_back(read_expectation(e, dir));
  // Times of the expectations past the limit, and the events the run
  // watches for, each with its place.
  for (size_t i = 0; i < k.expect.size(); ++i) {
    Expectation& x = k.expect[i];
    const YAML::Node e = ex[i];
    if (x.at) within(e["at"], *x.at, "at " + quote_text(e["at"].Scalar()));
    if (x.at_event) within(e["at"], x.at_event->after, "the at event's after");
    if (x.from) within(e["from"], x.from, "from " + quote_text(e["from"].Scalar()));
  }
  if (k.until) {
    k.until_index = k.events.size();
    k.events.push_back(*k.until);
  }
  for (EventInput& ei : k.event_inputs) {
    ei.event_index = k.events.size();
    k.events.push_back(ei.when);
  }
  for (Expectation& x : k.expect) {
    if (x.at_event) {
      x.event_index = k.events.size();
      k.events.push_back(*x.at_event);
    }
  }
  return k;
}

}  // namespace

// These strings are part of the check-file language: read_expectation matches no_warnings entries
// against them, so renaming one breaks existing files.
const char* warning_kind_name(WarningKind kind) {
  switch (kind) {
    case WarningKind::kUnlisted: return "unlisted";
    case WarningKind::kReadOnly: return "read-only";
    case WarningKind::kTrap: return "trap";
    case WarningKind::kStorm: return "storm";
    case WarningKind::kDisplay: return "display";
    case WarningKind::kStack: return "stack";
    case WarningKind::kCode: return "code";
    case WarningKind::kEnvironment: return "environment";
  }
  // Reached only for a value outside the enumeration. Leaving out a default case lets the compiler
  // warn when a new kind has no name.
  return "environment";
}

// Parses "R|W WIDTH WHERE [= VALUE]". For "W32 port D mode register = 0x55005555" the cut at "="
// leaves the head "W32", the place "port D mode register" and the value "0x55005555". On refusal
// it sets *error and returns nullopt; the line number is left to the caller.
std::optional<AccessPattern> parse_access(const std::string& text, std::string* error) {
  AccessPattern p;
  p.text = text;
  std::string rest = text;
  std::string value_text;
  if (size_t eq = rest.find('='); eq != std::string::npos) {
    value_text = rest.substr(eq + 1);
    rest.resize(eq);
  }
  auto trim = [](std::string s) {
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  };
  rest = trim(rest);
  value_text = trim(value_text);
  // Only the first blank separates, so a register phrase may itself contain blanks.
  size_t sp = rest.find(' ');
  std::string head = rest.substr(0, sp);
  std::string where = sp == std::string::npos ? "" : trim(rest.substr(sp + 1));
  if (head.size() < 2 || (head[0] != 'R' && head[0] != 'W')) {
    *error = "an access must begin with R or W and its width, as in \"W32 port D mode register = 0x55005555\", not " + quote_text(text);
    return std::nullopt;
  }
  p.write = head[0] == 'W';
  std::string width = head.substr(1);
  if (width == "8") p.width = Width::k8;
  else if (width == "16") p.width = Width::k16;
  else if (width == "32") p.width = Width::k32;
  else {
    *error = "bad width " + quote_text(width) + " in " + quote_text(text) + ": an access is 8, 16 or 32 bits wide";
    return std::nullopt;
  }
  if (where.empty()) {
    *error = "the access " + quote_text(text) + " names no address or register";
    return std::nullopt;
  }
  // A place that reads entirely as a number is an address; anything else is kept as a phrase
  // without checking it. A phrase is tied to an address later, by resolve_phrases, since that
  // needs a machine.
  if (auto a = parse_number(where)) {
    if (*a > 0xFFFFFFFFu) {
      *error = "the address " + where + " is past 32 bits";
      return std::nullopt;
    }
    // A 32-bit access to 0x40021002 is refused, as 2 is left over when dividing by 4; the same
    // address is accepted for 16 bits.
    if (*a % bytes_of(p.width) != 0) {
      *error = "the address " + where + " is not aligned for a " + width + "-bit access";
      return std::nullopt;
    }
    p.address = static_cast<uint32_t>(*a);
  } else {
    p.phrase = where;
  }
  // The original text is searched again because value_text is empty both without an "=" and with
  // nothing after it. The first means that no value is asked for, the second is an error.
  if (size_t eq = text.find('='); eq != std::string::npos) {
    if (value_text.empty()) {
      *error = "the access " + quote_text(text) + " has an = without a value";
      return std::nullopt;
    }
    std::string verror;
    p.value = parse_value(value_text, &verror);
    if (!verror.empty()) {
      *error = verror;
      return std::nullopt;
    }
    // The largest value for the width, so "W8 ... = 0x1FF", which no byte access could match, is
    // refused. Masks are held to it too; a function's name has no number to compare yet.
    uint32_t limit = p.width == Width::k8 ? 0xFFu : p.width == Width::k16 ? 0xFFFFu : 0xFFFFFFFFu;
    if (p.value.kind != ValueSpec::Kind::kFunction && p.value.value > limit) {
      *error = "the value " + value_text + " does not fit a " + width + "-bit access";
      return std::nullopt;
    }
  }
  return p;
}

std::string describe(const Event& e) {
  auto nth = [](uint64_t n) {
    const char* suffix = n % 100 >= 11 && n % 100 <= 13 ? "th" : n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
    return std::to_string(n) + suffix;
  };
  std::string after;
  if (e.after) {
    char b[48];
    if (e.after % 168'000 == 0) std::snprintf(b, sizeof b, " from %llu ms", static_cast<unsigned long long>(e.after / 168'000));
    else if (e.after % 168 == 0) std::snprintf(b, sizeof b, " from %llu us", static_cast<unsigned long long>(e.after / 168));
    else std::snprintf(b, sizeof b, " from cycle %llu", static_cast<unsigned long long>(e.after));
    after = b;
  }
  switch (e.kind) {
    case Event::Kind::kReturned: return "main's return";
    case Event::Kind::kFrame: return (e.after ? "the " + nth(e.nth) + " frame" : "frame " + std::to_string(e.nth)) + after;
    case Event::Kind::kAccess: return (e.nth == 1 ? "the first " : "the " + nth(e.nth) + " ") + describe(e.access) + after;
    case Event::Kind::kEntered:
      return (e.nth == 1 ? "the first entry of " : "the " + nth(e.nth) + " entry of ") + e.function + after;
  }
  return "";
}

std::string describe(const AccessPattern& p) {
  char head[40];
  std::snprintf(head, sizeof head, "%c%u ", p.write ? 'W' : 'R', bits_of(p.width));
  std::string out = head;
  if (p.address) {
    out += hex32(*p.address);
    if (!p.phrase.empty()) out += " (" + p.phrase + ")";
  } else {
    out += p.phrase;
  }
  switch (p.value.kind) {
    case ValueSpec::Kind::kAny: break;
    case ValueSpec::Kind::kEquals: out += " = " + hex(p.value.value); break;
    case ValueSpec::Kind::kOrBits: out += " = |" + hex(p.value.value); break;
    case ValueSpec::Kind::kClearBits: out += " = &~" + hex(p.value.value); break;
    case ValueSpec::Kind::kFunction: out += " = " + p.value.function; break;
  }
  return out;
}

std::optional<CheckFile> parse_checks(const std::string& text, const std::string& name, const std::string& dir,
                                      std::string* error) {
  CheckFile f;
  f.path = name;
  try {
    YAML::Node root = YAML::Load(text);
    if (!root.IsMap()) fail(root, "a check file is a map with program and cases");
    only_keys(root, {"program", "cases"}, "the check file");
    if (!root["program"]) fail(root, "the check file needs the program whose wiring the cases use (program: NAME)");
    f.program = scalar(root["program"], "program");
    if (!find_wiring(f.program)) fail(root["program"], "no program is named " + quote_text(f.program) + " (labsim list)");
    const YAML::Node cases = root["cases"];
    if (!cases || !cases.IsSequence() || cases.size() == 0) fail(root, "the check file has no cases: give a list under cases");
    std::set<std::string> names;
    for (const auto& c : cases) {
      Case k = read_case(c, dir);
      if (!names.insert(k.name).second) fail(c["name"], "two cases are named " + quote_text(k.name));
      // A device the expectations look at must be on the wiring.
      const Wiring& wiring = *find_wiring(f.program);
      for (const Expectation& x : k.expect) {
        if (x.kind != Expectation::Kind::kState) continue;
        const char* missing = (x.digit || x.segment) && !wiring.segment ? "seven-segment digit (digit, segment)"
                              : x.leds && !wiring.leds                  ? "LEDs (leds)"
                              : x.two_digit && !wiring.two_digit        ? "two-digit display (two_digit)"
                                                                        : nullptr;
        if (missing) {
          *error = name + ":" + std::to_string(x.line) + ": the wiring of " + f.program + " has no " + missing +
                   "; the check file's program: line names the wiring";
          return std::nullopt;
        }
      }
      std::vector<ScriptEvent> all_inputs = k.inputs;
      for (const EventInput& ei : k.event_inputs) all_inputs.push_back(ei.action);
      std::string err = check_script(all_inputs, wiring, name);
      if (!err.empty()) {
        *error = err + "; the check file's program: line names the wiring";  // already "FILE:LINE: sentence"
        return std::nullopt;
      }
      f.cases.push_back(std::move(k));
    }
  } catch (const ReadError& e) {
    *error = name + ":" + std::to_string(e.line) + ": " + e.sentence;
    return std::nullopt;
  } catch (const YAML::Exception& e) {
    *error = name + ":" + std::to_string(e.mark.line + 1) + ": not valid YAML: " + shown_text(e.msg);
    return std::nullopt;
  }
  return f;
}

std::optional<CheckFile> read_checks(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  // Tested before the stream, because on some systems opening a folder succeeds and only reading
  // from it fails.
  if (std::filesystem::is_directory(path, ec)) {
    *error = "cannot read the check file " + path + ": it is a folder";
    return std::nullopt;
  }
  if (!in) {
    *error = "cannot read the check file " + path + ": no such file or no permission";
    return std::nullopt;
  }
  std::stringstream ss;
  // An empty file sets the fail bit on ss, but ss.str() is then simply empty, and parse_checks
  // refuses it as not being a map.
  ss << in.rdbuf();
  // The folder against which relative picture paths are resolved: "checks/led.yaml" gives
  // "checks", and a bare "led.yaml" gives "".
  std::string dir = std::filesystem::path(path).parent_path().string();
  return parse_checks(ss.str(), path, dir, error);
}

}  // namespace labsim::checks
