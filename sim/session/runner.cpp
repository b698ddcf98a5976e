// The simulation thread: runs the machine in slices under the machine mutex
// and, when paced, sleeps until the wall clock catches up; and its watch,
// which ends a slice that runs too long in wall time.
#include "sim/session/runner.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace labsim {

namespace {

// Wall time of one paced slice: the pacing's step, short enough for a
// smooth pace, long enough that locking costs nothing.
constexpr double kSliceSeconds = 0.002;
// Falling further behind than this (the host cannot keep up) restarts the
// pacing from now instead of racing to catch up.
constexpr auto kMaxLag = std::chrono::milliseconds(100);
constexpr auto kMhzWindow = std::chrono::milliseconds(500);

}  // namespace

ProgramPace default_pace(const std::string& program) { return program_pace(program); }

bool Runner::halt_is_final(Halt h) {
  switch (h) {
    case Halt::kReturned:
    case Halt::kFault:
    case Halt::kUnhandledException:
    case Halt::kCycleLimit:
    case Halt::kTimeLimit:
      return true;
    default:
      return false;
  }
}

Runner::Runner(Machine& machine, double speed, Clock& clock)
    : machine_(machine),
      clock_(clock),
      speed_(std::clamp(speed < 0 ? default_pace(machine.wiring().name).speed : speed, 0.0, kMaxSpeed)) {
  std::lock_guard<std::mutex> lock(machine_mutex_);
  refresh_locked();
}

Runner::~Runner() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    quit_ = true;
    preempt_locked();
  }
  wake_.notify_all();
  watch_wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (watch_.joinable()) watch_.join();
}

// Only while a slice runs: the slice takes back an unspent yield as it
// ends (under the state mutex too), so no later run of the machine on
// another thread (Session::run_for) meets one.
void Runner::preempt_locked() const {
  if (in_slice_) machine_.request_yield();
}

std::unique_lock<std::mutex> Runner::lock_machine() const {
  ++waiting_;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    preempt_locked();
  }
  std::unique_lock<std::mutex> lock(machine_mutex_);
  --waiting_;
  return lock;
}

void Runner::refresh_locked(const std::function<void()>& also) {
  Halt h = machine_.halt();
  std::string message = h == Halt::kNone ? std::string() : machine_.halt_message();
  uint64_t cycles = machine_.cycles();
  uint64_t instructions = machine_.cpu().instructions();
  std::lock_guard<std::mutex> lock(state_mutex_);
  cached_.halt = h;
  cached_.message = std::move(message);
  cached_.cycles = cycles;
  cached_.instructions = instructions;
  if (also) also();
}

void Runner::reanchor_locked() { reanchor_ = true; }

void Runner::start(bool paused) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    paused_ = paused;
    reanchor_locked();
  }
  watch_wake_.notify_all();
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  if (!watch_.joinable()) watch_ = std::thread([this] { watch_slices(); });
}

void Runner::pause() {
  std::unique_lock<std::mutex> lock(state_mutex_);
  paused_ = true;
  job_ = nullptr;
  preempt_locked();
  wake_.wait(lock, [this] { return !in_slice_; });
}

void Runner::resume() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (halt_is_final(cached_.halt)) return;
    job_ = nullptr;
    paused_ = false;
    reanchor_locked();
  }
  wake_.notify_all();
  watch_wake_.notify_all();
}

void Runner::run_job(Job job) {
  pause();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (halt_is_final(cached_.halt)) return;
    job_ = std::move(job);
    ++job_serial_;
    paused_ = false;
    reanchor_locked();
  }
  wake_.notify_all();
  watch_wake_.notify_all();
}

bool Runner::job_running() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return job_ != nullptr && !paused_;
}

Halt Runner::step() {
  pause();
  std::unique_lock<std::mutex> lock = lock_machine();
  Halt h = machine_.step();
  refresh_locked();
  return h;
}

void Runner::restart(const std::function<void(Machine&)>& before) {
  {
    std::unique_lock<std::mutex> lock = lock_machine();
    {
      std::lock_guard<std::mutex> state(state_mutex_);
      job_ = nullptr;
    }
    if (before) before(machine_);
    machine_.reset();
    // The new cycle count and the new anchor in one step of the state: a
    // pacing step that read the count back at 0 with the old anchor would
    // count the cycles since it as a wrapped difference.
    refresh_locked([this] { reanchor_locked(); });
  }
  wake_.notify_all();
}

void Runner::set_speed(double speed) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    speed_ = std::clamp(speed, 0.0, kMaxSpeed);
    reanchor_locked();
    preempt_locked();  // the next slice is sized for the new pace
  }
  wake_.notify_all();
  watch_wake_.notify_all();
}

void Runner::set_debugger_halted(bool halted) {
  std::unique_lock<std::mutex> lock(state_mutex_);
  debugger_halted_ = halted;
  if (halted) {
    preempt_locked();
    wake_.wait(lock, [this] { return !in_slice_; });
  } else {
    reanchor_locked();
    lock.unlock();
    wake_.notify_all();
    watch_wake_.notify_all();
  }
}

void Runner::on_halt(std::function<void(Halt)> callback) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  on_halt_ = std::move(callback);
}

Runner::Status Runner::status() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  Status s = cached_;
  // Paused once at rest: a pause asked for while a slice runs shows when
  // the slice has ended, with the cycles it reached.
  s.paused = paused_ && !in_slice_;
  s.debugger_halted = debugger_halted_;
  s.speed = speed_;
  s.sim_mhz = (paused_ || debugger_halted_) ? 0 : sim_mhz_;
  return s;
}

