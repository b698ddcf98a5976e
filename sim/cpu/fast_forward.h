// The fast-forward's memory of wait loops: a loop pass that was proven to
// repeat is remembered by its closing branch with the state it began in, so that a later arrival in the same state takes the
// pass's facts instead of running and proving it again. Only sim/cpu
// includes this file.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/cpu/counting_loop.h"

namespace labsim {

struct Core;

// What a loop pass must leave as it found it, as plain words (compared
// with one memcmp): r0-r15, APSR, IPSR, the other stack pointer, PRIMASK,
// CONTROL, the event register and the pending exceptions.
struct LoopState {
  uint32_t w[16 + 6 + 4];
  bool operator==(const LoopState& o) const { return std::memcmp(w, o.w, sizeof w) == 0; }
};
LoopState loop_state(const Core& c);

// One pass as the probe saw it, from the state `before`. Everything the
// pass depends on besides the core's state is here, to be checked on the
// next arrival: the code (by the core's code generation), its inputs from
// SRAM, its device reads (each giving the same value and staying so), its
// device writes (each still a no-op), the devices' states where the pass
// changed a device and put it back.
struct RememberedPass {
  LoopState before{};
  std::vector<std::pair<uint32_t, uint32_t>> code;  // its code's granules and their write counts
  bool counts = false;   // a counting pass (else one that changes nothing)
  CountingPass counting;
  std::vector<uint32_t> changed;  // the SRAM words a counting pass steps
  std::vector<uint32_t> changed_before;  // their values in `before`
  uint64_t period = 0;   // the pass's cycles
  uint64_t last = 0;     // the cycle its last instruction starts at, from its first
  uint64_t instructions = 0;
  std::vector<Bus::ProbeSramRead> inputs;
  // What the pass's stores leave (each stored location as the pass began
  // and ended it; a word the counting pass steps is in `changed`): a later
  // arrival must find it so, or the pass would change memory.
  std::vector<Bus::ProbeSramRead> stored;
  std::vector<Bus::ProbeAccess> accesses;  // cycles from the pass's first
  // What a later arrival checks of the device accesses, each register
  // found once: every read but those of a device whose state comes back
  // (compared whole instead), and without the states compared, every write.
  struct Check {
    Bus::DeviceRegister reg;
    uint64_t at;  // from the pass's first cycle
    uint32_t value;
    Width width;
    bool write;
  };
  std::vector<Check> checks;
  uint32_t lowest_write_sp = 0xFFFFFFFFu;  // of its device writes, for the stack check
  bool states = false;
  // The states of the devices the pass touches (Bus::save_states_of): a
  // pass whose device changes and comes back touches only devices whose
  // whole effect is their state (else it is not remembered), so no other
  // device's state can change what it does or be changed by it.
  std::vector<LoopProbe*> state_devices;
  std::vector<uint32_t> device_states;
  std::vector<Access> log;  // what the access log heard, cycles from the pass's first
  const AccessSink* sink = nullptr;
};

struct WaitMemory {
  static constexpr unsigned kStatesPerLoop = 4;
  struct Loop {
    std::array<RememberedPass, kStatesPerLoop> passes;
    unsigned used = 0, next = 0;
    bool proven = false;        // a pass of it was proven (from some state)
    bool let_one_pass = false;  // an arrival in an unknown state let one pass run
  };
  std::unordered_map<uint32_t, Loop> loops;  // by the closing branch's address
  // The loops found last, by their branch's address (a map's entries stay
  // where they are as it grows): a delay loop and the loop that calls it
  // come back in turn, each found without a look-up in the map.
  static constexpr unsigned kRecent = 8;
  struct Recent {
    uint32_t branch_pc = 0;
    Loop* loop = nullptr;
  };
  std::array<Recent, kRecent> recent{};
  Loop* find(uint32_t branch_pc) {
    Recent& r = recent[(branch_pc >> 1) % kRecent];
    if (r.loop != nullptr && r.branch_pc == branch_pc) return r.loop;
    const auto found = loops.find(branch_pc);
    if (found == loops.end()) return nullptr;
    r = Recent{branch_pc, &found->second};
    return r.loop;
  }
  std::vector<uint32_t> scratch;
  void clear() {
    loops.clear();
    recent.fill(Recent{});
  }
};

}  // namespace labsim
