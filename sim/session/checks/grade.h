// Grading a class: every entry of a folder is one submission (an image
// under any name, known by its content, or a subfolder holding one), every
// case of the check file runs on it, in parallel, each case with a
// simulated-time and a wall-clock limit. Each student's reports (JSON, HTML,
// Gradescope's results.json) are written as the student is graded; the
// class summaries (CSV, HTML, JUnit XML) at the end, or with the students
// graded so far when a signal ends the grade. The same images give the
// same bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/session/checks/check_run.h"
#include "sim/session/checks/checks.h"

namespace labsim::checks {

struct Submission {
  std::string entry;    // the entry's name in the class folder, as it is
  std::string student;  // the entry's name less an image extension (.elf, .axf, any case)
  std::string folder;   // the report folder's name under the out folder: unique, never a path
  std::string note;     // why the report folder is not named as the student, or ""
  std::string image;    // path of the image; "" when there is none
  std::string shown;    // the image as reports name it: its path inside the class folder
  std::string problem;  // why it cannot be graded, found before loading, or ""
};

// The submissions of `folder`, one for every entry, sorted by entry name;
// "" or a sentence in `error` when the folder cannot be read.
std::vector<Submission> find_submissions(const std::string& folder, std::string* error);

struct StudentResult {
  Submission submission;
  bool graded = false;   // false: the grade was ended before this student
  std::string status;    // "pass", "warn", "fail" or "error"
  std::string reason;    // for "error": the one sentence
  std::vector<CaseResult> cases;
  std::vector<std::string> warnings;  // every case's lint, each once, in order
  size_t passed = 0, failed = 0;
  uint64_t score = 0, max_score = 0;  // points in hundredths
};

struct GradeOptions {
  std::string program;     // the check file's program, for titles
  std::string checks;      // the check file's name as shown
  std::string reference;   // a reference image, or ""
  unsigned jobs = 0;       // 0: every core
  double wall_seconds = 10;  // per case
  const std::atomic<bool>* stop = nullptr;  // set: finish no further student
};

// A held copy of an image: read once, within bounds, from a regular file
// only (opened without waiting, so that a FIFO or a device can never block
// the grade), kept in memory under `path` for the loader.
class HeldImage {
 public:
  HeldImage() = default;
  HeldImage(HeldImage&& other) noexcept;
  HeldImage& operator=(HeldImage&& other) noexcept;
  ~HeldImage();
  const std::string& path() const { return path_; }

  // `shown` names the file in the sentence of a refusal. Without
  // `follow_links` a symbolic link is refused as well.
  static std::optional<HeldImage> read(const std::string& path, const std::string& shown, std::string* error,
                                       bool follow_links = true);
  static constexpr size_t kMaxBytes = size_t{64} << 20;

 private:
  int fd_ = -1;
  std::string path_;
};

// Grades every submission; `graded(index, result)` is called right after
// each student, from one thread at a time. With options.stop set the
// students not finished come back with graded == false.
std::vector<StudentResult> grade(const CheckFile& file, const std::vector<Submission>& submissions,
                                 const GradeOptions& options,
                                 const std::function<void(size_t, const StudentResult&)>& graded);

// The class's out folder: every file is written inside it, through no link,
// each whole (a temporary name, then renamed) and checked.
class OutFolder {
 public:
  OutFolder() = default;
  OutFolder(const OutFolder&) = delete;
  OutFolder& operator=(const OutFolder&) = delete;
  ~OutFolder();
  // Creates the folder when missing. Returns "" or an error sentence.
  std::string open(const std::string& dir);
  // Writes FOLDER/STUDENT's report.json, report.html, results.json and the
  // failing frames as PNG. Thread-safe for different students.
  std::string write_student(const StudentResult& result, const CheckFile& file, const GradeOptions& options) const;
  // Writes summary.csv, summary.html and junit.xml. `incomplete` is "" or
  // the sentence that says why some students were not graded.
  std::string write_summaries(const std::vector<StudentResult>& results, const CheckFile& file,
                              const GradeOptions& options, const std::string& incomplete) const;

 private:
  std::string write_file(int dir_fd, const std::string& shown_dir, const std::string& name,
                         const std::string& bytes) const;
  int fd_ = -1;
  std::string dir_;
};

// The course's own check file of a program, built into labsim; nullptr
// when there is none. `path` gets its place in the source tree.
const char* course_checks(const std::string& program, std::string* path);

}  // namespace labsim::checks
