// The launcher as a real process, with stand-ins for the runner and the emulator under a temporary
// system root. Every test here scans the machine's process table (as the launcher does), so they
// hold one ctest resource lock with every other test that starts runner-like processes.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using qvtest::nowMs;

// What a stand-in wrote about itself.
struct ChildLog {
  bool started = false;
  long long startMs = 0, endMs = 0;
  std::vector<std::string> args;
  std::string sawGame;
  std::vector<std::pair<int, long long>> signals;  // number, time
  bool ended = false;

  long long firstSignalMs(int signo) const {
    for (auto [number, when] : signals)
      if (number == signo) return when;
    return -1;
  }
};

ChildLog readLog(const std::string& path) {
  ChildLog log;
  std::istringstream in(qvtest::readFile(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    long long a = 0, b = 0;
    if (word == "start") {
      words >> a >> b;
      log.started = true;
      log.startMs = b;
    } else if (word == "arg") {
      words >> a;
      std::string value;
      std::getline(words, value);
      log.args.push_back(value.substr(1));
    } else if (word == "saw") {
      log.sawGame = line.substr(4);
    } else if (word == "signal") {
      words >> a >> b;
      log.signals.emplace_back(static_cast<int>(a), b);
    } else if (word == "end") {
      words >> a >> b;
      log.ended = true;
      log.endMs = b;
    }
  }
  return log;
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"dos/mips/quorvex", "tmp", "dev/fb", "log"}) qvtest::makeDirs(root / dir);
    ASSERT_EQ(symlink(QV_FAKE_CHILD, (root / "dos/mips/qvrunfb").c_str()), 0);
    ASSERT_EQ(symlink(QV_FAKE_CHILD, (root / "dos/mips/fceu").c_str()), 0);
    qvtest::writeFile(game, "GAME-CONTENTS");
  }

  pid_t startLauncher(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    qvtest::ChildOptions options;
    options.setEnv = std::move(env);
    options.setEnv.emplace_back("QV_SYSROOT", root.path());
    args.insert(args.begin(), QV_LAUNCHER);
    startedMs = nowMs();
    return qvtest::spawn(QV_LAUNCHER, args, options);
  }

  int runLauncher(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    pid_t pid = startLauncher(std::move(args), std::move(env));
    std::optional<int> status = qvtest::waitOrKill(pid, 30000);
    EXPECT_TRUE(status.has_value()) << "launcher did not end";
    finishedMs = nowMs();
    return status ? qvtest::exitCode(*status) : -1;
  }

  ChildLog runner() const { return readLog(root / "log/qvrunfb.log"); }
  ChildLog emulator() const { return readLog(root / "log/fceu.log"); }
  std::string scratch() const { return root / "tmp/game.dat"; }

  qvtest::TempDir root;
  qvtest::TempDir outside;
  std::string game = outside / "game.nes";
  long long startedMs = 0, finishedMs = 0;
};

TEST_F(LauncherTest, NoArgumentDoesNothing) {
  EXPECT_EQ(runLauncher({}), 0);
  EXPECT_FALSE(qvtest::fileExists(scratch()));
  EXPECT_FALSE(runner().started);
}

TEST_F(LauncherTest, MissingGameFailsBeforeAnythingStarts) {
  EXPECT_EQ(runLauncher({outside / "no-such-game"}), 1);
  EXPECT_FALSE(qvtest::fileExists(scratch()));
  EXPECT_FALSE(runner().started);
  EXPECT_FALSE(emulator().started);
}

TEST_F(LauncherTest, ScratchCopyDoesNotFollowALinkPlantedInItsPlace) {
  std::string victim = outside / "victim";
  qvtest::writeFile(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), scratch().c_str()), 0);
  EXPECT_EQ(runLauncher({game}, {{"FAKE_QVRUNFB_MS", "700"}}), 0);
  EXPECT_EQ(qvtest::readFile(victim), "precious");
  EXPECT_EQ(emulator().sawGame, "GAME-CONTENTS");
}

TEST_F(LauncherTest, RefusesWhileARunnerIsRunning) {
  // A process whose program path contains the runner's folder and name prefix.
  pid_t busy = qvtest::spawn("/bin/sleep", {root / "dos/mips/qvrun-busy", "20"});
  usleep(100000);
  EXPECT_EQ(runLauncher({game}), 1);
  kill(busy, SIGKILL);
  qvtest::waitFor(busy, 5000);
  EXPECT_EQ(qvtest::readFile(scratch()), "GAME-CONTENTS") << "the scratch copy stays in place";
  EXPECT_FALSE(runner().started);
}

