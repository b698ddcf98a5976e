// The --io-log file writer.
#include "sim/session/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace labsim {
namespace {

int write_line(char* buf, size_t size, const Access& a) {
  return std::snprintf(buf, size, "%" PRIu64 " 0x%08" PRIx32 " %c %u 0x%08" PRIx32 " 0x%" PRIx32 " %s", a.cycle,
                       a.pc, a.write ? 'W' : 'R', bits_of(a.width), a.address, a.value,
                       a.name && *a.name ? a.name : "-");
}

}  // namespace

std::string format_access(const Access& access) {
  char buf[256];
  int n = write_line(buf, sizeof buf, access);
  if (n < 0) return "";
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string long_line(static_cast<size_t>(n) + 1, '\0');
  write_line(long_line.data(), long_line.size(), access);
  long_line.resize(static_cast<size_t>(n));
  return long_line;
}

AccessLogFile::~AccessLogFile() { close(); }

std::string AccessLogFile::open(const std::string& path) {
  close();
  file_ = std::fopen(path.c_str(), "w");
  if (!file_) return "cannot write the access log " + path + ": " + std::strerror(errno);
  static constexpr size_t kBuffer = 1 << 20;
  std::setvbuf(file_, nullptr, _IOFBF, kBuffer);
  path_ = path;
  owned_ = true;
  return "";
}

std::string AccessLogFile::create_new(const std::string& path) {
  close();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return "cannot write " + path + ": it exists already (the log is written to a new file only)";
    return "cannot write " + path + ": " + std::strerror(errno);
  }
  file_ = ::fdopen(fd, "w");
  if (!file_) {
    const int err = errno;
    ::close(fd);
    return "cannot write " + path + ": " + std::strerror(err);
  }
  path_ = path;
  owned_ = true;
  return "";
}

void AccessLogFile::use_stderr() {
  close();
  file_ = stderr;
  owned_ = false;
  path_ = "stderr";
}

std::string AccessLogFile::close() {
  if (!file_) return "";
  bool failed = std::ferror(file_) != 0;
  failed |= (owned_ ? std::fclose(file_) : std::fflush(file_)) != 0;
  file_ = nullptr;
  owned_ = true;
  return failed ? "writing the access log " + path_ + " failed" : "";
}

void AccessLogFile::on_access(const Access& access) {
  if (!file_) return;
  std::string line = format_access(access);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), file_);
}

}  // namespace labsim
