// qvrunfb as a real process on the simulated coprocessor: command line, every early failure with
// its message, the exit code of the program as the exit status, the time limit, arguments and
// files reaching the program, and interruption through the "QV_FB" event — in both byte orders.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "objbuilder/object.h"
#include "qv_tempfile.h"
#include "test_support.h"

namespace {

// status stays -1 when the runner gave no status within the wait. ms is the wall time from just
// before the spawn to the end of the wait.
struct RunResult {
  int status = -1;
  std::string out, err;
  long long ms = 0;
};

// The parameter is "little" or "big". It picks the default byte order in qvman.ini and the suffix
// of the example executables.
class RunnerTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // root is passed as QV_SYSROOT, so the runner reads etc/qvman.ini from here, with
    // DefaultEndianess 0 for big and 1 for little.
    qvtest::makeDirs(root / "etc");
    const bool big = std::string(GetParam()) == "big";
    qvtest::writeFile(root / "etc/qvman.ini", big ? "[QVMAN]\nDefaultEndianess=0\n" : "[QVMAN]\nDefaultEndianess=1\n");
  }

  std::string example(const std::string& name) const {
    // For example, hello under the big parameter becomes QV_EXAMPLES/hello-big.out.
    return std::string(QV_EXAMPLES) + "/" + name + "-" + GetParam() + ".out";
  }
  std::string otherOrder(const std::string& name) const {
    // The build in the opposite byte order is used to make the load fail with
    // statusExecutableFileWrongEndianness.
    return std::string(QV_EXAMPLES) + "/" + name + "-" + (std::string(GetParam()) == "big" ? "little" : "big") + ".out";
  }

  // Starts qvrunfb with output to files; returns the pid.
  pid_t start(const std::vector<std::string>& args) {
    qvtest::ChildOptions options;
    options.setEnv = {{"QV_SYSROOT", root.path()}, {"QV_DRIVER", "sim"}};
    // QV_TRACE is unset so that a trace setting in the calling environment does not reach the
    // runner.
    options.unsetEnv = {"QV_TRACE"};
    // Truncating on every start leaves only this run's output in the out and err files.
    outFd = open((root / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    errFd = open((root / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    options.stdoutFd = outFd;
    options.stderrFd = errFd;
    std::vector<std::string> argv = {QV_RUNNER};
    argv.insert(argv.end(), args.begin(), args.end());
    started = qvtest::nowMs();
    return qvtest::spawn(QV_RUNNER, argv, options);
  }
  // This must follow start, since it closes the descriptors that start opened. The files are read
  // only after the child has ended or been killed.
  RunResult finish(pid_t pid, int timeoutMs = 60000) {
    RunResult run;
    std::optional<int> status = qvtest::waitOrKill(pid, timeoutMs);
    run.ms = qvtest::nowMs() - started;
    close(outFd);
    close(errFd);
    run.status = status ? qvtest::exitCode(*status) : -1;
    run.out = qvtest::readFile(root / "out");
    run.err = qvtest::readFile(root / "err");
    return run;
  }
  RunResult run(const std::vector<std::string>& args) { return finish(start(args)); }

  qvtest::TempDir root;
  int outFd = -1, errFd = -1;
  long long started = 0;
};

TEST_P(RunnerTest, UsageTexts) {
  // With no arguments the runner exits 0 with the short usage text.
  RunResult none = run({});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.err, "\nusage : qvrunfb [-ttimeout] ExecutableFileName Arguments ..\n");
  // An unknown option and a non-numeric DSP number both give exit status 2 and the longer usage
  // text that lists -d.
  for (std::vector<std::string> args : {std::vector<std::string>{"-x", "prog.out"}, {"-dzz", "prog.out"}}) {
    SCOPED_TRACE(args[0]);
    RunResult bad = run(args);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "\nusage : qvrunfb [-dDSPNumber] [-ttimeout] ExecutableFileName Arguments ..\n");
  }
}

TEST_P(RunnerTest, EarlyFailuresNameTheirCause) {
  // An application segment, rather than a boot segment, is refused as a dynamic application.
  objb::Object app;
  app.header.module_type = objb::AppSegment;
  qvtest::TempFile dynamic(app.write().bytes);
  // This boot segment references the symbol "foo", which nothing resolves, so the load fails with
  // 0x78. Only the message's prefix is compared.
  objb::Object unresolved;
  unresolved.header.module_type = objb::BootSegment;
  unresolved.header.code_endian = std::string(GetParam()) == "big" ? objb::BigEndian : objb::LittleEndian;
  unresolved.header.file_endian = unresolved.header.code_endian;
  objb::SectionId data = unresolved.addSection({.name = ".data", .lifetime = objb::Perm, .endian = unresolved.header.code_endian,
                                                .contents = std::vector<std::uint8_t>(8)});
  objb::SymbolId foo = unresolved.addSymbol(objb::Load, {.name = unresolved.addName(objb::Load, "foo"),
                                                         .scope = objb::GlobalScope, .type = objb::UnresolvedSymbol});
  objb::ScatterId word = unresolved.addScatter(objb::Load, std::vector<objb::Piece>{{0xFFFFFFFF, 0, 0}});
  unresolved.addSymRef(objb::StrLoad, {.scatter = word, .section = data, .location = 0, .symbol = foo});
  qvtest::TempFile unresolvedFile(unresolved.write().bytes);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // This path under root is never created, which produces the File Not Found failure.
  const std::string missing = root / "missing.out";
  const Case cases[] = {
      {{missing}, "\nqvrunfb: ERROR : Loading Executable [" + missing + "]: FAIL (File Not Found)\n"},
      {{dynamic.path()}, "\nqvrunfb: ERROR : Must load dynamic application [" + dynamic.path() + "] via dynhost.out\n"},
      {{otherOrder("hello")}, "\nqvrunfb : ERROR : qvmanDSPLoad (" + otherOrder("hello") +
                                  ") failed [0xe](statusExecutableFileWrongEndianness) \n"},
      {{unresolvedFile.path()}, "\nqvrunfb : ERROR : qvmanDSPLoad (" + unresolvedFile.path() + ") failed [0x78]("},
      {{"-d1", example("hello")}, "\nqvrunfb : ERROR : qvmanDSPOpen failed [0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = run(c.args);
    // Every early failure ends with exit status 255 and its message somewhere in standard error.
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_P(RunnerTest, TheProgramsExitCodeIsTheExitStatus) {
  RunResult r = run({example("exit7")});
  EXPECT_EQ(r.status, 7) << r.err;
  RunResult hello = run({example("hello")});
  EXPECT_EQ(hello.status, 0) << hello.err;
  // The program's output only has to contain "ello".
  EXPECT_NE(hello.out.find("ello"), std::string::npos) << hello.out;
}

TEST_P(RunnerTest, ArgumentsAndFilesReachTheProgram) {
  // -b and -S come before the executable, and everything after it goes to the program. Even "-d2"
  // arrives as a plain argument instead of being read as a DSP number.
  RunResult args = run({"-b", "-S", example("args"), "one", "-d2", "three"});
  EXPECT_EQ(args.status, 4) << args.err;
  EXPECT_NE(args.out.find("one\n-d2\nthree\n"), std::string::npos) << args.out;
  const std::string text = "line one\nline two\n";
  qvtest::writeFile(root / "input.txt", text);
  // cat reads the file through the runner, so its output must equal the file's text exactly.
  RunResult cat = run({example("cat"), root / "input.txt"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, text);
}

TEST_P(RunnerTest, TheTimeLimitStopsAProgramThatNeverExits) {
  // With a 3 second limit the run must last at least 2900 ms, which leaves slack for timing. The
  // run ends with status 255.
  RunResult r = run({"-T3", example("hang")});
  EXPECT_EQ(r.status, 255);
  EXPECT_GE(r.ms, 2900);
  EXPECT_LT(r.ms, 15000);
}

TEST_P(RunnerTest, InterruptionEndsTheDisplayProgramInOrder) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    pid_t pid = start({example("display"), "-w720", "-h480"});
    // The 1.5 s pause lets the display program start before the signal arrives.
    usleep(1500000);
    kill(pid, signo);
    RunResult r = finish(pid, 30000);
    EXPECT_EQ(r.status, 0) << r.err;
    // Both SIGINT and SIGTERM lead to the event being signalled and to a clean exit status 0.
    EXPECT_NE(r.out.find("Signalling the target\n"), std::string::npos) << r.out;
  }
}

TEST_P(RunnerTest, ASecondInterruptIsIgnored) {
  // hang never watches the event: the first interrupt signals it, the second is ignored, and a
  // termination signals it again; the time limit ends the run.
  pid_t pid = start({"-t4", example("hang")});
  // All three signals fall about 1.2, 1.5 and 1.8 s into the run, well before the 4 s limit ends
  // it.
  usleep(1200000);
  kill(pid, SIGINT);
  usleep(300000);
  kill(pid, SIGINT);
  usleep(300000);
  kill(pid, SIGTERM);
  RunResult r = finish(pid, 30000);
  EXPECT_EQ(r.status, 255);
  std::size_t count = 0;
  // Each search resumes one character past the previous hit, so every occurrence is counted.
  // Exactly 2 means the second SIGINT added nothing.
  for (std::size_t at = r.out.find("Signalling the target\n"); at != std::string::npos;
       at = r.out.find("Signalling the target\n", at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, RunnerTest, ::testing::Values("little", "big"));

// The whole game run: the launcher starts the real runner with the display program on the
// simulated coprocessor and a stand-in emulator; the emulator ends, the runner gets SIGTERM after
// the 3000 ms floor, the display program ends on "QV_FB", the scratch copy goes, and the launcher
// exits once no runner is left.
TEST(GameRun, LauncherRunnerAndDisplayEndInOrder) {
  // root serves as the system root, while outside holds the game file and the launcher's output.
  qvtest::TempDir root, outside;
  for (const char* dir : {"dos/mips/quorvex", "tmp", "etc", "log"}) qvtest::makeDirs(root / dir);
  // The symlinks place the runner, the fake emulator and the little-endian display program under
  // the paths the launcher uses.
  ASSERT_EQ(symlink(QV_RUNNER, (root / "dos/mips/qvrunfb").c_str()), 0);
  ASSERT_EQ(symlink(QV_FAKE_CHILD, (root / "dos/mips/fceu").c_str()), 0);
  ASSERT_EQ(symlink((std::string(QV_EXAMPLES) + "/display-little.out").c_str(),
                    (root / "dos/mips/quorvex/v3_fb_qv.out").c_str()), 0);
  qvtest::writeFile(outside / "game.nes", "GAME");
  int out = open((outside / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  qvtest::ChildOptions options;
  // FAKE_FCEU_MS of 1000 ends the fake emulator well before the 3000 ms floor, so the floor
  // decides when SIGTERM is sent.
  options.setEnv = {{"QV_SYSROOT", root.path()}, {"QV_DRIVER", "sim"}, {"FAKE_FCEU_MS", "1000"}};
  options.unsetEnv = {"QV_TRACE"};
  options.stdoutFd = out;
  const long long started = qvtest::nowMs();
  pid_t launcher = qvtest::spawn(QV_LAUNCHER, {QV_LAUNCHER, outside / "game.nes"}, options);
  std::optional<int> status = qvtest::waitOrKill(launcher, 60000);
  const long long finished = qvtest::nowMs();
  close(out);
  ASSERT_TRUE(status.has_value()) << "the launcher did not end";
  EXPECT_EQ(qvtest::exitCode(*status), 0);
  EXPECT_GE(finished - started, 3000) << "the runner is stopped no earlier than 3000 ms after the start";
  const std::string output = qvtest::readFile(outside / "out");
  EXPECT_NE(output.find("Signalling the target\n"), std::string::npos) << output;
  EXPECT_NE(output.find("display: stopping"), std::string::npos) << output;
  // The scratch copy of the game must be gone once the launcher exits.
  EXPECT_FALSE(qvtest::fileExists(root / "tmp/game.dat"));
  // The fake emulator's log shows it read "GAME", the content of the file passed to the launcher.
  EXPECT_NE(qvtest::readFile(root / "log/fceu.log").find("saw GAME"), std::string::npos);
}

}  // namespace
