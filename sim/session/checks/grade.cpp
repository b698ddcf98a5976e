// Grading a folder of submissions and writing the class's reports.
#include "sim/session/checks/grade.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "sim/env/json.h"

namespace labsim::checks {
namespace fs = std::filesystem;

namespace {

// The match is exact and case-sensitive, so "a.ELF" is passed over, and so is a file named just
// ".elf", whose extension the library takes as empty.
bool has_elf_suffix(const fs::path& p) { return p.extension() == ".elf"; }

// Escapes byte by byte into a new string, so the "&" of an entity just added is never escaped
// again. The result fits in element text and in attributes held in double quotes; a single quote
// passes through unchanged.
std::string html(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Like html(), but XML 1.0 also forbids most control characters even when escaped, so those become
// spaces; newline and tab stay. Reading the bytes as unsigned keeps the upper bytes of UTF-8 text
// from comparing as negative and being blanked by the 0x20 test.
std::string xml(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else if (c < 0x20 && c != '\n' && c != '\t') out += ' ';
    else out += static_cast<char>(c);
  }
  return out;
}

// Quotes a field only when it holds a comma, a quote or a line break. For example, say "a", b
// becomes "say ""a"", b". Line breaks turn into spaces, so each student stays on one physical line
// of the summary.
std::string csv(const std::string& s) {
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += "\"\"";
    else if (c == '\n' || c == '\r') out += ' ';
    else out += c;
  }
  return out + "\"";
}

// For an error the reason wins, since no case need have run. Otherwise the first failing case in
// check-file order is named, and a full pass gives "".
std::string first_failure(const StudentResult& r) {
  if (r.status == "error") return r.reason;
  for (const CaseResult& c : r.cases) {
    if (!c.passed) return c.name + ": " + c.difference;
  }
  return "";
}

// Takes one submission through three stages: a problem found while listing the folder, a trial
// load, then the cases in order. The first stage that cannot go on ends the grading as "error",
// which is kept apart from "fail", where the image ran but missed an expectation.
StudentResult grade_one(const CheckFile& file, const Submission& s, const GradeOptions& o) {
  StudentResult r;
  r.submission = s;
  if (!s.problem.empty()) {
    r.status = "error";
    r.reason = s.problem;
    return r;
  }
  std::string error;
  {
    // This machine only proves that the image loads with the file's wiring, so that a bad image
    // gets one reason before any case runs. It goes out of scope before the loop, and run_case()
    // is handed the path, not this machine.
    auto m = Machine::load(s.image, file.program, &error);
    if (!m) {
      // The file's name stands for its path, so that the report does not
      // depend on where the class's folder lies.
      std::string name = fs::path(s.image).filename().string();
      // The loop ends because the name put in no longer contains the path: find_submissions()
      // joins the folder and the file name, so the path is longer than the name.
      for (size_t at; (at = error.find(s.image)) != std::string::npos;) error.replace(at, s.image.size(), name);
      r.status = "error";
      r.reason = error;
      return r;
    }
  }
  RunLimits limits;
  limits.wall_seconds = o.wall_seconds;
  for (const Case& c : file.cases) {
    // A run that yields no trace makes the whole submission an error, and the results of earlier
    // cases are dropped so that the reports do not show a partial list.
    auto trace = run_case(s.image, file, c, limits, &error);
    if (!trace) {
      r.status = "error";
      r.reason = error;
      r.cases.clear();
      return r;
    }
    CaseResult cr = evaluate(c, *trace);
    // The reference runs only for a failed case, under the same limits, so passing cases cost one
    // run each. If the reference itself gives no trace, the divergence stays empty and the verdict
    // stands.
    if (!cr.passed && !o.reference.empty()) {
      std::string ref_error;
      if (auto ref = run_case(o.reference, file, c, limits, &ref_error)) cr.divergence = diverge(*trace, *ref);
    }
    (cr.passed ? r.passed : r.failed)++;
    r.cases.push_back(std::move(cr));
  }
  r.status = r.failed == 0 ? "pass" : "fail";
  return r;
}

std::string report_json(const StudentResult& r, const CheckFile& file, const GradeOptions& o) {
  JsonDoc j;
  j["student"] = r.submission.student;
  // Only the file name is written, which keeps the report independent of where the class's folder
  // lies.
  j["image"] = r.submission.image.empty() ? std::string() : fs::path(r.submission.image).filename().string();
  j["program"] = file.program;
  j["checks"] = o.checks;
  j["status"] = r.status;
  j["reason"] = r.reason;
  j["passed"] = static_cast<uint64_t>(r.passed);
  j["failed"] = static_cast<uint64_t>(r.failed);
  // This refers to an element inside j, so it is the last key added to j; the loop below only
  // appends to the array.
  JsonDoc& cases = j["cases"] = JsonDoc::array();
  for (size_t i = 0; i < r.cases.size(); ++i) {
    const CaseResult& c = r.cases[i];
    JsonDoc one;
    one["name"] = c.name;
    one["passed"] = c.passed;
    one["ending"] = c.ending.kind;
    one["ending_detail"] = c.ending.detail;
    one["cycles"] = c.cycles;
    one["warnings"] = c.warnings;
    // The keys from here on exist only for failed cases, so a reader of the JSON must not expect
    // them on a passed one.
    if (!c.passed) {
      one["line"] = c.line;
      one["difference"] = c.difference;
      one["divergence"] = c.divergence;
      one["excerpt"] = c.excerpt;
      // The number is the case's place in the whole list, not among the failures: if only the
      // third case fails, its picture is case-3.png. report_html() and write_reports() build the
      // same name and must change together with this.
      if (c.got_frame) one["frame"] = "case-" + std::to_string(i + 1) + ".png";
    }
    cases.push_back(std::move(one));
  }
  return json_text(j) + "\n";
}

// The class names pass, fail and error are the status strings themselves, which the pages write
// straight into their class attributes. A renamed status would lose its colour.
const char kStyle[] =
    "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
    "td,th{border:1px solid #ccc;padding:4px 8px;text-align:left;vertical-align:top}"
    ".pass{color:#060}.fail{color:#a00}.error{color:#a60}pre{background:#f4f4f4;padding:6px}</style>\n";

std::string report_html(const StudentResult& r, const CheckFile& file, const GradeOptions& o) {
  std::ostringstream h;
  h << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" << html(r.submission.student) << ": "
    << html(file.program) << "</title>\n" << kStyle << "</head><body>\n";
  h << "<h1>" << html(r.submission.student) << ": " << html(file.program) << "</h1>\n";
  h << "<p>Checks: " << html(o.checks) << ". Status: <b class=\"" << r.status << "\">" << r.status << "</b>";
  if (r.status != "error") h << ", " << r.passed << " of " << r.cases.size() << " cases passed";
  h << ".</p>\n";
  if (r.status == "error") h << "<p class=\"error\">" << html(r.reason) << "</p>\n";
  if (!r.cases.empty()) {
    h << "<table><tr><th>case</th><th>result</th><th>how the run ended</th><th>first difference</th></tr>\n";
    for (size_t i = 0; i < r.cases.size(); ++i) {
      const CaseResult& c = r.cases[i];
      // Each alternative closes the class attribute and the tag and then gives the cell's text, so
      // a pass comes out as class="pass">passed.
      h << "<tr><td>" << html(c.name) << "</td><td class=\"" << (c.passed ? "pass\">passed" : "fail\">failed") << "</td><td>"
        << html(c.ending.kind) << (c.ending.detail.empty() ? "" : ": " + html(c.ending.detail)) << "</td><td>";
      if (!c.passed) {
        h << "line " << c.line << ": " << html(c.difference);
        if (!c.divergence.empty()) h << "<p>Against the reference: " << html(c.divergence) << "</p>";
        if (!c.excerpt.empty()) {
          h << "<pre>";
          for (const std::string& line : c.excerpt) h << html(line) << "\n";
          h << "</pre>";
        }
        if (c.got_frame) h << "<p><img alt=\"the frame that came\" src=\"case-" << i + 1 << ".png\"></p>";
      }
      // Warnings are listed for passed cases too, since they do not by themselves decide the
      // result here.
      for (const std::string& w : c.warnings) h << "<p class=\"error\">warning: " << html(w) << "</p>";
      h << "</td></tr>\n";
    }
    h << "</table>\n";
  }
  h << "</body></html>\n";
  return h.str();
}

// Returns "" on success. The stream is closed before it is tested because buffered text may reach
// the disk only then, and a full disk would otherwise go unnoticed.
std::string write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return "cannot write " + path.string();
  return "";
}

}  // namespace

