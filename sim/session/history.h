// The run's history: moments of the whole machine taken every so often
// (Machine::save) and the log of the inputs that came from outside, so that
// any past moment is rebuilt exactly by putting back the moment before it
// and running on to it, the inputs applied again at their cycles. On it
// stand reverse execution (a step back, a continue back to a breakpoint or
// a watched change) and "who did this" (the instruction that last changed
// a byte, a register, a pin or a pixel).
//
// The history holds at most a budget of bytes (kDefaultBudget); when a new
// moment would pass it, the oldest moments and the inputs before them go
// first. The present is never dropped: it is the machine itself.
//
// Every call is made with the machine at rest and its lock held (the
// session calls it from inside Runner::with_machine).
#pragma once

#include <atomic>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/env/machine.h"
#include "sim/session/script.h"

namespace labsim {

// One input from outside the program: a board action (a key, the switches,
// a flip-flop button), or a debugger's write to memory or to a register.
struct HistoryInput {
  enum class Kind : uint8_t { kBoard, kMemory, kRegister };
  uint64_t cycle = 0;
  Kind kind = Kind::kBoard;
  ScriptEvent event{};   // kBoard
  uint32_t address = 0;  // kMemory: the first byte; kRegister: its number (the session's numbering)
  std::string bytes;     // kMemory
  uint32_t value = 0;    // kRegister
};

// The display's finished frames as the history keeps them: each as the
// words that differ from the frame before it (one in kKeyEvery whole), so a
// ball that moves a pixel costs some bytes, not a whole screen.
class FrameStore {
 public:
  static constexpr uint64_t kKeyEvery = 256;
  uint64_t base() const { return base_; }                   // the oldest frame's number
  uint64_t next() const { return base_ + deltas_.size(); }  // the number the next frame gets
  bool empty() const { return deltas_.empty(); }
  size_t bytes() const { return bytes_; }
  void clear();
  // Frame number next() (after a clear, the store starts at `number`).
  void push(const Display::Frame& frame, uint64_t number);
  // Drops the frames before `first` that no later one needs to be decoded.
  void drop_before(uint64_t first);
  // Drops the frames after `last`.
  void drop_after(uint64_t last);
  // Frames first..last that the store holds, decoded.
  std::deque<Display::Frame> range(uint64_t first, uint64_t last) const;

 private:
  std::deque<std::string> deltas_;
  uint64_t base_ = 1;
  Display::Frame last_{};  // the newest frame, decoded
  size_t bytes_ = 0;
};

class History {
 public:
  // A moment every 2^22 cycles (25 ms of board time): a rewind replays at
  // most that far, some milliseconds of host time.
  static constexpr uint64_t kInterval = uint64_t{1} << 22;
  static constexpr size_t kDefaultBudget = size_t{64} << 20;

  // Applies one input to the machine (the session's faces apply them the
  // same way). A register input uses the session's register numbering.
  using Apply = std::function<void(Machine&, const HistoryInput&)>;
  // `quiet(true)` before the history runs the machine over the past (the
  // access log, the pin trace and the faces' taps hear nothing of it),
  // `quiet(false)` after.
  History(Machine& machine, Apply apply, std::function<void(bool)> quiet, size_t budget = kDefaultBudget,
          uint64_t interval = kInterval);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Recording is on from the start; off, the history is forgotten and
  // nothing is kept until it is on again.
  void set_enabled(bool on);
  bool enabled() const { return enabled_; }

  // An input is about to be applied at the machine's present cycle. When
  // the machine stands in the past, the future it had is dropped first
  // (the run takes another course from here).
  void input(const HistoryInput& in);
  // The machine was reset: the history starts again at its next run.
  void forget();

  // The earliest cycle that can be rebuilt, and the furthest the run has
  // reached (the present; the machine may stand before it).
  uint64_t begin() const;
  uint64_t end() const { return end_; }
  size_t moments() const { return moments_.size(); }
  size_t inputs() const { return log_.size(); }
  // The bytes held (moments, frames, inputs).
  size_t bytes() const { return bytes_; }
  size_t budget() const { return budget_; }

  // Puts the machine at `cycle`, or at the first instruction boundary
  // after it where no instruction ends there; false when that lies before
  // begin() or after end() (`error` says which).
  bool go_to(uint64_t cycle, std::string* error = nullptr);
  // The instruction boundary just before the present one (one stepi
  // back); false at the beginning of the history.
  bool step_back();

  // Back to the last moment before the present one where the pc reached a
  // breakpoint of the machine's list, or a watch of it saw its access (a
  // write watch: a write that changed the watched bytes), stopping before
  // that instruction. kBegin: none in the history, the machine stands at
  // its beginning.
  struct BackStop {
    enum class Kind : uint8_t { kBegin, kBreakpoint, kWatch } kind = Kind::kBegin;
    WatchHit hit{};  // kWatch
  };
  BackStop continue_back();

