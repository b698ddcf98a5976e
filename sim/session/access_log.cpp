// The --io-log file writer. A line is formatted straight into the writer's
// buffer (no printf, no string per line): a busy program makes tens of
// millions of accesses per simulated second, each one a line.
#include "sim/session/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace labsim {
namespace {

// "00" .. "99", for two decimal digits at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
constexpr char kHex[] = "0123456789ABCDEF";  // upper case, as every output (sim/cpu/hex.h)

// Up to ten digits of a 32-bit value, without leading zeros.
char* put_decimal32(char* out, uint32_t v) {
  char tmp[10];
  char* end = tmp + sizeof tmp;
  char* p = end;
  while (v >= 100) {
    const uint32_t pair = v % 100;
    v /= 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * pair, 2);
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * v, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  const size_t n = static_cast<size_t>(end - p);
  std::memcpy(out, p, n);
  return out + n;
}

// Exactly eight digits of v < 10^8.
char* put_eight_digits(char* out, uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    std::memcpy(out + 2 * i, kDigitPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  return out + 8;
}

// The cycle count: 32-bit arithmetic for each part of eight digits.
char* put_decimal(char* out, uint64_t v) {
  if (v < 100'000'000u) return put_decimal32(out, static_cast<uint32_t>(v));
  const uint64_t high = v / 100'000'000u;
  const uint32_t low = static_cast<uint32_t>(v % 100'000'000u);
  if (high < 100'000'000u) {
    out = put_decimal32(out, static_cast<uint32_t>(high));
  } else {
    out = put_decimal32(out, static_cast<uint32_t>(high / 100'000'000u));
    out = put_eight_digits(out, static_cast<uint32_t>(high % 100'000'000u));
  }
  return put_eight_digits(out, low);
}

// " 0x" and eight hex digits.
char* put_hex8(char* out, uint32_t v) {
  out[0] = ' ';
  out[1] = '0';
  out[2] = 'x';
  for (int i = 7; i >= 0; --i) {
    out[3 + i] = kHex[v & 0xFu];
    v >>= 4;
  }
  return out + 11;
}

// " 0x" and the hex digits without leading zeros (at least one).
char* put_hex_short(char* out, uint32_t v) {
  out[0] = ' ';
  out[1] = '0';
  out[2] = 'x';
  const int digits = v == 0 ? 1 : (35 - __builtin_clz(v)) / 4;
  for (int i = digits - 1; i >= 0; --i) {
    out[3 + i] = kHex[v & 0xFu];
    v >>= 4;
  }
  return out + 3 + digits;
}

// Writes the line without its newline; `out` has room for kMaxFixed bytes
// plus the name. Returns the end.
constexpr size_t kMaxFixed = 20 + 11 + 3 + 3 + 11 + 11 + 1;
char* put_rest(char* out, const Access& a, const char* name, size_t name_len);
char* put_line(char* out, const Access& a, const char* name, size_t name_len) {
  return put_rest(put_decimal(out, a.cycle), a, name, name_len);
}

// The line after its cycle.
char* put_rest(char* out, const Access& a, const char* name, size_t name_len) {
  out = put_hex8(out, a.pc);
  out[0] = ' ';
  out[1] = a.write ? 'W' : 'R';
  out[2] = ' ';
  out += 3;
  switch (a.width) {
    case Width::k8: *out++ = '8'; break;
    case Width::k16: std::memcpy(out, "16", 2); out += 2; break;
    case Width::k32: std::memcpy(out, "32", 2); out += 2; break;
  }
  out = put_hex8(out, a.address);
  out = put_hex_short(out, a.value);
  *out++ = ' ';
  std::memcpy(out, name, name_len);
  return out + name_len;
}

const char* name_of(const Access& a) { return a.name && *a.name ? a.name : "-"; }

}  // namespace

std::string format_access(const Access& access) {
  const char* name = name_of(access);
  const size_t len = std::strlen(name);
  std::string line(kMaxFixed + len, '\0');
  char* end = put_line(line.data(), access, name, len);
  line.resize(static_cast<size_t>(end - line.data()));
  return line;
}

struct AccessLogFile::Writer {
  std::FILE* file;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<char>> full;  // in file order, each sized to its bytes
  std::vector<std::vector<char>> spare;
  bool stop = false;
  bool failed = false;
  std::thread thread;

  explicit Writer(std::FILE* f) : file(f) {}

  void run() {
    for (;;) {
      std::vector<char> block;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return !full.empty() || stop; });
        if (full.empty()) return;
        block = std::move(full.front());
        full.pop_front();
      }
      const bool ok = std::fwrite(block.data(), 1, block.size(), file) == block.size();
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!ok) failed = true;
        spare.push_back(std::move(block));
      }
      changed.notify_all();
    }
  }
  // Queues `block` (its size is what to write) and gives back an empty one.
  std::vector<char> swap(std::vector<char> block) {
    std::unique_lock<std::mutex> lock(mutex);
    full.push_back(std::move(block));
    changed.notify_all();
    changed.wait(lock, [&] { return !spare.empty(); });
    std::vector<char> next = std::move(spare.back());
    spare.pop_back();
    return next;
  }
  // Writes what is queued and ends the thread; false when a write failed.
  bool finish() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    changed.notify_all();
    thread.join();
    return !failed;
  }
};

