// The pace of a run: how fast the board's time goes against the wall
// clock (1 real time, 0 as fast as the host can). One range and one rule for
// every face and the headless run: labsim run --speed, the web page's speed
// control, the terminal UI's + and -, each refused in the same sentence
// outside the range and never clamped on the quiet.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "sim/env/quote.h"

namespace labsim {

class Pace {
 public:
  // Below a millionth of real time one instruction of the board takes longer
  // than a wall-clock second's worth of steps. The top is a million times
  // real time, as labsim run has always taken: a program whose waits are
  // skipped runs that far ahead of the wall clock, code that is interpreted
  // runs as fast as the host can, and 0 says "as fast as it can" plainly.
  static constexpr double kSlowest = 0.000001;
  static constexpr double kFastest = 1000000;

  constexpr Pace() = default;  // real time
  static constexpr Pace real_time() { return Pace(1); }
  static constexpr Pace unpaced() { return Pace(0); }

  // The pace of `factor`, or nullopt with the sentence that refuses it in
  // *refusal, which starts with `name` ("--speed", "the speed").
  static std::optional<Pace> of(double factor, std::string_view name, std::string* refusal) {
    return judge(factor, number_text(factor), name, refusal);
  }
  // The same for the text of a factor ("0.0025", "1e-3", "0").
  static std::optional<Pace> parse(std::string_view text, std::string_view name, std::string* refusal) {
    const std::string s(text);
    char* end = nullptr;
    errno = 0;
    const double x = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || !(x >= 0)) {
      *refusal = std::string(name) + " needs a factor of 0 or more (1 real time, 0 as fast as possible), not " +
                 quote_text(text);
      return std::nullopt;
    }
    // A factor so small that it reads as 0 is no request to run unpaced.
    if (x == 0 && errno == ERANGE) return judge(kSlowest / 2, s, name, refusal);
    return judge(x, s, name, refusal);
  }

  constexpr double factor() const { return factor_; }
  constexpr bool paced() const { return factor_ > 0; }
  constexpr bool operator==(const Pace&) const = default;

  // Twice as fast, or half as fast, within the range: the terminal UI's +
  // and -. Unpaced, + goes to real time and - stays.
  constexpr Pace faster() const {
    if (!paced()) return real_time();
    return Pace(factor_ * 2 > kFastest ? kFastest : factor_ * 2);
  }
  constexpr Pace slower() const {
    if (!paced()) return *this;
    return Pace(factor_ / 2 < kSlowest ? kSlowest : factor_ / 2);
  }

  // "x0.0025", "x1", "unpaced".
  std::string text() const { return paced() ? "x" + number_text(factor_) : "unpaced"; }

 private:
  constexpr explicit Pace(double factor) : factor_(factor) {}

  static std::string number_text(double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", x);
    return buf;
  }

  static std::optional<Pace> judge(double x, const std::string& text, std::string_view name, std::string* refusal) {
    if (!(x >= 0) || std::isnan(x)) {
      *refusal = std::string(name) + " needs a factor of 0 or more (1 real time, 0 as fast as possible), not " +
                 quote_text(text);
      return std::nullopt;
    }
    if (x > kFastest) {
      *refusal = std::string(name) + " " + as_word(text) + " is too fast a pace: at most 1000000 (or 0, as fast as possible)";
      return std::nullopt;
    }
    if (x > 0 && x < kSlowest) {
      *refusal = std::string(name) + " " + as_word(text) +
                 " is too slow a pace: at least 0.000001 (or 0, as fast as possible)";
      return std::nullopt;
    }
    return Pace(x);
  }

  double factor_ = 1;
};

}  // namespace labsim
