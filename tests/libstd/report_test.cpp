// Reports and the exception protocol: raising to protected blocks, the last fatal text, counters and
// positions in-process (with a capturing reporter); the exit-time printing of the default reporter
// through a helper process whose standard error and exit status are compared byte for byte.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libstd/exception.h"
#include "libstd/report.h"

LIB_DEFINE_MSG(testWarning, LibSeverity_Warning, "warning %d");
LIB_DEFINE_MSG(testError, LibSeverity_Error, "error %s");
LIB_DEFINE_MSG(testInfo, LibSeverity_Info, "info");
LIB_DEFINE_MSG(testConformance, LibSeverity_LanguageConformance, "conformance");
LIB_DEFINE_MSG(testInternal, LibSeverity_InternalError, "internal %s");
LIB_DEFINE_MSG(testFatalText, LibSeverity_Fatal, "%s");

namespace {

// ---- In-process: a reporter that records instead of queueing --------------------------------

struct Captured {
  std::string tool;
  Lib_Severity severity;
  Lib_SourcePos position;
  std::string text;
};
// Shared by every ReportTest case; SetUp clears it, so each test sees only the reports it made
// itself.
std::vector<Captured> captured;

void capturingReporter(const char* tool, Lib_Severity severity, Lib_SourcePos position,
                       const char* format, va_list arguments) {
  // Formats into a 4000-byte buffer, so vsnprintf cuts any text longer than 3999 characters; tool
  // name, severity and position are recorded as the reporter receives them.
  char text[4000];
  std::vsnprintf(text, sizeof text, format, arguments);
  captured.push_back({tool, severity, position, text});
}

class ReportTest : public ::testing::Test {
 protected:
  // Installs the capturing reporter and clears both the captured list and the last fatal text, so
  // reports from earlier tests cannot reach this test's expectations; TearDown puts the saved
  // reporter back.
  void SetUp() override {
    saved_ = repErrorReporter;
    repErrorReporter = capturingReporter;
    captured.clear();
    repClearLastFatalReport();
  }
  void TearDown() override { repErrorReporter = saved_; }

