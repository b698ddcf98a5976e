// The command lines "labsim check CHECKS IMAGE [--reference REF.elf]" and
// "labsim grade PROGRAM FOLDER [--out DIR]", each taking the arguments after
// its command word and returning the exit status.
#pragma once

namespace labsim::checks {

int check_main(int argc, char** argv);
int grade_main(int argc, char** argv);

}  // namespace labsim::checks