// On success `error` is left untouched, so a caller needs it empty beforehand to tell an empty
// folder from a refused one. A submission that cannot be graded is still returned, with its
// problem set, so the student appears in the reports.
std::vector<Submission> find_submissions(const std::string& folder, std::string* error) {
  std::vector<Submission> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    *error = "there is no folder " + folder;
    return out;
  }
  fs::directory_iterator it(folder, ec), end;
  if (ec) {
    *error = "cannot read the folder " + folder + ": " + ec.message();
    return out;
  }
  for (; it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (it->is_directory(ec)) {
      Submission s{p.filename().string(), "", ""};
      std::vector<fs::path> elves;
      // Only the files directly in the student's folder are looked at; an image one level deeper
      // does not count.
      for (const auto& f : fs::directory_iterator(p, ec)) {
        if (f.is_regular_file(ec) && has_elf_suffix(f.path())) elves.push_back(f.path());
      }
      std::sort(elves.begin(), elves.end());
      if (elves.empty()) s.problem = "the folder " + s.student + " holds no .elf image";
      else if (elves.size() > 1) s.problem = "the folder " + s.student + " holds " + std::to_string(elves.size()) + " .elf images, not one";
      else s.image = elves.front().string();
      out.push_back(s);
    } else if (has_elf_suffix(p)) {
      Submission s{p.stem().string(), p.string(), ""};
      if (it->is_regular_file(ec) && it->file_size(ec) == 0) s.problem = p.filename().string() + " is an empty file";
      out.push_back(s);
    }
  }
  // Directory order is unspecified, so sorting gives the reports a fixed order. It also brings
  // equal names next to each other, which the duplicate test below relies on.
  std::sort(out.begin(), out.end(), [](const Submission& a, const Submission& b) { return a.student < b.student; });
  // A report folder of these names would take the place of the class's files.
  for (Submission& s : out) {
    // Setting the problem makes grade_one() stop before any case, so there are no frames to write
    // for a name whose report folder write_reports() leaves out.
    if (s.student == "summary.csv" || s.student == "summary.html" || s.student == "junit.xml") {
      s.problem = "the name " + s.student + " is that of a class summary file; rename the submission";
    }
  }
  // A file alice.elf and a folder alice would share one report folder.
  for (size_t i = 1; i < out.size(); ++i) {
    // Both entries are marked, as nothing tells which of the two was meant; neither is graded.
    if (out[i].student == out[i - 1].student) {
      out[i].problem = out[i - 1].problem = "both a file " + out[i].student + ".elf and a folder " + out[i].student + " were handed in";
    }
  }
  return out;
}