AccessLogFile::AccessLogFile() = default;
AccessLogFile::~AccessLogFile() { close(); }

std::string AccessLogFile::open(const std::string& path) {
  close();
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (!file) return "cannot write the access log " + path + ": " + std::strerror(errno);
  begin(file, path, true);
  return "";
}

std::string AccessLogFile::create_new(const std::string& path) {
  close();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return "cannot write " + path + ": it exists already (the log is written to a new file only)";
    return "cannot write " + path + ": " + std::strerror(errno);
  }
  std::FILE* file = ::fdopen(fd, "w");
  if (!file) {
    const int err = errno;
    ::close(fd);
    return "cannot write " + path + ": " + std::strerror(err);
  }
  begin(file, path, true);
  return "";
}

void AccessLogFile::use_stderr() {
  close();
  begin(stderr, "stderr", false);
}

void AccessLogFile::begin(std::FILE* file, const std::string& path, bool owned) {
  file_ = file;
  owned_ = owned;
  path_ = path;
  buffer_.assign(kBufferSize, '\0');
  used_ = 0;
  for (Tail& t : tails_) t.length = 0;
  if (!owned) return;  // stderr is written line by line, as the program runs
  // The lines are gathered in buffer_ and written in large blocks.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  try {
    auto writer = std::make_unique<Writer>(file_);
    for (int i = 1; i < kBuffers; ++i) writer->spare.emplace_back(kBufferSize);
    writer->thread = std::thread([w = writer.get()] { w->run(); });
    writer_ = std::move(writer);
  } catch (const std::system_error&) {
    writer_.reset();  // no thread: the blocks are written in place
  }
}

void AccessLogFile::flush_buffer() {
  if (used_ == 0 || !file_) return;
  if (writer_) {
    buffer_.resize(used_);
    buffer_ = writer_->swap(std::move(buffer_));
    buffer_.resize(std::max(buffer_.capacity(), kBufferSize));
  } else {
    std::fwrite(buffer_.data(), 1, used_, file_);
  }
  used_ = 0;
}

std::string AccessLogFile::close() {
  if (!file_) return "";
  flush_buffer();
  bool failed = false;
  if (writer_) {
    failed = !writer_->finish();
    writer_.reset();
  }
  failed |= std::ferror(file_) != 0;
  failed |= (owned_ ? std::fclose(file_) : std::fflush(file_)) != 0;
  file_ = nullptr;
  owned_ = true;
  return failed ? "writing the access log " + path_ + " failed" : "";
}

void AccessLogFile::on_access(const Access& access) {
  if (!file_) return;
  // A busy loop repeats the same accesses: everything after the cycle (pc,
  // kind, width, address, value, name and the newline) is kept per access
  // in a small cache and copied, and only the cycle is formatted anew.
  const char* name = name_of(access);
  const uint32_t kind = (access.write ? 0x100u : 0u) | static_cast<uint32_t>(access.width);
  const uint32_t slot = (access.pc * 0x9E3779B1u ^ access.address * 0x85EBCA6Bu ^ access.value * 0xC2B2AE35u ^
                         kind) >> (32 - kTailBits);
  Tail& tail = tails_[slot];
  if (tail.length != 0 && tail.pc == access.pc && tail.address == access.address &&
      tail.value == access.value && tail.kind == kind && tail.name == name) {
    if (used_ + 20 + sizeof tail.text > buffer_.size()) flush_buffer();
    char* out = put_decimal(buffer_.data() + used_, access.cycle);
    // The whole text at a fixed size (inline moves); the line ends at its length.
    std::memcpy(out, tail.text, sizeof tail.text);
    used_ = static_cast<size_t>(out + tail.length - buffer_.data());
    if (!owned_) flush_buffer();
    return;
  }
  const size_t len = std::strlen(name);
  const size_t need = kMaxFixed + len + 1;
  if (used_ + need > buffer_.size()) {
    flush_buffer();
    if (need > buffer_.size()) buffer_.resize(need);
  }
  char* line = buffer_.data() + used_;
  char* rest = put_decimal(line, access.cycle);
  char* end = put_rest(rest, access, name, len);
  *end++ = '\n';
  used_ = static_cast<size_t>(end - buffer_.data());
  const size_t rest_length = static_cast<size_t>(end - rest);
  if (rest_length <= sizeof tail.text) {
    std::memcpy(tail.text, rest, rest_length);
    tail.length = static_cast<uint32_t>(rest_length);
    tail.pc = access.pc;
    tail.address = access.address;
    tail.value = access.value;
    tail.kind = kind;
    tail.name = name;
  }
  if (!owned_) flush_buffer();
}

}  // namespace labsim
