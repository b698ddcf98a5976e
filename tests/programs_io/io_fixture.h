// Shared pieces of the port and interrupt program tests: a fixture that
// loads a lab image with its wiring and records the access log, and the
// access shape (address, width, direction, value) the tables compare.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/env/machine.h"
#include "tests/images/booted_image.h"

namespace labsim::iotest {

// Register addresses the programs touch.
constexpr uint32_t kPortDMode = 0x40020C00, kPortDOutputType = 0x40020C04,
                   kPortDSpeed = 0x40020C08, kPortDPull = 0x40020C0C,
                   kPortDHighInput = 0x40020C11, kPortDLowOutput = 0x40020C14,
                   kPortDHighOutput = 0x40020C15;
constexpr uint32_t kPortEMode = 0x40021000, kPortESpeed = 0x40021008, kPortEPull = 0x4002100C,
                   kPortEInput = 0x40021010, kPortEOutput = 0x40021014;
constexpr uint32_t kExtiCr1 = 0x40013808;
constexpr uint32_t kExtiImr = 0x40013C00, kExtiRtsr = 0x40013C08, kExtiFtsr = 0x40013C0C,
                   kExtiPr = 0x40013C14;
constexpr uint32_t kNvicIser0 = 0xE000E100, kNvicIser1 = 0xE000E104;
constexpr uint32_t kTim6Cr1 = 0x40001000, kTim6Dier = 0x4000100C, kTim6Sr = 0x40001010,
                   kTim6Psc = 0x40001028, kTim6Arr = 0x4000102C;
constexpr uint32_t kSlotIrq9 = 0x2001C064, kSlotIrq54 = 0x2001C118;

// Generous ceiling for any single wait in these tests.
constexpr uint64_t kBudget = 50'000'000;

// One access as the tables state it.
struct Op {
  uint32_t address;
  Width width;
  bool write;
  uint32_t value;
  bool operator==(const Op&) const = default;
};

inline Op R(Width w, uint32_t address, uint32_t value) { return {address, w, false, value}; }
inline Op W(Width w, uint32_t address, uint32_t value) { return {address, w, true, value}; }
constexpr Width k8 = Width::k8, k16 = Width::k16, k32 = Width::k32;

inline std::ostream& operator<<(std::ostream& os, const Op& op) {
  return os << (op.write ? "W" : "R") << bits_of(op.width) << " 0x" << std::hex << std::setw(8)
            << std::setfill('0') << op.address << " = 0x" << op.value << std::dec;
}

inline Op op_of(const Access& a) { return {a.address, a.width, a.write, a.value}; }

inline std::vector<Op> ops_of(const std::vector<Access>& accesses) {
  std::vector<Op> out;
  for (const Access& a : accesses) out.push_back(op_of(a));
  return out;
}

// Values stored to `address` with `width` (8-bit by default).
inline std::vector<uint32_t> stores_to(const std::vector<Access>& accesses, uint32_t address,
                                       Width width = Width::k8) {
  std::vector<uint32_t> out;
  for (const Access& a : accesses) {
    if (a.write && a.address == address && a.width == width) out.push_back(a.value);
  }
  return out;
}

class AccessRecorder : public AccessSink {
 public:
  void on_access(const Access& access) override { accesses.push_back(access); }
  std::vector<Access> accesses;
};

class IoProgramTest : public imagetest::BootedImageTest {
 protected:
  IoProgramTest() : BootedImageTest(kBudget) {}
  ~IoProgramTest() override {
    if (booted()) m().set_access_sink(nullptr);
  }

  // Loads build/lab/<image>.elf; `wiring` "" chooses the wiring by the
  // image's name. The access log records from time 0.
  void boot(const std::string& image, const std::string& wiring = "") {
    ASSERT_NO_FATAL_FAILURE(BootedImageTest::boot(image, wiring));
    m().set_access_sink(&recorder_);
  }

  const std::vector<Access>& log() const { return recorder_.accesses; }
  size_t mark() const { return recorder_.accesses.size(); }
  std::vector<Access> since(size_t from) const {
    return {recorder_.accesses.begin() + static_cast<std::ptrdiff_t>(from),
            recorder_.accesses.end()};
  }

  // The accesses made by instructions of function `name`.
  std::vector<Access> made_by(const std::vector<Access>& accesses, const std::string& name) {
    std::vector<Access> out;
    const Symbol* s = symbol(name);
    if (s == nullptr) return out;
    uint32_t start = s->address & ~1u;
    for (const Access& a : accesses) {
      if (a.pc >= start && a.pc < start + s->size) out.push_back(a);
    }
    return out;
  }

  uint32_t sym(const std::string& name) {
    std::optional<uint32_t> v = m().read_symbol(name);
    EXPECT_TRUE(v.has_value()) << "cannot read symbol " << name;
    return v.value_or(0xDEADBEEF);
  }
  void set_sym(const std::string& name, uint32_t value) {
    ASSERT_TRUE(m().write_symbol(name, value)) << "cannot write symbol " << name;
  }

  // Runs `cycles` more cycles; anything but running out of them is a failure.
  ::testing::AssertionResult run_cycles(uint64_t cycles) {
    Halt h = m().run(cycles);
    if (h != Halt::kNone) {
      return ::testing::AssertionFailure() << "halted '" << halt_name(h) << "': "
                                           << m().halt_message();
    }
    return ::testing::AssertionSuccess();
  }

  // A variable watched while stepping: the log length at the step that
  // first changed it.
  struct Watched {
    std::string name;
    uint32_t value;
    std::optional<size_t> changed_at_log_length;
    uint64_t changed_at_step = 0;
  };

  // Single-steps from where the machine stands until `routine` has been
  // entered and has returned to its caller. `watched` variables are checked
  // after every instruction.
  ::testing::AssertionResult step_through(const std::string& routine,
                                          std::vector<Watched>* watched = nullptr) {
    const Symbol* s = symbol(routine);
    if (s == nullptr) return ::testing::AssertionFailure() << "no routine " << routine;
    uint32_t entry = s->address & ~1u;
    std::optional<uint32_t> return_to;
    for (uint64_t n = 0; n < 200'000; ++n) {
      uint32_t pc = m().cpu().reg(15) & ~1u;
      if (!return_to && pc == entry) return_to = m().cpu().reg(14) & ~1u;
      else if (return_to && pc == *return_to) return ::testing::AssertionSuccess();
      Halt h = m().step();
      if (h != Halt::kNone) {
        return ::testing::AssertionFailure() << "halted '" << halt_name(h) << "' "
                                             << m().halt_message();
      }
      if (watched) {
        for (Watched& w : *watched) {
          uint32_t now = sym(w.name);
          if (!w.changed_at_log_length && now != w.value) {
            w.changed_at_log_length = mark();
            w.changed_at_step = n;
          }
          w.value = now;
        }
      }
    }
    return ::testing::AssertionFailure() << routine << " did not return";
  }

  uint8_t low_output() { return static_cast<uint8_t>(m().board().port('D').odr & 0xFF); }
  uint8_t high_output() { return static_cast<uint8_t>((m().board().port('D').odr >> 8) & 0xFF); }

 private:
  AccessRecorder recorder_;
};

}  // namespace labsim::iotest
