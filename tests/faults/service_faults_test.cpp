// Faults while the runtime service serves four programs on four simulated coprocessors at once: a
// program stopped in the middle of a request, a program told to end, a program whose output device
// is full, request blocks that point outside the program's SDRAM window, and programs that hold all
// four server threads in host calls that never return. Nothing may hang or crash, the other
// programs keep being served, what was written before a fault stays written, and every program
// ends with the right outcome.
//
// The coprocessors are big-endian (DefaultEndianess=0), so every word crosses in the other byte
// order. The test reads and writes a program's memory as the coprocessor sees it (the simulator's
// own view of SDRAM, or a view of the test's own), never through the host's window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../qvcrt/sim_run.h"
#include "qvcrt/qv1if.h"
#include "qvman32/objects.h"
#include "qvsim/device.h"
#include "qvsim/target_runtime.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace rpc = qvsim::rpc;

constexpr unsigned kDevices = 4;
// Error numbers as a program receives them.
constexpr std::uint32_t kWireEFAULT = 14, kWireENOSPC = 28;
constexpr std::uint32_t kServing = 2;  // the host's "being served" mark, in the host's byte order
// Socket requests (the remote call protocol's numbering) and the values a program passes.
constexpr std::uint32_t kSocket = 38, kAccept = 39, kBind = 40, kListen = 44;
constexpr std::uint32_t kAfInet = 2, kSockStream = 1;

void setUpOnce() {
  static qvtest::TempDir root;
  static const bool ready = [] {
    qvtest::makeDirs(root / "etc");
    qvtest::writeFile(root / "etc/qvman.ini", "[QVMAN]\nDefaultEndianess=0\n[Simulator]\nDevices=" +
                                                  std::to_string(kDevices) + "\nSDRAMSize=" +
                                                  std::to_string(simrun::kSdramSize) + "\nMMIOSize=0x10000\n");
    setenv("QV_SYSROOT", root.path().c_str(), 1);
    setenv("QV_DRIVER", "sim", 1);
    qvsimRegisterBackend();
    return Init_QVMan_API_Lib() == 1;
  }();
  ASSERT_TRUE(ready);
}

// Big-endian words of the coprocessor's memory.
std::uint32_t deviceWord(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void putDeviceWord(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24), p[1] = std::uint8_t(v >> 16), p[2] = std::uint8_t(v >> 8), p[3] = std::uint8_t(v);
}

// A request block as the coprocessor writes it: the code and A0..A6, status and error 0, every other
// byte `fill`.
void putRequest(std::uint8_t* block, std::uint32_t code, const std::array<std::uint32_t, 7>& args,
                std::uint8_t fill = 0) {
  std::memset(block, fill, qvsim::rpcblock::kSize);
  putDeviceWord(block + qvsim::rpcblock::kStatus, 0);
  putDeviceWord(block + qvsim::rpcblock::kError, 0);
  putDeviceWord(block + qvsim::rpcblock::kCode, code);
  for (std::size_t i = 0; i < args.size(); ++i) putDeviceWord(block + qvsim::rpcblock::kA0 + 4 * i, args[i]);
}

qvsim::Device& simDevice(unsigned n) { return qvsim::currentDriver()->device(n); }

// A read-only view of coprocessor n's SDRAM of the test's own, as an observer on the bus would have
// it (the program and the host write it through their own mappings while the test looks).
const std::uint8_t* observe(unsigned n) {
  static std::array<const std::uint8_t*, kDevices> views{};
  if (views[n] == nullptr) {
    void* view = mmap(nullptr, simDevice(n).sdramSize(), PROT_READ, MAP_SHARED, simDevice(n).sdramFile(), 0);
    EXPECT_NE(view, MAP_FAILED);
    views[n] = view == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(view);
  }
  return views[n];
}

// Whether the host is serving a request with this code for the program on coprocessor n: a block in
// its heap area carries the "being served" mark.
bool inFlight(unsigned n, std::uint32_t code) {
  const std::uint8_t* sdram = observe(n);
  if (sdram == nullptr) return false;
  for (std::uint32_t at = simrun::kHeap; at < simrun::kHeap + 0x2000; at += 8) {
    std::uint32_t status;
    std::memcpy(&status, sdram + at + qvsim::rpcblock::kStatus, 4);
    if (status == kServing && deviceWord(sdram + at + qvsim::rpcblock::kCode) == code) return true;
  }
  return false;
}

