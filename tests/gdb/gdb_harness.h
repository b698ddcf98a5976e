// Starting `labsim run IMAGE --gdb PORT` as a child process and talking to
// it, either through a batch gdb-multiarch or through a raw socket.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace labsim::test {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The port that labsim's line "labsim: waiting for gdb on HOST:PORT ..."
// names, or -1 while there is no such line.
inline int announced_port(const std::string& text) {
  const std::string line = "waiting for gdb on ";
  const size_t at = text.find(line);
  if (at == std::string::npos) return -1;
  const size_t space = text.find(' ', at + line.size());
  if (space == std::string::npos) return -1;
  const size_t colon = text.rfind(':', space);
  if (colon == std::string::npos || colon < at) return -1;
  return std::atoi(text.substr(colon + 1, space - colon - 1).c_str());
}

// Runs argv with stdout and stderr to files; returns the pid.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = out == err ? o : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for a child; kills it after `timeout` (status -1 then).
inline int wait_child(pid_t pid, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// labsim waiting for a debugger.
struct Labsim {
  pid_t pid = -1;
  int port = -1;
  std::string dir;  // scratch folder of this run
  std::string stderr_path;
  bool ready = false;  // it printed that it listens

  std::string stderr_text() const { return read_file(stderr_path); }
  // Exit status, waiting at most `timeout` (-1 if it had to be killed).
  int finish(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    if (pid < 0) return -1;
    const int s = wait_child(pid, timeout);
    pid = -1;
    return s;
  }
  ~Labsim() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

inline std::string scratch_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "labsim-gdb-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

inline std::string image_path(const std::string& program) { return std::string(LAB_IMAGE_DIR) + "/" + program + ".elf"; }

// Starts labsim on `program` (with `extra` options) on a port the system
// chooses, and waits until it listens (at most 20 s); its line on stderr
// tells the port.
inline void start_labsim(Labsim& l, const std::string& program, const std::vector<std::string>& extra = {}) {
  l.dir = scratch_dir();
  l.stderr_path = l.dir + "/labsim.err";
  std::vector<std::string> argv = {std::string(LABSIM_BIN_DIR) + "/labsim", "run", image_path(program), "--headless",
                                   "--gdb", "127.0.0.1:0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  l.pid = spawn(argv, l.dir + "/labsim.out", l.stderr_path);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (const int port = announced_port(l.stderr_text()); port > 0) {
      l.port = port;
      l.ready = true;
      break;
    }
    int status = 0;
    if (::waitpid(l.pid, &status, WNOHANG) == l.pid) {  // it gave up (its reason is on stderr)
      l.pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

struct GdbRun {
  std::string output;  // gdb's stdout and stderr
  int gdb_status = -1;
  int labsim_status = -1;
  std::string labsim_stderr;
};

// Runs gdb-multiarch in batch mode on the image, connected to a fresh
// labsim (with `extra` options), with `script` after `target remote`. gdb
// and labsim must both end.
inline GdbRun run_gdb(const std::string& program, const std::string& script,
                      const std::vector<std::string>& extra = {}) {
  GdbRun r;
  Labsim l;
  start_labsim(l, program, extra);
  if (!l.ready) {
    r.output = "labsim did not start listening";
    r.labsim_stderr = l.stderr_text();
    return r;
  }
  const std::string script_path = l.dir + "/session.gdb";
  std::ofstream(script_path) << "set pagination off\nset confirm off\nset width 0\n"
                             << "target remote 127.0.0.1:" << l.port << "\n"
                             << script;
  const std::string out = l.dir + "/gdb.out";
  const pid_t gdb = spawn({"gdb-multiarch", "-nx", "-batch", "-x", script_path, image_path(program)}, out, out);
  r.gdb_status = wait_child(gdb, std::chrono::seconds(90));
  r.output = read_file(out);
  r.labsim_status = l.finish();
  r.labsim_stderr = l.stderr_text();
  std::filesystem::remove_all(l.dir);
  return r;
}

// A raw protocol connection, for what gdb itself never sends.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    const int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() { close(); }
  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const std::string& bytes) { (void)!::write(fd_, bytes.data(), bytes.size()); }
  // Reads until `want` bytes came or `timeout` passed.
  std::string receive(size_t want, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (buffer_.size() < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      buffer_.append(buf, static_cast<size_t>(n));
    }
    const std::string out = buffer_.substr(0, std::min(want, buffer_.size()));
    buffer_.erase(0, out.size());
    return out;
  }
  // Reads one reply packet "$...#xx" (skipping acks before it); "" on timeout.
  std::string packet(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string got;
    while (std::chrono::steady_clock::now() < end) {
      const std::string c = receive(1, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (c.empty()) break;
      if (got.empty() && c != "$") continue;
      got += c;
      if (got.size() >= 4 && got[got.size() - 3] == '#') return got;
    }
    return "";
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace labsim::test
