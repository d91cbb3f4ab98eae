// The C runtime service: StripCR, the handlers on console handles with and without a program's
// context, registration and its refusals, the exit code and the exit signal, reads after the service
// is taken down, the configured library directory, and destruction waiting for a handler that still
// uses the context. A program is registered on a test driver (fake_driver.h), whose coprocessor side
// the tests play where a request has to travel through the servers.
#include "qvcrt/cruntime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>

#include "fake_driver.h"
#include "qvcrt/library_path.h"
#include "qvcrt/rpcserv.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// StripCR

TEST(StripCR, RemovesOnlyTheCarriageReturnsThatPrecedeALineFeed) {
  // Each case runs StripCR on a copy of in with the given length and compares the first bytes of
  // the result, as many as the returned length, with out.
  struct Case {
    std::string in;
    int length;  // bytes given; the rest of in lies beyond and stays as it is
    std::string out;
  };
  // Worked case: for "a\r\n" with length 2, StripCR sees only "a\r", so no LF follows the CR
  // within the length, the CR stays and the length stays 2.
  const Case cases[] = {
      {"a\r\nb\r\n", 6, "a\nb\n"},
      {"a\rb", 3, "a\rb"},          // a lone CR stays
      {"ab\r", 3, "ab\r"},          // so does one at the very end
      {"a\r\r\n", 4, "a\r\n"},      // only the CR right before the LF goes
      {"a\r\n", 2, "a\r"},          // the LF lies beyond the length
      {"\r\n\r\n", 4, "\n\n"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    // All cases run in one test, so the trace labels a failure with the input and its length.
    SCOPED_TRACE(testing::PrintToString(c.in) + " / " + std::to_string(c.length));
    // StripCR works in place and takes the length by pointer, shortening it by one for each CR it
    // drops: "a\r\nb\r\n" goes from 6 to 4.
    std::string buffer = c.in;
    int length = c.length;
    StripCR(buffer.data(), &length);
    // Only the bytes within the new length are compared; whatever StripCR leaves beyond them is
    // not checked.
    EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(length)), c.out);
  }
}

// ---------------------------------------------------------------------------------------------
// Console handles of a node with no program

