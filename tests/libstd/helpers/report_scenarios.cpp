// Runs one reporting scenario, named by the first argument, and ends the way the scenario says (by
// returning from main unless stated). The tests compare what the exit-time printing writes on
// standard error, and the exit status. Source files named by the scenarios are relative to the
// working folder, which the test fills.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libstd/exception.h"
#include "libstd/report.h"

// Each of the four messages prints a single string, one per severity, so a scenario supplies the
// whole text.
LIB_DEFINE_MSG(helperInfo, LibSeverity_Info, "%s");
LIB_DEFINE_MSG(helperConformance, LibSeverity_LanguageConformance, "%s");
LIB_DEFINE_MSG(helperWarning, LibSeverity_Warning, "%s");
LIB_DEFINE_MSG(helperError, LibSeverity_Error, "%s");

namespace {

// Moves the parent and kind to the end with defaults, so most scenarios give only file, line and
// column.
Lib_SourcePos at(const char* file, Int line, Int column, Lib_SourcePos parent = nullptr,
                 Int kind = 0) {
  return repCreateSourcePos(parent, file, line, column, kind);
}

void warn(Lib_SourcePos position, const char* text) {
  repReport_with_pos(helperWarning, position, text);
}

struct Scenario {
  const char* name;
  void (*run)();
};

const Scenario kScenarios[] = {
    // Reports without positions.
    {"unhandled_fatal", [] { repReport(LibMsg_Memory_Overflow, 8200); }},
    {"warnings_in_report_order",
     [] {
       repReport(helperWarning, "first");
       repReport(helperWarning, "second");
     }},
    {"fatal_after_warning",
     [] {
       repReport(helperWarning, "earlier");
       repReport(LibMsg_Memory_Overflow, 8200);
     }},
    {"unhandled_fatal_with_position",
     [] { repReport_with_pos(LibMsg_Memory_Overflow, at("a.c", 3, 5), 8200); }},
    {"handled_fatal_prints_nothing",
     [] { expProtect([] { repReport(LibMsg_Memory_Overflow, 8200); }); }},
    {"severity_names",
     [] {
       repReport(helperInfo, "i");
       repReport(helperConformance, "l");
       repReport(helperError, "e");
     }},
    {"tool_name",
     [] {
       repToolName = "qvrun";
       repReport(helperWarning, "named");
     }},
    {"long_message_cut",
     [] { repReport(helperWarning, std::string(3000, 'm').c_str()); }},
    {"printed_now_and_not_again",
     [] {
       repReport(helperWarning, "now");
       // Pending reports are printed now. The "--" marks where this printing ends and the
       // exit-time printing begins, so a second copy of "now" would show after it.
       repPrintDelayed();
       std::fputs("--\n", stderr);
       repReport(helperWarning, "at exit");
     }},

    // Source lines and carets.
    {"caret", [] { warn(at("a.c", 3, 5), "here"); }},
    {"same_line_twice",
     [] {
       warn(at("a.c", 3, 1), "one");
       warn(at("a.c", 3, 5), "two");
     }},
    {"caret_limits",
     [] {
       warn(at("a.c", 1, 0), "column 0");
       warn(at("a.c", 2, 11), "last column");
       warn(at("a.c", 2, 12), "past the end");
     }},
    {"long_lines",
     [] {
       warn(at("long.c", 1, 100), "150 characters");
       warn(at("long.c", 2, 0), "100 characters");
       warn(at("long.c", 3, 0), "99 characters");
     }},
    {"line_zero",
     [] {
       warn(at("a.c", 0, 4), "no line");
       warn(at("a.c", 1, 1), "line one");
     }},
    {"missing_file", [] { warn(at("nothere.c", 3, 5), "still reported"); }},
    {"line_beyond_end", [] { warn(at("a.c", 9, 1), "beyond"); }},
    {"last_line_without_newline", [] { warn(at("noeol.c", 2, 2), "last"); }},
    {"files_interleaved",
     [] {
       warn(at("a.c", 1, 0), "a1");
       warn(at("b.c", 2, 0), "b2");
       warn(at("a.c", 5, 0), "a5");
     }},
    {"reported_out_of_order",
     [] {
       // Reports are made out of line order, with a report that has no position after them. The
       // output shows whether the printer keeps report order or sorts.
       warn(at("a.c", 5, 0), "a5");
       warn(at("a.c", 1, 0), "a1");
       repReport(helperWarning, "no position");
     }},

    // Inclusion chains.
    {"inclusion_parent_once",
     [] {
       // p and q are two positions in the same header, both with kind 3. m1 and m2 share p as
       // their parent, which the scenario name says is printed once.
       Lib_SourcePos p = at("x.h", 2, 0, nullptr, 3);
       Lib_SourcePos q = at("x.h", 5, 0, nullptr, 3);
       warn(at("y.h", 1, 0, p), "m1");
       warn(at("y.h", 2, 0, p), "m2");
       warn(at("w.c", 4, 0), "m3");
       warn(at("v.h", 1, 0, q), "m4");
     }},
    {"chain_kinds",
     [] {
       // A chain of kinds 0, 1 and 2 with three levels above the report.
       Lib_SourcePos plain = at("main.c", 10, 0, nullptr, 0);
       Lib_SourcePos silent = at("s.h", 7, 0, plain, 1);
       Lib_SourcePos macro = at("m.h", 4, 0, silent, 2);
       warn(at("z.c", 1, 0, macro), "deep");
     }},

    // A raise during the exit-time printing (a position kind the printer does not know).
    {"bad_kind_at_exit",
     [] {
       // Kind 7 makes the printer raise while printing at exit. The later report "after" shows
       // what is still printed.
       warn(at("k.c", 1, 0, at("x.h", 1, 0, nullptr, 7)), "bad");
       warn(at("w.c", 9, 0), "after");
     }},
    {"bad_kind_at_exit_called_in_protected_block",
     [] {
       warn(at("k.c", 1, 0, at("x.h", 1, 0, nullptr, 7)), "bad");
       warn(at("w.c", 9, 0), "after");
       // Exit is called inside a protected block, so the exit-time printing runs while that block
       // is active.
       expProtect([] { std::exit(0); });
     }},
};

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the scenario name, is accepted. Status 2 means a usage error or an
  // unknown name; a scenario that returns gives 0.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SCENARIO\n", argv[0]);
    return 2;
  }
  for (const Scenario& scenario : kScenarios) {
    if (std::strcmp(scenario.name, argv[1]) == 0) {
      scenario.run();
      return 0;
    }
  }
  std::fprintf(stderr, "unknown scenario %s\n", argv[1]);
  return 2;
}
