// Grading a folder of submissions through the command lines: good, faulty,
// hanging, non-ELF and empty files, images under any name and a subfolder
// per student together, each a row with the right class, the same bytes on
// a second run; hostile names, FIFOs, links and signals; the formats
// (points, visibility, Gradescope's results.json, JUnit); and labsim
// check's exit statuses and --case.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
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

class GradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("labsim-grade-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "class" / "erin");
    fs::create_directories(dir_ / "class" / "frank");
    fs::copy_file(kImages + "/pressonce.elf", dir_ / "class" / "alice.elf");
    fs::copy_file(kImages + "/mutants/pressonce_segment9.elf", dir_ / "class" / "bob.elf");
    fs::copy_file(kImages + "/mutants/pressonce_hang.elf", dir_ / "class" / "carol.elf");
    std::ofstream(dir_ / "class" / "dave.elf") << "this is my homework\n";
    std::ofstream(dir_ / "class" / "eve.elf").close();
    fs::copy_file(kImages + "/pressonce.elf", dir_ / "class" / "erin" / "pressonce.elf");
    std::ofstream(dir_ / "class" / "notes.txt") << "not a submission\n";
    // Images under other names: the content says what they are.
    fs::copy_file(kImages + "/pressonce.elf", dir_ / "class" / "zed.axf");
    fs::copy_file(kImages + "/pressonce.elf", dir_ / "class" / "Upper Case.ELF");
    fs::copy_file(kImages + "/pressonce.elf", dir_ / "class" / "gina");
    fs::copy_file(kImages + "/pressonce.elf", dir_ / "class" / "frank" / "a.out");
    std::ofstream(dir_ / "class" / "frank" / "readme.txt") << "my build\n";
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

const char kHeader[] = "student,status,passed,failed,cases,first_failure,warnings,score,max_score,folder";

// The rows of a summary.csv by student (the first field, as written).
std::map<std::string, std::string> rows_by_student(const std::string& csv) {
  std::map<std::string, std::string> out;
  std::vector<std::string> rows = lines(csv);
  for (size_t i = 1; i < rows.size(); ++i) {
    const std::string& r = rows[i];
    size_t end = r[0] == '"' ? r.find("\",", 1) + 1 : r.find(',');
    out[r.substr(0, end)] = r;
  }
  return out;
}

TEST_F(GradeTest, EverySubmissionIsARowWithItsClass) {
  ASSERT_EQ(call(grade_main, {kChecks, (dir_ / "class").string(), "--out", (dir_ / "out").string(), "--reference",
                              kImages + "/pressonce.elf"}),
            0);
  std::vector<std::string> rows = lines(slurp(dir_ / "out" / "summary.csv"));
  ASSERT_EQ(rows.size(), 12u) << slurp(dir_ / "out" / "summary.csv");
  EXPECT_EQ(rows[0], kHeader);
  std::map<std::string, std::string> by_student = rows_by_student(slurp(dir_ / "out" / "summary.csv"));
  for (const char* good : {"alice", "erin", "zed", "Upper Case", "gina", "frank"}) {
    EXPECT_EQ(by_student[good], std::string(good) + ",pass,8,0,8,,,8,8," + good);
  }
  EXPECT_EQ(by_student["bob"].rfind("bob,fail,7,1,8,\"every key shows its digit: at 10250 us expected the port D low output byte 0x67, got 0x6F", 0), 0u)
      << by_student["bob"];
  EXPECT_EQ(by_student["carol"].rfind("carol,fail,0,8,8,", 0), 0u) << by_student["carol"];
  EXPECT_NE(by_student["carol"].find("no register access"), std::string::npos) << by_student["carol"];
  EXPECT_EQ(by_student["dave"], "dave,error,0,0,8,dave.elf is refused: not an ELF file (it does not begin with the ELF magic bytes),,0,8,dave");
  EXPECT_EQ(by_student["eve"], "eve,error,0,0,8,eve.elf is an empty file,,0,8,eve");
  EXPECT_EQ(by_student["notes.txt"],
            "notes.txt,error,0,0,8,notes.txt is refused: not an ELF file (it does not begin with the ELF magic bytes),,0,8,notes.txt");

  for (const char* s : {"alice", "bob", "carol", "dave", "eve", "erin", "frank", "zed", "Upper Case", "gina", "notes.txt"}) {
    EXPECT_TRUE(fs::exists(dir_ / "out" / s / "report.json")) << s;
    EXPECT_TRUE(fs::exists(dir_ / "out" / s / "report.html")) << s;
    EXPECT_TRUE(fs::exists(dir_ / "out" / s / "results.json")) << s;
  }
  std::string bob = slurp(dir_ / "out" / "bob" / "report.json");
  EXPECT_NE(bob.find("\"status\": \"fail\""), std::string::npos);
  EXPECT_NE(bob.find("\"divergence\": \"this image's access "), std::string::npos) << "the reference comparison is in the report";
  std::string junit = slurp(dir_ / "out" / "junit.xml");
  EXPECT_NE(junit.find("<testsuites name=\"labsim grade pressonce\" tests=\"67\" failures=\"9\" errors=\"3\">"), std::string::npos)
      << junit.substr(0, 200);
  EXPECT_NE(slurp(dir_ / "out" / "summary.html").find("<a href=\"bob/report.html\">bob</a>"), std::string::npos);
  EXPECT_NE(slurp(dir_ / "out" / "summary.html").find("<a href=\"Upper%20Case/report.html\">Upper Case</a>"), std::string::npos);
}

// Runs a shell command line; its exit status, -1 when a signal ended it.
int shell(const std::string& cmd) {
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Does an XML parser of its own (Python's) read the file?
bool parses_as_xml(const fs::path& file) {
  return shell("python3 -c 'import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])' " +
               test::shell_quote(file.string()) + " 2>/dev/null") == 0;
}

// Every file below `root`, relative to it.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

// "%3D" and the like back to their bytes.
std::string url_decoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A student's name is never a path, and every name is encoded for where it
// goes: the report folders stay inside --out, two names that map to one
// safe folder each keep their own, the links are plain relative links,
// the CSV runs no formula and junit.xml stays XML.
TEST(GradeNamesTest, HostileNamesStayInsideTheOutFolderAndEncoded) {
  const fs::path dir = fs::path(test::own_temp_dir()) / "names";
  fs::remove_all(dir);
  fs::create_directories(dir / "class");
  const std::vector<std::string> names = {
      "...elf",  // student ".."
      "..elf",   // student "."
      "_...elf", // student "_..", the safe name of ".."
      "javascript:alert(document.domain).elf",
      "a#b?c%d.elf",
      "=cmd|' -C calc'!A0.elf",
      "+sum.elf",
      "-minus.elf",
      "@at.elf",
      "\tTab.elf",
      "bad\xff\xfe byte.elf",
      "ctl\x01\x1b[31m.elf",
      "<b>&amp;.elf",
      "summary.csv.elf",
      "Alice.elf",  // and alice.elf: one folder on a file system that ignores case
      "alice.elf",
  };
  for (const std::string& n : names) fs::copy_file(kImages + "/mutants/pressonce_segment9.elf", dir / "class" / n);
  const fs::path out = dir / "place" / "out";
  ASSERT_EQ(call(grade_main, {kChecks, (dir / "class").string(), "--out", out.string()}), 0);
  // Nothing beside the out folder, and a folder with its reports for every entry.
  std::set<std::string> beside;
  for (const auto& e : fs::directory_iterator(dir / "place")) beside.insert(e.path().filename().string());
  EXPECT_EQ(beside, std::set<std::string>({"out"})) << "nothing is written beside the out folder";
  std::set<std::string> in_class = files_below(dir / "class");
  EXPECT_EQ(in_class.size(), names.size()) << "nor into the class folder";
  std::set<std::string> folders;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.is_directory()) folders.insert(e.path().filename().string());
  }
  EXPECT_EQ(folders.size(), names.size());
  EXPECT_EQ(folders.count(".."), 0u);
  EXPECT_EQ(folders.count("."), 0u);
  EXPECT_TRUE(folders.count("_..") && folders.count("_..~2") && folders.count("_.")) << "the two that map to _.. each keep theirs";
  EXPECT_TRUE(folders.count("Alice") && folders.count("alice~2")) << "Alice and alice each keep theirs";
  std::set<std::string> students;
  for (const std::string& f : folders) {
    const std::string report = slurp(out / f / "report.json");
    const size_t at = report.find("\"student\": ");
    ASSERT_NE(at, std::string::npos) << f;
    students.insert(report.substr(at, report.find('\n', at) - at));
  }
  EXPECT_EQ(students.size(), names.size()) << "no report was overwritten by another's";

  const std::string csv = slurp(out / "summary.csv");
  for (const std::string& l : lines(csv)) {
    for (char c : {'=', '+', '-', '@', '\t'}) EXPECT_NE(l[0], c) << l;
  }
  EXPECT_NE(csv.find("\n'=cmd|' -C calc'!A0,fail,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\n'+sum,"), std::string::npos);
  EXPECT_NE(csv.find("\n'-minus,"), std::string::npos);
  EXPECT_NE(csv.find("\n'@at,"), std::string::npos);
  EXPECT_EQ(lines(csv).size(), names.size() + 1) << "one line a row: " << csv;
  EXPECT_NE(csv.find("bad\xEF\xBF\xBD\xEF\xBF\xBD byte"), std::string::npos) << "a stray byte is U+FFFD";
  EXPECT_EQ(csv.find('\x1b'), std::string::npos);

  const std::string page = slurp(out / "summary.html");
  EXPECT_NE(page.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none';"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find('\x1b'), std::string::npos);
  size_t links = 0;
  for (size_t at = 0; (at = page.find("href=\"", at)) != std::string::npos; ++links) {
    at += 6;
    const std::string href = page.substr(at, page.find('"', at) - at);
    ASSERT_TRUE(href.size() > 12 && href.substr(href.size() - 12) == "/report.html") << href;
    const std::string segment = href.substr(0, href.size() - 12);
    EXPECT_EQ(segment.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"), std::string::npos)
        << href << " is a plain relative link";
    EXPECT_TRUE(folders.count(url_decoded(segment))) << href << " leads to its folder";
  }
  EXPECT_EQ(links, names.size());
  EXPECT_NE(page.find("href=\"javascript%3Aalert%28document.domain%29/report.html\""), std::string::npos);
  EXPECT_NE(page.find("href=\"a%23b%3Fc%25d/report.html\""), std::string::npos);

  EXPECT_TRUE(parses_as_xml(out / "junit.xml")) << slurp(out / "junit.xml");
  EXPECT_NE(slurp(out / "junit.xml").find("bad\xEF\xBF\xBD\xEF\xBF\xBD byte"), std::string::npos);
  EXPECT_NE(csv.find("\n..,fail,"), std::string::npos);
  EXPECT_NE(csv.find(",_..~2\n"), std::string::npos) << "the row tells where its reports are";
  EXPECT_NE(slurp(out / "_..~2" / "report.html").find("cannot be a folder"), std::string::npos)
      << slurp(out / "_..~2" / "report.html");
}

// A symbol's name inside an image is the image's bytes: with a stray byte
// and a control byte in every name, the failing case's sentence (which
// names the pc's function) still makes XML that parses, U+FFFD in place.
TEST(GradeNamesTest, SymbolBytesOfAnImageKeepJunitXml) {
  const fs::path dir = fs::path(test::own_temp_dir()) / "symbols";
  fs::remove_all(dir);
  fs::create_directories(dir / "class");
  std::string image = slurp(kImages + "/pressonce.elf");
  Elf32_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof eh);
  size_t mangled = 0;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf32_Shdr sh;
    std::memcpy(&sh, image.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
    if (sh.sh_type != SHT_STRTAB || i == eh.e_shstrndx) continue;
    // Each name's second byte becomes 0xff and its third 0x01.
    for (size_t at = sh.sh_offset; at + 3 < sh.sh_offset + sh.sh_size; ++at) {
      if (image[at] == '\0' && image[at + 1] != '\0' && image[at + 2] != '\0' && image[at + 3] != '\0') {
        image[at + 2] = '\xff';
        image[at + 3] = '\x01';
        ++mangled;
      }
    }
  }
  ASSERT_GT(mangled, 10u);
  std::ofstream(dir / "class" / "mangled.elf", std::ios::binary) << image;
  std::ofstream(dir / "checks.yaml") << "program: pressonce\ncases:\n  - name: a state no program has\n    limit: 2ms\n"
                                        "    expect:\n      - {at: 1ms, output: 0x12}\n";
  ASSERT_EQ(call(grade_main, {(dir / "checks.yaml").string(), (dir / "class").string(), "--out", (dir / "out").string()}), 0);
  const std::string junit = slurp(dir / "out" / "junit.xml");
  EXPECT_TRUE(parses_as_xml(dir / "out" / "junit.xml")) << junit;
  const size_t pc = junit.find(", pc 0x");
  ASSERT_NE(pc, std::string::npos) << junit;
  EXPECT_NE(junit.find("\xEF\xBF\xBD\xEF\xBF\xBD", pc), std::string::npos) << "the function's name with U+FFFD: " << junit;
}

// Names as long as a folder's name can be: the one that must change (a
// control byte) and the one it then meets both get a folder of their own.
TEST(GradeNamesTest, LongNamesThatMeetStillGetAFolderEach) {
  const fs::path dir = fs::path(test::own_temp_dir()) / "long";
  fs::remove_all(dir);
  const std::string plain = "A_" + std::string(253, 'a'), odd = "A\x01" + std::string(253, 'a');
  for (const std::string& n : {plain, odd}) {
    fs::create_directories(dir / "class" / n);
    fs::copy_file(kImages + "/pressonce.elf", dir / "class" / n / "pressonce.elf");
  }
  ASSERT_EQ(call(grade_main, {kChecks, (dir / "class").string(), "--out", (dir / "out").string()}), 0);
  EXPECT_TRUE(fs::exists(dir / "out" / plain / "report.json"));
  const std::string moved = plain.substr(0, 253) + "~2";
  EXPECT_NE(slurp(dir / "out" / moved / "report.json").find("\"student\": \"A\\u0001"), std::string::npos);
  EXPECT_EQ(lines(slurp(dir / "out" / "summary.csv")).size(), 3u);
}

// Only regular files and folders are read: a FIFO, a link (to a device, to
// the reference image) or an image too large for any board is a row with
// its reason, and the grade ends.
TEST(GradeFilesTest, FifosDevicesAndHugeFilesAreErrorRows) {
  const fs::path dir = fs::path(test::own_temp_dir()) / "fifo";
  fs::remove_all(dir);
  fs::create_directories(dir / "class" / "holly");
  fs::copy_file(kImages + "/pressonce.elf", dir / "class" / "alice.elf");
  ASSERT_EQ(mkfifo((dir / "class" / "fifo.elf").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir / "class" / "holly" / "pressonce.elf").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "class" / "zero.elf");
  fs::create_symlink(kImages + "/pressonce.elf", dir / "class" / "ref.elf");
  fs::create_symlink(kImages + "/pressonce.elf", dir / "class" / "holly" / "linked.elf");
  {
    std::ofstream big(dir / "class" / "big.elf");
    big << "\x7f" "ELF";
  }
  fs::resize_file(dir / "class" / "big.elf", (size_t{64} << 20) + 1);
  // In a process of its own under a timeout: the fault was a grade that never ended.
  const fs::path out = dir / "out";
  ASSERT_EQ(shell("timeout 60 " + test::shell_quote(std::string(LABSIM_BIN_DIR) + "/labsim") + " grade " + kChecks + " " +
                  test::shell_quote((dir / "class").string()) + " --out " + test::shell_quote(out.string()) + " 2>/dev/null"),
            0);
  std::map<std::string, std::string> by = rows_by_student(slurp(out / "summary.csv"));
  EXPECT_EQ(by["alice"].rfind("alice,pass,8,0,8,", 0), 0u);
  EXPECT_EQ(by["fifo"], "fifo,error,0,0,8,\"fifo.elf is a named pipe (FIFO), not a file: only regular files and folders are read\",,0,8,fifo");
  EXPECT_EQ(by["zero"], "zero,error,0,0,8,\"zero.elf is a symbolic link, not a file: only regular files and folders are read\",,0,8,zero");
  EXPECT_EQ(by["ref"], "ref,error,0,0,8,\"ref.elf is a symbolic link, not a file: only regular files and folders are read\",,0,8,ref")
      << "a link to the reference image is not the student's";
  EXPECT_EQ(by["holly"], "holly,error,0,0,8,the folder holly holds no lab image (an ELF file; links are not followed),,0,8,holly")
      << "a FIFO and a link in a folder are no image";
  EXPECT_EQ(by["big"], "big,error,0,0,8,big.elf is larger than any lab image can be (over 64 MiB): it is not read,,0,8,big");
}

// A small check file of the test's own: two cases with points and
// visibility that every pressonce-shaped image passes.
const char kPointsChecks[] =
    "program: pressonce\n"
    "cases:\n"
    "  - name: runs to its limit\n"
    "    limit: 1ms\n"
    "    points: 2.5\n"
    "    visibility: after_due_date\n"
    "    expect:\n"
    "      - halt: limit\n"
    "  - name: makes no fault\n"
    "    limit: 1ms\n"
    "    visibility: hidden\n"
    "    expect:\n"
    "      - halt: no-fault\n";

// pass, warn (every case passed, with the lint listed), error; points and
// visibility in Gradescope's results.json and in the summary; JUnit's
// time and warnings.
TEST(GradeFormatsTest, StatusesPointsResultsJsonAndJunit) {
  const fs::path dir = fs::path(test::own_temp_dir()) / "formats";
  fs::remove_all(dir);
  fs::create_directories(dir / "class");
  std::ofstream(dir / "points.yaml") << kPointsChecks;
  fs::copy_file(kImages + "/pressonce.elf", dir / "class" / "alice.elf");
  fs::copy_file(kImages + "/mutants/pressonce_wide_store.elf", dir / "class" / "wade.elf");
  std::ofstream(dir / "class" / "dave.elf") << "homework\n";
  const fs::path out = dir / "out";
  ASSERT_EQ(call(grade_main, {(dir / "points.yaml").string(), (dir / "class").string(), "--out", out.string()}), 0);
  std::map<std::string, std::string> by = rows_by_student(slurp(out / "summary.csv"));
  EXPECT_EQ(by["alice"], "alice,pass,2,0,2,,,3.5,3.5,alice");
  EXPECT_EQ(by["wade"].rfind("wade,warn,2,0,2,,\"unlisted: 32-bit write of unlisted register 0x40020C14 (port D output data register)", 0), 0u)
      << "a 32-bit store into the 8-bit output byte is not a plain pass: " << by["wade"];
  EXPECT_NE(by["wade"].find(",3.5,3.5,wade"), std::string::npos) << by["wade"];
  EXPECT_EQ(by["dave"].rfind("dave,error,0,0,2,", 0), 0u);

  const std::string results = slurp(out / "alice" / "results.json");
  EXPECT_NE(results.find("{\n  \"score\": 3.5,\n"), std::string::npos) << results;
  EXPECT_NE(results.find("      \"name\": \"runs to its limit\",\n      \"score\": 2.5,\n      \"max_score\": 2.5,\n"
                         "      \"status\": \"passed\",\n      \"output\": \"passed\",\n      \"visibility\": \"after_due_date\"\n"),
            std::string::npos)
      << results;
  EXPECT_NE(results.find("      \"name\": \"makes no fault\",\n      \"score\": 1,\n      \"max_score\": 1,\n"
                         "      \"status\": \"passed\",\n      \"output\": \"passed\",\n      \"visibility\": \"hidden\"\n"),
            std::string::npos)
      << results;
  const std::string wade = slurp(out / "wade" / "results.json");
  EXPECT_NE(wade.find("\"output\": \"passed\\nwarning: unlisted: 32-bit write"), std::string::npos) << wade;
  EXPECT_NE(slurp(out / "dave" / "results.json").find("\"score\": 0,\n  \"output\": \"dave.elf is refused: not an ELF file"),
            std::string::npos)
      << slurp(out / "dave" / "results.json");

  const std::string junit = slurp(out / "junit.xml");
  EXPECT_TRUE(parses_as_xml(out / "junit.xml"));
  EXPECT_NE(junit.find("<testcase classname=\"pressonce.alice\" name=\"runs to its limit\" time=\"0.001000\"/>"), std::string::npos)
      << "the case's simulated time: " << junit;
  EXPECT_NE(junit.find("<property name=\"time\" value=\"simulated board time at 168 MHz, not wall time\"/>"), std::string::npos);
  EXPECT_NE(junit.find("<system-out>warning: unlisted: 32-bit write"), std::string::npos) << junit;
}

// points and visibility take only what Gradescope knows; a mistake is the
// teacher's, refused with its line.
TEST(GradeFormatsTest, BadPointsAndVisibilityAreRefusedWithTheLine) {
  const fs::path dir = fs::path(test::own_temp_dir()) / "badpoints";
  fs::create_directories(dir);
  struct Bad {
    const char* from;
    const char* to;
    const char* says;
  } const table[] = {
      {"points: 2.5", "points: -1", "checks.yaml:5: points must be a number from 0 to 1000000"},
      {"points: 2.5", "points: 1.234", "checks.yaml:5: points must be a number"},
      {"points: 2.5", "points: lots", "checks.yaml:5: points must be a number"},
      {"points: 2.5", "points: 2000000", "checks.yaml:5: points must be a number"},
      {"visibility: hidden", "visibility: secret", "checks.yaml:11: visibility must be visible, hidden, after_due_date or after_published, not \"secret\""},
  };
  for (const Bad& b : table) {
    std::string text = kPointsChecks;
    text.replace(text.find(b.from), std::strlen(b.from), b.to);
    std::ofstream(dir / "checks.yaml") << text;
    test::Result r = test::run_labsim({"check", (dir / "checks.yaml").string(), kImages + "/pressonce.elf"}, dir.string());
    EXPECT_EQ(r.status, 2) << b.to;
    EXPECT_NE(r.err.find(b.says), std::string::npos) << b.to << ": " << r.err;
  }
}

// One case alone, as a GitHub Classroom test runs it: exit 0 or 1, and an
// unknown name is exit 2 with the names there are.
TEST(CheckCommandTest, OneCaseByName) {
  const std::string scratch = test::own_temp_dir();
  const std::string digits = "every key shows its digit";
  test::Result good = test::run_labsim({"check", kChecks, kImages + "/pressonce.elf", "--case", digits}, scratch);
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, "passed  " + digits + "\n1 of 1 cases passed\n");
  test::Result bad = test::run_labsim({"check", kChecks, kImages + "/mutants/pressonce_segment9.elf", "--case", digits}, scratch);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out.rfind("FAILED  " + digits + ": ", 0), 0u) << bad.out;
  test::Result other = test::run_labsim({"check", kChecks, kImages + "/mutants/pressonce_segment9.elf", "--case",
                                         "key 0 is a key and shows the digit 0"}, scratch);
  EXPECT_EQ(other.status, 0) << "the mutant's other cases are not run";
  test::Result unknown = test::run_labsim({"check", kChecks, kImages + "/pressonce.elf", "--case", "no such case"}, scratch);
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("has no case named \"no such case\"; its cases are \"set-up writes the port"), std::string::npos)
      << unknown.err;
  EXPECT_NE(unknown.err.find("\"every key shows its digit\""), std::string::npos) << unknown.err;
}

