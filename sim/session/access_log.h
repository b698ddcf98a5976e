// The --io-log file: one bus access a line, fields separated by one blank:
//   CYCLE PC R|W WIDTH ADDRESS VALUE NAME
//   1234 0x20000010 W 8 0x40021014 0x70 port E output byte
// decimal cycle and width; PC and address as 0x and eight lowercase hex
// digits; the value as 0x and lowercase hex without leading zeros; NAME the
// register's phrase, or "-" where the map has none.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sim/bus/bus.h"

namespace labsim {

// One line of the log, without the newline.
std::string format_access(const Access& access);

class AccessLogFile : public AccessSink {
 public:
  AccessLogFile() = default;
  ~AccessLogFile() override;
  AccessLogFile(const AccessLogFile&) = delete;
  AccessLogFile& operator=(const AccessLogFile&) = delete;

  // Creates or truncates the file; returns an error sentence or "".
  std::string open(const std::string& path);
  // Creates the file, which must not exist yet: an existing file or a
  // symbolic link (even one that points nowhere) is refused, so a log
  // asked for over the debugger's port cannot overwrite anything.
  // Returns "" or "cannot write PATH: why".
  std::string create_new(const std::string& path);
  // Writes to the process's stderr (close() flushes it, leaves it open).
  void use_stderr();
  // Writes what is buffered, closes; returns an error sentence (a write failed) or "".
  std::string close();

  void on_access(const Access& access) override;

 private:
  static constexpr size_t kBufferSize = 1 << 18;
  void flush_buffer();
  void begin(std::FILE* file, const std::string& path, bool owned);

  std::FILE* file_ = nullptr;
  bool owned_ = true;
  std::string path_;
  std::vector<char> buffer_;  // lines not written yet
  size_t used_ = 0;
  const char* last_name_ = nullptr;  // the name of the previous line and its length
  size_t last_len_ = 0;
};

}  // namespace labsim
