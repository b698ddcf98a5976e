// Grading a folder of submissions through the command lines: good, faulty,
// hanging, non-ELF and empty files and a subfolder per student together,
// each a row with the right class, the same bytes on a second run; and
// labsim check's exit statuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/session/checks/check_cli.h"
#include "tests/cli/run_labsim.h"

namespace labsim::checks {
namespace {

using test::slurp;
namespace fs = std::filesystem;

// Runs a command's main function inside the test process. The strings are taken by value, so argv
// can point at their writable characters until the call returns. argv[0] is the first real
// argument here, not a program name.
int call(int (*main_fn)(int, char**), std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return main_fn(static_cast<int>(argv.size()), argv.data());
}

const std::string kChecks = std::string(LABSIM_SOURCE_DIR) + "/portio/pressonce/checks.yaml";
const std::string kImages = LAB_IMAGE_DIR;

// Builds a fresh class folder for each test: five .elf files, the subfolders erin and frank, and a
// text file that is no submission. That makes seven students, of whom alice and erin hand in the
// same good image.
class GradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    // Whatever an earlier process with the same id left behind is removed first.
    dir_ = fs::temp_directory_path() / ("labsim-grade-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "class" / "erin");
    // This folder stays empty on purpose: a student without an image must still get a row.
    fs::create_directories(dir_ / "class" / "frank");
    fs::copy_file(kImages + "/pressonce.elf", dir_ / "class" / "alice.elf");
    fs::copy_file(kImages + "/mutants/pressonce_segment9.elf", dir_ / "class" / "bob.elf");
    fs::copy_file(kImages + "/mutants/pressonce_hang.elf", dir_ / "class" / "carol.elf");
    std::ofstream(dir_ / "class" / "dave.elf") << "this is my homework\n";
    // Opening the stream creates the file, and closing it without a write leaves it at zero bytes.
    std::ofstream(dir_ / "class" / "eve.elf").close();
    fs::copy_file(kImages + "/pressonce.elf", dir_ / "class" / "erin" / "pressonce.elf");
    std::ofstream(dir_ / "class" / "notes.txt") << "not a submission\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// A newline at the end of the text adds no empty last line, so a summary of seven students counts
// as 8 lines with its header.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(GradeTest, EverySubmissionIsARowWithItsClass) {
  // Grading returns 0 although some submissions fail or cannot be loaded: the status tells whether
  // the grading ran, not how the class did.
  ASSERT_EQ(call(grade_main, {kChecks, (dir_ / "class").string(), "--out", (dir_ / "out").string(), "--reference",
                              kImages + "/pressonce.elf"}),
            0);
  std::vector<std::string> rows = lines(slurp(dir_ / "out" / "summary.csv"));
  ASSERT_EQ(rows.size(), 8u) << slurp(dir_ / "out" / "summary.csv");
  EXPECT_EQ(rows[0], "student,status,passed,failed,cases,first_failure");
  std::map<std::string, std::string> by_student;
  // Keys each row by the text before its first comma, starting at 1 to pass over the header.
  for (size_t i = 1; i < rows.size(); ++i) by_student[rows[i].substr(0, rows[i].find(','))] = rows[i];
  EXPECT_EQ(by_student["alice"], "alice,pass,8,0,8,");
  EXPECT_EQ(by_student["erin"], "erin,pass,8,0,8,");
  // Finding the text at position 0 makes this a prefix test, so the rest of the message may vary.
  // The failure message contains a comma, so its CSV field opens with a quote.
  EXPECT_EQ(by_student["bob"].rfind("bob,fail,7,1,8,\"every key shows its digit: at 10250 us expected the port D low output byte 0x67, got 0x6f", 0), 0u)
      << by_student["bob"];
  EXPECT_EQ(by_student["carol"].rfind("carol,fail,0,8,8,", 0), 0u) << by_student["carol"];
  EXPECT_NE(by_student["carol"].find("no register access"), std::string::npos) << by_student["carol"];
  EXPECT_EQ(by_student["dave"], "dave,error,0,0,8,dave.elf is refused: not an ELF file (it does not begin with the ELF magic bytes)");
  EXPECT_EQ(by_student["eve"], "eve,error,0,0,8,eve.elf is an empty file");
  EXPECT_EQ(by_student["frank"], "frank,error,0,0,8,the folder frank holds no .elf image");
  // Uses count() because the [] lookups above would insert an empty row for a name that is absent.
  EXPECT_EQ(by_student.count("notes"), 0u);

  for (const char* s : {"alice", "bob", "carol", "dave", "eve", "erin", "frank"}) {
    EXPECT_TRUE(fs::exists(dir_ / "out" / s / "report.json")) << s;
    EXPECT_TRUE(fs::exists(dir_ / "out" / s / "report.html")) << s;
  }
  std::string bob = slurp(dir_ / "out" / "bob" / "report.json");
  EXPECT_NE(bob.find("\"status\": \"fail\""), std::string::npos);
  // The divergence comes from the --reference image given to this run.
  EXPECT_NE(bob.find("\"divergence\": \"access "), std::string::npos) << "the reference comparison is in the report";
  std::string junit = slurp(dir_ / "out" / "junit.xml");
  // The four images that load give 8 cases each, 32 in all, and the three that cannot be graded
  // add one entry each: 35. The failures are one of bob's and all 8 of carol's.
  EXPECT_NE(junit.find("<testsuites name=\"labsim grade pressonce\" tests=\"35\" failures=\"9\" errors=\"3\">"), std::string::npos)
      << junit.substr(0, 200);
  EXPECT_NE(slurp(dir_ / "out" / "summary.html").find("<a href=\"bob/report.html\">bob</a>"), std::string::npos);
}

TEST_F(GradeTest, TheSameImagesGiveTheSameBytes) {
  // The two runs differ in the number of jobs as well as the output folder, so neither the order
  // in which submissions finish nor the output path may show in any file.
  ASSERT_EQ(call(grade_main, {kChecks, (dir_ / "class").string(), "--out", (dir_ / "a").string(), "--jobs", "3"}), 0);
  ASSERT_EQ(call(grade_main, {kChecks, (dir_ / "class").string(), "--out", (dir_ / "b").string(), "--jobs", "1"}), 0);
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "a")) {
    if (!e.is_regular_file()) continue;
    fs::path rel = fs::relative(e.path(), dir_ / "a");
    EXPECT_EQ(slurp(e.path()), slurp(dir_ / "b" / rel)) << rel;
    ++files;
  }
  // Seven students with two reports each make 14 files, and summary.csv, summary.html and
  // junit.xml bring it to 17. The bound also keeps the test from passing on an empty output
  // folder.
  EXPECT_GE(files, 17u);
}