TEST_F(LauncherTest, StartsRunnerThenEmulatorWithTheirArguments) {
  EXPECT_EQ(runLauncher({game, "ignored"}, {{"FAKE_FCEU_MS", "100"}}), 0);
  ChildLog run = runner(), emu = emulator();
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(emu.started);
  std::vector<std::string> runnerArgs = {root / "dos/mips/qvrunfb", root / "dos/mips/quorvex/v3_fb_qv.out",
                                         "-w720", "-h480", "-y1", "-n", "-s", "-d"};
  EXPECT_EQ(run.args, runnerArgs);
  EXPECT_EQ(emu.args, (std::vector<std::string>{root / "dos/mips/fceu", scratch()}));
  EXPECT_EQ(emu.sawGame, "GAME-CONTENTS");
  // The emulator is forked 200 ms after the runner: never earlier than that after the launcher's
  // start (a loaded machine can only make it later).
  EXPECT_GE(emu.startMs - startedMs, 200) << "the emulator starts 200 ms after the runner";
  EXPECT_GE(emu.startMs, run.startMs);
  EXPECT_FALSE(qvtest::fileExists(scratch())) << "the scratch copy is removed at the end";
}

// The emulator ends first: the runner is stopped, but never before 3000 ms after the start.
TEST_F(LauncherTest, EmulatorEndingFirstStopsTheRunnerAfterTheMinimumRunTime) {
  struct Case {
    const char* emulatorMs;
    long long earliestTermMs;  // since the launcher started
  };
  for (Case c : {Case{"1000", 3000}, Case{"3600", 3600}}) {
    SCOPED_TRACE(c.emulatorMs);
    std::remove((root / "log/qvrunfb.log").c_str());
    std::remove((root / "log/fceu.log").c_str());
    EXPECT_EQ(runLauncher({game}, {{"FAKE_FCEU_MS", c.emulatorMs}}), 0);
    ChildLog run = runner(), emu = emulator();
    ASSERT_TRUE(emu.ended);
    long long term = run.firstSignalMs(SIGTERM);
    ASSERT_GT(term, 0) << "the runner got no SIGTERM";
    EXPECT_GE(term - startedMs, c.earliestTermMs);
    EXPECT_LT(term - std::max(startedMs + 3000, emu.endMs), 2000) << "SIGTERM came late";
    EXPECT_TRUE(emu.signals.empty());
  }
}

TEST_F(LauncherTest, RunnerEndingFirstStopsTheEmulatorAtOnce) {
  EXPECT_EQ(runLauncher({game}, {{"FAKE_QVRUNFB_MS", "600"}}), 0);
  ChildLog run = runner(), emu = emulator();
  ASSERT_TRUE(run.ended);
  long long term = emu.firstSignalMs(SIGTERM);
  ASSERT_GT(term, 0) << "the emulator got no SIGTERM";
  EXPECT_LT(term - run.endMs, 1000);
  EXPECT_LT(finishedMs - startedMs, 3000) << "no minimum run time when the runner ends first";
  EXPECT_FALSE(qvtest::fileExists(scratch()));
}

TEST_F(LauncherTest, ForwardsSignalsToTheEmulatorAndKeepsRunning) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer holds a signal back until the intercepted call it arrives in returns: the
  // launcher's wait for a child returns only when the emulator has ended, so nothing is forwarded.
  GTEST_SKIP() << "signals are deferred past the launcher's wait under the thread sanitizer";
#endif
  for (int signo : {SIGINT, SIGUSR1, SIGTERM}) {
    SCOPED_TRACE(signo);
    std::remove((root / "log/fceu.log").c_str());
    pid_t launcher = startLauncher({game}, {{"FAKE_FCEU_MS", "1800"}});
    // The signal goes once the emulator runs with its handlers in place (a slow start under a
    // sanitizer takes longer than a fixed pause).
    for (long long deadline = nowMs() + 10000; !emulator().started && nowMs() < deadline;) usleep(10000);
    usleep(100000);
    kill(launcher, signo);
    usleep(200000);
    EXPECT_FALSE(qvtest::waitFor(launcher, 0).has_value()) << "the launcher must keep running";
    std::optional<int> status = qvtest::waitOrKill(launcher, 20000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(qvtest::exitCode(*status), 0);
    ChildLog emu = emulator();
    ASSERT_EQ(emu.signals.size(), 1u) << qvtest::readFile(root / "log/fceu.log");
    EXPECT_EQ(emu.signals[0].first, signo);
    if (signo != SIGTERM) {
      EXPECT_GE(emu.endMs - startedMs, 1700) << "the emulator ran its course";
    }
    EXPECT_FALSE(qvtest::fileExists(scratch()));
  }
}

TEST_F(LauncherTest, WaitsUntilNoRunnerProcessIsLeft) {
  // A process named like a runner that outlives the game keeps the launcher waiting.
  pid_t lingering = qvtest::spawn("/bin/sleep", {"qvrun-lingering", "3"});
  long long lingerEnd = nowMs() + 3000;
  EXPECT_EQ(runLauncher({game}, {{"FAKE_QVRUNFB_MS", "300"}}), 0);
  EXPECT_GE(finishedMs, lingerEnd - 50);
  qvtest::waitOrKill(lingering, 5000);
}

}  // namespace
