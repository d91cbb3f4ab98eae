// qvrunfb: runs one executable on the coprocessor and serves it until it ends.
//
// It opens the coprocessor, loads the executable into its SDRAM, registers the program with the
// host runtime service, starts the coprocessor and waits until the program reports its exit (or a
// time limit passes); then it stops the coprocessor, takes the service down and exits with the
// program's exit code. An interrupt or termination signal is passed to the program as the event
// "QV_FB", on which the program ends itself.
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qvcrt/cruntime.h"
#include "qvman32/errors.h"
#include "qvman32/load.h"
#include "qvman32/objects.h"
#include "qvman32/qvman.h"
#include "qvsim/backend.h"
#include "run_trace.h"

namespace {

constexpr char kShortUsage[] = "\nusage : qvrunfb [-ttimeout] ExecutableFileName Arguments ..\n";
constexpr char kLongUsage[] = "\nusage : qvrunfb [-dDSPNumber] [-ttimeout] ExecutableFileName Arguments ..\n";
constexpr std::size_t kPathBuffer = 256;
constexpr int kUsageStatus = 2;
constexpr int kFailureStatus = -1;

unsigned timeout = 0;
std::uint32_t EventSynchHandle = 0;
volatile std::uint32_t EventHandle = 0;

int OpenTarget(std::uint32_t deviceHandle) {
  if (qvmanSyncObjCreate(&EventSynchHandle) != statusSuccess) {
    std::printf("qvrunfb:HOST:qvmanSyncObjCreate FAILED\n");
    std::fflush(stdout);
    return 0;
  }
  std::uint32_t event = 0;
  StatusCode status = qvmanEventCreate(deviceHandle, "QV_FB", EventSynchHandle, 2, &event);
  EventHandle = event;
  return status == statusSuccess ? 1 : 0;
}

int CloseTarget(std::uint32_t) {
  qvmanEventDestroy(EventHandle);
  qvmanSyncObjDelete(EventSynchHandle);
  return 1;
}

// Passes an interrupt or termination on to the program. Only async-signal-safe calls: a second
// interrupt is ignored from now on; a termination is still handled.
void ctrlc_signal_handler(int) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, nullptr);
  static const char kLine[] = "Signalling the target\n";
  ssize_t ignored = write(STDOUT_FILENO, kLine, sizeof kLine - 1);
  (void)ignored;
  qvmanEventSignal(EventHandle);
}

void installHandler() {
  struct sigaction action {};
  action.sa_handler = ctrlc_signal_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

struct CommandLine {
  std::uint32_t dspNumber = 0;
  char path[kPathBuffer] = "";
  std::vector<const char*> programArgs;
  bool valid = true;
};

CommandLine parse(int argc, char** argv) {
  CommandLine line;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char* value = argv[i] + 2;
    switch (std::tolower(static_cast<unsigned char>(argv[i][1]))) {
      case 'd':
        if (std::sscanf(value, "%x", &line.dspNumber) != 1) line.valid = false;
        break;
      case 't':
        std::sscanf(value, "%u", &timeout);
        break;
      case 'b':
      case 's':
      case 'v':
        break;
      default:
        line.valid = false;
    }
  }
  if (i < argc) {
    // The path must fit its buffer.
    if (std::strlen(argv[i]) >= kPathBuffer) line.valid = false;
    std::snprintf(line.path, sizeof line.path, "%s", argv[i]);
    for (; i < argc; ++i) line.programArgs.push_back(argv[i]);
  }
  line.programArgs.push_back(nullptr);
  return line;
}

// Waits for the program's exit: without limit, or a second at a time up to the time limit.
void waitForExit(sem_t* exitSignal) {
  if (timeout == 0) {
    while (sem_wait(exitSignal) != 0) {
    }
    return;
  }
  for (unsigned second = 0; second < timeout; ++second) {
    sleep(1);
    if (sem_trywait(exitSignal) == 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  qvsimRegisterBackend();
  if (!Init_QVMan_API_Lib()) return kFailureStatus & 0xFF;
  installHandler();
  if (argc < 2) {
    std::fputs(kShortUsage, stderr);
    return 0;
  }
  CommandLine line = parse(argc, argv);
  if (!line.valid) {
    std::fputs(kLongUsage, stderr);
    return kUsageStatus;
  }
  runtrace::installFromEnvironment();

  sem_t exitSignal;
  sem_init(&exitSignal, 0, 0);
  std::int32_t exitCode = kFailureStatus;
  std::uint32_t device = 0;
  StatusCode status = qvmanDSPOpen(line.dspNumber, &device);
  OpenTarget(device);
  std::int32_t moduleType = 0, codeEndian = 0;
  if (status != statusSuccess) {
    std::fprintf(stderr, "\nqvrunfb : ERROR : qvmanDSPOpen failed [0x%x](%s) \n", status, qvmanGetErrorString(status));
  } else if (qvmanGetImageInfo(line.path, &moduleType, &codeEndian) != 1) {
    std::fprintf(stderr, "\nqvrunfb: ERROR : Loading Executable [%s]: FAIL (File Not Found)\n", line.path);
  } else if (moduleType == 3) {
    std::fprintf(stderr, "\nqvrunfb: ERROR : Must load dynamic application [%s] via dynhost.out\n", line.path);
  } else {
    cruntimeInit();
    status = qvmanDSPLoad(device, kQvLoadAtSdramBase, line.path);
    if (status != statusSuccess) {
      std::fprintf(stderr, "\nqvrunfb : ERROR : qvmanDSPLoad (%s) failed [0x%x](%s) \n", line.path, status,
                   qvmanGetErrorString(status));
    } else {
      CRunTimeParams params{kCRunTimeGiveExitSignal, nullptr, 1, 2, &exitSignal,
                            static_cast<std::int32_t>(line.dspNumber)};
      CRunTimeContext* context = nullptr;
      const std::int32_t programArgc = static_cast<std::int32_t>(line.programArgs.size() - 1);
      if (cruntimeCreate(static_cast<std::int32_t>(line.dspNumber), programArgc, line.programArgs.data(), &params,
                         &context) != 1) {
        std::fprintf(stderr, "\nqvrunfb : cruntimeCreate() : FAILED \n");
      } else if ((status = qvmanDSPStart(device)) != statusSuccess) {
        std::fprintf(stderr, "\nqvrunfb: ERROR : qvmanDSPStart failed [0x%x](%s)\n", status,
                     qvmanGetErrorString(status));
        cruntimeDestroy(context, &exitCode);
      } else {
        waitForExit(&exitSignal);
        qvmanDSPStop(device);
        cruntimeDestroy(context, &exitCode);
      }
    }
    cruntimeExit();
    CloseTarget(device);
    qvmanDSPClose(device);
  }
  sem_destroy(&exitSignal);
  return exitCode & 0xFF;
}
