// labsim check: every case of a check file on one image, one line a case.
#include "sim/session/checks/check_cli.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "sim/session/checks/check_run.h"
#include "sim/session/checks/checks.h"
#include "sim/session/checks/grade.h"
#include "sim/session/command_line.h"
#include "sim/env/quote.h"

namespace labsim::checks {
namespace {

// Implements the check and grade commands. Both register their options on a CommandLine, let
// read_options parse the arguments, load a check file and resolve its register phrases against a
// loaded image before running anything. check_main then runs the cases one by one on one image and
// prints the results; grade_main passes a folder of submissions to grade() and writes the reports.
// Usage and input errors go through refuse, which yields exit status 2.
constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2;

const char kCheckHelp[] =
    "Usage: labsim check CHECKS IMAGE [--reference REF.elf] [--case NAME]\n"
    "\n"
    "Runs every case of the check file CHECKS (YAML) on the lab image IMAGE and\n"
    "prints one line per case: passed, or failed with the first difference (what\n"
    "was expected, what came, at which cycle, PC and symbol). With --reference\n"
    "the same inputs run on REF.elf too, and a failed case also tells where the\n"
    "image's access log or display frames first leave the reference's. With\n"
    "--case only the case of that name runs (a GitHub Classroom test, one case\n"
    "with its points). The check file runs on the reference first (for a\n"
    "course's own check file without --reference, on the course's build): a\n"
    "name the reference lacks or a case it fails is the check file's mistake.\n"
    "\n"
    "Exit status: 0 every case passed, 1 a case failed, 2 bad usage, a bad check\n"
    "file (the reference must pass it) or a bad image.\n";

const char kGradeHelp[] =
    "Usage: labsim grade PROGRAM FOLDER [--out DIR] [--reference REF.elf]\n"
    "                    [--jobs N] [--wall-limit SECONDS]\n"
    "\n"
    "Grades every entry of FOLDER, each one row: a lab image under any name (an\n"
    "ELF file, known by its content; the student is its name less .elf or .axf)\n"
    "or a subfolder holding one (the student is the subfolder's name); anything\n"
    "else (another file, a FIFO, a device) is a row with status error and its\n"
    "reason. PROGRAM is a lab program's name, whose course check file is built\n"
    "into labsim, or the path of a check file. Every case runs with its\n"
    "simulated-time limit and a wall-clock limit (default 10 s a case), in\n"
    "parallel over every core (--jobs N for fewer). With --reference, a failed\n"
    "case also tells where the submission first leaves the reference's accesses.\n"
    "The check file runs on the reference first (for a course program, on the\n"
    "course's build without --reference): a check file the reference does not\n"
    "pass is refused before any student is judged.\n"
    "\n"
    "Status: pass, warn (every case passed, with lint warnings), fail, error (not\n"
    "judged: no image, the wall-clock limit, labsim failing). Writes into DIR\n"
    "(default grade-PROGRAM): summary.csv (student,status,passed,failed,cases,\n"
    "first_failure,warnings,score,max_score,folder), summary.html, junit.xml, and\n"
    "for each student FOLDER/report.json, report.html and results.json (the\n"
    "Gradescope autograder's format). Each student's reports are written as the\n"
    "student is graded; Ctrl-C or SIGTERM ends the grade with the summaries of\n"
    "the students graded so far, marked incomplete.\n"
    "\n"
    "Exit status: 0 the folder was graded (whatever the results), 2 bad usage, a\n"
    "bad check file or a folder that cannot be read or written, 128 + the signal\n"
    "(130 for Ctrl-C, 143 for SIGTERM) when a signal ended the grade.\n";

// Prints the sentence to stderr and returns the usage status, so a caller can report and leave
// with one return statement.
int refuse(const std::string& sentence) {
  std::cerr << "labsim: " << sentence << "\n";
  return kExitUsage;
}

// check and grade take their two words (a check file or a program, an image
// or a folder) in order and count them once the options are read.
CommandLine::TakeWord keep_word(std::vector<std::string>* words) {
  // The lambda stores the pointer, so the vector must live until parsing is over; both commands
  // keep it as a local. The empty string it returns means the word was accepted, so extra words
  // are not refused here but by the callers' count.
  return [words](const std::string& word) {
    words->push_back(word);
    return std::string();
  };
}

// The end of reading a command's options, the same for check and grade:
// --help prints the help, an unknown option names the command's help, and
// the other words are kept. Returns -1 to go on, else the exit status.
int read_options(CommandLine& cl, const char* command, std::vector<std::string>* positional, int argc, char** argv) {
  cl.help_flag("");
  const std::string see = std::string(" (labsim ") + command + " --help)";
  // The command's own options must already be registered when this function is called, since parse
  // runs below. The hint text is captured by value, so the callback does not depend on this local.
  cl.on_unknown_option([see](const std::string& option) { return "unknown option " + as_word(option) + see; });
  cl.on_word(keep_word(positional));
  bool help = false;
  // An error sentence takes precedence over help. The exit statuses are 0 or more, which leaves -1
  // free to mean that the command should go on.
  if (std::string e = cl.parse(argc, argv, &help); !e.empty()) return refuse(e);
  if (help) {
    std::cout << cl.help();
    return kExitOk;
  }
  return -1;
}

// The signals that end a grade: the first sets `stop` (the grade finishes
// no further case and writes what it has), a second ends labsim at once.
std::atomic<int> g_stop_signal{0};
std::atomic<bool>* g_stop = nullptr;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void on_grade_signal(int sig) {
  g_stop_signal.store(sig);
  if (g_stop) g_stop->store(true);
}

class StopOnSignal {
 public:
  StopOnSignal() {
    g_stop_signal = 0;
    g_stop = &stop;
    struct sigaction action {};
    action.sa_handler = on_grade_signal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &previous_[i]);
  }
  ~StopOnSignal() {
    for (size_t i = 0; i < 3; ++i) sigaction(kSignals[i], &previous_[i], nullptr);
    g_stop = nullptr;
  }
  int signal() const { return g_stop_signal.load(); }
  std::atomic<bool> stop{false};