// Calls its action once if it is not disarmed (destroyed) within the limit.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds limit, std::function<void()> action)
      : thread_([this, limit, action = std::move(action)] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return disarmed_; })) {
            fired_ = true;
            action();
          }
        }) {}
  ~Watchdog() { disarm(); }
  // Stops the watch; true when the action had to be called.
  bool disarm() {
    {
      std::lock_guard lock(mutex_);
      disarmed_ = true;
    }
    done_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool disarmed_ = false, fired_ = false;
  std::thread thread_;
};

// Polls until the condition holds or the limit passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What the dispatcher answered, as the trace sees each served block.
struct Served {
  std::uint32_t node, code;
  std::int32_t result;
  std::uint32_t error;
};
std::mutex gServedLock;
std::vector<Served> gServed;

void recordServed(const RPCServ_TraceRecord& r) {
  std::lock_guard hold(gServedLock);
  if (gServed.size() < 100000)
    gServed.push_back({r.nodeId, deviceWord(r.block + qvsim::rpcblock::kCode),
                       static_cast<std::int32_t>(deviceWord(r.block + qvsim::rpcblock::kA0)),
                       deviceWord(r.block + qvsim::rpcblock::kError)});
}

std::vector<Served> served(std::uint32_t node, std::uint32_t code) {
  std::lock_guard hold(gServedLock);
  std::vector<Served> found;
  for (const Served& s : gServed)
    if (s.node == node && s.code == code) found.push_back(s);
  return found;
}

// The runtime service with up to four programs, each on the coprocessor of its index, taken down
// in the destructor if the test has not done so.
class Service {
 public:
  struct Program {
    std::uint32_t device = 0;
    CRunTimeContext* context = nullptr;
    sem_t exitSignal;
    std::vector<std::string> arguments;
    std::vector<const char*> argv;
    std::unique_ptr<simrun::Capture> out, err;
    std::uint32_t eventSync = 0, event = 0;  // "QV_FB", the program's request to end
    bool destroyed = false;
    int exited = -1;
    std::int32_t code = 0;
  };

  Service() {
    {
      std::lock_guard hold(gServedLock);
      gServed.clear();
    }
    RPCServ_set_trace(recordServed);
    EXPECT_EQ(cruntimeInit(), 1);
  }
  ~Service() {
    if (!ended_) end();
    RPCServ_set_trace(nullptr);
  }

  // Registers a program on coprocessor n with its boot image (none with bootImage false: the test
  // plays the program). Its standard output goes to outFd when given, else to a capture.
  void add(unsigned n, const simrun::Program& program, int outFd = -1, bool bootImage = true) {
    Program& p = programs_[n];
    ASSERT_EQ(qvmanDSPOpen(n, &p.device), statusSuccess);
    if (bootImage) simrun::load(p.device, program);
    sem_init(&p.exitSignal, 0, 0);
    p.out = std::make_unique<simrun::Capture>();
    p.err = std::make_unique<simrun::Capture>();
    p.arguments = program.arguments;
    for (const std::string& a : p.arguments) p.argv.push_back(a.c_str());
    ASSERT_EQ(qvmanSyncObjCreate(&p.eventSync), statusSuccess);
    ASSERT_EQ(qvmanEventCreate(p.device, "QV_FB", p.eventSync, 2, &p.event), statusSuccess);
    const CRunTimeParams params{kCRunTimeGiveExitSignal, nullptr, outFd >= 0 ? outFd : p.out->fd(), p.err->fd(),
                                &p.exitSignal, static_cast<std::int32_t>(n)};
    ASSERT_EQ(cruntimeCreate(static_cast<std::int32_t>(n), static_cast<std::int32_t>(p.argv.size()), p.argv.data(),
                             &params, &p.context),
              1);
    used_[n] = true;
  }
  void start(unsigned n) { EXPECT_EQ(qvmanDSPStart(programs_[n].device), statusSuccess); }
  void signalEnd(unsigned n) { EXPECT_EQ(qvmanEventSignal(programs_[n].event), statusSuccess); }
  bool exitSignalled(unsigned n, std::chrono::milliseconds limit = 60s) {
    return eventually([&] { return sem_trywait(&programs_[n].exitSignal) == 0; }, limit);
  }
  // Stops the coprocessor and takes the program out of service, as the runner does.
  void stopAndDestroy(unsigned n) {
    Program& p = programs_[n];
    if (p.destroyed) return;
    qvmanDSPStop(p.device);
    p.exited = cruntimeDestroy(p.context, &p.code);
    p.destroyed = true;
  }
  void end() {
    for (unsigned n = 0; n < kDevices; ++n)
      if (used_[n]) stopAndDestroy(n);
    cruntimeExit();
    for (unsigned n = 0; n < kDevices; ++n) {
      if (!used_[n]) continue;
      Program& p = programs_[n];
      qvmanEventDestroy(p.event);
      qvmanSyncObjDelete(p.eventSync);
      qvmanDSPClose(p.device);
      sem_destroy(&p.exitSignal);
    }
    ended_ = true;
  }
  const Program& operator[](unsigned n) const { return programs_[n]; }

