// The core and the target runtime: start, stop and reset with the program released wherever it
// waits; the boot record through the core; and the stand-in programs making real remote calls to a
// small host server, in both byte orders.
#include "qvsim/core.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "boot_image.h"
#include "qv_tempfile.h"
#include "qvsim/target_runtime.h"
#include "sim_support.h"
#include "test_server.h"

namespace {

using namespace simtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The heap area of the boot record runs from sdramBase + kHeap up to sdramBase + kStack. With an
// SDRAM base of 0x10000000 that is 0x10010000 to 0x10080000, the heap_start and stack_start that
// the sysinfo program prints below.
constexpr std::uint32_t kHeap = 0x10000, kStack = 0x80000;  // offsets of the heap area in SDRAM

// A record with plausible machine values for the simulator's configuration.
qvsim::BootRecord record(const qvsim::Config& c, std::uint32_t parameter = 0) {
  // Every address comes from the configuration, so the record fits whatever SDRAM the simulator
  // has. beginMem to endMem spans all of it: base 0x10000000 and size 0x100000 give endMem
  // 0x10100000, as sysinfo prints.
  qvsim::BootRecord r;
  r.heapStart = c.sdramBase + kHeap;
  r.stackStart = c.sdramBase + kStack;
  r.beginMem = c.sdramBase;
  r.endMem = c.sdramBase + c.sdramSize;
  r.clockFreq = 178750000;
  r.mmioBase = c.mmioBase;
  r.nodeNumber = 0;
  r.numberOfNodes = 1;
  r.hostType = 5;
  // The parameter reaches the program unchanged. The exit program returns it as its exit code, so
  // 0xFFFFFFFF arrives as -1, and sysinfo prints it as a hex word.
  r.parameter = parameter;
  return r;
}

// Puts a boot image for program into the SDRAM through the host's window.
void load(Sim& sim, const std::string& program, std::uint32_t parameter = 0,
          qvsim::BootLayout layout = qvsim::BootLayout::Raw) {
  // The image is built in the configured byte order and copied to offset 0 of the host's SDRAM
  // window. That window is the simulator's SDRAM, so the core finds the boot record at the start
  // of SDRAM when it starts.
  const qvsim::Config& c = sim.driver().config();
  ImagePlan plan;
  plan.record = record(c, parameter);
  plan.name = program;
  plan.layout = layout;
  const std::vector<std::uint8_t> image = bootImage(plan, c.sdramBase, c.endian);
  std::memcpy(sim.hostSdram(), image.data(), image.size());
}

// Polls every 2 ms and returns false once the deadline has passed with the condition still false.
// The condition is checked before the deadline each time, so one that turns true at the deadline
// still counts.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The word is preset to 99 so that a reply that leaves the block untouched cannot pass for a real
// state. A failed status is recorded by EXPECT_EQ, and the word is still returned.
std::uint32_t state(Sim& sim, std::uint32_t device) {
  WordBlock b{99, device, 99};
  EXPECT_EQ(status(sim.fd, kReqDSPGetStatus, b), statusSuccess);
  return b.word;
}

// ---------------------------------------------------------------------------------------------
// Start, stop, reset

TEST(Core, StartStopAndResetEndAHangingProgramInOrder) {
  // One loaded image serves both rounds, so a core that was stopped or reset must start the same
  // program again.
  Sim sim;
  load(sim, "hang");
  const std::uint32_t dev = sim.openDevice();
  // The first round ends the hanging program with a stop, the second with a reset, and both must
  // leave the core stopped.
  for (std::uint32_t ending : {kReqDSPStop, kReqDSPReset}) {
    SCOPED_TRACE(ending == kReqDSPStop ? "stop" : "reset");
    ASSERT_EQ(sim.simple(kReqDSPStart, dev), statusSuccess);
    EXPECT_EQ(state(sim, dev), qvsim::kStateRunning);
    // A start on a core that is already running is refused and must not disturb the running
    // program.
    EXPECT_EQ(sim.simple(kReqDSPStart, dev), statusIncorrectParameter) << "already running";
    // The pause lets the program reach its endless wait, so the ending request has to release a
    // running program rather than one that never began.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sim.device().core().finished());
    const auto before = Clock::now();
    EXPECT_EQ(sim.simple(ending, dev), statusSuccess);
    // The bound shows that the stop released the program and did not wait for it to end by itself,
    // which a hanging program never does.
    EXPECT_LT(Clock::now() - before, 2s);
    EXPECT_TRUE(sim.device().core().finished()) << "the program was released and joined";
    EXPECT_EQ(state(sim, dev), qvsim::kStateStopped);
    EXPECT_EQ(sim.simple(ending, dev), statusSuccess) << "a stopped core stops again";
  }
}

// A program blocked in a remote call (no server answers), or in the wait for its event, or posting
// to a full mailbox, is released by a stop.
TEST(Core, StopReleasesAProgramWhereverItWaits) {
  // Each case chooses the place where the program waits when the stop arrives.
  struct Case {
    const char* what;
    const char* program;
    bool server;     // a server answers, and the event "QV_FB" exists
    int unanswered;  // without a server: messages already in the mailbox to the host; -1: no channel
  };
  // With kMailboxDepth unanswered messages the mailbox to the host is already full, so the
  // program's first post blocks. With -1 no "CRunTime" channel is created before the start.
  const Case cases[] = {
      {"remote call without an answer", "hello", false, 0},
      {"post to a full mailbox", "hello", false, int(qvsim::kMailboxDepth)},
      {"event wait", "display", true, 0},
      {"no channel yet", "args", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sim sim;
    load(sim, c.program);
    const std::uint32_t dev = sim.openDevice();
    std::optional<TestServer> server;
    std::uint32_t channel = 0;
    // The event is created with synchronisation object 0 before the start, so the display program
    // can find it.
    if (c.server) {
      server.emplace(sim, std::vector<std::string>{"display"});
      ASSERT_EQ(sim.create(kReqEventCreate, dev, "QV_FB", 0), statusSuccess);
    } else if (c.unanswered >= 0) {
      // The messages are posted from the coprocessor's side, so they fill the mailbox towards the
      // host, which the program's own request uses.
      ASSERT_EQ(sim.create(kReqMessageCreate, dev, "CRunTime", 0, &channel), statusSuccess);
      for (int i = 0; i < c.unanswered; ++i) sim.device().targetPost(channel, packetOf(i));
    }
    ASSERT_EQ(sim.simple(kReqDSPStart, dev), statusSuccess);
    if (c.server) {
      // The display program prints its options only after its remote calls have been answered, so
      // this output means it has gone on to wait for its event.
      EXPECT_EQ(server->waitOutput("display:\n"), "display:\n");
    } else if (c.unanswered == 0) {
      // The host takes the program's request out of the mailbox but never answers it, which leaves
      // the program waiting for a reply.
      EXPECT_TRUE(waitUntil([&] {
        qvsim::Packet p{};
        return sim.receive(channel, &p) == statusSuccess;
      })) << "the request was posted";
    }
    // The pause gives the program time to settle in its wait, so the check on finished() is made
    // against a program that is really blocked.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sim.device().core().finished());
    EXPECT_EQ(sim.simple(kReqDSPStop, dev), statusSuccess);
    EXPECT_TRUE(sim.device().core().finished());
    if (server) {
      // A zero wait only looks at what the server has already seen. No exit means the stop
      // released the program instead of the program ending.
      EXPECT_FALSE(server->waitExit(0ms)) << "released, not exited";
    }
  }
}

// In each case the core prints one line on standard error and its thread ends. The device still
// reports itself as running, and the server sees no request.
TEST(Core, WithoutARunnableProgramTheCoreSaysWhyAndNeverExits) {
  struct Case {
    const char* what;
    std::function<void(Sim&)> prepare;
    const char* message;
  };
  const Case cases[] = {
      {"no record", [](Sim&) {},
       "qvsim: device 0: no boot record at the start of SDRAM (0x10000000); the core stops\n"},
      {"unknown program", [](Sim& s) { load(s, "frobnicate"); },
       "qvsim: device 0: the boot record names no known program: \"frobnicate\"; the core stops\n"},
      {"an executable of the other byte order",
       [](Sim& s) {
         // The image is built with byte order 0 (big-endian) while the default simulator is
         // little-endian. The expected message shows that the record is not recognised either.
         ImagePlan plan;
         plan.record = record(s.driver().config());
         plan.name = "hello";
         const std::vector<std::uint8_t> image = bootImage(plan, s.driver().config().sdramBase, 0);
         std::memcpy(s.hostSdram(), image.data(), image.size());
         // The load notice itself succeeds. The byte-order mismatch shows only as the first line
         // of the expected message.
         LoadNoticeBlock notice{99, s.openDevice(), 2, 6, 3};
         EXPECT_EQ(status(s.fd, kReqDSPLoad, notice), statusSuccess);
       },
       "qvsim: device 0: the loaded executable is big-endian, the simulated coprocessor little-endian ([Simulator] "
       "Endian)\nqvsim: device 0: no boot record at the start of SDRAM (0x10000000); the core stops\n"},
      {"heap area outside SDRAM",
       [](Sim& s) {
         load(s, "hello");
         // Overwrites the record's stack start with 0x10200000, which lies past the end of SDRAM.
         // The heap area runs up to the stack start, so the message names 0x10010000 to
         // 0x10200000.
         putWord(s.hostSdram() + qvsim::boot::kStackStart, 0x10000000 + 0x200000, 1);
       },
       "qvsim: device 0: program \"hello\": the heap area 0x10010000 to 0x10200000 of the boot record is not an "
       "area of at least 256 bytes inside SDRAM\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sim sim;
    TestServer server(sim);
    c.prepare(sim);
    const std::uint32_t dev = sim.openDevice();
    // Standard error is captured before the start because the core thread prints its message while
    // starting.
    testing::internal::CaptureStderr();
    ASSERT_EQ(sim.simple(kReqDSPStart, dev), statusSuccess);
    // Waiting until the core has finished makes sure its message is complete before the capture is
    // read.
    EXPECT_TRUE(waitUntil([&] { return sim.device().core().finished(); }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    // The core's thread has ended, but the device state only changes when the host sends a stop.
    EXPECT_EQ(state(sim, dev), qvsim::kStateRunning) << "until the host stops it";
    EXPECT_EQ(server.requests(), 0u);
    EXPECT_FALSE(server.waitExit(0ms));
    EXPECT_EQ(sim.simple(kReqDSPStop, dev), statusSuccess);
  }
}

// ---------------------------------------------------------------------------------------------
// The stand-in programs against the test server

TEST(Programs, RunAgainstAHostServerInBothByteOrders) {
  std::string longText;
  // 700 numbered lines make a file of several kilobytes, long enough that cat has to read it more
  // than once.
  for (int i = 0; i < 700; ++i) longText += "line " + std::to_string(i) + "\n";  // more than one read
  qvtest::TempFile file(std::vector<std::uint8_t>(longText.begin(), longText.end()));
  // These are the values record() gives for smallConfig with parameter 9, printed one per line
  // with addresses and the parameter as hex words.
  const std::string sysinfo =
      "heap_start 0x10010000\nstack_start 0x10080000\nbegin_mem 0x10000000\nend_mem 0x10100000\n"
      "clock_freq 178750000\nmmio_base 0xefe00000\nnode_number 0\nnumber_of_nodes 1\nhost_type 5\n"
      "parameter 0x00000009\n";
  struct Case {
    const char* program;
    std::vector<std::string> arguments;
    std::uint32_t parameter;
    std::string out;
    std::int32_t exitCode;
    std::string err;
  };
  // args prints each argument on a line and exits with the count: four arguments give 4, and the
  // empty one gives an empty line. An exit parameter of 0xFFFFFFFF comes back as the signed value
  // -1. "error 2" is the host's error number for a missing file.
  const Case cases[] = {
      {"hello", {"hello.out"}, 0, "Hello from the simulated coprocessor\n", 0, ""},
      {"args", {"prog.out", "-w720", "two words", ""}, 0, "prog.out\n-w720\ntwo words\n\n", 4, ""},
      {"args", {}, 0, "", 0, ""},
      {"exit", {}, 42, "", 42, ""},
      {"exit", {}, 0xFFFFFFFF, "", -1, ""},
      {"cat", {"cat.out", file.path()}, 0, longText, 0, ""},
      {"cat", {"cat.out", "/nonexistent/file"}, 0, "", 1, "cat: cannot open /nonexistent/file (error 2)\n"},
      {"cat", {"cat.out"}, 0, "", 2, "cat: no file named\n"},
      {"sysinfo", {}, 9, sysinfo, 0, ""},
  };
  // Endian value 1 is little-endian and 0 is big-endian, as the trace text spells out. Every case
  // runs in both.
  for (std::uint32_t endian : {1u, 0u})
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.program << " with " << c.arguments.size() << " arguments, "
                                      << (endian == 1 ? "little" : "big") << "-endian");
      // Each case gets a fresh simulator and server, so no state from one program's run carries
      // over to the next.
      Sim sim(smallConfig(1, endian));
      load(sim, c.program, c.parameter);
      TestServer server(sim, c.arguments);
      const std::uint32_t dev = sim.openDevice();
      ASSERT_EQ(sim.simple(kReqDSPStart, dev), statusSuccess);
      // waitExit returns the code the program sent in its exit request, and out and err hold what
      // it wrote to descriptors 1 and 2.
      EXPECT_EQ(server.waitExit(), c.exitCode);
      EXPECT_EQ(server.out(), c.out);
      EXPECT_EQ(server.err(), c.err);
      // The server sees the exit request before the core's thread ends, so the test waits for the
      // thread instead of checking it at once.
      EXPECT_TRUE(waitUntil([&] { return sim.device().core().finished(); })) << "the program ends after its exit";
      EXPECT_EQ(sim.simple(kReqDSPStop, dev), statusSuccess);
    }
}

// The display stand-in: its options, then the event "QV_FB", signalled from a signal handler as the
// runner does on an interrupt.
std::uint32_t gEvent = 0;
// Set by the test before the handler is installed, because a signal handler can only reach its
// data through globals.
int gFd = -1;
// Sends the event-signal request straight through the backend's ioctl, with a driver call whose
// first two fields are 0. The result is not checked here; the program exiting is the evidence.
void signalEvent(int) {
  SimpleBlock block{99, gEvent};
  ControlRequest request{kReqEventSignal, &block};
  DriverCall call{0, 0, &request};
  qvsimBackend()->ioctl(gFd, kQvDriverRequest, &call);
}

TEST(Programs, DisplayWaitsForItsEventSignalledFromAHandler) {
  Sim sim;
  load(sim, "display");
  // The first argument is the program's path, and the display program prints only the options
  // after it.
  TestServer server(sim, {"/dos/mips/quorvex/v3_fb_qv.out", "-w720", "-h480", "-y1", "-n", "-s", "-d"});
  const std::uint32_t dev = sim.openDevice();
  const std::uint32_t sync = sim.createSync();
  // The handle goes into gEvent before the handler is installed, so any later SIGUSR2 signals the
  // live event.
  ASSERT_EQ(sim.create(kReqEventCreate, dev, "QV_FB", sync, &gEvent), statusSuccess);
  gFd = sim.fd;
  // The previous action is saved so that it can be restored once the signal is no longer needed.
  struct sigaction action {
  }, previous{};
  action.sa_handler = signalEvent;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR2, &action, &previous);

  ASSERT_EQ(sim.simple(kReqDSPStart, dev), statusSuccess);
  const std::string options = "display: -w720 -h480 -y1 -n -s -d\n";
  EXPECT_EQ(server.waitOutput(options), options);
  // 100 ms without an exit after the options were printed shows that the program is waiting for
  // the event.
  EXPECT_FALSE(server.waitExit(100ms)) << "waits for the event";
  // raise runs the handler on this thread before it returns, so the event is signalled before the
  // next wait begins.
  raise(SIGUSR2);
  EXPECT_EQ(server.waitExit(), 0);
  EXPECT_EQ(server.out(), options + "display: stopping\n");
  // The old handler is restored before the stop, so a later SIGUSR2 does not touch an event that
  // is about to be destroyed.
  sigaction(SIGUSR2, &previous, nullptr);
  EXPECT_EQ(sim.simple(kReqDSPStop, dev), statusSuccess);
  EXPECT_EQ(sim.simple(kReqEventDestroy, gEvent), statusSuccess);
}

// ---------------------------------------------------------------------------------------------
// The wire form of a request, seen by the server

TEST(TargetRuntime, RequestBlocksAndMessagesInTheCoprocessorsByteOrder) {
  for (std::uint32_t endian : {1u, 0u}) {
    SCOPED_TRACE(endian == 1 ? "little-endian" : "big-endian");
    Sim sim(smallConfig(1, endian));
    TestServer server(sim);
    const qvsim::Config& c = sim.driver().config();
    // The runtime is driven directly from the test thread, taking the part of the core's thread,
    // so its calls can be inspected one by one.
    qvsim::TargetRuntime runtime(sim.device(), record(c));  // on this thread: the core's part

    // The test server answers code 13 as unsupported with error 89. The seven arguments are the A0
    // to A6 words of the block.
    const qvsim::TargetRuntime::Reply reply = runtime.call(13, {0x01020304, 5, 6, 7, 8, 9, 0xA0B0C0D0});
    EXPECT_EQ(reply.status, qvsim::rpcblock::kUnsupported);
    EXPECT_EQ(reply.error, 89);
    const TestServer::Seen seen = server.lastSeen();
    // The block is 84 bytes. It holds the status at offset 8, the code at 12 and A0 to A6 as words
    // from 56, so A6 is at 56 + 6 × 4 = 80.
    ASSERT_EQ(seen.block.size(), 84u);
    // The message carries only the block's SDRAM address in its first word, in the coprocessor's
    // byte order, and every other byte is zero.
    const std::uint32_t block = getWord(seen.message.data(), endian);
    // The block must lie inside the heap area of the record, between the heap start and the stack
    // start.
    EXPECT_GE(block, c.sdramBase + kHeap) << "the block lies in the heap area";
    EXPECT_LT(block + 84, c.sdramBase + kStack);
    for (std::size_t i = 4; i < seen.message.size(); ++i) EXPECT_EQ(seen.message[i], 0) << "message byte " << i;
    EXPECT_EQ(getWord(&seen.block[12], endian), 13u) << "code";
    EXPECT_EQ(getWord(&seen.block[56], endian), 0x01020304u) << "A0";
    EXPECT_EQ(getWord(&seen.block[80], endian), 0xA0B0C0D0u) << "A6";
    EXPECT_EQ(getWord(&seen.block[8], endian), 0u) << "status";

    // Calls with failures report the host's error number; successes leave it alone.
    EXPECT_EQ(runtime.open("/nonexistent", qvsim::oflags::kReadOnly), -1);
    // A failed open returns -1 and leaves the host's errno for a missing path.
    EXPECT_EQ(runtime.error(), ENOENT);
    EXPECT_EQ(runtime.write(7, "x"), -1);
    EXPECT_EQ(runtime.error(), EBADF);
    EXPECT_EQ(runtime.write(1, "ok"), 2);
    // The successful write returns its byte count and keeps the EBADF from the failed write before
    // it.
    EXPECT_EQ(runtime.error(), EBADF);
    EXPECT_EQ(server.out(), "ok");
    // The allocation mark is back at the heap start, so each block taken during a call was
    // released after it.
    EXPECT_EQ(runtime.mark(), c.sdramBase + kHeap) << "every call gave its memory back";
  }
}

}  // namespace
