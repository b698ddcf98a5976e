// labsim check: every case of a check file on one image, one line a case.
#include "sim/session/checks/check_cli.h"

#include <iostream>
#include <string>
#include <vector>

#include "sim/session/checks/check_run.h"
#include "sim/session/checks/checks.h"

namespace labsim::checks {
namespace {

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

int refuse(const std::string& sentence) {
  std::cerr << "labsim: " << sentence << "\n";
  return kExitUsage;
}

}  // namespace

int check_main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string reference;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kCheckHelp;
      return kExitOk;
    } else if (a == "--reference" || a.rfind("--reference=", 0) == 0) {
      if (a.size() > 11 && a[11] == '=') reference = a.substr(12);
      else if (i + 1 < argc) reference = argv[++i];
      if (reference.empty()) return refuse("--reference needs an image, as in --reference ref.elf");
    } else if (a.size() > 1 && a[0] == '-') {
      return refuse("unknown option " + a + " (labsim check --help)");
    } else {
      positional.push_back(a);
    }
  }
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
    if (std::string e = resolve_phrases(&*file, *m); !e.empty()) return refuse(e);
    if (!reference.empty()) {
      auto r = Machine::load(reference, file->program, &error);
      if (!r) return refuse(reference + ": " + error);
    }
  }
  RunLimits limits;
  size_t passed = 0;
  for (const Case& c : file->cases) {
    auto trace = run_case(image, *file, c, limits, &error);
    if (!trace) return refuse(image + ": " + error);
    CaseResult r = evaluate(c, *trace);
    if (r.passed) {
      ++passed;
      std::cout << "passed  " << c.name << "\n";
    } else {
      std::cout << "FAILED  " << c.name << ": " << file->path << ":" << r.line << ": " << r.difference << "\n";
      if (!reference.empty()) {
        auto ref = run_case(reference, *file, c, limits, &error);
        if (!ref) return refuse(reference + ": " + error);
        std::string d = diverge(*trace, *ref);
        std::cout << "        " << (d.empty() ? "the access log and the display frames agree with the reference" : d) << "\n";
      }
    }
    std::cout << std::flush;
  }
  std::cout << passed << " of " << file->cases.size() << " cases passed\n";
  return passed == file->cases.size() ? kExitOk : kExitFailed;
}

}  // namespace labsim::checks
namespace labsim::checks {
int grade_main(int, char**) { std::cerr << "labsim: grade is not built yet\n"; return 2; }
}
