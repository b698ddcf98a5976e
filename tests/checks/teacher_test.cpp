// A teacher's mistake in a check file is refused before any student is
// judged: labsim check and labsim grade run the file on the reference first
// and answer a name the reference lacks, a case it fails, a time past a
// case's limit or a device the wiring lacks with exit 2 and "FILE:LINE:
// sentence", printing no verdict and writing no report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/cli/run_labsim.h"

namespace labsim::checks {
namespace {

namespace fs = std::filesystem;

const std::string kImages = LAB_IMAGE_DIR;

struct Mistake {
  const char* what;
  const char* file;  // the check file's text
  const char* says;  // stderr begins with "labsim: checks.yaml:" and this
};

void PrintTo(const Mistake& m, std::ostream* os) { *os << m.what; }

const Mistake kMistakes[] = {
    {"a typo in a function's name",
     "program: pressonce\ncases:\n  - name: shows\n    inputs: [at 100us press 1]\n    limit: 1ms\n    expect:\n"
     "      - reached: shw\n",
     "7: the reference REF has no function named \"shw\", so no image can pass this"},
    {"a typo in an event's function",
     "program: pressonce\ncases:\n  - name: shows\n    limit: 1ms\n    until: {entered: out7sg}\n    expect:\n"
     "      - {output: 0}\n",
     "5: the reference REF has no function named \"out7sg\""},
    {"a variable the reference lacks",
     "program: pressonce\ncases:\n  - name: state\n    limit: 1ms\n    expect:\n      - {symbols: {Keyb_sate: 0}}\n",
     "6: the reference REF has no variable named \"Keyb_sate\""},
    {"a case the reference fails",
     "program: pressonce\ncases:\n  - name: fine\n    limit: 1ms\n    expect:\n      - {output: 0}\n"
     "  - name: wrong\n    inputs: [at 100us press 1]\n    limit: 1ms\n    expect:\n      - {output: 0x07}\n",
     "11: the reference REF fails the case \"wrong\", so the check file asks what the exercise does not: at the end "
     "expected the port D low output byte 0x7, got 0x6"},
    {"an at past the case's limit",
     "program: pressonce\ncases:\n  - name: late\n    limit: 200us\n    expect:\n      - {at: 5s, output: 0}\n",
     "6: at \"5s\" lies past the case's limit of \"200us\": the run ends before it"},
    {"a device the wiring lacks",
     "program: bytecopy\ncases:\n  - name: digit\n    limit: 1ms\n    expect:\n      - {digit: \"1\"}\n",
     "6: the wiring of bytecopy has no seven-segment digit (digit, segment); the check file's program: line names the "
     "wiring"},
    {"an input the wiring cannot take",
     "program: bytecopy\ncases:\n  - name: keys\n    inputs: [at 10us press 1]\n    limit: 1ms\n    expect:\n"
     "      - {leds: 0}\n",
     "4: no keypad on this board (wired as for bytecopy); the check file's program: line names the wiring"},
};

class TeacherMistakeTest : public ::testing::TestWithParam<Mistake> {};

std::string with_reference(std::string says, const std::string& reference) {
  size_t at = says.find("REF");
  if (at != std::string::npos) says.replace(at, 3, reference);
  return says;
}

TEST_P(TeacherMistakeTest, CheckRefusesBeforeJudging) {
  const Mistake& m = GetParam();
  const fs::path dir = fs::path(test::own_temp_dir()) / "check";
  fs::create_directories(dir);
  std::ofstream(dir / "checks.yaml") << m.file;
  const std::string program = std::string(m.file).find("bytecopy") != std::string::npos ? "bytecopy" : "pressonce";
  const std::string reference = kImages + "/" + program + ".elf";
  test::Result r = test::run_labsim({"check", "checks.yaml", reference, "--reference", reference}, dir.string(), dir.string());
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.out, "") << "no verdict is printed";
  EXPECT_EQ(r.err.rfind("labsim: checks.yaml:" + with_reference(m.says, reference), 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

TEST_P(TeacherMistakeTest, GradeRefusesAndWritesNothing) {
  const Mistake& m = GetParam();
  const fs::path dir = fs::path(test::own_temp_dir()) / "grade";
  fs::remove_all(dir);
  fs::create_directories(dir / "class");
  std::ofstream(dir / "checks.yaml") << m.file;
  const std::string program = std::string(m.file).find("bytecopy") != std::string::npos ? "bytecopy" : "pressonce";
  const std::string reference = kImages + "/" + program + ".elf";
  fs::copy_file(reference, dir / "class" / "alice.elf");
  test::Result r = test::run_labsim({"grade", "checks.yaml", "class", "--reference", reference, "--out", "out"},
                                    dir.string(), dir.string());
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err.rfind("labsim: checks.yaml:" + with_reference(m.says, reference), 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out")) << "no report is written";
}

INSTANTIATE_TEST_SUITE_P(Mistakes, TeacherMistakeTest, ::testing::ValuesIn(kMistakes));

// labsim check tells each failed case's inputs and limit, and the image
// against the reference once, not under every case.
TEST(CheckVerdictTest, InputsLimitAndOneComparison) {
  const std::string scratch = test::own_temp_dir();
  const std::string checks = std::string(LABSIM_SOURCE_DIR) + "/portio/pressonce/checks.yaml";
  test::Result r = test::run_labsim({"check", checks, kImages + "/mutants/pressonce_fault.elf", "--reference",
                                     kImages + "/pressonce.elf"}, scratch);
  EXPECT_EQ(r.status, 1) << r.err;
  size_t failed = 0;
  for (size_t at = 0; (at = r.out.find("\nFAILED  ", at)) != std::string::npos; ++at) ++failed;
  if (r.out.rfind("FAILED  ", 0) == 0) ++failed;
  EXPECT_EQ(failed, 8u) << r.out;
  size_t compared = 0;
  for (size_t at = 0; (at = r.out.find("against the reference", at)) != std::string::npos; ++at) ++compared;
  EXPECT_EQ(compared, 1u) << r.out;
  EXPECT_NE(r.out.find("        inputs: at 100us press 6, at 3ms release 6; limit: 2ms\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("        inputs: none; limit: until the 6th W8 0x40020C15 (port D high output byte) = 0x0 from 50 us, at "
                       "most 5ms\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace labsim::checks