 private:
  static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous_[3] {};
};

// The course's own build of `program`, when labsim runs from a build
// folder (build/bin/labsim beside build/lab/PROGRAM.elf); "" otherwise.
std::string course_build(const std::string& program) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  std::filesystem::path image = self.parent_path().parent_path() / "lab" / (program + ".elf");
  return std::filesystem::is_regular_file(image, ec) ? image.string() : "";
}

// Is `path` the course's check file of `program`, word for word?
bool is_course_file(const std::string& path, const std::string& program) {
  const char* text = course_checks(program, nullptr);
  if (!text) return false;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return in.good() || in.eof() ? ss.str() == text : false;
}

}  // namespace

int check_main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string reference;
  std::string only_case;
  // The help is the intro alone: its usage line names the options.
  CommandLine cl(kCheckHelp, 0);
  cl.option("--reference", "REF.elf", "an image, as in --reference ref.elf", "", [&](const std::string& value) {
    reference = value;
    return std::string();
  });
  cl.option("--case", "NAME", "a case's name, as in --case \"a held key is reported once\"", "", [&](const std::string& value) {
    only_case = value;
    return std::string();
  });
  if (int status = read_options(cl, "check", &positional, argc, argv); status >= 0) return status;
  if (positional.size() != 2) {
    return refuse("labsim check needs a check file and an image, as in labsim check portio/pressonce/checks.yaml build/lab/pressonce.elf");
  }
  std::string error;
  auto file = read_checks(positional[0], &error);
  if (!file) return refuse(error);
  if (!only_case.empty()) {
    auto it = std::find_if(file->cases.begin(), file->cases.end(), [&](const Case& c) { return c.name == only_case; });
    if (it == file->cases.end()) {
      std::string names;
      for (const Case& c : file->cases) names += (names.empty() ? "" : ", ") + quote_text(c.name, kPathQuoteLength);
      return refuse(file->path + " has no case named " + quote_text(only_case, kPathQuoteLength) + "; its cases are " + names);
    }
    Case one = *it;
    file->cases = {std::move(one)};
  }
  // Held in memory: an image named by a FIFO or a device never blocks, and
  // the sentences name the image as it was given.
  auto held = HeldImage::read(positional[1], positional[1], &error);
  if (!held) return refuse(error);
  const std::string& image = held->path();
  // The reference is held the same way; sentences name it as it was given.
  const std::string reference_given = reference;
  std::optional<HeldImage> held_reference;
  if (!reference.empty()) {
    held_reference = HeldImage::read(reference, reference, &error);
    if (!held_reference) return refuse(error);
    reference = held_reference->path();
  }
  auto given = [&](std::string text) {
    for (size_t at = 0; (at = text.find(image, at)) != std::string::npos; at += positional[1].size()) {
      text.replace(at, image.size(), positional[1]);
    }
    return positional[1] + ": " + text;
  };
  // The image is loaded once up front so that a bad image or a register
  // phrase the map lacks is refused before any case runs.
  {
    auto m = Machine::load(image, file->program, &error);
    if (!m) return refuse(given(error));
    if (std::string e = resolve_phrases(&*file, *m); !e.empty()) return refuse(e);
    if (!reference.empty()) {
      auto r = Machine::load(reference, file->program, &error);
      if (!r) return refuse(reference_given + ": " + error);
    }
  }
  RunLimits limits;
  // The check file is run on the reference first (or, for the course's own
  // file, on the course's build): its mistakes are refused before the image
  // is judged.
  {
    std::string judge = reference, shown = reference_given;
    if (judge.empty() && is_course_file(positional[0], file->program)) {
      judge = course_build(file->program);
      shown = "course build " + judge;
    }
    if (!judge.empty()) {
      if (std::string e = check_on_reference(*file, judge, shown, limits); !e.empty()) return refuse(e);
    }
  }
  size_t passed = 0;
  std::vector<std::string> warnings;
  std::string divergence;
  for (const Case& c : file->cases) {
    auto trace = run_case(image, *file, c, limits, &error);
    if (!trace) return refuse(given(error));
    CaseResult r = evaluate(c, *trace);
    for (const std::string& w : r.warnings) {
      if (std::find(warnings.begin(), warnings.end(), w) == warnings.end()) warnings.push_back(w);
    }
    if (r.passed) {
      ++passed;
      std::cout << "passed  " << c.name << "\n";
    } else {
      std::cout << "FAILED  " << c.name << ": " << file->path << ":" << r.line << ": " << r.difference << "\n";
      std::string given;
      for (const std::string& in : r.inputs) given += (given.empty() ? "" : ", ") + in;
      std::cout << "        inputs: " << (given.empty() ? "none" : given) << "; limit: " << r.limit << "\n";
      // The image against the reference, once: in the first case it fails.
      if (!reference.empty() && divergence.empty()) {
        auto ref = run_case(reference, *file, c, limits, &error);
        if (!ref) return refuse(reference_given + ": " + error);
        std::string d = diverge(*trace, *ref);
        divergence = "against the reference, in \"" + c.name + "\": " +
                     (d.empty() ? "the accesses and the display frames agree with the reference's" : d);
      }
    }
    std::cout << std::flush;
  }
  if (!divergence.empty()) std::cout << divergence << "\n";
  std::cout << passed << " of " << file->cases.size() << " cases passed\n";
  // The runs' lint, each warning once however many cases saw it.
  if (!warnings.empty()) {
    std::cout << "warnings of the runs:\n";
    for (const std::string& w : warnings) std::cout << "  " << w << "\n";
  }
  return passed == file->cases.size() ? kExitOk : kExitFailed;
}

