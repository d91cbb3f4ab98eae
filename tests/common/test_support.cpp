// Helpers shared by the tests.
#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qvtest {

TempDir::TempDir() {
  char pattern[] = "/tmp/qvtest.XXXXXX";
  // mkdtemp fills in the XXXXXX of pattern in place, so path_ is the folder it created.
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form keeps the destructor from throwing; a folder that cannot be removed is
  // left in place.
  std::filesystem::remove_all(path_, ignored);
}

long long nowMs() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // tv_sec 2 and tv_nsec 345678901 give 2345.
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

pid_t spawn(const std::string& program, const std::vector<std::string>& argv,
            const ChildOptions& options) {
  std::vector<char*> args;
  // The pointers refer to argv's strings, which stay valid in the forked child up to execv.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Runs only in the child, so session, environment and descriptor changes never touch the test
    // process.
    if (options.newSession) setsid();
    for (const auto& [name, value] : options.setEnv) setenv(name.c_str(), value.c_str(), 1);
    for (const std::string& name : options.unsetEnv) unsetenv(name.c_str());
    if (options.stdinFd >= 0) dup2(options.stdinFd, 0);
    if (options.stdoutFd >= 0) dup2(options.stdoutFd, 1);
    if (options.stderrFd >= 0) dup2(options.stderrFd, 2);
    // The test runner's blocked or ignored signals must not leak into the program under test.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.fileSizeLimit != 0) {
      const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
      signal(SIGXFSZ, SIG_IGN);
      // 126 reports a limit that could not be set and 127 a failed execv; _exit skips the exit
      // handlers copied from the test process.
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    execv(program.c_str(), args.data());
    _exit(127);
  }
  return pid;
}

std::optional<int> waitFor(pid_t pid, int timeoutMs) {
  long long deadline = nowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;
    // The deadline is checked after a poll, so a child that has already ended is reported even
    // with timeoutMs 0.
    if (nowMs() >= deadline) return std::nullopt;
    usleep(2000);
  }
}

std::optional<int> waitOrKill(pid_t pid, int timeoutMs) {
  std::optional<int> status = waitFor(pid, timeoutMs);
  if (!status) {
    kill(pid, SIGKILL);
    int ignored;
    // The blocking wait after SIGKILL reaps the child so that it leaves no zombie.
    waitpid(pid, &ignored, 0);
  }
  return status;
}

int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGKILL, signal 9, gives 137; a stopped or continued status gives -1.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

bool fileExists(const std::string& path) {
  struct stat info;
  // lstat, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

void makeDirs(const std::string& path) { std::filesystem::create_directories(path); }

std::string numberedLines(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + " of a long file\n";
  text.resize(size);
  return text;
}

}  // namespace qvtest