 private:
  std::array<Program, kDevices> programs_;
  std::array<bool, kDevices> used_{};
  bool ended_ = false;
};

class ServiceFaults : public ::testing::Test {
 protected:
  void SetUp() override { setUpOnce(); }
  qvtest::TempDir dir;
};

// Four programs at once: selftest (files, directories and loopback sockets), cat of a pipe that is
// stopped while its read waits in the host, display told to end, and cat of a large file onto a
// full device. The stopped program keeps one server thread until it is taken out of service; the
// others are served by the remaining threads throughout.
TEST_F(ServiceFaults, AStopAnEndAndAFullDeviceAmongFourPrograms) {
  const std::string pipe = dir / "pipe", big = dir / "big.txt", scratch = dir / "scratch";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  qvtest::makeDirs(scratch);
  qvtest::writeFile(big, qvtest::numberedLines(200 * 1024));
  // The test's end of the pipe: opened for reading and writing, so that neither end waits.
  int writer = open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "before the stop\n", 16), 16);
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0) << "no /dev/full";

  Service service;
  service.add(0, {"selftest", {"selftest", scratch}});
  service.add(1, {"cat", {"cat", pipe}});
  service.add(2, {"display", {"display", "-w720"}});
  service.add(3, {"cat", {"cat", big}}, full);
  for (unsigned n = 0; n < kDevices; ++n) service.start(n);

  // The stop: once the pipe's first line has been copied and the next read waits in the host.
  EXPECT_TRUE(eventually([&] { return service[1].out->text() == "before the stop\n" && inFlight(1, rpc::kRead); }))
      << service[1].out->text();
  {
    // A read that never returns would keep the program in service for good: the watchdog ends it
    // with end of file, and the test fails.
    Watchdog watchdog(20s, [&] { close(writer); });
    service.stopAndDestroy(1);
    EXPECT_FALSE(watchdog.disarm()) << "taking the stopped program out of service waited for its read";
  }
  service.signalEnd(2);
  for (unsigned n : {0u, 2u, 3u}) EXPECT_TRUE(service.exitSignalled(n)) << "program " << n;
  service.end();
  close(writer);
  close(full);

  EXPECT_EQ(service[0].exited, 1);
  EXPECT_EQ(service[0].code, 0) << service[0].out->text();
  EXPECT_NE(service[0].out->text().find(", 0 failed\n"), std::string::npos) << service[0].out->text();

  EXPECT_EQ(service[1].exited, 0) << "a stopped program reports no exit";
  EXPECT_EQ(service[1].code, -1);
  EXPECT_EQ(service[1].out->text(), "before the stop\n") << "what was copied before the stop stays";

  EXPECT_EQ(service[2].exited, 1);
  EXPECT_EQ(service[2].code, 0);
  EXPECT_EQ(service[2].out->text(), "display: -w720\ndisplay: stopping\n");

  // The full device: every write is answered with ENOSPC, as the host gave it; cat ignores failed
  // output and ends normally.
  const std::vector<Served> writes = served(3, rpc::kWrite);
  EXPECT_FALSE(writes.empty());
  for (const Served& w : writes) {
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.error, kWireENOSPC);
  }
  EXPECT_EQ(service[3].exited, 1);
  EXPECT_EQ(service[3].code, 0);
}

