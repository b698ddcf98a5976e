// The wiring table: which devices each program has on its pins.
#include "sim/env/board.h"

namespace labsim {

const std::vector<Wiring>& wirings() {
  static const std::vector<Wiring> table = [] {
    std::vector<Wiring> t;
    auto row = [&t](const char* name, const char* description) -> Wiring& {
      Wiring w;
      w.name = name;
      w.description = description;
      t.push_back(w);
      return t.back();
    };
    row("bytecopy", "switches on port D 8-15, LEDs on port D 0-7").switches = true;
    t.back().leds = true;
    row("pressonce", "keypad on port D 8-15, seven-segment digit on port D 0-7").keypad = true;
    t.back().segment = true;
    row("latchcount", "flip-flop board on port E 0-7, LEDs on port D 0-7").flipflop = true;
    t.back().leds = true;
    row("tickwatch", "two-digit display on port D 0-7").two_digit = true;
    row("steerball", "keypad on port D 8-15, graphic display").keypad = true;
    t.back().display = true;
    row("chasegame", "keypad on port D 8-15, graphic display").keypad = true;
    t.back().display = true;
    row("linedemo", "graphic display").display = true;
    row("bounceball", "graphic display").display = true;
    row("none", "bare board: no devices on the pins");
    return t;
  }();
  return table;
}

const Wiring* find_wiring(const std::string& name) {
  for (const Wiring& w : wirings()) {
    if (w.name == name) return &w;
  }
  return nullptr;
}

}  // namespace labsim