// Workers draw indices from a shared counter and store each result in the slot of its submission,
// so the output order is that of the input whichever thread finishes first.
std::vector<StudentResult> grade(const CheckFile& file, const std::vector<Submission>& submissions,
                                 const GradeOptions& options,
                                 const std::function<void(size_t, size_t, size_t, size_t)>& progress) {
  std::vector<StudentResult> results(submissions.size());
  std::atomic<size_t> next{0};
  std::mutex mutex;
  size_t done = 0, passed = 0, failed = 0, errors = 0;
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one.
  unsigned jobs = options.jobs ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  // No more workers than submissions: 8 cores and 3 submissions give 3 jobs. An empty list still
  // gives 1, whose loop ends at once.
  jobs = static_cast<unsigned>(std::min<size_t>(jobs, std::max<size_t>(1, submissions.size())));
  auto work = [&] {
    // fetch_add() hands out each index once, so slow images do not hold up a fixed share of the
    // class. A worker stops at its first index past the end.
    for (size_t i; (i = next.fetch_add(1)) < submissions.size();) {
      StudentResult r = grade_one(file, submissions[i], options);
      // Taken only after the grading, so runs overlap freely. The progress callback is called with
      // the lock held and sees counts that agree with each other; a slow callback delays the other
      // workers.
      std::lock_guard<std::mutex> lock(mutex);
      ++done;
      (r.status == "pass" ? passed : r.status == "fail" ? failed : errors)++;
      results[i] = std::move(r);
      if (progress) progress(done, passed, failed, errors);
    }
  };
  std::vector<std::thread> threads;
  // Counting starts at 1 because the calling thread works as well; with one job no thread is
  // created.
  for (unsigned k = 1; k < jobs; ++k) threads.emplace_back(work);
  work();
  // The workers use this function's locals by reference, so all must have ended before it returns.
  for (std::thread& t : threads) t.join();
  return results;
}

