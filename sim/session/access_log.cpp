// The --io-log file writer. A line is formatted straight into the writer's
// buffer (no printf, no string per line): a busy program makes tens of
// millions of accesses per simulated second, each one a line.
#include "sim/session/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace labsim {
namespace {

// "00" .. "99", for two decimal digits at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
constexpr char kHex[] = "0123456789abcdef";

char* put_decimal(char* out, uint64_t v) {
  char tmp[20];
  char* end = tmp + sizeof tmp;
  char* p = end;
  while (v >= 100) {
    const unsigned pair = static_cast<unsigned>(v % 100);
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
char* put_line(char* out, const Access& a, const char* name, size_t name_len) {
  out = put_decimal(out, a.cycle);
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
  // The lines are gathered in buffer_ and written in large blocks.
  file_ = file;
  if (owned) std::setvbuf(file_, nullptr, _IONBF, 0);
  buffer_.resize(kBufferSize);
  used_ = 0;
  last_name_ = nullptr;
  path_ = path;
  owned_ = owned;
}

void AccessLogFile::flush_buffer() {
  if (used_ > 0 && file_) std::fwrite(buffer_.data(), 1, used_, file_);
  used_ = 0;
}

std::string AccessLogFile::close() {
  if (!file_) return "";
  flush_buffer();
  bool failed = std::ferror(file_) != 0;
  failed |= (owned_ ? std::fclose(file_) : std::fflush(file_)) != 0;
  file_ = nullptr;
  owned_ = true;
  return failed ? "writing the access log " + path_ + " failed" : "";
}

void AccessLogFile::on_access(const Access& access) {
  if (!file_) return;
  const char* name = name_of(access);
  // A register phrase is short; the length is read once per distinct name.
  size_t len;
  if (name == last_name_) {
    len = last_len_;
  } else {
    len = std::strlen(name);
    last_name_ = name;
    last_len_ = len;
  }
  const size_t need = kMaxFixed + len + 1;
  if (used_ + need > buffer_.size()) {
    flush_buffer();
    if (need > buffer_.size()) buffer_.resize(need);
  }
  char* end = put_line(buffer_.data() + used_, access, name, len);
  *end++ = '\n';
  used_ = static_cast<size_t>(end - buffer_.data());
  if (!owned_) flush_buffer();  // stderr is read as the program runs
}

}  // namespace labsim
