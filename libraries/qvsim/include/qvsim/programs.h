// The stand-in programs: what the simulated core runs in place of a coprocessor executable.
//
// The boot record of an executable names one of them. Each is a function of the target runtime that
// returns the program's exit code; returning makes the exit request, as a C runtime's start-up code
// would. Output goes through the host's runtime service (open "/dev/stdout", write), so it shows
// where the host's service puts it.
//
//   hello    writes "Hello from the simulated coprocessor\n" to /dev/stdout; exits 0
//   args     writes its arguments (argument 0 first), one per line; exits with their count
//   exit     exits with the boot record's program parameter
//   cat      copies the file named by argument 1 to standard output; exits 0, or 1 when the file
//            cannot be read and 2 without an argument (with a line on /dev/stderr)
//   display  stands in for the display program: writes "display:" and its options (arguments 1 and
//            on) on one line, waits for the event "QV_FB", writes "display: stopping"; exits 0
//   hang     never exits (until the core is stopped)
//   sysinfo  writes the boot record's machine values, one "name value" line each; exits 0
//   selftest runs every request code against the host with a scratch directory named by argument 1,
//            one "PASS <code> <what>" or "FAIL <code> <what>: <why>" line per check, then
//            "selftest: <n> checks, <m> failed"; exits with the number of failed checks
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qvsim {

class TargetRuntime;

using ProgramMain = std::int32_t (*)(TargetRuntime& runtime);

struct Program {
  const char* name;
  ProgramMain main;
};

std::span<const Program> programs();
const Program* findProgram(std::string_view name);  // null for an unknown name

}  // namespace qvsim