 private:
  // Holds the reporter that was installed before SetUp, so later suites get their reporter back.
  Lib_Reporter saved_ = nullptr;
};

TEST_F(ReportTest, FatalAndInternalErrorReportsRaiseTheDescriptorToTheBlock) {
  struct Case {
    const char* name;
    void (*report)();
    Lib_Msg raised;
    const char* text;
  };
  const Case cases[] = {
      {"memory overflow", [] { repReport(LibMsg_Memory_Overflow, 8200); }, LibMsg_Memory_Overflow,
       "Memory overflow: failed on 8200 bytes"},
      {"unclassified", [] { repReport(repUnclassified); }, repUnclassified, "Unclassified problem"},
      {"internal error", [] { repReport(testInternal, "oops"); }, testInternal, "internal oops"},
      {"with position",
       [] { repReport_with_pos(LibMsg_Memory_Overflow, repCreateSourcePos(nullptr, "a.c", 3, 5, 0), 16); },
       LibMsg_Memory_Overflow, "a.c, line 3:  Memory overflow: failed on 16 bytes"},
      {"with position, line 0",
       [] { repReport_with_pos(repUnclassified, repCreateSourcePos(nullptr, "a.c", 0, 0, 0)); },
       repUnclassified, "a.c:  Unclassified problem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sampled per case because a raised fatal report must leave the error count unchanged.
    Int errorsBefore = repNrofErrorsFound();
    bool reachedEnd = false;
    int depthInside = -1;
    // expProtect returns false when the body raised. reachedEnd staying false shows that control
    // left the body at the report call, and depthInside shows that exactly one block was active
    // there.
    bool completed = expProtect([&] {
      depthInside = ___expHandlerDepth___;
      c.report();
      reachedEnd = true;
    });
    EXPECT_FALSE(completed);
    EXPECT_FALSE(reachedEnd);
    EXPECT_EQ(depthInside, 1);
    // Once the block has ended the depth is back at 0, even though it ended by a raise.
    EXPECT_EQ(___expHandlerDepth___, 0);
    EXPECT_EQ(___expRaisedExcep___, c.raised);
    EXPECT_STREQ(repGetLastFatalReport(), c.text);
    EXPECT_EQ(repNrofErrorsFound(), errorsBefore) << "fatal reports count only when printed";
    EXPECT_TRUE(captured.empty()) << "a raising report does not reach the reporter";
  }
}

TEST_F(ReportTest, NestedBlocksSeeTheOuterStateAndCanReraise) {
  std::vector<std::string> events;
  bool outerCompleted = expProtect([&] {
    // The inner block catches the raise. Its handler code then runs inside the outer block at
    // depth 1, and expReraise passes the same raised value on to the outer block.
    bool innerCompleted = expProtect([&] { repReport(LibMsg_Null_Set); });
    EXPECT_FALSE(innerCompleted);
    EXPECT_EQ(___expHandlerDepth___, 1) << "the inner block is no longer active in its handler";
    events.push_back("inner caught");
    expReraise();
  });
  EXPECT_FALSE(outerCompleted);
  EXPECT_EQ(___expRaisedExcep___, LibMsg_Null_Set);
  EXPECT_EQ(events, std::vector<std::string>{"inner caught"});
  // An empty body completes, which shows that the earlier raises left no block open.
  EXPECT_TRUE(expProtect([] {}));
  EXPECT_EQ(___expHandlerDepth___, 0);

  // A raised value need not be a descriptor: blocks tell values apart by address.
  static const int privateTag = 0;
  // The address of a local static is raised, and the exact address comes back in
  // ___expRaisedExcep___.
  EXPECT_FALSE(expProtect([] { expRaise(&privateTag); }));
  EXPECT_EQ(___expRaisedExcep___, &privateTag);
}

TEST_F(ReportTest, FatalTextIsCutTo199Characters) {
  std::string longText(500, 'x');
  EXPECT_FALSE(expProtect([&] { repReport(testFatalText, longText.c_str()); }));
  // A 500-character text keeps only its first 199 characters.
  EXPECT_EQ(std::string(repGetLastFatalReport()), longText.substr(0, 199));

  Lib_SourcePos position = repCreateSourcePos(nullptr, "a.c", 3, 5, 0);
  EXPECT_FALSE(expProtect([&] { repReport_with_pos(testFatalText, position, longText.c_str()); }));
  EXPECT_EQ(std::string(repGetLastFatalReport()), "a.c, line 3:  " + longText.substr(0, 199 - 14));

  repClearLastFatalReport();
  // Clearing leaves an empty string, not the previous text and not a null pointer.
  EXPECT_STREQ(repGetLastFatalReport(), "");
}

TEST_F(ReportTest, OtherReportsGoToTheReporterAndAreCounted) {
  Int errorsBefore = repNrofErrorsFound();
  // repToolName is global; it is reset to "" right after the warning so that later reports and
  // tests carry no tool name.
  repToolName = "tool";
  repReport(testWarning, 7);
  repToolName = "";
  Lib_SourcePos position = repCreateSourcePos(nullptr, "a.c", 3, 5, 0);
  repReport_with_pos(testError, position, "near x");
  repReport(testInfo);
  repReport(testConformance);
  repReport(testError, "again");
  // The internal error raises into the block, so it never reaches the reporter. That leaves five
  // captured entries: the warning, the positioned error, info, conformance and the second error.
  EXPECT_FALSE(expProtect([] { repReport(testInternal, "not counted"); }));

  ASSERT_EQ(captured.size(), 5u);
  EXPECT_EQ(captured[0].tool, "tool");
  EXPECT_EQ(captured[0].severity, LibSeverity_Warning);
  EXPECT_EQ(captured[0].text, "warning 7");
  ASSERT_NE(captured[0].position, nullptr) << "a report without position gets an empty one";
  EXPECT_EQ(captured[0].position->file, nullptr);
  EXPECT_EQ(captured[0].position->line, 0);
  EXPECT_EQ(captured[0].position->column, 0);
  EXPECT_EQ(captured[0].position->parent, nullptr);
  EXPECT_EQ(captured[1].position, position);
  EXPECT_EQ(captured[1].severity, LibSeverity_Error);
  EXPECT_EQ(captured[1].text, "error near x");
  // Only the two error reports count; the warning, info, conformance and the raised internal error
  // add nothing.
  EXPECT_EQ(repNrofErrorsFound(), errorsBefore + 2) << "errors only; not warnings or internal errors";

  // The last fatal text reaches the reporter literally, as "fatal", and only now is it counted.
  EXPECT_FALSE(expProtect([] { repReport(genrepFileNotFound, "100%d.c"); }));
  // Clearing here leaves the printed fatal report as the only captured entry.
  captured.clear();
  repPrintLastFatalReport();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].severity, LibSeverity_Fatal);
  EXPECT_EQ(captured[0].text, "File 100%d.c could not be found");
  EXPECT_EQ(captured[0].position->file, nullptr);
  // Printing the fatal report adds one more, giving errorsBefore + 3.
  EXPECT_EQ(repNrofErrorsFound(), errorsBefore + 3);
}