// labsim check reads its image, and check and grade their reference, as
// grade reads a submission: a FIFO is refused, not waited on.
TEST(CheckCommandTest, AFifoIsRefusedNotWaitedOn) {
  const fs::path dir = fs::path(test::own_temp_dir()) / "checkfifo";
  fs::remove_all(dir);
  fs::create_directories(dir / "class");
  fs::copy_file(kImages + "/pressonce.elf", dir / "class" / "alice.elf");
  ASSERT_EQ(mkfifo((dir / "image.elf").c_str(), 0600), 0);
  const std::string labsim = test::shell_quote(std::string(LABSIM_BIN_DIR) + "/labsim");
  const std::string fifo = test::shell_quote((dir / "image.elf").string());
  const std::string image = test::shell_quote(kImages + "/pressonce.elf");
  const struct {
    const char* what;
    std::string args;
  } cases[] = {
      {"check's image", "check " + kChecks + " " + fifo},
      {"check's reference", "check " + kChecks + " " + image + " --reference " + fifo},
      {"grade's reference", "grade " + kChecks + " " + test::shell_quote((dir / "class").string()) + " --out " +
                                test::shell_quote((dir / "out").string()) + " --reference " + fifo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell("timeout 60 " + labsim + " " + c.args + " 2>" + test::shell_quote((dir / "err").string())), 2)
        << c.what;
    EXPECT_EQ(slurp(dir / "err"), "labsim: " + (dir / "image.elf").string() +
                                      " is a named pipe (FIFO), not a file: only regular files and folders are read\n")
        << c.what;
  }
  EXPECT_FALSE(fs::exists(dir / "out" / "summary.csv")) << "grade wrote verdicts before refusing its reference";
}

