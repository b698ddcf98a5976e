// The wiring table: the devices of each lab image as the program table gives
// them, and the bare board.
#include "sim/env/board.h"

namespace labsim {

const std::vector<Wiring>& wirings() {
  static const std::vector<Wiring> table = [] {
    std::vector<Wiring> t;
    for (const Program& p : kPrograms) {
      if (p.kind != ProgramKind::kLabImage) continue;
      Wiring w;
      static_cast<DeviceSet&>(w) = p.devices;
      w.name = p.name;
      w.description = p.wiring;
      t.push_back(w);
    }
    Wiring none;
    none.name = "none";
    none.description = "bare board: no devices on the pins";
    t.push_back(none);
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
