// QEMU beside labsim: a boot block in the micro:bit's flash that calls the
// benchmark and prints its result through semihosting, the RAM image next
// to it, and qemu-system-arm run as a child with its output read back.
#include "sim/session/bench_qemu.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/env/elf.h"

extern char** environ;

namespace labsim {
namespace {

// The boot block at flash address 0: the vector table (initial sp at the
// top of RAM, reset at 0x40, every fault at 0x76), then
//   0x40  ldr r3, main_addr      4b12      call the benchmark
//   0x42  blx r3                 4798
//   0x44  ldr r4, crc_addr       4c12      the result word
//   0x46  ldr r4, [r4]           6824
//   0x48  ldr r5, buffer         4d0f      eight hex digits and a newline
//   0x4a  movs r6, #8            2608
//   0x4c  lsrs r0, r4, #28       0f20
//   0x4e  cmp r0, #10            280a
//   0x50  blt 0x54               db00
//   0x52  adds r0, #39           3027      'a' - '0' - 10
//   0x54  adds r0, #48           3030
//   0x56  strb r0, [r5]          7028
//   0x58  adds r5, #1            3501
//   0x5a  lsls r4, r4, #4        0124
//   0x5c  subs r6, #1            3e01
//   0x5e  bne 0x4c               d1f5
//   0x60  movs r0, #10           200a
//   0x62  strb r0, [r5]          7028
//   0x64  movs r0, #0            2000
//   0x66  strb r0, [r5, #1]      7068
//   0x68  movs r0, #4            2004      SYS_WRITE0 (buffer)
//   0x6a  ldr r1, buffer         4907
//   0x6c  bkpt 0xab              beab
//   0x6e  movs r0, #0x18         2018      SYS_EXIT, application exit: status 0
//   0x70  ldr r1, exit_ok        4903
//   0x72  bkpt 0xab              beab
//   0x74  b .                    e7fe
//   0x76  movs r0, #0x18         2018      a fault: SYS_EXIT with an error, status 1
//   0x78  ldr r1, exit_error     4902
//   0x7a  bkpt 0xab              beab
//   0x7c  b .                    e7fe
//   0x7e  nop                    46c0
//   0x80  exit_ok 0x20026, exit_error 0x20023, buffer, main_addr, crc_addr
constexpr uint16_t kBootCode[] = {0x4b12, 0x4798, 0x4c12, 0x6824, 0x4d0f, 0x2608, 0x0f20, 0x280a,
                                  0xdb00, 0x3027, 0x3030, 0x7028, 0x3501, 0x0124, 0x3e01, 0xd1f5,
                                  0x200a, 0x7028, 0x2000, 0x7068, 0x2004, 0x4907, 0xbeab, 0x2018,
                                  0x4903, 0xbeab, 0xe7fe, 0x2018, 0x4902, 0xbeab, 0xe7fe, 0x46c0};
static_assert(sizeof kBootCode == 0x40);
constexpr uint32_t kBootStart = 0x40, kBootFault = 0x76, kBootLiterals = 0x80;
constexpr uint32_t kResultBuffer = QemuBench::kRamBase + QemuBench::kRamSize - 0x100;

void put32(std::vector<uint8_t>& b, uint32_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

std::vector<uint8_t> boot_block(uint32_t entry, uint32_t result_at) {
  std::vector<uint8_t> b(kBootLiterals + 20, 0);
  put32(b, 0, QemuBench::kRamBase + QemuBench::kRamSize);
  put32(b, 4, kBootStart | 1u);
  for (uint32_t v = 2; v < 16; ++v) put32(b, 4 * v, kBootFault | 1u);
  std::memcpy(b.data() + kBootStart, kBootCode, sizeof kBootCode);
  put32(b, kBootLiterals, 0x20026u);       // ADP_Stopped_ApplicationExit
  put32(b, kBootLiterals + 4, 0x20023u);   // ADP_Stopped_RunTimeErrorUnknown
  put32(b, kBootLiterals + 8, kResultBuffer);
  put32(b, kBootLiterals + 12, entry | 1u);
  put32(b, kBootLiterals + 16, result_at);
  return b;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

constexpr int kTimedOut = -2;
// A run of QEMU longer than this is taken as one that never ends (an image
// whose main does not return): it is killed.
constexpr int kQemuLimitSeconds = 600;

// Runs argv with stdout and stderr into one pipe; the exit status, -1 when
// it did not start or a signal ended it, kTimedOut when it was killed after
// `limit_seconds`.
int spawn_and_read(const std::vector<std::string>& args, std::string* output, int limit_seconds) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return -1;
  }
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready == 0) {
      kill(pid, SIGKILL);
      timed_out = true;
      break;
    }
    if (ready < 0 && errno == EINTR) continue;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      if (output->size() < 65536) output->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (timed_out) return kTimedOut;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string first_line(const std::string& s) {
  const size_t end = s.find('\n');
  return s.substr(0, end);
}

}  // namespace

std::string find_qemu() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/qemu-system-arm";
    struct stat st{};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

QemuBench::QemuBench(std::string qemu) : qemu_(std::move(qemu)) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/labsim-qemu-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    error_ = "cannot make a scratch folder in " + pattern.substr(0, pattern.rfind('/')) + ": " + std::strerror(errno);
    return;
  }
  dir_ = pattern;
  std::string out;
  spawn_and_read({qemu_, "--version"}, &out, 30);
  // "QEMU emulator version 7.2.22 (Debian ...)"
  const std::string line = first_line(out);
  const size_t at = line.find("version ");
  version_ = "QEMU";
  if (at != std::string::npos) {
    const std::string rest = line.substr(at + 8);
    version_ += " " + rest.substr(0, rest.find(' '));
  }
}

