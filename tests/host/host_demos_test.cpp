// The four host pointer demos: exact bytes on stdout, nothing on stderr,
// exit status 0; gridprint's addresses and bumpargs' by-value/by-pointer
// effect checked in process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/bumpargs/bumpargs.h"
#include "host/gridprint/gridprint.h"

namespace labsim {
namespace {

// Runs the four demo programs and compares what they leave behind, and also calls two of them in
// process. run_demo starts a program through the shell, collects stdout, stderr and exit status
// into a RunResult, and deletes its temporary files before returning. The gridprint text goes
// through split_lines and parse_addresses inside expect_grid_output, which both gridprint tests
// share. Only the in-process test can pass the real array address; the other passes 0.
struct RunResult {
  std::string out;
  std::string err;
  int status = -1;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // An empty or unopenable file yields an empty string here, not an error.
  s << in.rdbuf();
  return s.str();
}

// Runs build/bin/<name> with its output streams redirected to files.
RunResult run_demo(const std::string& name) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array; dir points
  // into it.
  char dir_template[] = "/tmp/host_demo_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  EXPECT_NE(dir, nullptr);
  const std::string out = std::string(dir) + "/out";
  const std::string err = std::string(dir) + "/err";
  // Single quotes keep paths with blanks whole, and /dev/null gives a demo that reads stdin an
  // immediate end of file.
  const std::string command = std::string("'") + LABSIM_BIN_DIR + "/" + name + "' >'" + out +
                              "' 2>'" + err + "' </dev/null";
  RunResult result;
  const int raw = std::system(command.c_str());
  // system() returns a wait status, not an exit code. A missing program shows up as the shell's
  // 127.
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = read_file(out);
  result.err = read_file(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  // rmdir removes only empty directories, so both files must be gone first.
  rmdir(dir);
  return result;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\nb\n" gives two lines, with no empty third one, because the loop stops once start reaches
  // the size.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // unterminated tail
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The numbers of one address line: each "%p " field parsed back.
std::vector<std::uintptr_t> parse_addresses(const std::string& line) {
  std::vector<std::uintptr_t> addresses;
  std::istringstream fields(line);
  std::string field;
  while (fields >> field) {
    // Base 16 accepts the 0x prefix. A field that is not a number makes stoull throw, which fails
    // the test.
    addresses.push_back(static_cast<std::uintptr_t>(std::stoull(field, nullptr, 16)));
  }
  return addresses;
}

TEST(HostDemos, ExactOutputOfTheFixedTextDemos) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"letterpick",
       "'l' in Varlix (version 1): l \n"
       "'l' in Varlix (version 2): l \n"
       "'l' in Varlix (version 3): l \n"
       "'l' in Varlix (version 1): l \n"
       "'l' in Varlix (version 2): l \n"
       "'l' in Varlix (version 3): l \n"},
      {"squarecall", "fp(5)=25 \n"},
      {"bumpargs", ""},
  };
  for (const Case& c : cases) {
    const RunResult r = run_demo(c.name);
    EXPECT_EQ(r.out, c.expected) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
  }
}

// Checks the six lines of gridprint: values exactly, then twelve addresses
// that step by sizeof(int) in output order, across line ends too.
void expect_grid_output(const std::string& text, std::uintptr_t first_address) {
  const std::vector<std::string> lines = split_lines(text);
  // This also guards text.back() below against an empty string.
  ASSERT_EQ(lines.size(), 6u) << text;
  ASSERT_EQ(text.back(), '\n');
  EXPECT_EQ(lines[0], "1 2 3 4 ");
  EXPECT_EQ(lines[1], "5 6 7 8 ");
  EXPECT_EQ(lines[2], "9 10 11 12 ");
  std::vector<std::uintptr_t> all;
  for (int row = 3; row < 6; row++) {
    const std::string& line = lines[row];
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), ' ') << "line " << row + 1 << " must end with a blank";
    EXPECT_EQ(line.find("  "), std::string::npos) << "one blank between fields: " << line;
    const std::vector<std::uintptr_t> addresses = parse_addresses(line);
    ASSERT_EQ(addresses.size(), 4u) << line;
    all.insert(all.end(), addresses.begin(), addresses.end());
  }
  if (first_address != 0) {
    EXPECT_EQ(all[0], first_address);
  }
  for (std::size_t k = 1; k < all.size(); k++) {
    // The subtraction is unsigned, so a descending address wraps to a huge value and fails as
    // well.
    EXPECT_EQ(all[k] - all[k - 1], sizeof(int)) << "between address " << k << " and " << k + 1;
  }
}

TEST(HostDemos, GridprintProgramPrintsValuesThenSteppingAddresses) {
  const RunResult r = run_demo("gridprint");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  expect_grid_output(r.out, 0);  // another process: its array address is unknown here
}

TEST(HostDemos, GridprintFirstAddressIsTheArray) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  print_grid(out);
  std::fflush(out);
  // A stream must be flushed or repositioned between writing and reading.
  std::rewind(out);
  std::string text;
  // ch is an int so that the byte 0xFF stays distinct from EOF.
  for (int ch = std::fgetc(out); ch != EOF; ch = std::fgetc(out)) {
    text.push_back(static_cast<char>(ch));
  }
  std::fclose(out);
  expect_grid_output(text, reinterpret_cast<std::uintptr_t>(&arrayOfArrays[0][0]));
}

TEST(HostDemos, BumpargsIncrementsOnlyThroughThePointer) {
  int x1 = 0;
  int x2 = 0;
  inc1(x1);
  inc2(&x2);
  EXPECT_EQ(x1, 0);
  EXPECT_EQ(x2, 1);
  inc2(&x2);
  EXPECT_EQ(x2, 2);
  // Crossing from -1 to 0 covers a negative start value.
  int negative = -1;
  inc2(&negative);
  EXPECT_EQ(negative, 0);
}

}  // namespace
}  // namespace labsim
