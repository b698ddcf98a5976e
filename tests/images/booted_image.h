// A built lab image booted in the machine through its C++ API: the fixture
// base of the program tests (load by program name, look up symbols, run to
// a function's entry).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "sim/env/machine.h"

namespace labsim::imagetest {

class BootedImageTest : public ::testing::Test {
 protected:
  // `budget`: the cycles any single run_to_entry may take.
  explicit BootedImageTest(uint64_t budget) : budget_(budget) {}

  // Loads build/lab/<image>.elf; `wiring` "" chooses the wiring by the
  // image's name.
  void boot(const std::string& image, const std::string& wiring = "") {
    std::string error;
    machine_ = Machine::load(std::string(LAB_IMAGE_DIR) + "/" + image + ".elf", wiring, &error);
    ASSERT_NE(machine_, nullptr) << image << ": " << error;
  }

  bool booted() const { return machine_ != nullptr; }
  Machine& m() { return *machine_; }

  const Symbol* symbol(const std::string& name) {
    const Symbol* s = m().image().find(name);
    EXPECT_NE(s, nullptr) << "no symbol " << name << " in " << m().image().path();
    return s;
  }

  // A function's first instruction or a variable's address; 0 (and a
  // failure) when the image has no such symbol.
  uint32_t address_of(const std::string& name) {
    const Symbol* s = symbol(name);
    return s ? (s->address & ~1u) : 0;
  }

  // Runs until `function` has been entered `count` more times from here,
  // and stops before its first instruction.
  ::testing::AssertionResult run_to_entry(const std::string& function, unsigned count = 1) {
    Halt h = m().run_to_symbol(function, count, budget_);
    if (h != Halt::kAddressBreak) {
      return ::testing::AssertionFailure()
             << "waiting for " << count << " more entries of " << function << ": halted '"
             << halt_name(h) << "' " << m().halt_message() << " at pc "
             << m().describe_pc(m().cpu().reg(15));
    }
    return ::testing::AssertionSuccess();
  }

 private:
  uint64_t budget_;
  std::unique_ptr<Machine> machine_;
};

}  // namespace labsim::imagetest
