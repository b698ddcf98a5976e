// Running the labsim binary from a test as a user would from a shell, and
// reading back what it wrote: its exit status, stdout and stderr.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace labsim::test {

// A folder of this process's own under the test folder, so that tests run
// at the same time (ctest -j, other checkouts) never share a file. It goes
// when the process ends.
inline std::string own_temp_dir() {
  static const struct Dir {
    std::string path = ::testing::TempDir() + "/labsim-" + std::to_string(getpid());
    Dir() { std::filesystem::create_directories(path); }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } dir;
  return dir.path;
}

// The whole of a file; "" when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// `s` as one word for sh, whatever it holds.
inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Result {
  int status;  // the exit status; -1 when a signal ended it
  std::string out, err;
};

// labsim ARGS... with stdin from /dev/null, in `cwd` when it is given.
// stdout and stderr go through files in `scratch` (a folder of the test's
// own), which are read back into the result.
inline Result run_labsim(const std::vector<std::string>& args, const std::string& scratch,
                         const std::string& cwd = "") {
  std::string cmd = cwd.empty() ? "" : "cd " + shell_quote(cwd) + " && ";
  cmd += shell_quote(std::string(LABSIM_BIN_DIR) + "/labsim");
  for (const std::string& a : args) cmd += " " + shell_quote(a);
  const std::string out = scratch + "/cli.out", err = scratch + "/cli.err";
  cmd += " </dev/null >" + shell_quote(out) + " 2>" + shell_quote(err);
  const int raw = std::system(cmd.c_str());
  return Result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

}  // namespace labsim::test
