// Runs a machine on a thread of its own, paced against an injected wall
// clock, for the interactive front ends (terminal UI, gdb stub, web page)
// that share it. A Session owns one; faces reach it through the session.
//
// The machine runs in slices under a mutex. A paced slice is a few
// milliseconds of the pace; an unpaced one is long in simulated time, so
// that a skipped wait loop (the core's fast-forward) goes far in one step,
// and bounded in wall time by a watch thread that ends one running longer
// than kSliceWall. Whoever asks for the machine meanwhile (a
// command, a look, pause, a debugger's hold) ends the slice at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "sim/bus/scheduler.h"
#include "sim/env/machine.h"
#include "sim/session/clock.h"
#include "sim/session/pace.h"

namespace labsim {

// The program's pace from the program table (sim/env/programs.h).
ProgramPace default_pace(const std::string& program);

class Runner {
 public:
  struct Status {
    Halt halt = Halt::kNone;   // the machine's halt (kNone while it can run)
    std::string message;       // the machine's halt message
    uint64_t cycles = 0;
    uint64_t instructions = 0;
    double sim_mhz = 0;        // simulated MHz over the last half second of running
    double speed = 1;          // pacing factor: 1 real time, 0 as fast as possible
    bool paused = false;       // paused, and no slice runs any more
    bool debugger_halted = false;  // paused by the debugger (breakpoint, step, Ctrl-C)
  };

  static constexpr double kClockHz = double(Scheduler::kCpuHz);  // simulated processor clock at speed 1
  static constexpr double kMaxSpeed = Pace::kFastest;  // the one range (sim/session/pace.h)
  // The longest slice of an unpaced run: 1 s of simulated time, as long
  // as a headless run's longest. A wait loop that the core fast-forwards
  // goes that far in microseconds; code that is interpreted meets the
  // wall-time bound first.
  static constexpr uint64_t kUnpacedSlice = Scheduler::kCpuHz;
  // An unpaced slice still running after this much wall time is ended by
  // the watch thread (which looks at this interval: a slice ends within
  // twice it). A paced slice is one step of the pace.
  static constexpr std::chrono::milliseconds kSliceWall{5};

  // speed: 1 = real time (168 MHz of simulated clock per wall second), 0 =
  // unpaced; a negative speed takes the program's default_pace(). Pacing
  // reads `clock` (the host's steady clock unless a test gives its own).
  Runner(Machine& machine, double speed, Clock& clock = Clock::steady());
  ~Runner();  // stops and joins the thread
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void start(bool paused);  // starts the simulation thread (and its watch)
  // Pauses; returns once no slice of simulation is running any more, and no
  // slice begins after it until resume(). A halt in the last slice has paused
  // the runner (status() shows it) by the time this returns.
  void pause();
  // Resumes; does nothing while the machine is halted for good (returned,
  // fault, limit), where only restart() helps.
  void resume();
  // One instruction on the caller's thread (pausing first if running);
  // returns the machine's halt. The on_halt callback is not called for it.
  Halt step();
  // Machine reset(); keeps the pause state. `before` runs just before the
  // reset, under the same hold of the machine (the session's pin trace
  // takes the time of the reset there).
  void restart(const std::function<void(Machine&)>& before = {});
  void set_speed(double speed);

  // Holds for the debugger / lets go (the UI shows "halted by debugger").
  // Holding returns as pause() does: no slice runs from then on.
  void set_debugger_halted(bool halted);

  // A job runs in the runner's slices in place of the machine's run (a
  // step by source line): `job(machine, cycles, interrupted)` runs on for
  // about `cycles`, asking `interrupted` now and then whether someone waits
  // for the machine, and gives kNone to go on, else the halt that ends it
  // (the runner then pauses, as after the machine's own halt). run_job
  // resumes with it; pause(), resume(), step() and restart() drop it.
  using Job = std::function<Halt(Machine&, uint64_t, const std::function<bool()>&)>;
  void run_job(Job job);
  bool job_running() const;  // a job is set and the runner not paused

  // Called on the simulation thread when the machine halts (breakpoint,
  // watchpoint, fault, return); the runner is paused at that point.
  void on_halt(std::function<void(Halt)> callback);

  Status status() const;

  // Halts after which run() would only report the same halt again.
  static bool halt_is_final(Halt h);

  // Runs `f(machine)` while the simulation thread is kept out: a slice in
  // progress is ended at its next instruction. Do not call other Runner
  // members from inside `f` except status().
  template <class F>
  auto with_machine(F&& f) {
    std::unique_lock<std::mutex> lock = lock_machine();
    struct Refresh {
      Runner* runner;
      ~Refresh() { runner->refresh_locked(); }
    } refresh{this};
    return f(machine_);
  }

 private:
  void loop();
  void watch_slices();  // the watch thread: ends slices that run too long
  // Takes the machine mutex; the simulation thread lets waiters in first,
  // and a slice in progress ends at once.
  std::unique_lock<std::mutex> lock_machine() const;
  void preempt_locked() const;  // ends the slice in progress (state mutex held)
  // Copies the machine's state into the status (machine mutex held), and
  // runs `also` under the same hold of the state mutex.
  void refresh_locked(const std::function<void()>& also = {});
  void reanchor_locked(); // pacing starts anew from now (state mutex held)

  Machine& machine_;
  Clock& clock_;
  mutable std::mutex machine_mutex_;
  mutable std::mutex state_mutex_;  // taken after machine_mutex_ where both are held
  std::condition_variable wake_;
  std::condition_variable watch_wake_;  // the watch thread's: run state changes, quit
  std::thread thread_;
  std::thread watch_;
  std::atomic<bool> quit_{false};
  mutable std::atomic<int> waiting_{0};  // threads waiting for the machine mutex
  bool paused_ = false;
  bool debugger_halted_ = false;
  bool in_slice_ = false;
  Clock::Time slice_start_{};  // when the slice in progress began
  bool reanchor_ = true;
  double speed_;
  double sim_mhz_ = 0;
  std::function<void(Halt)> on_halt_;
  Job job_;            // state mutex
  uint64_t job_serial_ = 0;  // counts the jobs set, so that a slice drops only its own
  Status cached_;  // machine state as of the last slice or access
};

// The run's state in words for a face's status line: "running", "paused",
// "returned", "stopped: breakpoint", ...; a hold by the debugger, or any
// paused stop while one is connected, reads "halted by debugger".
std::string run_state_text(const Runner::Status& s, bool debugger_connected);

}  // namespace labsim
