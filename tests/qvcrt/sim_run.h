// Running a stand-in program of the simulated coprocessor under the runtime service, the way the
// runner does: device opened, service initialised, a boot image put into SDRAM, the program
// registered with its arguments and the service started, the coprocessor started, the exit signal
// awaited (or a time limit), the coprocessor stopped, the program destroyed, the service ended.
//
// The process talks to the simulator through the manager client (QV_DRIVER=sim) under a temporary
// system root whose configuration gives two simulated coprocessors and the byte order
// (DefaultEndianess, which the simulator's Endian follows). One configuration per test program:
// the client maps a device's windows once per process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "qvcrt/cruntime.h"
#include "qvcrt/rpcserv.h"
#include "qvman32/config.h"
#include "qvman32/objects.h"
#include "qvman32/qvman.h"
#include "qvsim/backend.h"
#include "qvsim/boot_record.h"
#include "test_support.h"

namespace simrun {

constexpr std::uint32_t kSdramBase = 0x10000000;
constexpr std::uint32_t kSdramSize = 0x100000;
constexpr std::uint32_t kHeap = 0x10000, kStack = 0x80000;  // the program's heap area, from the SDRAM base
constexpr std::uint32_t kNameOffset = 0x80;

// The simulator and the client, set up once for the process with the given byte order.
inline void setUpOnce(int defaultEndianess) {
  static qvtest::TempDir root;
  static const bool ready = [&] {
    qvtest::makeDirs(root / "etc");
    qvtest::writeFile(root / "etc/qvman.ini",
                      "[QVMAN]\nDefaultEndianess=" + std::to_string(defaultEndianess) +
                          "\n[Simulator]\nDevices=2\nSDRAMSize=" + std::to_string(kSdramSize) +
                          "\nMMIOSize=0x10000\n");
    setenv("QV_SYSROOT", root.path().c_str(), 1);
    setenv("QV_DRIVER", "sim", 1);
    qvsimRegisterBackend();
    return Init_QVMan_API_Lib() == 1;
  }();
  ASSERT_TRUE(ready);
}

// A file of the test that the program's standard output or error is written to.
class Capture {
 public:
  Capture() {
    char pattern[] = "/tmp/qvcrt-out.XXXXXX";
    fd_ = mkstemp(pattern);
    EXPECT_GE(fd_, 0);
    path_ = pattern;
  }
  ~Capture() {
    close(fd_);
    unlink(path_.c_str());
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  int fd() const { return fd_; }
  std::string text() const { return qvtest::readFile(path_); }

 private:
  int fd_ = -1;
  std::string path_;
};

struct Program {
  std::string name;                    // the stand-in program the boot record names
  std::vector<std::string> arguments;  // argument 0 first
  std::uint32_t parameter = 0;
};

// Puts the boot image of program into the SDRAM of the device, through the host's window.
inline void load(std::uint32_t device, const Program& program) {
  DeviceInfo info{};
  ASSERT_EQ(qvmanDSPGetInfo(device, &info), statusSuccess);
  auto* sdram = reinterpret_cast<std::uint8_t*>(info.sdramAddress);
  std::memset(sdram, 0, 0x1000);
  std::int32_t endian = 1;
  qvmanGetRegValue("QVMAN", "DefaultEndianess", &endian, 1);
  qvsim::BootRecord r;
  r.nameAddress = info.sdramPhysical + kNameOffset;
  r.heapStart = info.sdramPhysical + kHeap;
  r.stackStart = info.sdramPhysical + kStack;
  r.beginMem = info.sdramPhysical;
  r.endMem = info.sdramPhysical + info.sdramLength;
  r.clockFreq = 178750000;
  r.mmioBase = info.mmioPhysical;
  r.nodeNumber = info.deviceNumber;
  r.numberOfNodes = 1;
  r.hostType = 5;
  r.parameter = program.parameter;
  const auto record = qvsim::encodeBootRecord(r, static_cast<std::uint32_t>(endian));
  std::memcpy(sdram, record.data(), record.size());
  std::memcpy(sdram + kNameOffset, program.name.c_str(), program.name.size() + 1);
}

struct Outcome {
  bool signalled = false;  // the exit signal was given within the time limit
  int exited = -1;         // cruntimeDestroy's result
  std::int32_t code = 0;   // the exit code it handed back
  std::string out, err;    // what the program wrote to its standard output and error
};

// One program on each listed coprocessor (node id = coprocessor number), all served at once. Each
// has its own exit signal; the run waits for every one of them up to the limit.
inline std::vector<Outcome> runAll(const std::vector<Program>& programs,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const std::size_t n = programs.size();
  std::vector<Outcome> outcomes(n);
  std::vector<std::uint32_t> devices(n, 0);
  std::vector<sem_t> signals(n);
  std::vector<std::unique_ptr<Capture>> outs, errs;
  std::vector<std::vector<const char*>> argvs(n);
  std::vector<CRunTimeContext*> contexts(n, nullptr);

  EXPECT_EQ(cruntimeInit(), 1);
  for (std::size_t i = 0; i < n; ++i) {
    const auto number = static_cast<std::uint32_t>(i);
    EXPECT_EQ(qvmanDSPOpen(number, &devices[i]), statusSuccess);
    load(devices[i], programs[i]);
    sem_init(&signals[i], 0, 0);
    outs.push_back(std::make_unique<Capture>());
    errs.push_back(std::make_unique<Capture>());
    for (const std::string& a : programs[i].arguments) argvs[i].push_back(a.c_str());
    const CRunTimeParams params{kCRunTimeGiveExitSignal, nullptr, outs[i]->fd(), errs[i]->fd(), &signals[i],
                                static_cast<std::int32_t>(number)};
    EXPECT_EQ(cruntimeCreate(static_cast<std::int32_t>(number), static_cast<std::int32_t>(argvs[i].size()),
                             argvs[i].data(), &params, &contexts[i]),
              1);
  }
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(qvmanDSPStart(devices[i]), statusSuccess);

  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  const auto ms = limit.count();
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (ms % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  for (std::size_t i = 0; i < n; ++i) {
    int r;
    while ((r = sem_timedwait(&signals[i], &deadline)) != 0 && errno == EINTR) {
    }
    outcomes[i].signalled = r == 0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    qvmanDSPStop(devices[i]);
    outcomes[i].exited = cruntimeDestroy(contexts[i], &outcomes[i].code);
  }
  cruntimeExit();
  for (std::size_t i = 0; i < n; ++i) {
    qvmanDSPClose(devices[i]);
    sem_destroy(&signals[i]);
    outcomes[i].out = outs[i]->text();
    outcomes[i].err = errs[i]->text();
  }
  return outcomes;
}

inline Outcome run(const Program& program, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return runAll({program}, limit).front();
}

}  // namespace simrun
