// The paced simulation thread: runs the machine in short slices of simulated
// time under the machine mutex and sleeps until the wall clock catches up.
#include "sim/ui/runner.h"

#include <algorithm>
#include <chrono>

namespace labsim {

// One thread, begun by start(), reads the flags under state_mutex_, runs a slice under
// machine_mutex_ and sleeps until that slice is due. Other threads change the flags, or use the
// machine between slices. The methods here take the two mutexes one after the other, never nested.
// A negative speed becomes 1.
Runner::Runner(Machine& machine, double speed) : machine_(machine), speed_(speed < 0 ? 1 : speed) {}

Runner::~Runner() {
  quit_ = true;
  wake_.notify_all();
  // Joining waits for a slice in progress; a runner that was never started has no thread to join.
  if (thread_.joinable()) thread_.join();
}

void Runner::start(bool paused) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    paused_ = paused;
  }
  thread_ = std::thread([this] { loop(); });
}

void Runner::pause() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  paused_ = true;
}

void Runner::resume() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    paused_ = false;
  }
  wake_.notify_all();
}

void Runner::step() {
  std::lock_guard<std::mutex> lock(machine_mutex_);
  machine_.step();
}

void Runner::restart() {
  std::lock_guard<std::mutex> lock(machine_mutex_);
  machine_.reset();
}

void Runner::set_speed(double speed) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  speed_ = std::max(0.0, speed);
}

void Runner::set_debugger_halted(bool halted) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    debugger_halted_ = halted;
  }
  wake_.notify_all();
}

void Runner::on_halt(std::function<void(Halt)> callback) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  on_halt_ = std::move(callback);
}

Runner::Status Runner::status() const {
  Status s;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    s.paused = paused_;
    s.debugger_halted = debugger_halted_;
    s.speed = speed_;
    s.sim_mhz = sim_mhz_;
  }
  // Taken after state_mutex_ is released, so the flags and the machine's figures may come from
  // slightly different moments.
  std::lock_guard<std::mutex> lock(machine_mutex_);
  s.halt = machine_.halt();
  s.message = machine_.halt_message();
  s.cycles = machine_.cycles();
  s.instructions = machine_.cpu().instructions();
  return s;
}

void Runner::loop() {
  using Clock = std::chrono::steady_clock;
  auto anchor = Clock::now();
  uint64_t anchor_cycles = machine_.cycles();
  while (!quit_) {
    double speed;
    {
      std::unique_lock<std::mutex> lock(state_mutex_);
      if (paused_ || debugger_halted_) {
        wake_.wait_for(lock, std::chrono::milliseconds(50));
        // Moving the anchor along keeps paused time from counting as a lag to catch up.
        anchor = Clock::now();
        anchor_cycles = machine_.cycles();
        continue;
      }
      speed = speed_;
    }
    // Two milliseconds of wall time: speed 1 gives 336,000 cycles. The minimum of 1 keeps a tiny
    // speed advancing.
    uint64_t slice = speed > 0 ? std::max<uint64_t>(1, uint64_t(speed * 168e6 * 0.002)) : 1'000'000;
    Halt h;
    {
      std::lock_guard<std::mutex> lock(machine_mutex_);
      h = machine_.run(slice);
    }
    if (h != Halt::kNone) {
      std::function<void(Halt)> cb;
      {
        std::lock_guard<std::mutex> lock(state_mutex_);
        paused_ = true;
        // Copied so that it runs with no lock held and may call pause() or resume() itself.
        cb = on_halt_;
      }
      if (cb) cb(h);
      continue;
    }
    if (speed > 0) {
      // Measured from the anchor, not the last wake-up, so oversleeping doesn't add up.
      auto due = anchor + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                              double(machine_.cycles() - anchor_cycles) / (speed * 168e6)));
      std::unique_lock<std::mutex> lock(state_mutex_);
      wake_.wait_until(lock, due, [this] { return quit_.load(); });
    }
  }
}

}  // namespace labsim