int grade_main(int argc, char** argv) {
  std::vector<std::string> positional;
  GradeOptions o;
  std::string out;
  CommandLine cl(kGradeHelp, 0);
  cl.option("--out", "DIR", "a folder", "", [&](const std::string& value) {
    out = value;
    return std::string();
  });
  cl.option("--reference", "REF.elf", "an image", "", [&](const std::string& value) {
    o.reference = value;
    return std::string();
  });
  const std::string jobs_needs = "a number of parallel runs from 1 to 1024";
  cl.option("--jobs", "N", jobs_needs, "", [&](const std::string& value) -> std::string {
    char* end = nullptr;
    long n = std::strtol(value.c_str(), &end, 10);
    if (n < 1 || n > 1024 || *end != '\0') return "--jobs needs " + jobs_needs;
    o.jobs = static_cast<unsigned>(n);
    return "";
  });
  const std::string wall_needs = "a number of seconds above 0, at most 86400";
  cl.option("--wall-limit", "SECONDS", wall_needs, "", [&](const std::string& value) -> std::string {
    char* end = nullptr;
    double s = std::strtod(value.c_str(), &end);
    if (!(s > 0) || s > 86400 || *end != '\0') return "--wall-limit needs " + wall_needs;
    o.wall_seconds = s;
    return "";
  });
  if (int status = read_options(cl, "grade", &positional, argc, argv); status >= 0) return status;
  if (positional.size() != 2) return refuse("labsim grade needs a program and a folder, as in labsim grade pressonce submissions/");
  const std::string& program = positional[0];
  std::string error;
  std::optional<CheckFile> file;
  std::error_code ec;
  if (std::filesystem::is_regular_file(program, ec)) {
    file = read_checks(program, &error);
    o.checks = program;
  } else if (const char* text = course_checks(program, &o.checks)) {
    file = parse_checks(text, o.checks, "", &error);
  } else {
    return refuse("there is no check file " + program + " and no lab program of that name has course checks (labsim list)");
  }
  if (!file) return refuse(error);
  o.program = file->program;
  if (out.empty()) out = "grade-" + file->program;

  auto subs = find_submissions(positional[1], &error);
  if (!error.empty()) return refuse(error);
  // Reports written among the submissions would be graded next time, and a
  // student's folder could hold links where the reports go.
  {
    const auto folder = std::filesystem::weakly_canonical(positional[1], ec);
    const auto into = std::filesystem::weakly_canonical(out, ec);
    const auto rel = into.lexically_relative(folder);
    if (!ec && !rel.empty() && *rel.begin() != "..") {
      return refuse("the out folder " + out + " lies inside the class folder " + positional[1] + ": choose another with --out");
    }
  }
  // The reference is held in memory as each submission is (a FIFO or a
  // device named by --reference is refused, never waited on) for the whole
  // grade; sentences name it as it was given.
  const std::string reference_given = o.reference;
  std::optional<HeldImage> held_reference;
  if (!o.reference.empty()) {
    held_reference = HeldImage::read(o.reference, o.reference, &error);
    if (!held_reference) return refuse(error);
    o.reference = held_reference->path();
  }
  // Register phrases are the board's, the same for every image: resolved
  // once on the first image that loads (or the reference).
  if (!o.reference.empty()) {
    auto r = Machine::load(o.reference, file->program, &error);
    if (!r) return refuse(reference_given + ": " + error);
    if (std::string e = resolve_phrases(&*file, *r); !e.empty()) return refuse(e);
  } else {
    for (const Submission& s : subs) {
      if (s.image.empty() || !s.problem.empty()) continue;
      std::string ignored;
      auto held = HeldImage::read(s.image, s.shown, &ignored, false);
      if (!held) continue;
      if (auto m = Machine::load(held->path(), file->program, &ignored)) {
        if (std::string e = resolve_phrases(&*file, *m); !e.empty()) return refuse(e);
        break;
      }
    }
  }
  // The check file is run on the reference first (for a course program
  // without --reference, on the course's build): its mistakes are refused
  // before any student is judged, and no report is written.
  {
    std::string judge = o.reference, shown = reference_given;
    if (judge.empty() && course_checks(file->program, nullptr) && (!std::filesystem::is_regular_file(program, ec) ||
                                                                  is_course_file(program, file->program))) {
      judge = course_build(file->program);
      shown = "course build " + judge;
    }
    if (!judge.empty()) {
      RunLimits limits;
      limits.wall_seconds = o.wall_seconds;
      if (std::string e = check_on_reference(*file, judge, shown, limits); !e.empty()) return refuse(e);
    }
  }
  OutFolder folder;
  if (std::string e = folder.open(out); !e.empty()) return refuse(e);

  bool tty = isatty(STDERR_FILENO);
  size_t total = subs.size(), done = 0, passed = 0, failed = 0, errors = 0;
  std::string last, write_error;
  auto line = [&] {
    return "grading " + file->program + ": " + std::to_string(done) + " of " + std::to_string(total) + " students, " +
           std::to_string(passed) + " pass, " + std::to_string(failed) + " fail, " + std::to_string(errors) + " error";
  };
  // Ctrl-C, SIGTERM or SIGHUP end the grade after the cases running; a
  // second one ends labsim at once.
  StopOnSignal stop_signal;
  o.stop = &stop_signal.stop;
  // On a terminal the one line is rewritten after every student; in a log
  // (CI) it is written anew at most every five seconds, and at the end.
  auto printed = std::chrono::steady_clock::now();
  auto results = grade(*file, subs, o, [&](size_t, const StudentResult& r) {
    // Each student's reports are written as soon as the student is done,
    // so that an ended grade keeps them.
    if (write_error.empty()) {
      write_error = folder.write_student(r, *file, o);
      if (!write_error.empty()) stop_signal.stop = true;
    }
    ++done;
    (r.status == "pass" || r.status == "warn" ? passed : r.status == "fail" ? failed : errors)++;
    last = line();
    if (tty) {
      std::cerr << "\r" << last << "\x1b[K" << std::flush;
    } else if (done < total && std::chrono::steady_clock::now() - printed > std::chrono::seconds(5)) {
      std::cerr << last << "\n" << std::flush;
      printed = std::chrono::steady_clock::now();
    }
  });
  last = line();
  std::cerr << (tty ? "\r" : "") << last << (tty ? "\x1b[K" : "") << "\n";
  const int sig = stop_signal.signal();
  std::string incomplete;
  if (!write_error.empty()) incomplete = "the grade stopped because labsim could not write its reports.";
  else if (sig != 0) incomplete = std::string("the grade was ended by ") +
                                  (sig == SIGINT ? "Ctrl-C (SIGINT)" : sig == SIGTERM ? "SIGTERM" : "SIGHUP") + " after " + std::to_string(done) +
                                  " of " + std::to_string(total) + " submissions.";
  if (std::string e = folder.write_summaries(results, *file, o, incomplete); !e.empty()) {
    if (write_error.empty()) write_error = e;
  }
  if (!write_error.empty()) return refuse(write_error);
  if (sig != 0) {
    std::cerr << "labsim: " << incomplete << " The summaries in " << out << "/ hold the students graded so far.\n";
    return 128 + sig;
  }
  std::cerr << "reports in " << out << "/ (summary.csv, summary.html, junit.xml)\n";
  return kExitOk;
}

}  // namespace labsim::checks
