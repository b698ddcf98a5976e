// The whole-file reader for images and scripts: POSIX calls, so that a folder
// or a read error comes back as a reason rather than a stream exception.
#include "sim/env/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace labsim {

std::optional<std::string> read_small_file(const std::string& path, const std::string& what, size_t max_bytes,
                                           std::string* error) {
  const std::string name = what.empty() ? path : what + " " + path;
  auto fail = [&](const std::string& sentence) {
    if (error) *error = sentence;
    return std::nullopt;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open " + name + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail("cannot read " + name + ": " + std::strerror(EISDIR));
  }
  std::string data;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail("cannot read " + name + ": " + std::strerror(err));
    }
    if (n == 0) break;
    // A device or pipe can be endless, so the limit is checked while reading.
    if (data.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return fail(name + " is over " + std::to_string(max_bytes >> 20) + " MiB, too large to be read whole");
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace labsim
