// The steady and manual clocks, and the pacing arithmetic.
#include "sim/session/clock.h"

#include <thread>

namespace labsim {
namespace {

// Time is counted from the steady clock's own epoch, so point() can turn a due time back into a
// time_point without keeping a start time.
class SteadyClock final : public Clock {
 public:
  Time now() const override {
    return std::chrono::duration_cast<Time>(std::chrono::steady_clock::now().time_since_epoch());
  }
  void sleep_until(Time due) override { std::this_thread::sleep_until(point(due)); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time due,
                  const std::function<bool()>& done) override {
    cv.wait_until(lock, point(due), done);
  }

 private:
  static std::chrono::steady_clock::time_point point(Time t) {
    return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(t));
  }
};

// advance() only changes an atomic and notifies nobody, so waiters on the manual clock have to
// poll it.
constexpr auto kManualPoll = std::chrono::milliseconds(1);

}  // namespace

Clock& Clock::steady() {
  static SteadyClock clock;
  return clock;
}

void ManualClock::sleep_until(Time due) {
  ++waiters_;
  while (now() < due) std::this_thread::sleep_for(kManualPoll);
  --waiters_;
}

void ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time due,
                             const std::function<bool()>& done) {
  ++waiters_;
  while (!done() && now() < due) cv.wait_for(lock, kManualPoll);
  --waiters_;
}

Clock::Time Pacer::due(uint64_t cycles, double speed, double clock_hz, Clock::Time now) {
  // Fewer cycles than at the anchor: the machine was reset since. The
  // pacing starts anew from here rather than count a wrapped difference.
  if (cycles < anchor_cycles_) {
    anchor(now, cycles);
    return now;
  }
  const double seconds = static_cast<double>(cycles - anchor_cycles_) / (speed * clock_hz);
  const Clock::Time due = anchor_time_ + std::chrono::duration_cast<Clock::Time>(std::chrono::duration<double>(seconds));
  if (max_lag_ && now - due > *max_lag_) {
    anchor(now, cycles);
    return now;
  }
  return due;
}

}  // namespace labsim
