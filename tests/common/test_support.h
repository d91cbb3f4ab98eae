// Helpers shared by the tests: temporary folders, child processes with their own environment,
// waiting with a deadline, whole-file reads and writes.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Milliseconds of the real-time clock (the same clock in every process).
long long nowMs();

struct ChildOptions {
  std::vector<std::pair<std::string, std::string>> setEnv;  // added or replaced
  std::vector<std::string> unsetEnv;
  int stdinFd = -1;   // dup'ed onto 0 in the child when not -1
  int stdoutFd = -1;  // onto 1
  int stderrFd = -1;  // onto 2
  bool newSession = false;
  // When not 0: the child's file-size limit, with SIGXFSZ ignored, so that a write past it fails
  // with EFBIG instead of ending the program.
  rlim_t fileSizeLimit = 0;
};

// Starts program with the given argument vector (argv[0] included). Aborts the test on failure.
pid_t spawn(const std::string& program, const std::vector<std::string>& argv,
            const ChildOptions& options = {});

// Waits for pid until timeoutMs has passed. Returns the wait status, or nothing on timeout (the
// child is then left running).
std::optional<int> waitFor(pid_t pid, int timeoutMs);

// Waits, and on timeout kills the child with SIGKILL and reaps it; returns the status or nothing.
std::optional<int> waitOrKill(pid_t pid, int timeoutMs);

// The exit code of a wait status, or 128 + signal number for a child ended by a signal.
int exitCode(int status);

std::string readFile(const std::string& path);  // "" when missing
void writeFile(const std::string& path, const std::string& contents);
bool fileExists(const std::string& path);
void makeDirs(const std::string& path);

// size bytes of numbered lines ("line 0 of a long file\n", ...), cut at size: a large text in which
// a lost or repeated piece shows.
std::string numberedLines(std::size_t size);

}  // namespace qvtest