QemuBench::~QemuBench() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

QemuRun QemuBench::run(const std::vector<uint8_t>& ram, uint32_t entry, uint32_t result_at) {
  QemuRun r;
  if (!error_.empty()) {
    r.error = error_;
    return r;
  }
  if (ram.size() + kStackRoom > kRamSize) {
    r.error = "the image needs " + std::to_string(ram.size()) + " bytes, more than the micro:bit's 16 KB of RAM less 4 KB of stack";
    return r;
  }
  const std::string n = std::to_string(files_++);
  const std::string boot = dir_ + "/boot" + n + ".bin", image = dir_ + "/ram" + n + ".bin";
  if (!write_file(boot, boot_block(entry, result_at)) || !write_file(image, ram)) {
    r.error = "cannot write into " + dir_;
    return r;
  }
  // The micro:bit (nRF51, Cortex-M0), nothing but semihosting for output;
  // the flash at 0 holds the boot block, RAM the image.
  const std::vector<std::string> args = {qemu_,
                                         "-M", "microbit",
                                         "-nographic", "-monitor", "none", "-serial", "none",
                                         "-semihosting-config", "enable=on,target=native",
                                         "-device", "loader,file=" + boot + ",addr=0,force-raw=on",
                                         "-device", "loader,file=" + image + ",addr=0x20000000,force-raw=on"};
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  const int status = spawn_and_read(args, &out, kQemuLimitSeconds);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::remove(boot.c_str());
  std::remove(image.c_str());
  // The last line the boot code printed: eight hex digits.
  std::string last;
  std::stringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) last = line;
  }
  char* parsed_end = nullptr;
  const unsigned long word = std::strtoul(last.c_str(), &parsed_end, 16);
  const bool printed = last.size() == 8 && parsed_end == last.c_str() + 8;
  if (status != 0 || !printed) {
    if (status == kTimedOut) {
      r.error = "the image did not return from main within " + std::to_string(kQemuLimitSeconds) + " s under QEMU";
    } else if (status == 1 && out.empty()) {
      r.error = "the image faulted under QEMU (its HardFault ended the run)";
    } else if (status < 0) {
      r.error = "qemu-system-arm did not run";
    } else {
      r.error = "qemu-system-arm ended with status " + std::to_string(status) + (out.empty() ? "" : ": " + first_line(out));
    }
    return r;
  }
  r.result = static_cast<uint32_t>(word);
  r.ok = true;
  return r;
}

std::optional<QemuImage> qemu_image(const std::string& path, uint32_t rounds, std::string* error) {
  std::optional<ElfImage> elf = ElfImage::load(path, error);
  if (!elf) return std::nullopt;
  const Symbol* main_fn = elf->find("main");
  const Symbol* rounds_at = elf->find("bench_rounds");
  const Symbol* crc_at = elf->find("bench_crc");
  if (main_fn == nullptr || rounds_at == nullptr || crc_at == nullptr) {
    *error = path + " has no main, bench_rounds or bench_crc";
    return std::nullopt;
  }
  QemuImage q;
  for (const Segment& s : elf->segments()) {
    if (s.address < QemuBench::kRamBase) continue;
    const uint32_t end = s.address + s.memsz - QemuBench::kRamBase;
    if (end > q.ram.size()) q.ram.resize(end, 0);
    std::memcpy(q.ram.data() + (s.address - QemuBench::kRamBase), s.bytes.data(), s.bytes.size());
  }
  if (rounds_at->address + 4 > QemuBench::kRamBase + q.ram.size()) {
    *error = path + "'s bench_rounds lies outside its segments";
    return std::nullopt;
  }
  put32(q.ram, rounds_at->address - QemuBench::kRamBase, rounds);
  q.entry = main_fn->value;
  q.result_at = crc_at->address;
  return q;
}

}  // namespace labsim
