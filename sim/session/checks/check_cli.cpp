// labsim check: every case of a check file on one image, one line a case.
#include "sim/session/checks/check_cli.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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
    "Usage: labsim check CHECKS IMAGE [--reference REF.elf]\n"
    "\n"
    "Runs every case of the check file CHECKS (YAML) on the lab image IMAGE and\n"
    "prints one line per case: passed, or failed with the first difference (what\n"
    "was expected, what came, at which cycle, PC and symbol). With --reference\n"
    "the same inputs run on REF.elf too, and a failed case also tells where the\n"
    "image's access log or display frames first leave the reference's.\n"
    "\n"
    "Exit status: 0 every case passed, 1 a case failed, 2 bad usage, a bad check\n"
    "file or a bad image.\n";

const char kGradeHelp[] =
    "Usage: labsim grade PROGRAM FOLDER [--out DIR] [--reference REF.elf]\n"
    "                    [--jobs N] [--wall-limit SECONDS]\n"
    "\n"
    "Grades every submission in FOLDER: each IMAGE.elf (the student is the file's\n"
    "name without .elf) and each subfolder holding one .elf (the student is the\n"
    "subfolder's name). PROGRAM is a lab program's name, whose course check file\n"
    "is built into labsim, or the path of a check file. Every case runs with its\n"
    "simulated-time limit and a wall-clock limit (default 10 s a case), in\n"
    "parallel over every core (--jobs N for fewer). With --reference, a failed\n"
    "case also tells where the submission first leaves the reference's accesses.\n"
    "\n"
    "Writes into DIR (default grade-PROGRAM): summary.csv (student,status,passed,\n"
    "failed,cases,first_failure), summary.html, junit.xml, and STUDENT/report.json\n"
    "and STUDENT/report.html. A submission that is no lab image is a row with\n"
    "status error and its reason.\n"
    "\n"
    "Exit status: 0 the folder was graded (whatever the results), 2 bad usage, a\n"
    "bad check file or a folder that cannot be read or written.\n";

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

}  // namespace

// Validates everything it can before the first case, then runs the cases in file order. A case
// that cannot be run at all ends the command with status 2, even if results were already printed.
int check_main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string reference;
  // The help is the intro alone: its usage line names the one option.
  CommandLine cl(kCheckHelp, 0);
  cl.option("--reference", "REF.elf", "an image, as in --reference ref.elf", "", [&](const std::string& value) {
    reference = value;
    return std::string();
  });
  if (int status = read_options(cl, "check", &positional, argc, argv); status >= 0) return status;
  // Counted after the options are read, so that --help works without the two words.
  if (positional.size() != 2) {
    return refuse("labsim check needs a check file and an image, as in labsim check portio/pressonce/checks.yaml build/lab/pressonce.elf");
  }
  std::string error;
  auto file = read_checks(positional[0], &error);
  if (!file) return refuse(error);
  const std::string& image = positional[1];
  // The image is loaded once up front so that a bad image or a register
  // phrase the map lacks is refused before any case runs.
  {
    auto m = Machine::load(image, file->program, &error);
    if (!m) return refuse(image + ": " + error);
    // Changes the check file in place, so it has to happen before run_case sees the cases. The
    // reference is loaded here just to prove that it loads; its phrases need no second pass.
    if (std::string e = resolve_phrases(&*file, *m); !e.empty()) return refuse(e);
    if (!reference.empty()) {
      auto r = Machine::load(reference, file->program, &error);
      if (!r) return refuse(reference + ": " + error);
    }
  }
  // One default set of limits serves the image and the reference, so their traces are recorded
  // under the same conditions.
  RunLimits limits;
  size_t passed = 0;
  std::vector<std::string> warnings;
  for (const Case& c : file->cases) {
    auto trace = run_case(image, *file, c, limits, &error);
    if (!trace) return refuse(image + ": " + error);
    CaseResult r = evaluate(c, *trace);
    for (const std::string& w : r.warnings) {
      // A linear search keeps the warnings in the order they were first seen, which a set would
      // not.
      if (std::find(warnings.begin(), warnings.end(), w) == warnings.end()) warnings.push_back(w);
    }
    if (r.passed) {
      ++passed;
      std::cout << "passed  " << c.name << "\n";
    } else {
      std::cout << "FAILED  " << c.name << ": " << file->path << ":" << r.line << ": " << r.difference << "\n";
      if (!reference.empty()) {
        // The reference runs for failed cases only, so a fully passing check costs no extra runs.
        auto ref = run_case(reference, *file, c, limits, &error);
        if (!ref) return refuse(reference + ": " + error);
        std::string d = diverge(*trace, *ref);
        // An empty result from diverge means no difference was found. A case can still fail then,
        // because the expectations in the check file are judged separately from the reference.
        std::cout << "        " << (d.empty() ? "the access log and the display frames agree with the reference" : d) << "\n";
      }
    }
    // Shows each case as soon as it is done, even when the output goes to a pipe.
    std::cout << std::flush;
  }
  std::cout << passed << " of " << file->cases.size() << " cases passed\n";
  // The runs' lint, each warning once however many cases saw it.
  if (!warnings.empty()) {
    std::cout << "warnings of the runs:\n";
    for (const std::string& w : warnings) std::cout << "  " << w << "\n";
  }
  return passed == file->cases.size() ? kExitOk : kExitFailed;
}

