// Faults under load with real runner processes on the simulated coprocessor: four programs on the
// four devices of the configuration, each in its own runner, all at once — one served normally, one
// stopped by the time limit while its read waits in the host, one ended by SIGTERM, one whose output
// runs into a file-size limit — and two more whose output device is full or whose output pipe has
// lost its reader. Every runner must end with the right exit status, and what was written before a
// fault must stay written.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

constexpr rlim_t kNoLimit = 0;

enum class Output { File, FullDevice, ClosedPipe };

// Whether the file-size limit is enforced here: a child writes past a small limit.
bool fileSizeLimitWorks(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit limit{16, 16};
    signal(SIGXFSZ, SIG_IGN);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    const ssize_t n = write(fd, "0123456789abcdefghij", 20);
    _exit(n == 16 && write(fd, "x", 1) == -1 && errno == EFBIG ? 0 : 1);
  }
  const std::optional<int> status = qvtest::waitOrKill(pid, 20000);
  return status && qvtest::exitCode(*status) == 0;
}

TEST(ProcessFaults, FourRunnersWithAStopATerminationAndFullOutput) {
  qvtest::TempDir dir;
  for (const char* order : {"little", "big"}) {
    qvtest::makeDirs(dir / (std::string(order) + "/etc"));
    qvtest::writeFile(dir / (std::string(order) + "/etc/qvman.ini"),
                      std::string("[QVMAN]\nDefaultEndianess=") + (order[0] == 'l' ? "1" : "0") +
                          "\n[Simulator]\nDevices=4\nSDRAMSize=0x100000\nMMIOSize=0x10000\n");
  }
  const std::string pipe = dir / "pipe", big = dir / "big.txt", scratch = dir / "scratch";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  qvtest::makeDirs(scratch);
  const std::string text = qvtest::numberedLines(1536 * 1024);
  qvtest::writeFile(big, text);
  // The test's end of the pipe, open for reading and writing so that neither end waits: one line,
  // then nothing, so the program's next read waits in its runner.
  const int writer = open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "before the stop\n", 16), 16);

  // Above the simulator's memory files (SDRAM and MMIO are files of the runner too), below the
  // input: 256 whole writes of 4 KiB, then a short one.
  const rlim_t limit = 0x100000 + 100;
  const bool limitWorks = fileSizeLimitWorks(dir / "probe");

  struct Case {
    const char* what;
    const char* order;                   // the example's byte order
    std::vector<std::string> arguments;  // {option..., example name, program arguments...}
    Output output;                       // standard output
    rlim_t fileSizeLimit;
    bool terminate;                      // SIGTERM once the program shows it runs
    int status;
    std::string outContains, errContains;
    std::optional<std::string> outIs;
  };
  const Case cases[] = {
      {"selftest served alongside", "little", {"-d0", "selftest", scratch}, Output::File, kNoLimit, false, 0,
       ", 0 failed\n", "", std::nullopt},
      {"cat of a pipe stopped by the time limit while its read waits", "big", {"-d1", "-t3", "cat", pipe},
       Output::File, kNoLimit, false, 255, "", "", "before the stop\n"},
      {"display ended by SIGTERM", "little", {"-d2", "display", "-w720"}, Output::File, kNoLimit, true, 0,
       "display: stopping\n", "", std::nullopt},
      {"cat into a file-size limit", "big", {"-d3", "cat", big}, Output::File, limit, false, 0, "", "EFBIG (27)",
       text.substr(0, limit)},
      {"cat onto a full device", "little", {"-d0", "cat", big}, Output::FullDevice, kNoLimit, false, 0, "",
       "ENOSPC (28)", std::nullopt},
      {"cat into a pipe whose reader is gone", "big", {"-d1", "cat", big}, Output::ClosedPipe, kNoLimit, false, 0,
       "", "EPIPE (32)", std::nullopt},
  };

  struct Run {
    pid_t pid = -1;
    std::string out, err;
    int outFd = -1, errFd = -1;
  };
  std::vector<Run> runs(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    if (c.fileSizeLimit != kNoLimit && !limitWorks) continue;
    Run& r = runs[i];
    r.out = dir / ("out" + std::to_string(i));
    r.err = dir / ("err" + std::to_string(i));
    if (c.output == Output::ClosedPipe) {
      int ends[2];
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
      close(ends[0]);
      r.outFd = ends[1];
    } else {
      r.outFd = open(c.output == Output::FullDevice ? "/dev/full" : r.out.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    r.errFd = open(r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(r.outFd, 0) << r.out;
    std::vector<std::string> argv = {QV_RUNNER};
    bool example = true;
    for (const std::string& a : c.arguments) {
      if (a[0] != '-' && example) {
        argv.push_back(std::string(QV_EXAMPLES) + "/" + a + "-" + c.order + ".out");
        example = false;
      } else {
        argv.push_back(a);
      }
    }
    qvtest::ChildOptions options;
    options.setEnv = {{"QV_SYSROOT", dir / c.order}, {"QV_DRIVER", "sim"}};
    if (c.errContains.empty())
      options.unsetEnv.push_back("QV_TRACE");
    else
      options.setEnv.emplace_back("QV_TRACE", "1");
    options.stdoutFd = r.outFd;
    options.stderrFd = r.errFd;
    options.fileSizeLimit = c.fileSizeLimit;
    r.pid = qvtest::spawn(QV_RUNNER, argv, options);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].terminate || runs[i].pid < 0) continue;
    const long long deadline = qvtest::nowMs() + 30000;
    while (qvtest::readFile(runs[i].out).find("display: -w720\n") == std::string::npos && qvtest::nowMs() < deadline)
      usleep(10000);
    kill(runs[i].pid, SIGTERM);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    Run& r = runs[i];
    if (r.pid < 0) {
      std::printf("skipped \"%s\": the file-size limit is not enforced here (qemu user mode)\n", c.what);
      continue;
    }
    const std::optional<int> status = qvtest::waitOrKill(r.pid, 60000);
    close(r.outFd);
    close(r.errFd);
    ASSERT_TRUE(status.has_value()) << "the runner did not end";
    const std::string out = c.output == Output::File ? qvtest::readFile(r.out) : "", err = qvtest::readFile(r.err);
    EXPECT_EQ(qvtest::exitCode(*status), c.status) << err;
    EXPECT_NE(out.find(c.outContains), std::string::npos) << out;
    EXPECT_NE(err.find(c.errContains), std::string::npos) << err.substr(0, 2000);
    if (c.outIs) {
      EXPECT_EQ(out.size(), c.outIs->size());
      EXPECT_TRUE(out == *c.outIs) << "what was written before the fault is not intact";
    }
  }
  close(writer);
}

}  // namespace