// The reports are written inside --out and through no link: a link planted
// where a student's folder or report goes is not followed, and a failed
// write is one sentence and exit 2.
TEST(GradeWritesTest, NoWriteThroughALinkAndAFailedWriteIsReported) {
  const fs::path dir = fs::path(test::own_temp_dir()) / "links";
  fs::remove_all(dir);
  fs::create_directories(dir / "class");
  fs::create_directories(dir / "elsewhere");
  fs::copy_file(kImages + "/pressonce.elf", dir / "class" / "alice.elf");
  fs::copy_file(kImages + "/pressonce.elf", dir / "class" / "bob.elf");
  std::ofstream(dir / "elsewhere" / "precious") << "keep me\n";
  const fs::path out = dir / "out";
  fs::create_directories(out / "alice");
  fs::create_symlink(dir / "elsewhere" / "precious", out / "alice" / "report.json");
  fs::create_symlink(dir / "elsewhere" / "precious", out / "alice" / "results.json");
  ASSERT_EQ(call(grade_main, {kChecks, (dir / "class").string(), "--out", out.string()}), 0);
  EXPECT_EQ(slurp(dir / "elsewhere" / "precious"), "keep me\n");
  EXPECT_FALSE(fs::is_symlink(out / "alice" / "report.json"));
  EXPECT_NE(slurp(out / "alice" / "report.json").find("\"student\": \"alice\""), std::string::npos);

  fs::remove_all(out / "bob");
  fs::create_directory_symlink(dir / "elsewhere", out / "bob");
  test::Result r = test::run_labsim({"grade", kChecks, (dir / "class").string(), "--out", out.string()}, dir.string());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("labsim: cannot write into " + (out / "bob").string() + ": it is a link or a file, not a folder\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(files_below(dir / "elsewhere"), std::set<std::string>({"precious"})) << "nothing written through the link";

  // The out folder inside the class folder would mix reports with submissions.
  test::Result inside = test::run_labsim({"grade", kChecks, (dir / "class").string(), "--out", (dir / "class" / "out").string()}, dir.string());
  EXPECT_EQ(inside.status, 2);
  EXPECT_NE(inside.err.find("lies inside the class folder"), std::string::npos) << inside.err;
  EXPECT_FALSE(fs::exists(dir / "class" / "out"));
}

// A grade ended by a signal keeps what it did: each student's reports, and
// summaries of the students graded so far marked incomplete, exit 128 + N.
TEST(GradeSignalTest, AnEndedGradeKeepsTheStudentsGradedSoFar) {
  const fs::path dir = fs::path(test::own_temp_dir()) / "signal";
  fs::remove_all(dir);
  fs::create_directories(dir / "class");
  // Enough students, one at a time, that the grade is far from its end
  // when the first report appears.
  fs::copy_file(kImages + "/pressonce.elf", dir / "image.elf");
  const size_t students = 600;
  for (size_t i = 0; i < students; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "s%04zu.elf", i);
    fs::create_hard_link(dir / "image.elf", dir / "class" / name);
  }
  for (int sig : {SIGTERM, SIGINT}) {
    const fs::path out = dir / ("out-" + std::to_string(sig));
    const std::string labsim = std::string(LABSIM_BIN_DIR) + "/labsim";
    std::vector<std::string> args = {labsim, "grade", kChecks, (dir / "class").string(), "--out", out.string(), "--jobs", "1"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, labsim.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The first student's reports appear while the others are graded.
    for (int i = 0; i < 6000 && !fs::exists(out / "s0000" / "report.json"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(out / "s0000" / "report.json"));
    ASSERT_EQ(kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "labsim ended by the signal itself";
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    std::vector<std::string> rows = lines(slurp(out / "summary.csv"));
    ASSERT_EQ(rows.size(), students + 1) << "every submission is a row";
    size_t graded = 0, not_graded = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
      const std::string student = rows[i].substr(0, 5);
      if (rows[i].find(",pass,8,0,8,") != std::string::npos) {
        ++graded;
        EXPECT_TRUE(fs::exists(out / student / "report.json")) << student;
        EXPECT_TRUE(fs::exists(out / student / "results.json")) << student;
      } else {
        EXPECT_NE(rows[i].find(",error,0,0,8,not graded: the grade was ended by "), std::string::npos) << rows[i];
        ++not_graded;
      }
    }
    EXPECT_GE(graded, 1u);
    EXPECT_GE(not_graded, 1u);
    EXPECT_NE(slurp(out / "summary.html").find("<p class=\"incomplete\">Incomplete: the grade was ended by "), std::string::npos);
    EXPECT_NE(slurp(out / "junit.xml").find("<testsuites name=\"labsim grade pressonce (incomplete)\""), std::string::npos);
    EXPECT_TRUE(parses_as_xml(out / "junit.xml"));
    EXPECT_NE(slurp(dir / "err.txt").find("The summaries in " + out.string() + "/ hold the students graded so far."),
              std::string::npos)
        << slurp(dir / "err.txt");
  }
}

TEST_F(GradeTest, TheSameImagesGiveTheSameBytes) {
  ASSERT_EQ(call(grade_main, {kChecks, (dir_ / "class").string(), "--out", (dir_ / "a").string(), "--jobs", "3"}), 0);
  ASSERT_EQ(call(grade_main, {kChecks, (dir_ / "class").string(), "--out", (dir_ / "b").string(), "--jobs", "1"}), 0);
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "a")) {
    if (!e.is_regular_file()) continue;
    fs::path rel = fs::relative(e.path(), dir_ / "a");
    EXPECT_EQ(slurp(e.path()), slurp(dir_ / "b" / rel)) << rel;
    ++files;
  }
  EXPECT_GE(files, 30u);
}

TEST_F(GradeTest, RefusesWhatItCannotGrade) {
  EXPECT_EQ(call(grade_main, {kChecks, (dir_ / "missing").string()}), 2);
  EXPECT_EQ(call(grade_main, {kChecks}), 2);
  EXPECT_EQ(call(grade_main, {"no-such-program", (dir_ / "class").string()}), 2);
  // An empty class is graded: a summary with its header alone.
  fs::create_directories(dir_ / "empty");
  ASSERT_EQ(call(grade_main, {"pressonce", (dir_ / "empty").string(), "--out", (dir_ / "e").string()}), 0)
      << "the built-in course check file";
  EXPECT_EQ(slurp(dir_ / "e" / "summary.csv"), std::string(kHeader) + "\n");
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