// A program that sends request blocks lying outside its SDRAM window, or whose addresses point
// outside it, while three programs are served. A block that is not wholly inside the window is
// left alone (the message still comes back); an address or length that leaves the window is
// answered with EFAULT and touches nothing but the block's result, error and status words.
TEST_F(ServiceFaults, RequestsPointingOutsideTheWindowAreRefusedUnderLoad) {
  const std::string big = dir / "big.txt", scratch = dir / "scratch";
  qvtest::makeDirs(scratch);
  const std::string text = qvtest::numberedLines(100 * 1024);
  qvtest::writeFile(big, text);

  Service service;
  service.add(0, {"selftest", {"selftest", scratch}});
  service.add(1, {"cat", {"cat", big}});
  service.add(2, {"args", {"args", "one", "two"}});
  service.add(3, {"hostile", {"hostile", "argument"}}, -1, false);  // the test plays it
  for (unsigned n = 0; n < 3; ++n) service.start(n);

  qvsim::Device& device = simDevice(3);
  const std::uint32_t base = device.sdramBase(), end = base + device.sdramSize();
  std::uint8_t* sdram = device.sdram().data();
  const std::uint32_t block = base + 0x20000, inside = base + 0x21000;
  const std::uint32_t path = inside, buffer = inside + 0x200;
  std::memcpy(sdram + (path - base), "hostile.txt", 12);
  std::memset(sdram + (end - 4 - base), 'x', 4);  // a text without its NUL at the window's end
  const auto output = static_cast<std::uint32_t>(service[3].out->fd());  // its standard output

  struct Case {
    const char* what;
    std::uint32_t block, code;
    std::array<std::uint32_t, 7> args;
    bool answered;   // the block lies in the window: result, error and status are written
    std::int32_t result;
  };
  const Case cases[] = {
      {"block straddling the window's end", end - 40, rpc::kOpen, {0, path, 0x601, 0644}, false, 0},
      {"block past the window", end + 0x1000, rpc::kOpen, {0, path, 0x601, 0644}, false, 0},
      {"block below the window", base - 0x100, rpc::kOpen, {0, path, 0x601, 0644}, false, 0},
      {"block at 0", 0, rpc::kOpen, {0, path, 0x601, 0644}, false, 0},
      {"misaligned block", block + 2, rpc::kOpen, {0, path, 0x601, 0644}, false, 0},
      {"open of a path below the window", block, rpc::kOpen, {0, base - 0x100, 0x601, 0644}, true, -1},
      {"open of a path running off the end", block, rpc::kOpen, {0, end - 4, 0x601, 0644}, true, -1},
      {"read into a buffer past the end", block, rpc::kRead, {0, 0, end - 8, 16}, true, -1},
      {"read of a negative count", block, rpc::kRead, {0, 0, buffer, 0xFFFFFFFF}, true, -1},
      {"write from past the end", block, rpc::kWrite, {0, output, end, 1}, true, -1},
      {"stat record past the end", block, rpc::kStat, {0, path, end - 56}, true, -1},
      {"argument strings past the end", block, rpc::kArgumentStrings, {end - 4}, true, -1},
      {"getenv destination past the end", block, rpc::kGetenv, {end - 8, 16, path}, true, 0},
  };
  device.rearmTarget();  // its core never runs: the test thread waits in its place
  const std::uint32_t channel = device.targetFindChannel("CRunTime");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.answered) putRequest(sdram + (c.block - base), c.code, c.args, 0xEE);
    const std::vector<std::uint8_t> before(device.sdram().begin(), device.sdram().end());
    qvsim::Packet message{};
    putDeviceWord(message.data(), c.block);
    qvsim::Packet reply{};
    {
      Watchdog watchdog(20s, [&] { device.releaseTarget(); });
      try {
        device.targetPost(channel, message);
        reply = device.targetReceive(channel);
      } catch (const qvsim::TargetReleased&) {
      }
      ASSERT_FALSE(watchdog.disarm()) << "no reply";
    }
    EXPECT_EQ(reply, message) << "the message comes back unchanged";
    std::vector<std::uint8_t> after(device.sdram().begin(), device.sdram().end());
    if (c.answered) {
      const std::uint8_t* b = after.data() + (c.block - base);
      EXPECT_EQ(deviceWord(b + qvsim::rpcblock::kStatus), 1u);
      EXPECT_EQ(deviceWord(b + qvsim::rpcblock::kError), kWireEFAULT);
      EXPECT_EQ(static_cast<std::int32_t>(deviceWord(b + qvsim::rpcblock::kA0)), c.result);
      for (std::uint32_t offset : {qvsim::rpcblock::kStatus, qvsim::rpcblock::kError, qvsim::rpcblock::kA0})
        std::memcpy(after.data() + (c.block - base) + offset, before.data() + (c.block - base) + offset, 4);
    }
    EXPECT_TRUE(after == before) << "memory beyond the block's answer words changed";
  }
  EXPECT_FALSE(qvtest::fileExists(scratch + "/hostile.txt"));
  EXPECT_EQ(service[3].out->text(), "") << "nothing was written for the refused write";

  for (unsigned n = 0; n < 3; ++n) EXPECT_TRUE(service.exitSignalled(n)) << "program " << n;
  service.end();
  EXPECT_NE(service[0].out->text().find(", 0 failed\n"), std::string::npos) << service[0].out->text();
  EXPECT_EQ(service[0].code, 0);
  EXPECT_TRUE(service[1].out->text() == text);
  EXPECT_EQ(service[1].code, 0);
  EXPECT_EQ(service[2].out->text(), "args\none\ntwo\n");
  EXPECT_EQ(service[2].code, 3);
  EXPECT_EQ(service[3].exited, 0);
}

