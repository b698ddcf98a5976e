// The program table against the places that must name the same programs in
// the same order: the README's two program tables, ./lab's help, the source
// folders and the build outputs.
#include "sim/env/programs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace labsim {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> table_names(ProgramKind kind) {
  std::vector<std::string> names;
  for (const Program& p : kPrograms) {
    if (p.kind == kind) names.push_back(p.name);
  }
  return names;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

// The program names of the README's table that follows the line starting
// with `heading`: its rows "| `name` | ... |", up to the first other line.
std::vector<std::string> readme_table(const std::string& heading) {
  std::ifstream in(std::string(LABSIM_SOURCE_DIR) + "/README.md");
  std::vector<std::string> names;
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    if (!found) {
      found = line.rfind(heading, 0) == 0;
      continue;
    }
    if (line.empty() && names.empty()) continue;
    if (line.rfind("| `", 0) == 0) {
      names.push_back(line.substr(3, line.find('`', 3) - 3));
    } else if (line.rfind("|", 0) != 0) {
      break;  // the table ended (header and separator rows start with '|' too)
    }
  }
  return names;
}

// The words after `label` on the line of ./lab's help that starts with it.
std::string lab_help_line(const std::string& label) {
  const std::string command = "bash '" + std::string(LABSIM_SOURCE_DIR) + "/lab' help";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "(./lab did not start)";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (pclose(pipe) != 0) return "(./lab help failed)";
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(label, 0) == 0) {
      std::istringstream words(line.substr(label.size()));
      std::string word, joined;
      while (words >> word) joined += (joined.empty() ? "" : " ") + word;
      return joined;
    }
  }
  return "(no line " + label + ")";
}

// Rows are added as the course grows (README: "Adding a program"), so no
// count is fixed here: each row is whole and named once.
TEST(ProgramTable, EachRowIsWholeAndNamedOnce) {
  EXPECT_FALSE(table_names(ProgramKind::kLabImage).empty());
  for (const Program& a : kPrograms) {
    EXPECT_EQ(find_program(a.name), &a) << a.name << " appears twice";
    if (a.kind == ProgramKind::kHostDemo) {
      EXPECT_FALSE(a.devices.keypad || a.devices.switches || a.devices.leds || a.devices.display) << a.name;
      EXPECT_EQ(a.interrupts[0].source, nullptr) << a.name << ": a host demo takes no interrupt";
    } else {
      EXPECT_STRNE(a.wiring, "") << a.name;
      EXPECT_GT(a.pace.speed, 0) << a.name;
    }
  }
}

TEST(ProgramTable, ReadmeListsTheSameProgramsInTheSameOrder) {
  EXPECT_EQ(join(readme_table("Lab images")), join(table_names(ProgramKind::kLabImage)));
  EXPECT_EQ(join(readme_table("Host demos")), join(table_names(ProgramKind::kHostDemo)));
}

TEST(ProgramTable, LabHelpListsTheSamePrograms) {
  EXPECT_EQ(lab_help_line("Lab programs:"), join(table_names(ProgramKind::kLabImage)));
  EXPECT_EQ(lab_help_line("Host demos:"), join(table_names(ProgramKind::kHostDemo)));
}

TEST(ProgramTable, EveryProgramHasItsFolderAndItsBuildOutput) {
  for (const Program& p : kPrograms) {
    const fs::path folder = fs::path(LABSIM_SOURCE_DIR) / p.folder;
    // Sources in C or C++, named as their author likes.
    bool sources = false;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
      const fs::path ext = e.path().extension();
      sources = sources || (e.is_regular_file() && (ext == ".c" || ext == ".cpp"));
    }
    EXPECT_TRUE(sources) << p.name << ": no .c or .cpp sources in " << folder;
    if (p.kind == ProgramKind::kLabImage) {
      EXPECT_TRUE(fs::is_regular_file(folder / "lab_image.cmake")) << p.name;
      EXPECT_TRUE(fs::is_regular_file(fs::path(LAB_IMAGE_DIR) / (std::string(p.name) + ".elf"))) << p.name;
    } else {
      EXPECT_TRUE(fs::is_regular_file(folder / "CMakeLists.txt")) << p.name;
      EXPECT_TRUE(fs::is_regular_file(fs::path(LABSIM_BIN_DIR) / p.name)) << p.name;
    }
  }
}

TEST(ProgramTable, InterruptSourcesAreTheBoardsLines) {
  EXPECT_STREQ(interrupt_source(9), "EXTI line 3");
  EXPECT_STREQ(interrupt_source(54), "timer 6");
  EXPECT_EQ(interrupt_source(0), nullptr);
  // One line has one source, whichever program names it.
  for (const Program& a : kPrograms) {
    for (const InterruptSource& i : a.interrupts) {
      if (i.source != nullptr) {
        EXPECT_STREQ(interrupt_source(i.irq), i.source) << a.name;
      }
    }
  }
}

}  // namespace
}  // namespace labsim
