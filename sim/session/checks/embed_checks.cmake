# Writes OUT, a C++ table of the course's check files (PROGRAMS: folders
# relative to SRC, separated by commas), so that labsim grade PROGRAM finds its
# program's checks wherever labsim is installed.
string(REPLACE "," ";" folders "${PROGRAMS}")
set(body "")
foreach(folder ${folders})
  get_filename_component(program ${folder} NAME)
  set(file ${SRC}/${folder}/checks.yaml)
  file(READ ${file} text)
  string(APPEND body "    {\"${program}\", \"${folder}/checks.yaml\", R\"labsim_checks(${text})labsim_checks\"},\n")
endforeach()
file(WRITE ${OUT}.new
"// Generated from the programs' checks.yaml files by embed_checks.cmake.
#include <cstring>
#include <string>

#include \"sim/session/checks/grade.h\"

namespace labsim::checks {
namespace {
struct Embedded {
  const char* program;
  const char* path;
  const char* text;
};
const Embedded kCourse[] = {
${body}    {nullptr, nullptr, nullptr},
};
}  // namespace

const char* course_checks(const std::string& program, std::string* path) {
  for (const Embedded* e = kCourse; e->program; ++e) {
    if (program == e->program) {
      if (path) *path = e->path;
      return e->text;
    }
  }
  return nullptr;
}

}  // namespace labsim::checks
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.new ${OUT})
