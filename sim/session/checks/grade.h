// Grading a class: every submission of a folder (an IMAGE.elf, or a
// subfolder per student holding one), every case of the check file, in
// parallel, each case with a simulated-time and a wall-clock limit. The
// results go to per-student reports (JSON and HTML) and class summaries
// (CSV, HTML, JUnit XML), the same bytes for the same images.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "sim/session/checks/check_run.h"
#include "sim/session/checks/checks.h"

namespace labsim::checks {

struct Submission {
  std::string student;  // file name without .elf, or the subfolder's name
  std::string image;    // path of the image; "" when the subfolder has none
  std::string problem;  // why it cannot be graded before loading, or ""
};

// The submissions of `folder`, sorted by student; "" or a sentence in `error`.
std::vector<Submission> find_submissions(const std::string& folder, std::string* error);

struct StudentResult {
  Submission submission;
  std::string status;  // "pass", "fail" or "error"
  std::string reason;  // for "error": the one sentence
  std::vector<CaseResult> cases;
  size_t passed = 0, failed = 0;
};

struct GradeOptions {
  std::string program;     // the check file's program, for titles
  std::string checks;      // the check file's name as shown
  std::string reference;   // a reference image, or ""
  unsigned jobs = 0;       // 0: every core
  double wall_seconds = 10;  // per case
};

// Grades every submission; `progress(done, passed, failed, errors)` is
// called after each student (from one thread at a time).
std::vector<StudentResult> grade(const CheckFile& file, const std::vector<Submission>& submissions,
                                 const GradeOptions& options,
                                 const std::function<void(size_t, size_t, size_t, size_t)>& progress);

// Writes DIR/summary.csv, summary.html, junit.xml and DIR/STUDENT/report.json,
// report.html (with the failing frames as PNG). Returns "" or an error sentence.
std::string write_reports(const std::vector<StudentResult>& results, const CheckFile& file,
                          const GradeOptions& options, const std::string& dir);

// The course's own check file of a program, built into labsim; nullptr
// when there is none. `path` gets its place in the source tree.
const char* course_checks(const std::string& program, std::string* path);

}  // namespace labsim::checks
