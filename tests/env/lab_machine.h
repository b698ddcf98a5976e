// A built lab image as a Machine for in-process tests, and a generous wait
// for what another thread (the runner, a server) makes true.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "sim/env/machine.h"

namespace labsim::test {

// build/lab/PROGRAM.elf; a failed load fails the test with the reason.
inline std::unique_ptr<Machine> load_lab_image(const std::string& program) {
  std::string error;
  auto m = Machine::load(std::string(LAB_IMAGE_DIR) + "/" + program + ".elf", "", &error);
  EXPECT_TRUE(m) << error;
  return m;
}

// Waits until `done` holds, at most `limit`; returns whether it did.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace labsim::test