// Grades a folder. Problems with the check file, the reference or the folder refuse the whole
// command, whereas a submission that does not load is passed over here and left to grade().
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
    // The test of *end rejects trailing characters such as "4x". An empty value parses as 0 and
    // fails the lower bound, and a number too large for long is clamped by strtol and fails the
    // upper one.
    if (n < 1 || n > 1024 || *end != '\0') return "--jobs needs " + jobs_needs;
    o.jobs = static_cast<unsigned>(n);
    return "";
  });
  const std::string wall_needs = "a number of seconds above 0, at most 86400";
  cl.option("--wall-limit", "SECONDS", wall_needs, "", [&](const std::string& value) -> std::string {
    char* end = nullptr;
    double s = std::strtod(value.c_str(), &end);
    // Written as !(s > 0) so that "nan" is refused too, since every comparison with NaN is false.
    // Infinity fails the upper bound; fractions such as 2.5 are accepted.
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
  // An existing file wins over a built-in program of the same name. The overload with an error
  // code returns false for a path that cannot be examined instead of throwing.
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
  // Named after the program in the check file, not after the argument, which may be a path with
  // slashes.
  if (out.empty()) out = "grade-" + file->program;

  auto subs = find_submissions(positional[1], &error);
  if (!error.empty()) return refuse(error);
  // Register phrases are the board's, the same for every image: resolved
  // once on the first image that loads (or the reference).
  std::vector<std::string> candidates;
  // The reference goes first in the list, so when there is one the phrases are resolved against
  // it. It must load, as it is compared with each failed case.
  if (!o.reference.empty()) {
    auto r = Machine::load(o.reference, file->program, &error);
    if (!r) return refuse(o.reference + ": " + error);
    candidates.push_back(o.reference);
  }
  for (const Submission& s : subs) {
    // A submission without an image is no candidate, but it stays in subs and so is still handed
    // to grade().
    if (!s.image.empty()) candidates.push_back(s.image);
  }
  for (const std::string& c : candidates) {
    std::string ignored;
    if (auto m = Machine::load(c, file->program, &ignored)) {
      if (std::string e = resolve_phrases(&*file, *m); !e.empty()) return refuse(e);
      // The first image that loads is enough. Load errors are ignored in this loop because one
      // broken submission must not stop the others.
      break;
    }
  }

  // Asks about stderr, where the progress goes, so redirecting stdout makes no difference.
  bool tty = isatty(STDERR_FILENO);
  size_t total = subs.size();
  std::string last;
  auto line = [&](size_t done, size_t passed, size_t failed, size_t errors) {
    return "grading " + file->program + ": " + std::to_string(done) + " of " + std::to_string(total) + " students, " +
           std::to_string(passed) + " pass, " + std::to_string(failed) + " fail, " + std::to_string(errors) + " error";
  };
  // On a terminal the one line is rewritten after every student; in a log
  // (CI) it is written anew at most every five seconds, and at the end.
  auto printed = std::chrono::steady_clock::now();
  auto results = grade(*file, subs, o, [&](size_t done, size_t passed, size_t failed, size_t errors) {
    last = line(done, passed, failed, errors);
    if (tty) {
      // The carriage return goes back to the start of the line and the escape sequence erases the
      // rest, so a shorter text leaves nothing of a longer one behind.
      std::cerr << "\r" << last << "\x1b[K" << std::flush;
    } else if (done < total && std::chrono::steady_clock::now() - printed > std::chrono::seconds(5)) {
      // Reached only while students remain; the last state is left to the line after grade(), so a
      // log does not show it twice.
      std::cerr << last << "\n" << std::flush;
      printed = std::chrono::steady_clock::now();
    }
  });
  // With an empty folder there is no student to report progress for, so the line with zeros is
  // made here.
  if (total == 0) last = line(0, 0, 0, 0);
  // Repeats the last state with a newline, which ends the rewritten line on a terminal and gives a
  // log its closing count.
  std::cerr << (tty ? "\r" : "") << last << (tty ? "\x1b[K" : "") << "\n";
  if (std::string e = write_reports(results, *file, o, out); !e.empty()) return refuse(e);
  std::cerr << "reports in " << out << "/ (summary.csv, summary.html, junit.xml)\n";
  return kExitOk;
}

}  // namespace labsim::checks
