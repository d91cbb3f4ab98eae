// The scratch copy: exact, never through a planted link, and never a truncated copy.
#include "copy_game.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// The source holds 5000 bytes where byte i is i*7 cut to a char, so it runs through every byte
// value. The old copy is 9000 'x' bytes, longer than the source. A copy that kept the old length
// or skipped any byte would leave stray 'x' bytes behind, and the comparison would fail.
TEST(CopyGame, CopiesEveryByteOverAnOldCopy) {
  qvtest::TempDir dir;
  std::string game(5000, '\0');
  for (std::size_t i = 0; i < game.size(); ++i) game[i] = static_cast<char>(i * 7);
  qvtest::writeFile(dir / "game", game);
  qvtest::writeFile(dir / "copy", std::string(9000, 'x'));
  ASSERT_TRUE(launcher::copyGame(dir / "game", dir / "copy"));
  EXPECT_EQ(qvtest::readFile(dir / "copy"), game);
  struct stat info;
  ASSERT_EQ(stat((dir / "copy").c_str(), &info), 0);
  // Both sides drop the group and other write bits. The check then expects 0644 under any umask
  // the test runs with.
  EXPECT_EQ(info.st_mode & 0777 & ~0022u, 0644u & ~0022u);
}

// When the source can't be opened, the destination keeps its old contents.
TEST(CopyGame, FailsWithoutTouchingTheCopyWhenTheSourceIsMissing) {
  qvtest::TempDir dir;
  qvtest::writeFile(dir / "copy", "old");
  EXPECT_FALSE(launcher::copyGame(dir / "missing", dir / "copy"));
  EXPECT_EQ(qvtest::readFile(dir / "copy"), "old");
}

// The destination is a symlink to victim. Victim must be left as it was. The copy is checked with
// lstat, so the test looks at the link's own entry and needs a regular file there.
TEST(CopyGame, ReplacesALinkInsteadOfWritingThroughIt) {
  qvtest::TempDir dir;
  qvtest::writeFile(dir / "game", "game");
  qvtest::writeFile(dir / "victim", "victim");
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "copy").c_str()), 0);
  ASSERT_TRUE(launcher::copyGame(dir / "game", dir / "copy"));
  EXPECT_EQ(qvtest::readFile(dir / "victim"), "victim");
  struct stat info;
  ASSERT_EQ(lstat((dir / "copy").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(qvtest::readFile(dir / "copy"), "game");
}

TEST(CopyGame, AShortWriteFailsAndLeavesNoPartialCopy) {
  // A file-size limit makes the copy fall short, as a full disk would.
  qvtest::TempDir dir;
  qvtest::writeFile(dir / "game", std::string(8192, 'g'));
  // The file-size limit is set in a forked child so that it does not cap the test process itself.
  pid_t child = fork();
  if (child == 0) {
    // With SIGXFSZ ignored, a write past the limit returns short instead of killing the child. The
    // exit code then tells whether copyGame reported the failure.
    signal(SIGXFSZ, SIG_IGN);
    // 3000 bytes against a 8192-byte source, so the write always falls short.
    rlimit limit{3000, 3000};
    setrlimit(RLIMIT_FSIZE, &limit);
    bool copied = launcher::copyGame(dir / "game", dir / "copy");
    _exit(copied ? 0 : 1);
  }
  std::optional<int> status = qvtest::waitOrKill(child, 10000);
  ASSERT_TRUE(status.has_value());
  // Exit code 1 means copyGame returned false.
  EXPECT_EQ(qvtest::exitCode(*status), 1);
  EXPECT_FALSE(qvtest::fileExists(dir / "copy"));
}

TEST(CopyGame, AReadErrorFails) {
  qvtest::TempDir dir;
  EXPECT_FALSE(launcher::copyGame(dir.path(), dir / "copy")) << "reading a folder fails";
  // The failed read leaves no copy behind either.
  EXPECT_FALSE(qvtest::fileExists(dir / "copy"));
}

}  // namespace