TEST(ConsoleHandles, WithoutAContextReadAndWriteNothingAndAreNoTerminals) {
  // No program is registered in this test (cruntimeInit is never called), so console kinds 0 to 2
  // and the ordinary kind 5 alike must behave as having no context, on any node.
  for (std::uint32_t kind : {0u, 1u, 2u, 5u}) {
    for (std::uint32_t node : {3u, 12u, 31u}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + ", node " + std::to_string(node));
      const int handle = cruntimeConsoleHandle(kind, node);
      // The buffer is preset so the next check proves the read left it untouched, not only that it
      // returned 0.
      char buffer[8] = "unread";
      EXPECT_EQ(ReadFunc(handle, buffer, sizeof buffer), 0);
      EXPECT_STREQ(buffer, "unread");
      EXPECT_EQ(WriteFunc(handle, "text", 4), 0);
      EXPECT_EQ(IsattyFunc(handle), 0);
      EXPECT_EQ(LseekFunc(handle, 0, SEEK_SET), -1);
      struct stat record;
      // Filling the record with 0xAB and keeping a copy lets the test prove FstatFunc returns 0
      // without writing any field.
      std::memset(&record, 0xAB, sizeof record);
      const struct stat before = record;
      EXPECT_EQ(FstatFunc(handle, &record), 0);
      EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0) << "the record is untouched";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A registered program

// A configuration under a temporary system root: the byte order and node 0's library directory.
class Service : public ::testing::Test {
 protected:
  // QV_SYSROOT must point at the temporary root before cruntimeInit so the service reads this
  // qvman.ini; the previous value is kept so TearDown can restore it.
  void SetUp() override {
    qvtest::makeDirs(root_ / "etc");
    qvtest::makeDirs(root_ / "libs/el");
    qvtest::writeFile(root_ / "etc/qvman.ini",
                      "[QVMAN]\nDefaultEndianess=1\n[DLLPath]\n0=" + (root_ / "libs") + "\n");
    const char* old = std::getenv("QV_SYSROOT");
    if (old != nullptr) savedRoot_ = old;
    hadRoot_ = old != nullptr;
    setenv("QV_SYSROOT", root_.path().c_str(), 1);
    // The exit semaphore starts at zero, so signalCount reports exactly the posts made while a
    // program was registered.
    ASSERT_EQ(sem_init(&exitSignal_, 0, 0), 0);
    ASSERT_EQ(cruntimeInit(), 1);
  }
  // A context left by a test is destroyed before cruntimeExit; then QV_SYSROOT is restored, or
  // removed if it was unset before SetUp.
  void TearDown() override {
    if (context_ != nullptr) cruntimeDestroy(context_, nullptr);
    cruntimeExit();
    sem_destroy(&exitSignal_);
    if (hadRoot_) {
      setenv("QV_SYSROOT", savedRoot_.c_str(), 1);
    } else {
      unsetenv("QV_SYSROOT");
    }
  }

  // Builds the parameters with the handles 1 and 2, the fixture's exit semaphore and node id 0,
  // which matches coprocessor 0 used by create.
  CRunTimeParams params(std::uint32_t flags = kCRunTimeGiveExitSignal, FILE* input = nullptr) {
    return CRunTimeParams{flags, input, 1, 2, &exitSignal_, 0};
  }
  // Registers the program of node 0; the fixture destroys it unless the test does.
  void create(const CRunTimeParams& p) {
    // cruntimeCreate returns 1 on success and hands the context out through its last argument;
    // argc 2 matches kArgs.
    ASSERT_EQ(cruntimeCreate(0, 2, kArgs, &p, &context_), 1);
    ASSERT_NE(context_, nullptr);
  }
  // Returns what cruntimeDestroy reports: 1 when the program reported an exit, with the code
  // written through code. Clearing context_ keeps TearDown from destroying it a second time.
  int destroy(std::int32_t* code) {
    const int exited = cruntimeDestroy(context_, code);
    context_ = nullptr;
    return exited;
  }
  // Stays -1 if sem_getvalue fails, which no expected count can match.
  int signalCount() {
    int value = -1;
    sem_getvalue(&exitSignal_, &value);
    return value;
  }

  static constexpr const char* kArgs[] = {"prog", "a"};
  fake::FakeDriver driver_;  // before the service: it must outlive the server threads
  qvtest::TempDir root_;
  std::string savedRoot_;
  bool hadRoot_ = false;
  sem_t exitSignal_;
  CRunTimeContext* context_ = nullptr;
};

// Both ends start at -1 so the destructor closes only the descriptors pipe actually created.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  int fd[2] = {-1, -1};
};

