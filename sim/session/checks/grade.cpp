// Grading a folder of submissions and writing the class's reports.
#include "sim/session/checks/grade.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "sim/bus/scheduler.h"
#include "sim/env/json.h"
#include "sim/env/quote.h"
#include "sim/session/checks/encode.h"

namespace labsim::checks {
namespace fs = std::filesystem;

namespace {

// The class summaries' own names, which no report folder may take.
const char* const kSummaryFiles[] = {"summary.csv", "summary.html", "junit.xml"};
// The longest name of a file or folder.
constexpr size_t kMaxName = 255;
// Files are written under this prefix, then renamed into place.
constexpr std::string_view kPartial = ".labsim-partial-";

bool ends_with_image_extension(const std::string& name, size_t* stem) {
  for (const char* ext : {".elf", ".axf"}) {
    const size_t n = std::strlen(ext);
    if (name.size() > n && strcasecmp(name.c_str() + name.size() - n, ext) == 0) {
      *stem = name.size() - n;
      return true;
    }
  }
  return false;
}

// What a file that is neither a regular file nor a folder is, for the row.
std::string kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string not_read(const std::string& shown, mode_t mode) {
  return shown + " is " + kind_of(mode) + ", not a file: only regular files and folders are read";
}

// Opens a regular file for reading without waiting: a FIFO or a device is
// refused before it is opened (opening some has effects), and again after
// (it may have been swapped in between). -1 and the sentence on refusal.
int open_regular(const std::string& path, const std::string& shown, struct stat* st, std::string* error,
                 bool follow_links = true) {
  if ((follow_links ? ::stat(path.c_str(), st) : ::lstat(path.c_str(), st)) != 0) {
    *error = "cannot read " + shown + ": " + std::strerror(errno);
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    *error = not_read(shown, st->st_mode);
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    *error = "cannot read " + shown + ": " + std::strerror(errno);
    return -1;
  }
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    *error = not_read(shown, st->st_mode);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Does the regular file at `path` begin with the ELF magic bytes?
bool is_elf_file(const std::string& path) {
  struct stat st {};
  std::string ignored;
  const int fd = open_regular(path, path, &st, &ignored, false);
  if (fd < 0) return false;
  char magic[4] = {};
  const ssize_t n = ::pread(fd, magic, sizeof magic, 0);
  ::close(fd);
  return n == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return out;
}

// A folder name for a student: the name itself where it is one, else the
// name with '/' and control bytes as '_', and "_" before a name that is
// empty, "." or "..", a summary's or a partial file's.
std::string safe_folder(const std::string& name) {
  std::string s;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    s += c == '/' || c < 0x20 || c == 0x7F ? '_' : ch;
  }
  bool reserved = s.empty() || s == "." || s == ".." || s.rfind(kPartial, 0) == 0;
  for (const char* f : kSummaryFiles) reserved = reserved || s == f;
  return reserved ? ("_" + s).substr(0, kMaxName) : s;
}

std::string points_text(uint64_t hundredths) {
  std::string s = std::to_string(hundredths / 100);
  if (const uint64_t part = hundredths % 100) {
    char b[8];
    std::snprintf(b, sizeof b, ".%02u", static_cast<unsigned>(part));
    s += b;
    if (s.back() == '0') s.pop_back();
  }
  return s;
}

JsonDoc points_json(uint64_t hundredths) {
  if (hundredths % 100 == 0) return JsonDoc(hundredths / 100);
  return JsonDoc(static_cast<double>(hundredths) / 100.0);
}

// A case's simulated time in seconds, as JUnit's time attribute.
std::string seconds_text(uint64_t cycles) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6f", static_cast<double>(cycles) / static_cast<double>(Scheduler::kCpuHz));
  return b;
}

void replace_all(std::string* s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = 0; (at = s->find(from, at)) != std::string::npos; at += to.size()) s->replace(at, from.size(), to);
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

std::string warnings_text(const StudentResult& r) {
  std::string s;
  for (const std::string& w : r.warnings) s += (s.empty() ? "" : "; ") + w;
  return s;
}

StudentResult error_result(const Submission& s, const std::string& reason) {
  StudentResult r;
  r.submission = s;
  r.graded = true;
  r.status = "error";
  r.reason = reason;
  return r;
}

StudentResult grade_one(const CheckFile& file, const Submission& s, const GradeOptions& o) {
  if (!s.problem.empty()) return error_result(s, s.problem);
  std::string error;
  std::optional<HeldImage> held = HeldImage::read(s.image, s.shown, &error, false);
  if (!held) return error_result(s, error);
  // The held copy's name stands for the file's place in the class folder,
  // so that the reports do not depend on where anything lies.
  auto shown = [&](std::string text) {
    replace_all(&text, held->path(), s.shown);
    return text;
  };
  {
    auto m = Machine::load(held->path(), file.program, &error);
    if (!m) return error_result(s, shown(error));
  }
  StudentResult r;
  r.submission = s;
  RunLimits limits;
  limits.wall_seconds = o.wall_seconds;
  limits.stop = o.stop;
  std::string wall;  // the first case stopped by the wall-clock limit
  bool compared = false;
  for (const Case& c : file.cases) {
    r.max_score += c.points;
    auto trace = run_case(held->path(), file, c, limits, &error);
    if (!trace) return error_result(s, "labsim could not run the case " + c.name + ": " + shown(error));
    if (trace->ending.kind == "interrupted") return r;  // not graded
    CaseResult cr = evaluate(c, *trace);
    cr.difference = shown(cr.difference);
    cr.expected = shown(cr.expected);
    cr.got = shown(cr.got);
    cr.ending.detail = shown(cr.ending.detail);
    for (std::string& w : cr.warnings) w = shown(w);
    // The submission against the reference once, in the first case it fails.
    if (!cr.passed && !o.reference.empty() && !compared) {
      compared = true;
      std::string ref_error;
      if (auto ref = run_case(o.reference, file, c, limits, &ref_error)) cr.divergence = diverge(*trace, *ref);
    }
    if (trace->ending.kind == "wall-clock limit" && wall.empty()) {
      wall = "the case " + c.name + " was stopped by the wall-clock limit (" + trace->ending.detail +
             "): the machine was too slow or the program too long to judge it";
    }
    for (const std::string& w : cr.warnings) {
      if (std::find(r.warnings.begin(), r.warnings.end(), w) == r.warnings.end()) r.warnings.push_back(w);
    }
    if (cr.passed) {
      ++r.passed;
      r.score += c.points;
    } else {
      ++r.failed;
    }
    r.cases.push_back(std::move(cr));
  }
  r.graded = true;
  if (!wall.empty()) {
    r.status = "error";
    r.reason = wall;
  } else {
    r.status = r.failed > 0 ? "fail" : r.warnings.empty() ? "pass" : "warn";
  }
  return r;
}

JsonDoc case_json(const CaseResult& c, const Case& k, size_t index) {
  JsonDoc one;
  one["name"] = c.name;
  one["passed"] = c.passed;
  one["points"] = points_json(k.points);
  one["visibility"] = k.visibility;
  one["ending"] = c.ending.kind;
  one["ending_detail"] = c.ending.detail;
  one["cycles"] = c.cycles;
  one["warnings"] = c.warnings;
  one["inputs"] = c.inputs;
  one["limit"] = c.limit;
  if (!c.passed) {
    one["line"] = c.line;
    one["difference"] = c.difference;
    one["expected"] = c.expected;
    one["got"] = c.got;
    one["divergence"] = c.divergence;
    one["excerpt"] = c.excerpt;
    if (c.got_frame) one["frame"] = "case-" + std::to_string(index + 1) + ".png";
  }
  return one;
}

std::string report_json(const StudentResult& r, const CheckFile& file, const GradeOptions& o) {
  JsonDoc j;
  j["student"] = r.submission.student;
  j["entry"] = r.submission.entry;
  j["folder"] = r.submission.folder;
  j["note"] = r.submission.note;
  j["image"] = r.submission.shown;
  j["program"] = file.program;
  j["checks"] = o.checks;
  j["status"] = r.status;
  j["reason"] = r.reason;
  j["passed"] = static_cast<uint64_t>(r.passed);
  j["failed"] = static_cast<uint64_t>(r.failed);
  j["score"] = points_json(r.score);
  j["max_score"] = points_json(r.max_score);
  j["warnings"] = r.warnings;
  JsonDoc& cases = j["cases"] = JsonDoc::array();
  for (size_t i = 0; i < r.cases.size(); ++i) cases.push_back(case_json(r.cases[i], file.cases[i], i));
  return json_text(j) + "\n";
}

// One case's text for a student in Gradescope: the result, the first
// difference with its line and the accesses before it, and the warnings.
std::string case_output(const CaseResult& c, const CheckFile& file) {
  std::string s;
  if (c.passed) {
    s = "passed";
  } else {
    s = "failed: " + file.path + ":" + std::to_string(c.line) + ": " + c.difference;
    if (!c.divergence.empty()) s += "\nagainst the reference: " + c.divergence;
    for (const std::string& l : c.excerpt) s += "\n  " + l;
  }
  for (const std::string& w : c.warnings) s += "\nwarning: " + w;
  return s;
}

// Gradescope's autograder results: the score, and one test per case with
// its points, status, output and visibility.
std::string results_json(const StudentResult& r, const CheckFile& file) {
  JsonDoc j;
  j["score"] = points_json(r.score);
  std::string output = r.status == "error" ? r.reason : std::to_string(r.passed) + " of " + std::to_string(file.cases.size()) + " cases passed";
  if (!r.warnings.empty()) output += "\nwarnings: " + warnings_text(r);
  j["output"] = output;
  JsonDoc& tests = j["tests"] = JsonDoc::array();
  for (size_t i = 0; i < r.cases.size(); ++i) {
    const CaseResult& c = r.cases[i];
    const Case& k = file.cases[i];
    JsonDoc t;
    t["name"] = c.name;
    t["score"] = points_json(c.passed ? k.points : 0);
    t["max_score"] = points_json(k.points);
    t["status"] = c.passed ? "passed" : "failed";
    t["output"] = case_output(c, file);
    t["visibility"] = k.visibility;
    tests.push_back(std::move(t));
  }
  return json_text(j) + "\n";
}

// The pages' policy: no script of any kind, styles of the page's own, the
// pictures beside it.
const char kHead[] =
    "<meta charset=\"utf-8\">\n"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; img-src 'self' file: data:\">\n";

const char kStyle[] =
    "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
    "td,th{border:1px solid #ccc;padding:4px 8px;text-align:left;vertical-align:top}"
    ".pass{color:#060}.warn{color:#860}.fail{color:#a00}.error{color:#a60}pre{background:#f4f4f4;padding:6px}"
    ".incomplete{background:#fee;border:1px solid #a00;padding:6px}</style>\n";

std::string report_html(const StudentResult& r, const CheckFile& file, const GradeOptions& o) {
  std::ostringstream h;
  const std::string title = html_text(r.submission.student) + ": " + html_text(file.program);
  h << "<!DOCTYPE html>\n<html><head>" << kHead << "<title>" << title << "</title>\n" << kStyle << "</head><body>\n";
  h << "<h1>" << title << "</h1>\n";
  if (!r.submission.note.empty()) h << "<p>" << html_text(r.submission.note) << "</p>\n";
  h << "<p>Checks: " << html_text(o.checks) << ". Status: <b class=\"" << r.status << "\">" << r.status << "</b>";
  if (!r.cases.empty()) {
    h << ", " << r.passed << " of " << file.cases.size() << " cases passed, " << points_text(r.score) << " of "
      << points_text(r.max_score) << " points";
  }
  h << ".</p>\n";
  if (r.status == "error") h << "<p class=\"error\">" << html_text(r.reason) << "</p>\n";
  if (!r.cases.empty()) {
    h << "<table><tr><th>case</th><th>result</th><th>points</th><th>how the run ended</th><th>first difference</th></tr>\n";
    for (size_t i = 0; i < r.cases.size(); ++i) {
      const CaseResult& c = r.cases[i];
      h << "<tr><td>" << html_text(c.name) << "</td><td class=\"" << (c.passed ? "pass\">passed" : "fail\">failed")
        << "</td><td>" << points_text(c.passed ? file.cases[i].points : 0) << " of " << points_text(file.cases[i].points)
        << "</td><td>" << html_text(c.ending.kind) << (c.ending.detail.empty() ? "" : ": " + html_text(c.ending.detail))
        << "</td><td>";
      {
        std::string given;
        for (const std::string& in : c.inputs) given += (given.empty() ? "" : ", ") + in;
        h << "<p class=\"given\">inputs: " << html_text(given.empty() ? "none" : given) << "; limit: " << html_text(c.limit)
          << "</p>";
      }
      if (!c.passed) {
        h << "line " << c.line << ": " << html_text(c.difference);
        if (!c.expected.empty()) {
          h << "<p>expected: " << html_text(c.expected) << "<br>got: " << html_text(c.got.empty() ? "-" : c.got) << "</p>";
        }
        if (!c.divergence.empty()) h << "<p>Against the reference: " << html_text(c.divergence) << "</p>";
        if (!c.excerpt.empty()) {
          h << "<pre>";
          for (const std::string& line : c.excerpt) h << html_text(line) << "\n";
          h << "</pre>";
        }
        if (c.got_frame) h << "<p><img alt=\"the frame that came\" src=\"case-" << i + 1 << ".png\"></p>";
      }
      for (const std::string& w : c.warnings) h << "<p class=\"warn\">warning: " << html_text(w) << "</p>";
      h << "</td></tr>\n";
    }
    h << "</table>\n";
  }
  h << "</body></html>\n";
  return h.str();
}

// The PNG bytes of a frame: write_png into a file held in memory.
std::optional<std::string> png_bytes(const Display::Frame& frame, std::string* error) {
  const int fd = ::memfd_create("labsim-frame", MFD_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot make a picture in memory: ") + std::strerror(errno);
    return std::nullopt;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (std::string e = write_png(frame, path, 3); !e.empty()) {
    ::close(fd);
    *error = e;
    return std::nullopt;
  }
  std::string bytes;
  char buf[16384];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    at += n;
  }
  ::close(fd);
  return bytes;
}

}  // namespace

