// The include graph of sim/ keeps to its rooms: a front end never includes
// another, the session layer sits above env and below every front end, and
// nothing below the session reaches up into it or into a face.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace labsim {
namespace {

namespace fs = std::filesystem;

struct Include {
  std::string file;    // "sim/frontends/tui/tui.cpp"
  std::string target;  // "sim/session/session.h"
};

// Collects the quoted includes that begin with sim/ from all .h and .cpp files below folder. A
// folder that does not exist makes the iterator throw, so a renamed one fails the test instead of
// passing with nothing checked.
std::vector<Include> includes_under(const std::string& folder) {
  const fs::path root(LABSIM_SOURCE_DIR);
  std::vector<Include> found;
  const std::regex include(R"re(^\s*#\s*include\s*"(sim/[^"]+)")re");
  for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cpp") continue;
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, include)) {
        // Stored relative to the source root, so file and target have the same form and room() can
        // treat them alike.
        found.push_back({fs::relative(entry.path(), root).string(), m[1].str()});
      }
    }
  }
  return found;
}

// "sim/frontends/gdb/x.h" -> "sim/frontends/gdb"; "sim/env/x.h" -> "sim/env".
std::string room(const std::string& path) {
  // The search starts at 4, just past "sim/"; the 14 below is likewise the length of
  // "sim/frontends/".
  const size_t second = path.find('/', 4);
  if (path.rfind("sim/frontends/", 0) == 0) return path.substr(0, path.find('/', 14));
  return second == std::string::npos ? "sim" : path.substr(0, second);
}

TEST(IncludeRules, FrontEndsNeverIncludeOneAnother) {
  const std::vector<Include> all = includes_under("sim/frontends");
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(all.empty());
  for (const Include& i : all) {
    if (i.target.rfind("sim/frontends/", 0) != 0) continue;
    EXPECT_EQ(room(i.file), room(i.target)) << i.file << " includes " << i.target;
  }
}

TEST(IncludeRules, NothingBelowAFaceIncludesUpward) {
  // Each row lists the prefixes that files under its folder must not include. A new folder under
  // sim/ is checked here only once it has a row.
  struct Rule {
    const char* folder;
    std::vector<std::string> forbidden;
  } rules[] = {
      {"sim/session", {"sim/frontends/"}},
      {"sim/env", {"sim/frontends/", "sim/session/"}},
      {"sim/cpu", {"sim/frontends/", "sim/session/", "sim/env/", "sim/chip/", "sim/devices/"}},
      {"sim/bus", {"sim/frontends/", "sim/session/", "sim/env/", "sim/cpu/", "sim/chip/", "sim/devices/"}},
      {"sim/chip", {"sim/frontends/", "sim/session/", "sim/env/", "sim/cpu/", "sim/devices/"}},
      {"sim/devices", {"sim/frontends/", "sim/session/", "sim/env/", "sim/cpu/"}},
  };
  for (const Rule& r : rules) {
    for (const Include& i : includes_under(r.folder)) {
      for (const std::string& f : r.forbidden) {
        // rfind with position 0 can match only at the start, so 0 means the target has the
        // forbidden prefix.
        EXPECT_NE(i.target.rfind(f, 0), 0u) << i.file << " includes " << i.target;
      }
    }
  }
}

}  // namespace
}  // namespace labsim
