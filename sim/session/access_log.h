// The --io-log file: one bus access a line, fields separated by one blank:
//   CYCLE PC R|W WIDTH ADDRESS VALUE NAME
//   1234 0x20000010 W 8 0x40021014 0x70 port E output byte
// decimal cycle and width; PC and address as 0x and eight lowercase hex
// digits; the value as 0x and lowercase hex without leading zeros; NAME the
// register's phrase, or "-" where the map has none.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/bus/bus.h"

namespace labsim {

// One line of the log, without the newline.
std::string format_access(const Access& access);

class AccessLogFile : public AccessSink {
 public:
  AccessLogFile();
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
  // Hands the lines gathered so far to the writer (they reach the file soon after).
  void flush_buffer();

  void on_access(const Access& access) override;

 private:
  static constexpr size_t kBufferSize = 1 << 18;
  static constexpr int kBuffers = 4;
  // Full buffers go to a thread of their own that writes them to the file,
  // so that formatting and the system's copy of the bytes overlap.
  struct Writer;
  void begin(std::FILE* file, const std::string& path, bool owned);
  std::unique_ptr<Writer> writer_;

  std::FILE* file_ = nullptr;
  bool owned_ = true;
  std::string path_;
  std::vector<char> buffer_;  // lines not written yet
  size_t used_ = 0;
  // Recent lines without their cycle, by a hash of the access.
  static constexpr unsigned kTailBits = 6;
  struct Tail {
    uint32_t pc = 0, address = 0, value = 0, kind = 0;
    const char* name = nullptr;
    uint32_t length = 0;  // of text, 0 while unused
    char text[104];       // the line after its cycle, with the newline
  };
  Tail tails_[1u << kTailBits];
};

}  // namespace labsim