// Four programs, each opening a pipe no one ever writes: the opens hold all four server threads.
// The programs are stopped, and the service must still come down.
TEST_F(ServiceFaults, ServiceComesDownWhenEveryServerThreadIsBlocked) {
  std::vector<std::string> pipes;
  for (unsigned n = 0; n < kDevices; ++n) {
    pipes.push_back(dir / ("pipe" + std::to_string(n)));
    ASSERT_EQ(mkfifo(pipes.back().c_str(), 0600), 0);
  }
  Service service;
  for (unsigned n = 0; n < kDevices; ++n) service.add(n, {"cat", {"cat", pipes[n]}});
  for (unsigned n = 0; n < kDevices; ++n) service.start(n);
  for (unsigned n = 0; n < kDevices; ++n) EXPECT_TRUE(eventually([&] { return inFlight(n, rpc::kOpen); })) << n;
  EXPECT_EQ(QV1IF_servers_running(), kQv1ifServerThreads);

  // Should the service wait for the opens for good, the watchdog lets a writer come and go on each
  // pipe: the opens complete and the reads that follow see the end.
  Watchdog watchdog(20s, [&] {
    for (const std::string& p : pipes) close(open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  });
  service.end();
  EXPECT_FALSE(watchdog.disarm()) << "the service waited for requests blocked in the host";
  for (unsigned n = 0; n < kDevices; ++n) {
    EXPECT_EQ(service[n].exited, 0);
    EXPECT_EQ(service[n].code, -1);
    EXPECT_EQ(service[n].out->text(), "");
  }
  EXPECT_EQ(QV1IF_servers_running(), 0);
}

// A program that holds all four server threads in accept on its listening socket and is then
// stopped: taking it out of service must not wait for a connection, and the three programs that
// were waiting behind it are served to their ends afterwards.
TEST_F(ServiceFaults, AProgramHoldingEveryServerThreadInAcceptIsStopped) {
  const std::string big = dir / "big.txt", scratch = dir / "scratch";
  qvtest::makeDirs(scratch);
  const std::string text = qvtest::numberedLines(64 * 1024);
  qvtest::writeFile(big, text);

  Service service;
  service.add(0, {"listener", {"listener"}}, -1, false);  // the test plays it
  service.add(1, {"selftest", {"selftest", scratch}});
  service.add(2, {"cat", {"cat", big}});
  service.add(3, {"args", {"args", "one"}});

  qvsim::Device& device = simDevice(0);
  const std::uint32_t base = device.sdramBase();
  std::uint8_t* sdram = device.sdram().data();
  device.rearmTarget();  // its core never runs: the test thread waits in its place
  const std::uint32_t channel = device.targetFindChannel("CRunTime");
  auto post = [&](std::uint32_t block, std::uint32_t code, const std::array<std::uint32_t, 7>& args) {
    putRequest(sdram + (block - base), code, args);
    qvsim::Packet message{};
    putDeviceWord(message.data(), block);
    device.targetPost(channel, message);
  };
  auto result = [&](std::uint32_t block) {
    return static_cast<std::int32_t>(deviceWord(sdram + (block - base) + qvsim::rpcblock::kA0));
  };
  // One request at a time while the program sets up its socket.
  const std::uint32_t block = base + 0x20000, address = base + 0x21000;
  auto call = [&](std::uint32_t code, const std::array<std::uint32_t, 7>& args) {
    post(block, code, args);
    Watchdog watchdog(20s, [&] { device.releaseTarget(); });
    try {
      device.targetReceive(channel);
    } catch (const qvsim::TargetReleased&) {
    }
    EXPECT_FALSE(watchdog.disarm()) << "no reply to request " << code;
    return result(block);
  };
  const std::int32_t listening = call(kSocket, {0, kAfInet, kSockStream, 0});
  ASSERT_GE(listening, 0);
  sockaddr_in loopback{};  // bind takes the host's layout
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(sdram + (address - base), &loopback, sizeof loopback);
  const auto handle = static_cast<std::uint32_t>(listening);
  ASSERT_EQ(call(kBind, {0, handle, address, sizeof loopback}), 0);
  ASSERT_EQ(call(kListen, {0, handle, 4}), 0);

  // Four accepts at once, one for each server thread.
  std::vector<std::uint32_t> accepts;
  for (std::uint32_t i = 0; i < kQv1ifServerThreads; ++i) {
    accepts.push_back(block + 0x100 * (i + 1));
    post(accepts.back(), kAccept, {0, handle, 0, 0});
  }
  EXPECT_TRUE(eventually([&] {
    for (std::uint32_t a : accepts) {
      std::uint32_t status;
      std::memcpy(&status, sdram + (a - base) + qvsim::rpcblock::kStatus, 4);
      if (status != kServing) return false;
    }
    return true;
  })) << "the accepts do not hold every server thread";
  for (unsigned n = 1; n < kDevices; ++n) service.start(n);

  {
    // Should removal wait for the accepts for good, the watchdog shuts the socket down: they fail.
    Watchdog watchdog(20s, [&] { shutdown(listening, SHUT_RDWR); });
    service.stopAndDestroy(0);
    EXPECT_FALSE(watchdog.disarm()) << "taking the program out of service waited for its accepts";
  }
  for (std::uint32_t a : accepts) EXPECT_EQ(result(a), -1) << "an accept reported a connection";
  for (unsigned n = 1; n < kDevices; ++n) EXPECT_TRUE(service.exitSignalled(n)) << "program " << n;
  service.end();
  close(listening);  // the program's socket stays the host's after the program is gone

  EXPECT_EQ(service[0].exited, 0);
  EXPECT_EQ(service[0].code, -1);
  EXPECT_NE(service[1].out->text().find(", 0 failed\n"), std::string::npos) << service[1].out->text();
  EXPECT_EQ(service[1].code, 0);
  EXPECT_TRUE(service[2].out->text() == text);
  EXPECT_EQ(service[2].code, 0);
  EXPECT_EQ(service[3].out->text(), "args\none\n");
  EXPECT_EQ(service[3].code, 2);
}

}  // namespace