TEST_F(ReportTest, AReportWithANullPositionIsAnOrdinaryReport) {
  // A null position behaves like no position. The reporter still receives a non-null, empty
  // position, and a fatal text gets no prefix.
  repReport_with_pos(testWarning, nullptr, 3);
  ASSERT_EQ(captured.size(), 1u);
  ASSERT_NE(captured[0].position, nullptr);
  EXPECT_EQ(captured[0].position->file, nullptr);
  EXPECT_FALSE(expProtect([] { repReport_with_pos(LibMsg_Memory_Overflow, nullptr, 8); }));
  EXPECT_STREQ(repGetLastFatalReport(), "Memory overflow: failed on 8 bytes");
}

TEST_F(ReportTest, AssertionForms) {
  // Set to the line of the LIB_CHECK itself (__LINE__ + 1 on the line before it), because the
  // reported line is compared with it.
  int checkLine = 0;
  EXPECT_FALSE(expProtect([&] {
    checkLine = __LINE__ + 1;
    // A failing LIB_CHECK has two effects: an info report "Assertion failed in file ..., line N"
    // reaches the reporter, and the given descriptor is raised with its arguments formatted into
    // the fatal text.
    LIB_CHECK(2 + 2 == 5, LibMsg_Negative_Bag_Amount, -3);
  }));
  EXPECT_EQ(___expRaisedExcep___, LibMsg_Negative_Bag_Amount);
  EXPECT_STREQ(repGetLastFatalReport(),
               "Attempt to insert into or remove negative element from bag (-3)");
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].severity, LibSeverity_Info);
  EXPECT_EQ(captured[0].text,
            "Assertion failed in file report_test.cpp, line " + std::to_string(checkLine));

  int assertLine = 0;
  EXPECT_FALSE(expProtect([&] {
    assertLine = __LINE__ + 1;
    // LIB_ASSERT raises repAssertionFailed1 with the message, the file's base name without
    // directories, and the line in the fatal text.
    LIB_ASSERT(1 > 2, "one above two");
  }));
  EXPECT_EQ(___expRaisedExcep___, repAssertionFailed1);
  EXPECT_EQ(std::string(repGetLastFatalReport()),
            "Assertion failed: one above two, file report_test.cpp, line " +
                std::to_string(assertLine));

  // True conditions neither report nor raise, so the block completes.
  EXPECT_TRUE(expProtect([] {
    LIB_CHECK(true, LibMsg_Null_Set);
    LIB_ASSERT(true, "never");
  }));
}

TEST_F(ReportTest, SourcePositionsTakeDepthFromTheirParentAndCountCreations) {
  // The arguments are parent, file, line, column and kind. Depth is the parent's depth plus one,
  // or 0 without a parent, and each creation takes the next sequence number.
  Lib_SourcePos top = repCreateSourcePos(nullptr, "main.c", 10, 2, 0);
  Lib_SourcePos included = repCreateSourcePos(top, "x.h", 4, 0, 3);
  Lib_SourcePos expanded = repCreateSourcePos(included, nullptr, 7, 1, 2);
  EXPECT_EQ(top->depth, 0);
  EXPECT_EQ(included->depth, 1);
  EXPECT_EQ(expanded->depth, 2);
  EXPECT_EQ(expanded->parent, included);
  EXPECT_STREQ(included->file, "x.h");
  EXPECT_EQ(included->line, 4);
  EXPECT_EQ(expanded->column, 1);
  EXPECT_EQ(expanded->kind, 2);
  EXPECT_EQ(included->sequence, top->sequence + 1);
  EXPECT_EQ(expanded->sequence, top->sequence + 2);
}

