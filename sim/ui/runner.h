// Runs a machine on a thread of its own, paced against the wall clock, for
// the interactive front ends (terminal UI, gdb stub) that share it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "sim/env/machine.h"

namespace labsim {

class Runner {
 public:
  struct Status {
    Halt halt = Halt::kNone;   // the machine's halt (kNone while it can run)
    std::string message;       // the machine's halt message
    uint64_t cycles = 0;
    uint64_t instructions = 0;
    double sim_mhz = 0;        // simulated MHz over the last second of wall time
    double speed = 1;          // pacing factor: 1 real time, 0 as fast as possible
    bool paused = false;
    bool debugger_halted = false;  // paused by the debugger (breakpoint, step, Ctrl-C)
  };

  // speed: 1 = real time (168 MHz of simulated clock per wall second), 0 = unpaced.
  Runner(Machine& machine, double speed);
  ~Runner();  // stops and joins the thread
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void start(bool paused);  // starts the simulation thread
  void pause();
  void resume();
  void step();              // one instruction, while paused
  void restart();           // machine reset(); keeps the pause state
  void set_speed(double speed);

  // Pauses for the debugger / resumes from it (the UI shows "halted by debugger").
  void set_debugger_halted(bool halted);

  // Called on the simulation thread when the machine halts (breakpoint,
  // watchpoint, fault, return); the runner is paused at that point.
  void on_halt(std::function<void(Halt)> callback);

  Status status() const;

  // Runs `f(machine)` while the simulation thread is kept out.
  template <class F>
  auto with_machine(F&& f) {
    std::lock_guard<std::mutex> lock(machine_mutex_);
    return f(machine_);
  }

 private:
  void loop();

  Machine& machine_;
  mutable std::mutex machine_mutex_;
  mutable std::mutex state_mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  bool paused_ = false;
  bool debugger_halted_ = false;
  double speed_;
  double sim_mhz_ = 0;
  std::function<void(Halt)> on_halt_;
};

}  // namespace labsim