// One pass over the results writes each student's folder and gathers the rows of the three
// summaries in memory; those are written last. The first failure returns at once, leaving the
// files already written in place.
std::string write_reports(const std::vector<StudentResult>& results, const CheckFile& file,
                          const GradeOptions& options, const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return "cannot create the folder " + dir;
  std::ostringstream summary, table, junit;
  summary << "student,status,passed,failed,cases,first_failure\n";
  size_t tests = 0, failures = 0, errors = 0;
  std::ostringstream suites;
  for (const StudentResult& r : results) {
    fs::path sdir = fs::path(dir) / r.submission.student;
    // These names are needed for the summary files in the same folder, so no directory may be made
    // there. The student still gets a row in each summary.
    bool reserved = r.submission.student == "summary.csv" || r.submission.student == "summary.html" ||
                    r.submission.student == "junit.xml";
    if (!reserved) {
      fs::create_directories(sdir, ec);
      if (ec) return "cannot create the folder " + sdir.string();
      if (auto e = write_text(sdir / "report.json", report_json(r, file, options)); !e.empty()) return e;
      if (auto e = write_text(sdir / "report.html", report_html(r, file, options)); !e.empty()) return e;
    }
    for (size_t i = 0; i < r.cases.size(); ++i) {
      if (r.cases[i].got_frame) {
        std::string e = write_png(*r.cases[i].got_frame, (sdir / ("case-" + std::to_string(i + 1) + ".png")).string(), 3);
        if (!e.empty()) return e;
      }
    }
    // The count comes from the check file, not from the results, so an error row shows how many
    // cases there were to run, even though none is listed.
    size_t ncases = file.cases.size();
    std::string first = first_failure(r);
    summary << csv(r.submission.student) << "," << r.status << "," << r.passed << "," << r.failed << "," << ncases << ","
            << csv(first) << "\n";
    table << "<tr><td><a href=\"" << html(r.submission.student) << "/report.html\">" << html(r.submission.student)
          << "</a></td><td class=\"" << r.status << "\">" << r.status << "</td><td>" << r.passed << "</td><td>" << r.failed
          << "</td><td>" << ncases << "</td><td>" << html(first) << "</td></tr>\n";
    // Already escaped here, so it is inserted below as it stands; passing it through xml() again
    // would double the entities.
    std::string cls = xml(file.program + "." + r.submission.student);
    // An error counts as one test with one error, whatever the number of cases. The CSV and HTML
    // rows were added above, so skipping the rest loses nothing there.
    if (r.status == "error") {
      ++tests;
      ++errors;
      suites << "  <testsuite name=\"" << xml(r.submission.student) << "\" tests=\"1\" failures=\"0\" errors=\"1\">\n"
             << "    <testcase classname=\"" << cls << "\" name=\"load the image\">\n"
             << "      <error message=\"" << xml(r.reason) << "\"/>\n    </testcase>\n  </testsuite>\n";
      continue;
    }
    tests += r.cases.size();
    failures += r.failed;
    suites << "  <testsuite name=\"" << xml(r.submission.student) << "\" tests=\"" << r.cases.size() << "\" failures=\""
           << r.failed << "\" errors=\"0\">\n";
    for (const CaseResult& c : r.cases) {
      suites << "    <testcase classname=\"" << cls << "\" name=\"" << xml(c.name) << "\"";
      if (c.passed) {
        suites << "/>\n";
        continue;
      }
      suites << ">\n      <failure message=\"" << xml(c.difference) << "\">";
      // The body is put together raw and escaped once as a whole; xml() keeps its newlines, so the
      // excerpt stays readable line by line.
      std::string body = "line " + std::to_string(c.line) + ": " + c.difference + "\n";
      if (!c.divergence.empty()) body += "against the reference: " + c.divergence + "\n";
      for (const std::string& l : c.excerpt) body += l + "\n";
      suites << xml(body) << "</failure>\n    </testcase>\n";
    }
    suites << "  </testsuite>\n";
  }
  // The root element carries the totals, which are known only after the loop; that is why the
  // suites were collected in a stream of their own.
  junit << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"labsim grade " << xml(file.program)
        << "\" tests=\"" << tests << "\" failures=\"" << failures << "\" errors=\"" << errors << "\">\n"
        << suites.str() << "</testsuites>\n";
  size_t pass = std::count_if(results.begin(), results.end(), [](const StudentResult& r) { return r.status == "pass"; });
  std::ostringstream page;
  page << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" << html(file.program) << ": class summary</title>\n"
       << kStyle << "</head><body>\n<h1>" << html(file.program) << ": class summary</h1>\n<p>Checks: "
       << html(options.checks) << ". " << pass << " of " << results.size() << " submissions pass every case.</p>\n"
       << "<table><tr><th>student</th><th>status</th><th>passed</th><th>failed</th><th>cases</th><th>first failure</th></tr>\n"
       << table.str() << "</table>\n</body></html>\n";
  if (auto e = write_text(fs::path(dir) / "summary.csv", summary.str()); !e.empty()) return e;
  if (auto e = write_text(fs::path(dir) / "summary.html", page.str()); !e.empty()) return e;
  if (auto e = write_text(fs::path(dir) / "junit.xml", junit.str()); !e.empty()) return e;
  return "";
}

}  // namespace labsim::checks