TEST(RepPrPos, Formats) {
  struct Case {
    const char* file;
    Int line;
    const char* expected;
  };
  const Case cases[] = {
      {"a.c", 3, "a.c, line 3"},
      {"a.c", 0, "a.c"},
      {"dir/b.h", -2, "dir/b.h, line -2"},
      {nullptr, 5, ", line 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_STREQ(_repPrPos(c.file, c.line), c.expected);
  }
  std::string longName(1500, 'f');
  // The formatted text is cut to 999 characters, so a 1500-character name gives exactly 999.
  EXPECT_EQ(std::strlen(_repPrPos(longName.c_str(), 1)), 999u);
}

// ---- Exit-time printing, in a separate process ------------------------------------------------

struct Outcome {
  // The exit code, or 128 plus the signal number when the helper was killed by a signal.
  int status;
  std::string stderrText;
};

// Runs the helper with one scenario in folder and collects its standard error and exit status.
Outcome runScenario(const std::string& folder, const std::string& scenario) {
  // QV_TEST_HELPER_DIR is a build-time macro naming the folder that holds the helper program.
  const std::string helper = std::string(QV_TEST_HELPER_DIR) + "/libstd_report_scenarios";
  int pipeFds[2];
  if (pipe(pipeFds) != 0) ADD_FAILURE() << "pipe failed";
  pid_t pid = fork();
  // In the child, status 126 marks a failed chdir and 127 a failed exec, so neither can be
  // mistaken for a scenario's own 0 or 255.
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(126);
    // Standard error goes into the pipe. Both original descriptors are then closed, so fd 2 is the
    // child's only write end.
    dup2(pipeFds[1], 2);
    close(pipeFds[0]);
    close(pipeFds[1]);
    execl(helper.c_str(), helper.c_str(), scenario.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must close its own write end, or read would never see end of file and the loop
  // would block.
  close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  // Reads until end of file (read returns 0), retries after EINTR and stops on any other error.
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return {code, text};
}

// Repeats "0123456789" and cuts the result to n characters, so digits(12) is "012345678901".
// long.c uses it for lines of 150, 100 and 99 characters.
std::string digits(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "0123456789";
  return s.substr(0, n);
}

// A folder with the source files the scenarios point at.
class ExitTimePrinting : public ::testing::Test {
 protected:
  // One temporary folder serves the whole suite, and each helper runs with it as its working
  // directory, so names such as "a.c" resolve there. a.c's third line holds a tab, which the
  // expected output shows as a single space. noeol.c has no final newline.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/libstd_report.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    write("a.c", "int first;\nint second;\nint\tthird = 3;\n\nint fifth;\n");
    write("b.c", "b one\nb two\n");
    write("noeol.c", "first\nlast");
    write("long.c", digits(150) + "\n" + digits(100) + "\n" + digits(99) + "\n");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }
  static void write(const std::string& name, const std::string& contents) {
    std::ofstream(folder_ + "/" + name, std::ios::binary) << contents;
  }

  struct Case {
    const char* scenario;
    std::string expected;
    int status;
  };
  // Runs each scenario in turn and compares the whole standard error byte for byte, along with the
  // exit status.
  static void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.scenario);
      Outcome outcome = runScenario(folder_, c.scenario);
      EXPECT_EQ(outcome.stderrText, c.expected);
      EXPECT_EQ(outcome.status, c.status);
    }
  }

  static std::string folder_;
};
std::string ExitTimePrinting::folder_;

// The block that shows a source line.
std::string shown(const std::string& line) { return "\n###\n### " + line + "\n###\n"; }
// Places "^" after "### " and column - 1 spaces, so caret(5) is "###" followed by five spaces and
// "^". Column must be at least 1.
std::string caret(int column) { return "### " + std::string(column - 1, ' ') + "^\n"; }

TEST_F(ExitTimePrinting, MessagesWithoutPositions) {
  // An unhandled fatal ends with status 255 and appears after any earlier warnings; warnings alone
  // and a handled fatal end with 0, and the handled fatal prints nothing.
  const std::string overflow = " fatal   : Memory overflow: failed on 8200 bytes\n";
  check({
      {"unhandled_fatal", overflow, 255},
      {"warnings_in_report_order", " warning : first\n warning : second\n", 0},
      {"fatal_after_warning", " warning : earlier\n" + overflow, 255},
      {"unhandled_fatal_with_position",
       " fatal   : a.c, line 3:  Memory overflow: failed on 8200 bytes\n", 255},
      {"handled_fatal_prints_nothing", "", 0},
      {"severity_names", " info    : i\n language conformance: l\n error   : e\n", 0},
      {"tool_name", "qvrun warning : named\n", 0},
      {"long_message_cut", " warning : " + std::string(1999, 'm') + "\n", 0},
      {"printed_now_and_not_again", " warning : now\n--\n warning : at exit\n", 0},
  });
}