// --- the held image ---------------------------------------------------------

HeldImage::HeldImage(HeldImage&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

HeldImage& HeldImage::operator=(HeldImage&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

HeldImage::~HeldImage() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<HeldImage> HeldImage::read(const std::string& path, const std::string& shown, std::string* error,
                                         bool follow_links) {
  struct stat st {};
  const int in = open_regular(path, shown, &st, error, follow_links);
  if (in < 0) return std::nullopt;
  const std::string too_large = shown + " is larger than any lab image can be (over " + std::to_string(kMaxBytes >> 20) +
                                " MiB): it is not read";
  if (static_cast<uint64_t>(st.st_size) > kMaxBytes) {
    ::close(in);
    *error = too_large;
    return std::nullopt;
  }
  std::string bytes;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + shown + ": " + std::strerror(errno);
      ::close(in);
      return std::nullopt;
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (bytes.size() + static_cast<size_t>(n) > kMaxBytes) {
      ::close(in);
      *error = too_large;
      return std::nullopt;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(in);
  HeldImage held;
  held.fd_ = ::memfd_create("labsim-image", MFD_CLOEXEC);
  if (held.fd_ < 0) {
    *error = "labsim cannot hold " + shown + " in memory: " + std::strerror(errno);
    return std::nullopt;
  }
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(held.fd_, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "labsim cannot hold " + shown + " in memory: " + std::strerror(errno);
      return std::nullopt;
    }
    at += static_cast<size_t>(n);
  }
  held.path_ = "/proc/self/fd/" + std::to_string(held.fd_);
  return held;
}

// --- the class folder -------------------------------------------------------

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
    Submission s;
    s.entry = p.filename().string();
    s.shown = s.entry;
    size_t stem = 0;
    s.student = ends_with_image_extension(s.entry, &stem) ? s.entry.substr(0, stem) : s.entry;
    // The entry's own type (lstat never waits on a FIFO). A link is not
    // followed: what it leads to (a reference image elsewhere, a device)
    // is not what was handed in.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      s.problem = "cannot read " + s.entry + ": " + std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
      s.student = s.entry;
      // The subfolder's images: its regular files that are ELF by their
      // content, or else those named as images (the loader says why not).
      std::vector<std::string> elves, named;
      for (fs::directory_iterator f(p, ec); !ec && f != end; f.increment(ec)) {
        const std::string name = f->path().filename().string();
        struct stat fst {};
        if (::lstat(f->path().c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
        size_t ignored = 0;
        if (is_elf_file(f->path().string())) elves.push_back(name);
        else if (ends_with_image_extension(name, &ignored)) named.push_back(name);
      }
      if (elves.empty()) elves = named;
      std::sort(elves.begin(), elves.end());
      if (ec) s.problem = "cannot read the folder " + s.entry + ": " + ec.message();
      else if (elves.empty()) s.problem = "the folder " + s.entry + " holds no lab image (an ELF file; links are not followed)";
      else if (elves.size() > 1) s.problem = "the folder " + s.entry + " holds " + std::to_string(elves.size()) + " lab images (" + join_names(elves) + "), not one";
      else {
        s.image = (p / elves.front()).string();
        s.shown = s.entry + "/" + elves.front();
      }
      ec.clear();
    } else if (S_ISREG(st.st_mode)) {
      s.image = p.string();
      if (st.st_size == 0) s.problem = s.entry + " is an empty file";
    } else {
      s.problem = not_read(s.entry, st.st_mode);
    }
    out.push_back(std::move(s));
  }
  if (ec) {
    *error = "cannot read the folder " + folder + ": " + ec.message();
    return {};
  }
  std::sort(out.begin(), out.end(), [](const Submission& a, const Submission& b) { return a.entry < b.entry; });

  // Entries that are the same student (alice.elf and a folder alice) are
  // each an error row: which one counts is the teacher's choice.
  std::map<std::string, std::vector<size_t>> by_student;
  for (size_t i = 0; i < out.size(); ++i) by_student[out[i].student].push_back(i);
  for (const auto& [student, rows] : by_student) {
    if (rows.size() < 2) continue;
    std::vector<std::string> names;
    for (size_t i : rows) names.push_back(fs::is_directory(fs::path(folder) / out[i].entry, ec) ? "the folder " + out[i].entry : out[i].entry);
    for (size_t i : rows) out[i].problem = join_names(names) + " were all handed in as " + student + ": keep one";
  }
  // Report folders: the student's name where it is a plain folder name and
  // free, else a safe one, made unique with ~2, ~3, ...; the names that
  // need no change are given out first, so that they keep them. Names are
  // told apart without regard to ASCII case, since the out folder may lie
  // on a file system that does not (Alice and alice would share a folder).
  std::set<std::string> taken;
  auto take = [&taken](const std::string& name) {
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return taken.insert(key).second;
  };
  std::vector<bool> done(out.size(), false);
  for (size_t i = 0; i < out.size(); ++i) {
    if (safe_folder(out[i].student) == out[i].student && take(out[i].student)) {
      out[i].folder = out[i].student;
      done[i] = true;
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (done[i]) continue;
    const std::string base = safe_folder(out[i].student);
    std::string name = base;
    // A folder's name is at most 255 bytes: the base gives way to the suffix.
    for (int n = 2; !take(name); ++n) {
      const std::string suffix = "~" + std::to_string(n);
      name = base.substr(0, std::min(base.size(), kMaxName - suffix.size())) + suffix;
    }
    out[i].folder = name;
    out[i].note = base == out[i].student
                      ? "another entry has this name (or differs only in case): this one's reports are in " + name + "/"
                      : "the name " + quote_text(out[i].student, kPathQuoteLength) +
                            " cannot be a folder's: the reports are in " + name + "/";
  }
  return out;
}

std::vector<StudentResult> grade(const CheckFile& file, const std::vector<Submission>& submissions,
                                 const GradeOptions& options,
                                 const std::function<void(size_t, const StudentResult&)>& graded) {
  std::vector<StudentResult> results(submissions.size());
  for (size_t i = 0; i < submissions.size(); ++i) results[i].submission = submissions[i];
  std::atomic<size_t> next{0};
  std::mutex mutex;
  unsigned jobs = options.jobs ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  jobs = static_cast<unsigned>(std::min<size_t>(jobs, std::max<size_t>(1, submissions.size())));
  auto stopped = [&] { return options.stop && options.stop->load(std::memory_order_relaxed); };
  auto work = [&] {
    for (size_t i; !stopped() && (i = next.fetch_add(1)) < submissions.size();) {
      StudentResult r = grade_one(file, submissions[i], options);
      if (!r.graded) continue;
      std::lock_guard<std::mutex> lock(mutex);
      results[i] = std::move(r);
      if (graded) graded(i, results[i]);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned k = 1; k < jobs; ++k) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  return results;
}

// --- the out folder ---------------------------------------------------------

OutFolder::~OutFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string OutFolder::open(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "cannot create the folder " + dir + ": " + ec.message();
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return "cannot open the folder " + dir + ": " + std::strerror(errno);
  dir_ = dir;
  return "";
}

std::string OutFolder::write_file(int dir_fd, const std::string& shown_dir, const std::string& name,
                                  const std::string& bytes) const {
  const std::string shown = shown_dir + "/" + name;
  const std::string partial = std::string(kPartial) + name;
  // O_NOFOLLOW and O_EXCL after an unlink: a link planted under the
  // partial name is removed, never written through.
  ::unlinkat(dir_fd, partial.c_str(), 0);
  const int fd = ::openat(dir_fd, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot write " + shown + ": " + std::strerror(errno);
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlinkat(dir_fd, partial.c_str(), 0);
      return "cannot write " + shown + ": " + std::strerror(err);
    }
    at += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlinkat(dir_fd, partial.c_str(), 0);
    return "cannot write " + shown + ": " + std::strerror(err);
  }
  // rename replaces a link of the final name itself, it does not follow it.
  if (::renameat(dir_fd, partial.c_str(), dir_fd, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir_fd, partial.c_str(), 0);
    return "cannot write " + shown + ": " + std::strerror(err);
  }
  return "";
}

std::string OutFolder::write_student(const StudentResult& r, const CheckFile& file, const GradeOptions& options) const {
  const std::string& folder = r.submission.folder;
  const std::string shown = dir_ + "/" + folder;
  if (::mkdirat(fd_, folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return "cannot create the folder " + shown + ": " + std::strerror(errno);
  }
  const int sfd = ::openat(fd_, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sfd < 0) {
    return "cannot write into " + shown + ": " +
           (errno == ELOOP || errno == ENOTDIR ? std::string("it is a link or a file, not a folder") : std::strerror(errno));
  }
  std::string e = write_file(sfd, shown, "report.json", report_json(r, file, options));
  if (e.empty()) e = write_file(sfd, shown, "report.html", report_html(r, file, options));
  if (e.empty()) e = write_file(sfd, shown, "results.json", results_json(r, file));
  for (size_t i = 0; e.empty() && i < r.cases.size(); ++i) {
    if (!r.cases[i].got_frame) continue;
    if (auto png = png_bytes(*r.cases[i].got_frame, &e)) e = write_file(sfd, shown, "case-" + std::to_string(i + 1) + ".png", *png);
  }
  ::close(sfd);
  return e;
}

std::string OutFolder::write_summaries(const std::vector<StudentResult>& results, const CheckFile& file,
                                       const GradeOptions& options, const std::string& incomplete) const {
  std::ostringstream summary, table, suites;
  summary << "student,status,passed,failed,cases,first_failure,warnings,score,max_score,folder\n";
  size_t tests = 0, failures = 0, errors = 0, pass = 0, graded = 0;
  const size_t ncases = file.cases.size();
  uint64_t max_score = 0;
  for (const Case& c : file.cases) max_score += c.points;
  for (const StudentResult& given : results) {
    StudentResult r = given;
    if (!r.graded) {
      r.status = "error";
      r.reason = "not graded: " + incomplete;
      r.cases.clear();
      r.warnings.clear();
      r.passed = r.failed = 0;
      r.score = 0;
    } else {
      ++graded;
    }
    r.max_score = max_score;
    const Submission& s = r.submission;
    if (r.status == "pass") ++pass;
    const std::string first = first_failure(r);
    const std::string warnings = warnings_text(r);
    summary << csv_field(s.student) << "," << r.status << "," << r.passed << "," << r.failed << "," << ncases << ","
            << csv_field(first) << "," << csv_field(warnings) << "," << points_text(r.score) << ","
            << points_text(r.max_score) << "," << csv_field(s.folder) << "\n";
    table << "<tr><td>";
    if (given.graded) table << "<a href=\"" << url_segment(s.folder) << "/report.html\">" << html_text(s.student) << "</a>";
    else table << html_text(s.student);
    if (!s.note.empty()) table << "<br><small>" << html_text(s.note) << "</small>";
    table << "</td><td class=\"" << r.status << "\">" << r.status << "</td><td>" << r.passed << "</td><td>" << r.failed
          << "</td><td>" << ncases << "</td><td>" << points_text(r.score) << " of " << points_text(r.max_score)
          << "</td><td>" << html_text(first) << "</td><td>" << html_text(warnings) << "</td></tr>\n";

    const std::string cls = xml_text(file.program + "." + s.student);
    const std::string suite = "  <testsuite name=\"" + xml_text(s.student) + "\"";
    const std::string properties =
        "    <properties><property name=\"time\" value=\"simulated board time at " +
        std::to_string(Scheduler::kCpuHz / 1'000'000) + " MHz, not wall time\"/></properties>\n";
    if (r.cases.empty()) {
      ++tests;
      ++errors;
      suites << suite << " tests=\"1\" failures=\"0\" errors=\"1\">\n"
             << "    <testcase classname=\"" << cls << "\" name=\"load the image\">\n"
             << "      <error message=\"" << xml_text(r.reason) << "\"/>\n    </testcase>\n  </testsuite>\n";
      continue;
    }
    // A case stopped by the wall-clock limit is an error: it was not judged.
    size_t case_errors = 0, case_failures = 0;
    for (const CaseResult& c : r.cases) {
      if (c.ending.kind == "wall-clock limit") ++case_errors;
      else if (!c.passed) ++case_failures;
    }
    tests += r.cases.size();
    failures += case_failures;
    errors += case_errors;
    uint64_t cycles = 0;
    for (const CaseResult& c : r.cases) cycles += c.cycles;
    suites << suite << " tests=\"" << r.cases.size() << "\" failures=\"" << case_failures << "\" errors=\"" << case_errors
           << "\" time=\"" << seconds_text(cycles) << "\">\n" << properties;
    for (const CaseResult& c : r.cases) {
      suites << "    <testcase classname=\"" << cls << "\" name=\"" << xml_text(c.name) << "\" time=\"" << seconds_text(c.cycles)
             << "\"";
      if (c.passed && c.warnings.empty()) {
        suites << "/>\n";
        continue;
      }
      suites << ">\n";
      if (!c.passed) {
        const char* tag = c.ending.kind == "wall-clock limit" ? "error" : "failure";
        std::string body = file.path + ":" + std::to_string(c.line) + ": " + c.difference + "\n";
        if (!c.divergence.empty()) body += "against the reference: " + c.divergence + "\n";
        for (const std::string& l : c.excerpt) body += l + "\n";
        suites << "      <" << tag << " message=\"" << xml_text(c.difference) << "\">" << xml_text(body, false) << "</" << tag << ">\n";
      }
      if (!c.warnings.empty()) {
        std::string out;
        for (const std::string& w : c.warnings) out += "warning: " + w + "\n";
        suites << "      <system-out>" << xml_text(out, false) << "</system-out>\n";
      }
      suites << "    </testcase>\n";
    }
    suites << "  </testsuite>\n";
  }
  std::ostringstream junit;
  junit << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"labsim grade " << xml_text(file.program)
        << (incomplete.empty() ? "" : " (incomplete)") << "\" tests=\"" << tests << "\" failures=\"" << failures
        << "\" errors=\"" << errors << "\">\n"
        << suites.str() << "</testsuites>\n";
  std::ostringstream page;
  page << "<!DOCTYPE html>\n<html><head>" << kHead << "<title>" << html_text(file.program) << ": class summary</title>\n"
       << kStyle << "</head><body>\n<h1>" << html_text(file.program) << ": class summary</h1>\n";
  if (!incomplete.empty()) {
    page << "<p class=\"incomplete\">Incomplete: " << html_text(incomplete) << " " << graded << " of " << results.size()
         << " submissions were graded; the others are listed as not graded.</p>\n";
  }
  page << "<p>Checks: " << html_text(options.checks) << ". " << pass << " of " << results.size()
       << " submissions pass every case without a warning.</p>\n"
       << "<table><tr><th>student</th><th>status</th><th>passed</th><th>failed</th><th>cases</th><th>points</th>"
          "<th>first failure</th><th>warnings</th></tr>\n"
       << table.str() << "</table>\n</body></html>\n";
  if (auto e = write_file(fd_, dir_, "summary.csv", summary.str()); !e.empty()) return e;
  if (auto e = write_file(fd_, dir_, "summary.html", page.str()); !e.empty()) return e;
  if (auto e = write_file(fd_, dir_, "junit.xml", junit.str()); !e.empty()) return e;
  return "";
}

}  // namespace labsim::checks
