// Stand-in programs of the simulated coprocessor served end to end by the runtime service: their
// requests travel as real request blocks and messages between the simulator's target runtime and
// the host's servers, dispatcher and handlers. Included by one test program per byte order, which
// defines kDefaultEndianess first.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "sim_run.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Before each test, setUpOnce gets the byte order that the including test program defined.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { simrun::setUpOnce(kDefaultEndianess); }
};

TEST_F(EndToEnd, HelloWritesItsGreetingAndExits) {
  const simrun::Outcome o = simrun::run({"hello", {"hello"}});
  EXPECT_TRUE(o.signalled);
  EXPECT_EQ(o.out, "Hello from the simulated coprocessor\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.exited, 1);
  EXPECT_EQ(o.code, 0);
}

TEST_F(EndToEnd, ArgumentsArriveInOrderWithEmptyOnesKept) {
  // args prints each argument on its own line, so the empty fourth one gives a blank line; the
  // code 4 is the argument count.
  const simrun::Outcome o = simrun::run({"args", {"/dos/mips/prog.out", "-w720", "two words", ""}});
  EXPECT_EQ(o.out, "/dos/mips/prog.out\n-w720\ntwo words\n\n");
  EXPECT_EQ(o.code, 4);
}

TEST_F(EndToEnd, TheReportedExitCodeIsHandedBack) {
  // 0xFFFFFFFF comes back as code -1 after the int32 cast, yet exited is still 1.
  for (std::uint32_t parameter : {0u, 7u, 255u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(parameter);
    const simrun::Outcome o = simrun::run({"exit", {"exit"}, parameter});
    EXPECT_TRUE(o.signalled);
    EXPECT_EQ(o.exited, 1) << "even an exit code of -1 is a reported one";
    EXPECT_EQ(o.code, static_cast<std::int32_t>(parameter));
  }
}

TEST_F(EndToEnd, CatCopiesAFileThroughOpenReadAndWrite) {
  qvtest::TempDir dir;
  std::string text;
  // 1500 CRLF lines need several reads, and the output must keep every CR: the file path does not
  // strip them.
  for (int i = 0; i < 1500; ++i) text += "line " + std::to_string(i) + "\r\n";  // several reads' worth
  qvtest::writeFile(dir / "in.txt", text);
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string out, err;
    std::int32_t code;
  };
  const Case cases[] = {
      {"a file", {"cat", dir / "in.txt"}, text, "", 0},
      {"a missing file", {"cat", dir / "missing"}, "", "cat: cannot open " + (dir / "missing") + " (error 2)\n", 1},
      {"no file named", {"cat"}, "", "cat: no file named\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const simrun::Outcome o = simrun::run({"cat", c.arguments});
    // The size check reports a difference, and the equality is then tested as a bool, so a
    // mismatch does not print both long texts.
    EXPECT_EQ(o.out.size(), c.out.size());
    EXPECT_TRUE(o.out == c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.code, c.code);
  }
}

TEST_F(EndToEnd, AProgramStoppedBeforeItsExitReportsNone) {
  // hang never reports an exit, so after 300 ms it is stopped: no signal, exited 0 and code -1.
  const simrun::Outcome o = simrun::run({"hang", {"hang"}}, 300ms);
  EXPECT_FALSE(o.signalled);
  EXPECT_EQ(o.exited, 0);
  EXPECT_EQ(o.code, -1);
}

TEST_F(EndToEnd, TwoCoprocessorsAreServedAtOnce) {
  // The two programs run on two coprocessors at once; the outcomes come back in the order the
  // programs were given.
  const std::vector<simrun::Outcome> o = simrun::runAll({{"args", {"args", "on", "zero"}}, {"hello", {"hello"}}});
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].out, "args\non\nzero\n");
  EXPECT_EQ(o[0].code, 3);
  EXPECT_EQ(o[1].out, "Hello from the simulated coprocessor\n");
  EXPECT_EQ(o[1].code, 0);
  EXPECT_TRUE(o[0].signalled && o[1].signalled) << "each program gives its own exit signal";
}

// Every request code against the host: each check prints a PASS or FAIL line with its code.
TEST_F(EndToEnd, SelftestPassesEveryRequestCode) {
  qvtest::TempDir scratch;
  const simrun::Outcome o = simrun::run({"selftest", {"selftest", scratch.path()}});
  std::set<int> passed;
  std::string failed;
  std::istringstream lines(o.out);
  // Collects the codes of all PASS lines and keeps every FAIL line, so a failure shows the checks
  // that failed.
  for (std::string line; std::getline(lines, line);) {
    int code = -1;
    if (std::sscanf(line.c_str(), "PASS %d", &code) == 1) passed.insert(code);
    if (line.rfind("FAIL", 0) == 0) failed += line + "\n";
  }
  EXPECT_EQ(failed, "");
  // Every request code from 0 to 58 must have a passing check, except 18.
  for (int code = 0; code <= 58; ++code)
    if (code != 18) {  // 18 is its exit
      EXPECT_TRUE(passed.count(code)) << "no check passed for code " << code;
    }
  // The program's summary line must report no failed checks.
  EXPECT_NE(o.out.find(", 0 failed\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.exited, 1);
}

}  // namespace
