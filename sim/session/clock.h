// Wall time for pacing a simulation, injected: the host's steady clock in
// the product, a manual clock that tests move by hand, so that no test of
// pacing waits on real time to pass.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace labsim {

class Clock {
 public:
  using Time = std::chrono::nanoseconds;  // since the clock's own epoch
  virtual ~Clock() = default;
  virtual Time now() const = 0;
  // Blocks until now() reaches `due`.
  virtual void sleep_until(Time due) = 0;
  // Waits on `cv` (its mutex held in `lock`) until now() reaches `due` or
  // `done()` holds; whoever makes `done()` true notifies `cv`.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time due,
                          const std::function<bool()>& done) = 0;

  // The host's steady clock, shared by everything that runs in real time.
  static Clock& steady();
};

// A clock that stands still until advance() moves it. Waits look at it
// again every millisecond of host time, so a test only moves the clock and
// then checks what the simulation did by then.
class ManualClock final : public Clock {
 public:
  Time now() const override { return Time(now_.load()); }
  void advance(Time by) { now_ += by.count(); }
  // How many threads wait on this clock right now (a test's sign that the
  // simulation has caught up with the time it was given).
  int waiters() const { return waiters_.load(); }
  void sleep_until(Time due) override;
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time due,
                  const std::function<bool()>& done) override;

 private:
  std::atomic<int64_t> now_{0};
  std::atomic<int> waiters_{0};
};

// Simulated cycles against wall time: when `cycles` are due at `speed`
// (1 = 168 MHz of simulated clock a wall second), counted from an anchor.
// The terminal UI's runner and the headless run pace through it.
class Pacer {
 public:
  // A pacer that falls more than `max_lag` behind anchors anew from there,
  // instead of racing to catch up; without one it always catches up.
  explicit Pacer(std::optional<Clock::Time> max_lag = std::nullopt) : max_lag_(max_lag) {}
  void anchor(Clock::Time now, uint64_t cycles) {
    anchor_time_ = now;
    anchor_cycles_ = cycles;
  }
  // When the simulation should reach `cycles` (speed > 0); `now` for the
  // lag. A count below the anchor's (a reset) anchors anew at `now`.
  Clock::Time due(uint64_t cycles, double speed, double clock_hz, Clock::Time now);

 private:
  std::optional<Clock::Time> max_lag_;
  Clock::Time anchor_time_{};
  uint64_t anchor_cycles_ = 0;
};

}  // namespace labsim