// Each read returns at most one line, with its CRLF turned into LF: "ok\r\n" comes back as 3
// bytes, "ok\n".
TEST_F(Service, ConsoleInputGivesLinesWithCRLFTurnedIntoLF) {
  char text[] = "ok\r\nsecond line\n";
  FILE* input = fmemopen(text, std::strlen(text), "r");
  ASSERT_NE(input, nullptr);
  create(params(kCRunTimeGiveExitSignal, input));
  const int handle = cruntimeConsoleHandle(kConsoleInput, 0);
  char buffer[64];
  EXPECT_EQ(ReadFunc(handle, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "ok\n");
  // With count 7 only 6 bytes come back, so "second" is returned and " line\n" is left for the
  // next read.
  EXPECT_EQ(ReadFunc(handle, buffer, 7), 6) << "at most count - 1 bytes";
  EXPECT_EQ(std::string(buffer, 6), "second");
  EXPECT_EQ(ReadFunc(handle, buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), " line\n");
  EXPECT_EQ(ReadFunc(handle, buffer, sizeof buffer), 0) << "end of input";
  EXPECT_EQ(RPCServ_get_node_info(0)->stdinHandle, handle) << "\"/dev/stdin\" is the console input";
  // The program is taken down before its input stream is closed, so no handler is still reading
  // the stream when fclose runs.
  destroy(nullptr);
  fclose(input);
}

// A muted console reads 0 and registers the kind 0 handle as "/dev/stdin"; without a stream, or
// with kCRunTimeNoConsole, the handle value goes to the host's read, which fails with EBADF, and 0
// is registered. No case reads the stream.
TEST_F(Service, ConsoleInputOptionsDecideWhatAReadSees) {
  struct Case {
    const char* what;
    std::uint32_t flags;
    bool stream;
    int result;
    int error;              // when result is -1
    std::int32_t stdinHandle;  // registered for "/dev/stdin"
  };
  const Case cases[] = {
      {"muted console", kCRunTimeMuteConsole, true, 0, 0, cruntimeConsoleHandle(0, 0)},
      {"no stream: the handle itself reaches read", 0, false, -1, EBADF, 0},
      {"no console: the stream is dropped", kCRunTimeNoConsole, true, -1, EBADF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char text[] = "line\n";
    // The stream is opened even when it is not passed, so the ftell check always has a stream to
    // look at.
    FILE* input = fmemopen(text, std::strlen(text), "r");
    ASSERT_NE(input, nullptr);
    create(params(c.flags, c.stream ? input : nullptr));
    char buffer[16];
    // errno is cleared so a value left over from an earlier case cannot satisfy the EBADF check.
    errno = 0;
    EXPECT_EQ(ReadFunc(cruntimeConsoleHandle(kConsoleInput, 0), buffer, sizeof buffer), c.result);
    if (c.result == -1) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(ftell(input), 0) << "the stream is not read";
    EXPECT_EQ(RPCServ_get_node_info(0)->stdinHandle, c.stdinHandle);
    destroy(nullptr);
    fclose(input);
  }
}

// The handles 41 and 42 given in the parameters are ignored: the node information and the context
// both get 1 and 2.
TEST_F(Service, NoConsoleForcesTheHostsStandardHandles) {
  CRunTimeParams p = params(kCRunTimeNoConsole);
  p.stdoutHandle = 41;
  p.stderrHandle = 42;
  create(p);
  const NodeInfo* node = RPCServ_get_node_info(0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->stdoutHandle, 1);
  EXPECT_EQ(node->stderrHandle, 2);
  EXPECT_EQ(cruntimeContext(0)->stdoutHandle, 1);
}

// Every console kind of a registered program reports a character device of size 512, is a terminal
// and cannot seek (ESPIPE); writes to output and error return 0.
TEST_F(Service, ConsoleStreamsOfAProgramAreCharacterDevicesThatTakeNoWrites) {
  create(params());
  for (std::uint32_t kind : {kConsoleInput, kConsoleOutput, kConsoleError}) {
    SCOPED_TRACE(kind);
    const int handle = cruntimeConsoleHandle(kind, 0);
    struct stat record{};
    EXPECT_EQ(FstatFunc(handle, &record), 0);
    EXPECT_EQ(record.st_mode, static_cast<mode_t>(S_IFCHR));
    EXPECT_EQ(record.st_size, 512);
    EXPECT_EQ(IsattyFunc(handle), 1);
    errno = 0;
    EXPECT_EQ(LseekFunc(handle, 0, SEEK_SET), -1);
    EXPECT_EQ(errno, ESPIPE);
    if (kind != kConsoleInput) {
      EXPECT_EQ(WriteFunc(handle, "0123456789", 10), 0);
    }
  }
  // Kinds 3 to 7 are ordinary handles: the value reaches the host's calls, which refuse it.
  const int other = cruntimeConsoleHandle(5, 0);
  struct stat record{};
  errno = 0;
  EXPECT_EQ(FstatFunc(other, &record), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(WriteFunc(other, "x", 1), -1);
  EXPECT_EQ(IsattyFunc(other), 0);
}

// 10 bytes are written and 4 read, so 6 ("456789") stay in the pipe; the read after destroy still
// returns 0, and once a new program is registered the same 6 bytes are read.
TEST_F(Service, OrdinaryHandlesReachTheHostAndReadsEndWhenTheServiceGoes) {
  create(params());
  Pipe p;
  EXPECT_EQ(WriteFunc(p.fd[1], "0123456789", 10), 10);
  char buffer[16];
  EXPECT_EQ(ReadFunc(p.fd[0], buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  destroy(nullptr);
  EXPECT_EQ(ReadFunc(p.fd[0], buffer, sizeof buffer), 0) << "the service is being taken down";
  create(params());
  EXPECT_EQ(ReadFunc(p.fd[0], buffer, sizeof buffer), 6) << "a new program reads again";
}

// A second ExitCodeFunc must not raise the signal to 2. A program destroyed without reporting an
// exit makes destroy return 0 and overwrite code (preset to 99) with -1.
TEST_F(Service, TheExitCodeAndTheExitSignal) {
  struct Case {
    const char* what;
    std::uint32_t flags;
    bool exits;
    int signals;  // count of the exit signal afterwards
    int exited;
    std::int32_t code;
  };
  const Case cases[] = {
      {"exit with the signal asked for", kCRunTimeGiveExitSignal, true, 1, 1, 3},
      {"exit without it", 0, true, 0, 1, 3},
      {"stopped before its exit", kCRunTimeGiveExitSignal, false, 0, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    create(params(c.flags));
    if (c.exits) {
      EXPECT_EQ(ExitCodeFunc(0, 3), 0);
      EXPECT_EQ(ExitCodeFunc(0, 3), 0);  // the signal counts to one at most
    }
    EXPECT_EQ(signalCount(), c.signals);
    std::int32_t code = 99;
    EXPECT_EQ(destroy(&code), c.exited);
    EXPECT_EQ(code, c.code);
    // Drains the semaphore so the next case starts again from a count of zero.
    while (sem_trywait(&exitSignal_) == 0) {
    }
  }
  // After the loop no program is registered, so node 0, a negative node and node 10 are all
  // ignored and ExitCodeFunc still returns 0.
  EXPECT_EQ(ExitCodeFunc(0, 5), 0) << "a node without a program is ignored";
  EXPECT_EQ(ExitCodeFunc(-1, 5), 0);
  EXPECT_EQ(ExitCodeFunc(10, 5), 0);
}

TEST_F(Service, AnExitRequestThroughTheServersGivesTheSignalAndTheCode) {
  create(params());
  // Writes a request block with code 18 and first argument 3 at SDRAM offset 0x100 of device 0 in
  // the host's byte order, and posts the message announcing it with a signal.
  ASSERT_TRUE(driver_.post(0, fake::requestAt(driver_, 0, 0x100, 18, {3}, true)));
  timespec deadline{};
  // sem_timedwait takes an absolute deadline on CLOCK_REALTIME, so the limit is now plus 5 s.
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 5;
  ASSERT_EQ(sem_timedwait(&exitSignal_, &deadline), 0);
  EXPECT_FALSE(driver_.channelLive(0)) << "removed from service before the code was reported";
  EXPECT_EQ(RPCServ_get_node_info(0), nullptr);
  std::int32_t code = 0;
  EXPECT_EQ(destroy(&code), 1);
  EXPECT_EQ(code, 3);
}

// Each refused cruntimeCreate returns 0, leaves result at its marker and changes no table entry;
// "coprocessor not present" fails because the driver has one device, so coprocessor 1 is out of
// range.
TEST_F(Service, RefusedRegistrationsLeaveTheTableAsItWas) {
  create(params());
  struct Case {
    const char* what;
    std::int32_t dspNumber, nodeId;
  };
  const Case cases[] = {
      {"node id 10", 0, 10},
      {"negative node id", 0, -1},
      {"node id already in use", 0, 0},
      {"node id not the coprocessor's number", 0, 1},
      {"coprocessor not present", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CRunTimeParams p = params();
    p.nodeId = c.nodeId;
    // A marker value that is only compared, never dereferenced, so a written result shows up as a
    // change.
    CRunTimeContext* result = reinterpret_cast<CRunTimeContext*>(0x1234);
    EXPECT_EQ(cruntimeCreate(c.dspNumber, 2, kArgs, &p, &result), 0);
    EXPECT_EQ(result, reinterpret_cast<CRunTimeContext*>(0x1234)) << "no context handed out";
    EXPECT_EQ(cruntimeContext(0), context_);
    for (std::int32_t n = 1; n < kCRunTimeMaxNodes; ++n) EXPECT_EQ(cruntimeContext(n), nullptr) << n;
  }
  EXPECT_EQ(RPCServ_get_node_info(0)->argc, 2) << "the first program is still registered";
}

TEST_F(Service, AFailedRegistrationReleasesWhatItTook) {
  // The driver then answers channel creation with statusObjectAllocFail, so registration fails
  // after the device has been opened.
  driver_.refuseMessageCreate = true;
  CRunTimeParams p = params();
  CRunTimeContext* result = nullptr;
  EXPECT_EQ(cruntimeCreate(0, 2, kArgs, &p, &result), 0);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(cruntimeContext(0), nullptr);
  cruntimeExit();
  // Zero open device handles shows the failed registration closed the device it had opened.
  EXPECT_EQ(driver_.openDeviceHandles(), 0);
  driver_.refuseMessageCreate = false;
  ASSERT_EQ(cruntimeInit(), 1);
  create(params());
}

TEST_F(Service, TheConfiguredLibraryDirectoryJoinsTheSearch) {
  qvtest::writeFile(root_ / "libs/el/codec.lib", "little");
  // Before any program is registered the configured directory is not searched, so the file is not
  // found.
  EXPECT_EQ(OpenDll_open_dll("codec.lib", std::fopen, 1), OpenDll_failed());
  create(params());
  FILE* library = OpenDll_open_dll("codec.lib", std::fopen, 1);
  ASSERT_NE(library, OpenDll_failed());
  char text[16] = {};
  EXPECT_EQ(std::fread(text, 1, sizeof text - 1, library), 6u);
  EXPECT_STREQ(text, "little");
  std::fclose(library);
  // The directory is taken out of the search so it does not carry over to later tests in the
  // process.
  OpenDll_remove_dll_path((root_ / "libs").c_str());
}

// An input stream whose first read announces itself and then waits until the test lets it give a line.
struct HeldInput {
  std::mutex mutex;
  std::condition_variable changed;
  bool reading = false, released = false;

  // Marks itself as reading and wakes the test, then blocks until released; it gives "late\r\n",
  // or fewer bytes when size is smaller.
  static ssize_t read(void* cookie, char* buffer, std::size_t size) {
    auto* self = static_cast<HeldInput*>(cookie);
    std::unique_lock lock(self->mutex);
    self->reading = true;
    self->changed.notify_all();
    self->changed.wait(lock, [&] { return self->released; });
    const char line[] = "late\r\n";
    const std::size_t n = std::min(size, sizeof line - 1);
    std::memcpy(buffer, line, n);
    self->released = false;  // the next read waits again, and gives the end
    return static_cast<ssize_t>(n);
  }
  // Only a read function is given, so the stream can only be read.
  FILE* open() { return fopencookie(this, "r", cookie_io_functions_t{HeldInput::read, nullptr, nullptr, nullptr}); }
};

// A console read is started on its own thread and held inside the stream; destroy, started next,
// must not finish until the read is released. The read then returns 5 bytes, "late\n", the CR
// stripped from "late\r\n".
TEST_F(Service, DestroyWaitsForAHandlerThatStillUsesTheContext) {
  HeldInput held;
  FILE* input = held.open();
  ASSERT_NE(input, nullptr);
  create(params(kCRunTimeGiveExitSignal, input));
  char buffer[32] = {};
  auto reading = std::async(std::launch::async, [&] {
    return ReadFunc(cruntimeConsoleHandle(kConsoleInput, 0), buffer, sizeof buffer);
  });
  {
    std::unique_lock lock(held.mutex);
    ASSERT_TRUE(held.changed.wait_for(lock, 5s, [&] { return held.reading; }));
  }
  auto destroyed = std::async(std::launch::async, [&] { return destroy(nullptr); });
  // A fixed 100 ms probe: destroy must still be waiting while the handler holds the context.
  EXPECT_EQ(destroyed.wait_for(100ms), std::future_status::timeout);
  {
    std::lock_guard lock(held.mutex);
    held.released = true;
    held.changed.notify_all();
  }
  EXPECT_EQ(reading.get(), 5);
  EXPECT_EQ(std::string(buffer, 5), "late\n");
  EXPECT_EQ(destroyed.wait_for(5s), std::future_status::ready);
  fclose(input);
}

}  // namespace