void Runner::loop() {
  Pacer pacer(std::chrono::duration_cast<Clock::Time>(kMaxLag));
  Clock::Time window_start{};
  uint64_t window_cycles = 0;
  while (true) {
    double speed;
    {
      std::unique_lock<std::mutex> lock(state_mutex_);
      wake_.wait(lock, [this] { return quit_ || (!paused_ && !debugger_halted_); });
      if (quit_) return;
      speed = speed_;
      if (reanchor_) {
        reanchor_ = false;
        window_start = clock_.now();
        window_cycles = cached_.cycles;
        pacer.anchor(window_start, window_cycles);
        sim_mhz_ = 0;
      }
    }
    // Paced: the cycles of one step of the pace. Unpaced: long, so that a
    // fast-forwarded wait loop is not cut short; the watch thread and
    // anyone who asks for the machine end it earlier.
    uint64_t slice = speed > 0 ? std::max<uint64_t>(1, uint64_t(speed * kClockHz * kSliceSeconds)) : kUnpacedSlice;
    Halt h = Halt::kNone;
    std::function<void(Halt)> callback;
    {
      std::lock_guard<std::mutex> machine_lock(machine_mutex_);
      Job job;
      uint64_t serial = 0;
      {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (quit_ || paused_ || debugger_halted_) continue;
        in_slice_ = true;
        slice_start_ = clock_.now();
        job = job_;
        serial = job_serial_;
      }
      if (job) {
        // The job's single steps spend the core's yield: it asks instead.
        const auto wall = std::chrono::duration_cast<Clock::Time>(kSliceWall);
        const Clock::Time began = slice_start_;
        h = job(machine_, slice, [&] {
          if (waiting_.load() > 0 || quit_) return true;
          std::lock_guard<std::mutex> lock(state_mutex_);
          return paused_ || debugger_halted_ || (speed == 0 && clock_.now() - began >= wall);
        });
      } else {
        h = machine_.run(slice);
      }
      refresh_locked();
      // The slice's halt pauses the runner in the same step that ends the
      // slice, so whoever pause() or a debugger hold lets go finds the pause
      // already made: a later resume() cannot be undone by it.
      std::lock_guard<std::mutex> lock(state_mutex_);
      in_slice_ = false;
      machine_.clear_yield();  // a yield that came as the slice ended on its own
      if (h != Halt::kNone) {
        paused_ = true;
        callback = on_halt_;
        if (job && job_serial_ == serial) job_ = nullptr;
      }
    }
    wake_.notify_all();  // pause() waits for the end of the slice
    // Let the UI or the debugger in before the next slice.
    while (waiting_.load() > 0 && !quit_) std::this_thread::yield();

    const auto t1 = clock_.now();
    {
      std::unique_lock<std::mutex> lock(state_mutex_);
      uint64_t cycles = cached_.cycles;
      if (t1 - window_start >= kMhzWindow) {
        sim_mhz_ = double(cycles - window_cycles) / std::chrono::duration<double>(t1 - window_start).count() / 1e6;
        window_start = t1;
        window_cycles = cycles;
      }
      if (h == Halt::kNone && speed > 0 && !reanchor_) {
        Clock::Time due = pacer.due(cycles, speed, kClockHz, t1);
        clock_.wait_until(lock, wake_, due, [this] { return quit_ || reanchor_ || paused_ || debugger_halted_; });
      }
    }
    if (callback) callback(h);
  }
}

// Looks at the slice in progress every kSliceWall of the clock while the
// runner runs unpaced; one that began at least kSliceWall ago is asked to
// yield (again at each look, should the core have missed the first
// request). A paced slice is a step of the pace, short by itself; the watch
// then waits without the clock, so that a test's manual clock sees only the
// pacing wait on it.
void Runner::watch_slices() {
  const auto wall = std::chrono::duration_cast<Clock::Time>(kSliceWall);
  auto idle = [this] { return paused_ || debugger_halted_ || speed_ > 0; };
  std::unique_lock<std::mutex> lock(state_mutex_);
  while (!quit_) {
    if (idle()) {
      watch_wake_.wait(lock, [&] { return quit_ || !idle(); });
      continue;
    }
    const Clock::Time now = clock_.now();
    if (in_slice_ && now - slice_start_ >= wall) preempt_locked();
    const Clock::Time due = (in_slice_ && now - slice_start_ < wall ? slice_start_ : now) + wall;
    clock_.wait_until(lock, watch_wake_, due, [&] { return quit_ || idle(); });
  }
}

std::string run_state_text(const Runner::Status& s, bool debugger_connected) {
  if (s.debugger_halted) return "halted by debugger";
  switch (s.halt) {
    case Halt::kReturned: return "returned";
    case Halt::kFault: return "fault";
    case Halt::kUnhandledException: return "unhandled exception";
    case Halt::kCycleLimit: return "cycle limit";
    case Halt::kTimeLimit: return "time limit";
    case Halt::kBreakpoint:
    case Halt::kAddressBreak:
    case Halt::kWatchpoint:
    case Halt::kStopped:
      if (s.paused) return debugger_connected ? "halted by debugger" : std::string("stopped: ") + halt_name(s.halt);
      break;
    default: break;
  }
  return s.paused ? "paused" : "running";
}

}  // namespace labsim
