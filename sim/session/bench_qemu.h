// `labsim bench --compare qemu`: the same compute loop and benchmark images
// run under QEMU's TCG (qemu-system-arm, the micro:bit's Cortex-M0) beside
// labsim, their results checked against each other's and timed by wall
// clock with QEMU's start-up taken out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace labsim {

// qemu-system-arm's path from PATH, or "" when it is not installed.
std::string find_qemu();

// One run of an image under QEMU: its wall time, from the spawn to the exit.
struct QemuRun {
  bool ok = false;           // exited 0 and printed its result word
  double seconds = 0;
  uint32_t result = 0;       // the word the boot code printed (a CRC, the loop's sum)
  std::string error;         // one sentence when !ok
};

// Runs QEMU on RAM contents (loaded at 0x20000000) with a boot block that
// sets the stack, calls `entry` (a Thumb address, a function that returns)
// and prints the word at `result_at` before it exits. The micro:bit's RAM is
// 16 KB: `ram` must leave 4 KB of it for the stack.
class QemuBench {
 public:
  // Makes a scratch folder under $TMPDIR (or /tmp); `qemu` from find_qemu().
  explicit QemuBench(std::string qemu);
  ~QemuBench();
  QemuBench(const QemuBench&) = delete;
  QemuBench& operator=(const QemuBench&) = delete;

  // "QEMU 7.2.22" from qemu-system-arm --version ("QEMU" when it says nothing readable).
  const std::string& version() const { return version_; }
  const std::string& error() const { return error_; }  // the scratch folder could not be made

  static constexpr uint32_t kRamBase = 0x20000000u;
  static constexpr uint32_t kRamSize = 0x4000u;       // the nRF51's 16 KB
  static constexpr uint32_t kStackRoom = 0x1000u;     // left above an image for the stack
  QemuRun run(const std::vector<uint8_t>& ram, uint32_t entry, uint32_t result_at);

 private:
  std::string qemu_, dir_, version_, error_;
  unsigned files_ = 0;
};

// The RAM of a benchmark image (an ELF for the board) for QemuBench::run,
// with `rounds` written into its bench_rounds, and its main and bench_crc;
// nullopt with `error` set when it cannot be loaded or does not fit.
struct QemuImage {
  std::vector<uint8_t> ram;
  uint32_t entry = 0;
  uint32_t result_at = 0;
};
std::optional<QemuImage> qemu_image(const std::string& path, uint32_t rounds, std::string* error);

}  // namespace labsim
