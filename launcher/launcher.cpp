// launcher: runs one game.
//
// It copies the game to a scratch file, switches the framebuffer to the game's mode, starts the
// coprocessor runner with the display program and, 200 ms later, the emulator on the scratch copy;
// waits until one of the two ends and stops the other; then restores the framebuffer mode, removes
// the scratch copy and waits until no runner process is left. Interrupt, termination and user
// signals are passed on to the emulator.
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "copy_game.h"
#include "fb_mode.h"
#include "process_scan.h"
#include "qv/sysroot.h"

#if defined(__mips__)
static_assert(SIGUSR1 == 16, "the device numbers the user signal 16");
#endif

namespace {

constexpr char kScratchCopy[] = "/tmp/game.dat";
constexpr char kRunnerProgram[] = "/dos/mips/qvrunfb";
constexpr char kDisplayProgram[] = "/dos/mips/quorvex/v3_fb_qv.out";
constexpr char kEmulatorProgram[] = "/dos/mips/fceu";
constexpr char kFramebuffer[] = "/dev/fb/0";
constexpr char kRunnerRunningPattern[] = "/dos/mips/qvrun";
constexpr char kFinalWaitPattern[] = "qvrun";

constexpr unsigned kGameWidth = 1440, kGameDepth = 8;
constexpr unsigned kMenuWidth = 720, kMenuDepth = 16;
constexpr useconds_t kEmulatorDelayUs = 200000;
constexpr long kForwardSleepNs = 500000000L;
constexpr useconds_t kPollStepUs = 100000;
constexpr std::int32_t kMinRuntimeMs = 3000;

timeval start_time;
volatile pid_t runner_pid = 0;
volatile pid_t emulator_pid = 0;

std::int32_t ms_since_start() {
  timeval now;
  gettimeofday(&now, nullptr);
  // Signed 32-bit arithmetic, as on the device; the division truncates toward zero.
  std::int32_t seconds = static_cast<std::int32_t>(now.tv_sec - start_time.tv_sec);
  std::int32_t micros = static_cast<std::int32_t>(now.tv_usec - start_time.tv_usec);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds) * 1000u) + micros / 1000;
}

void pollStep() {
  usleep(kPollStepUs);
  sched_yield();
}

void wait_min_runtime() {
  while (ms_since_start() < kMinRuntimeMs) pollStep();
}

// Passes the signal on to the emulator, then gives it time to act. Only async-signal-safe calls,
// and errno as the interrupted code left it.
void forward_signal(int signo) {
  pid_t emulator = emulator_pid;
  if (emulator == 0) return;
  const int savedErrno = errno;
  kill(emulator, signo);
  timespec pause{0, kForwardSleepNs};
  while (nanosleep(&pause, &pause) != 0) {
  }
  errno = savedErrno;
}

void installForwarding() {
  struct sigaction action {};
  action.sa_handler = forward_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGTERM, SIGUSR1}) sigaction(signo, &action, nullptr);
}

int realIoctl(int fd, unsigned long request, void* record) { return ioctl(fd, request, record); }

void setFbMode(unsigned width, unsigned depth) {
  launcher::setFbMode(qv::sysPath(kFramebuffer), width, depth, realIoctl);
}

// Forks and executes program with argv in the child; returns the child's id, or -1 when the fork
// failed. A child whose program cannot be executed exits with 255.
pid_t startChild(const std::string& program, char* const argv[]) {
  pid_t pid = fork();
  if (pid == 0) {
    execv(program.c_str(), argv);
    _exit(255);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 0;
  gettimeofday(&start_time, nullptr);
  installForwarding();

  const std::string scratch = qv::sysPath(kScratchCopy);
  const std::string runner = qv::sysPath(kRunnerProgram);
  const std::string display = qv::sysPath(kDisplayProgram);
  const std::string emulator = qv::sysPath(kEmulatorProgram);

  if (!launcher::copyGame(argv[1], scratch)) return 1;
  if (launcher::countProcs(kRunnerRunningPattern) != 0) return 1;
  setFbMode(kGameWidth, kGameDepth);

  char w[] = "-w720", h[] = "-h480", y[] = "-y1", n[] = "-n", s[] = "-s", d[] = "-d";
  char* const runnerArgv[] = {const_cast<char*>(runner.c_str()), const_cast<char*>(display.c_str()),
                              w, h, y, n, s, d, nullptr};
  char* const emulatorArgv[] = {const_cast<char*>(emulator.c_str()),
                                const_cast<char*>(scratch.c_str()), nullptr};

  pid_t pid = startChild(runner, runnerArgv);
  if (pid < 0) exit(255);
  runner_pid = pid;
  usleep(kEmulatorDelayUs);
  pid = startChild(emulator, emulatorArgv);
  if (pid < 0) exit(255);
  emulator_pid = pid;

  // Supervision: whichever child ends first, the other is stopped (the runner not before the
  // minimum run time). The signalled child is not waited for here.
  while (runner_pid != 0) {
    int status;
    pid_t reaped = waitpid(-1, &status, 0);
    if (reaped == emulator_pid) {
      emulator_pid = 0;
      if (runner_pid != 0) {
        wait_min_runtime();
        kill(runner_pid, SIGTERM);
      }
      break;
    }
    if (reaped == runner_pid) {
      runner_pid = 0;
      if (emulator_pid != 0) kill(emulator_pid, SIGTERM);
      break;
    }
    if (emulator_pid == 0) break;
  }

  setFbMode(kMenuWidth, kMenuDepth);
  unlink(scratch.c_str());
  while (launcher::countProcs(kFinalWaitPattern) != 0) pollStep();
  return 0;
}