  // The instruction that last changed something before the present, found
  // by running the past again: `found` false when nothing in the history
  // changed it.
  struct Change {
    bool found = false;
    uint64_t cycle = 0;  // when the instruction began (the access log's cycle for a register)
    uint32_t pc = 0;     // the instruction (for a pixel: the SVC of the display call)
    uint32_t lr = 0;     // the link register then (a display call's caller)
    uint32_t before = 0, after = 0;  // the value before and after it (up to 4 bytes from `offset`)
    uint32_t offset = 0;             // the first byte it changed, from the start of what was asked
    bool cancelled = false;          // the search was cancelled: the machine stands where it stood
  };
  // How far a who-did search has got, and its cancel flag, shared with
  // another thread: the search writes the figures after each slice of its
  // replay and reads `cancel` as often; cancelled, it puts the machine back
  // at the moment it began from and answers `cancelled`. `on_slice` (may be
  // empty) is called on the search's own thread after each slice.
  struct SearchProgress {
    std::atomic<bool> cancel{false};
    std::atomic<uint32_t> stretch{0}, stretches{0};  // the stretch being replayed (from 1, the newest) of how many
    std::atomic<uint64_t> done{0}, total{0};         // cycles of the kept history replayed, of how many
    std::function<void()> on_slice;
  };
  // The progress and cancel flag of the searches that follow (nullptr: none).
  void set_search_progress(SearchProgress* p) { progress_ = p; }
  // Bytes [addr, addr + len) (1 to kMaxWatched), memory or a peripheral register.
  static constexpr uint32_t kMaxWatched = 4096;
  Change last_write(uint32_t addr, uint32_t len);
  // Pixel (x, y) of the display, from 1.
  Change last_pixel(int x, int y);
  // Pin `pin` (0-15) of port `port` ('A'..'E'): its level.
  Change last_pin(char port, unsigned pin);

  // For the tests: the moment the history would rebuild for `cycle`.
  std::optional<MachineState> saved_at_or_before(uint64_t cycle) const;

 private:
  struct Moment {
    MachineState state;
    uint64_t next_input;  // index (from the first ever) of the first input not yet applied
    size_t cost;          // its bytes beyond the moment before it
  };
  void checkpoint();
  void take_moment(bool extra);
  void recount(size_t i);
  void trim();
  void truncate_future();
  void restore(size_t i);
  void arm_inputs();
  void fire_inputs();
  bool advance_to(uint64_t cycle);
  size_t moment_before(uint64_t cycle) const;  // the last moment at or before it; npos: none
  std::deque<Display::Frame> frames_for(uint64_t frames) const;
  void store_frames();
  void store_frames_into();
  struct Quiet;
  // `every_hit`: each stop of the write watch is a change (the bytes asked
  // for are the watched ones); else only a stop where `value` differs.
  Change last_change(uint32_t watch_addr, uint32_t watch_len, const std::function<std::string(Machine&)>& value,
                     bool every_hit = false);
  // Whether the who-did questions can search back from `now` (the history
  // is on and has kept something); the history's end reaches `now` either way.
  bool searchable(uint64_t now);
  // Their backward search from `now`: the stretches between two kept copies,
  // the newest first, each run quietly by `stretch(hi)` from its copy to
  // `hi` until one returns true.
  void search_back(uint64_t now, const std::function<bool(uint64_t hi)>& stretch);

  Machine& m_;
  Apply apply_;
  // The longest run between two looks at the cancel flag: some
  // milliseconds of replay, so that a cancel answers at once.
  static constexpr uint64_t kSearchSlice = 200000;
  // One slice of a stretch's replay towards `hi` (at most kSearchSlice),
  // its progress told: the machine's halt, or nullopt when the search was
  // cancelled (before the slice ran).
  std::optional<Halt> search_run(uint64_t hi);
  SearchProgress* progress_ = nullptr;
  uint64_t search_lo_ = 0, search_base_ = 0;  // the stretch being replayed: its start, and the cycles done before it
  std::function<void()> after_inputs_;  // told after the inputs of a cycle are applied again (who-did's searches)
  std::function<void(bool)> quiet_;
  size_t budget_;
  uint64_t interval_;
  bool enabled_ = true;
  bool replaying_ = false;
  std::deque<Moment> moments_;
  std::deque<HistoryInput> log_;
  uint64_t log_base_ = 0;    // index of log_[0]
  uint64_t next_input_ = 0;  // index of the next input to apply while in the past
  Scheduler::EventId input_event_;
  FrameStore frames_;  // the display's finished frames
  uint64_t end_ = 0;
  size_t bytes_ = 0;
};

}  // namespace labsim