TEST_F(GradeTest, RefusesWhatItCannotGrade) {
  // Status 2 covers a folder that does not exist, a missing folder argument and a check file that
  // cannot be found.
  EXPECT_EQ(call(grade_main, {kChecks, (dir_ / "missing").string()}), 2);
  EXPECT_EQ(call(grade_main, {kChecks}), 2);
  EXPECT_EQ(call(grade_main, {"no-such-program", (dir_ / "class").string()}), 2);
  // An empty class is graded: a summary with its header alone.
  fs::create_directories(dir_ / "empty");
  // The check file is given here by program name instead of by path.
  ASSERT_EQ(call(grade_main, {"pressonce", (dir_ / "empty").string(), "--out", (dir_ / "e").string()}), 0)
      << "the built-in course check file";
  EXPECT_EQ(slurp(dir_ / "e" / "summary.csv"), "student,status,passed,failed,cases,first_failure\n");
}

// 0 means that every case passed, 1 that a case failed and 2 that the check could not be run.
// Adding a reference leaves a failing image at 1.
TEST(CheckCommandTest, ExitStatuses) {
  EXPECT_EQ(call(check_main, {kChecks, kImages + "/pressonce.elf"}), 0);
  EXPECT_EQ(call(check_main, {kChecks, kImages + "/mutants/pressonce_no_rearm.elf"}), 1);
  EXPECT_EQ(call(check_main, {kChecks, kImages + "/mutants/pressonce_no_rearm.elf", "--reference", kImages + "/pressonce.elf"}), 1);
  EXPECT_EQ(call(check_main, {kChecks, kChecks}), 2) << "not an image";
  EXPECT_EQ(call(check_main, {kChecks + ".missing", kImages + "/pressonce.elf"}), 2);
  EXPECT_EQ(call(check_main, {kChecks}), 2);
}

}  // namespace
}  // namespace labsim::checks

#include <sys/wait.h>

namespace labsim::checks {
namespace {

// Runs the built program through the shell with its output thrown away. std::system returns a wait
// status, so the exit code has to be unpacked from it. A process ended by a signal gives -1, which
// matches none of the expected statuses.
int run_labsim(const std::string& args) {
  std::string cmd = std::string(LABSIM_BIN_DIR) + "/labsim " + args + " >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The labsim command line reaches both commands with their exit statuses.
TEST(CommandLineTest, LabsimCheckAndGrade) {
  EXPECT_EQ(run_labsim("check " + kChecks + " " + kImages + "/pressonce.elf"), 0);
  EXPECT_EQ(run_labsim("check " + kChecks + " " + kImages + "/mutants/pressonce_segment9.elf"), 1);
  EXPECT_EQ(run_labsim("check " + kChecks + " " + kChecks), 2);
  // Asking for help counts as success, although no check file or image is given.
  EXPECT_EQ(run_labsim("check --help"), 0);
  EXPECT_EQ(run_labsim("grade --help"), 0);
  EXPECT_EQ(run_labsim("grade pressonce /no/such/folder"), 2);
}

}  // namespace
}  // namespace labsim::checks