TEST_F(ExitTimePrinting, SourceLinesAndCarets) {
  // A source line is shown once for consecutive reports on it. Column 0 or a column past the
  // line's end prints no caret. Lines of 100 or more characters are cut to 100 and followed by
  // "...", while a 99-character line is shown whole. A missing file or a line beyond the end
  // prints only the message.
  check({
      {"caret", shown("int third = 3;") + caret(5) + " warning : a.c, line 3:  here\n", 0},
      {"same_line_twice",
       shown("int third = 3;") + caret(1) + " warning : a.c, line 3:  one\n" + caret(5) +
           " warning : a.c, line 3:  two\n",
       0},
      {"caret_limits",
       shown("int first;") + " warning : a.c, line 1:  column 0\n" + shown("int second;") +
           caret(11) + " warning : a.c, line 2:  last column\n" +
           " warning : a.c, line 2:  past the end\n",
       0},
      {"long_lines",
       shown(digits(100) + "...") + caret(100) + " warning : long.c, line 1:  150 characters\n" +
           shown(digits(100) + "...") + " warning : long.c, line 2:  100 characters\n" +
           shown(digits(99)) + " warning : long.c, line 3:  99 characters\n",
       0},
      {"line_zero",
       " warning : a.c:  no line\n" + shown("int first;") + caret(1) +
           " warning : a.c, line 1:  line one\n",
       0},
      {"missing_file", " warning : nothere.c, line 3:  still reported\n", 0},
      {"line_beyond_end", " warning : a.c, line 9:  beyond\n", 0},
      {"last_line_without_newline", shown("last") + caret(2) + " warning : noeol.c, line 2:  last\n",
       0},
      {"files_interleaved",
       shown("int first;") + " warning : a.c, line 1:  a1\n" + shown("b two") +
           " warning : b.c, line 2:  b2\n" + shown("int fifth;") + " warning : a.c, line 5:  a5\n",
       0},
      {"reported_out_of_order",
       " warning : no position\n" + shown("int first;") + " warning : a.c, line 1:  a1\n" +
           shown("int fifth;") + " warning : a.c, line 5:  a5\n",
       0},
  });
}

TEST_F(ExitTimePrinting, InclusionChains) {
  // An inclusion header is printed once for consecutive messages under the same parent and again
  // when the parent changes. In "chain_kinds" the outermost position comes first, and each header
  // line names its kind.
  check({
      {"inclusion_parent_once",
       "--> In file included at x.h, line 2\n"
       " warning : y.h, line 1:  m1\n"
       " warning : y.h, line 2:  m2\n"
       " warning : w.c, line 4:  m3\n"
       "--> In file included at x.h, line 5\n"
       " warning : v.h, line 1:  m4\n",
       0},
      {"chain_kinds",
       "--> In main.c, line 10\n"
       "--> In macro expanded at m.h, line 4\n"
       " warning : z.c, line 1:  deep\n",
       0},
  });
}

// A position kind the printer does not know is a plain assertion while exit is already running: the
// process must still print the assertion and the remaining messages and end with status 255, also
// when exit was called inside a protected block (which can no longer receive the raise).
TEST_F(ExitTimePrinting, ARaiseWhilePrintingAtExitEndsWithStatus255) {
  // The printer's line number is matched by a pattern, since this test does not fix it.
  const std::regex expected(
      " fatal   : Assertion failed: Case label out of bounds, file report_print\\.cpp, line [0-9]+\n"
      " warning : w\\.c, line 9:  after\n");
  for (const char* scenario : {"bad_kind_at_exit", "bad_kind_at_exit_called_in_protected_block"}) {
    SCOPED_TRACE(scenario);
    Outcome outcome = runScenario(folder_, scenario);
    EXPECT_TRUE(std::regex_match(outcome.stderrText, expected)) << outcome.stderrText;
    EXPECT_EQ(outcome.status, 255);
  }
}

}  // namespace
