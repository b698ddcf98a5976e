// Reading a small input file whole (a lab image, a script) with every
// failure turned into a reason: a missing file, a folder, a read error, or
// more bytes than any such input holds (a device such as /dev/zero).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace labsim {

// The bytes of the file at `path`, at most `max_bytes` (a whole number of
// MiB). On failure nullopt, with `*error` set to one sentence that names the
// file as `what` PATH ("the script in.txt", or the path alone when `what` is
// empty): "cannot open WHAT: REASON", "cannot read WHAT: REASON" or "WHAT is
// over N MiB, too large to be read whole".
std::optional<std::string> read_small_file(const std::string& path, const std::string& what, size_t max_bytes,
                                           std::string* error);

}  // namespace labsim
