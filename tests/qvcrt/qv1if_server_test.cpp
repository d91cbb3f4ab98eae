// The message servers against a driver whose coprocessor side the test plays: one message per
// coprocessor per wake-up, the status word while a request is served, the stop protocol with four
// threads, registration (twice, refused, after an exit request) and removal while a request is in
// progress. Requests are real blocks served by the dispatcher; the read and exit handlers are the
// test's, so that a request can be held inside the host.
#include "qvcrt/qv1if.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "fake_driver.h"
#include "qvcrt/convert.h"
#include "qvcrt/cruntime.h"

namespace {

using namespace std::chrono_literals;
using fake::FakeDriver;
using fake::Packet;

// Request codes passed to fake::requestAt: kTime needs no host call, kRead reaches heldRead,
// kArgSizes has its reply read back at offsets 56 and 60, and kExit reaches recordExit.
constexpr std::uint32_t kTime = 11, kRead = 3, kArgSizes = 16, kExit = 18;

// The test's read handler waits while the gate is closed; the exit handler records its calls.
struct Gate {
  // Guards every field below; heldRead and recordExit run on server threads while the test reads
  // the same fields.
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  int inside = 0;
  int hostDescriptor = -1;  // when set, reads read it: a host call that may block
  // Node id and code of each exit call, in call order; cleared in TearDown and after each check so
  // every test starts empty.
  std::vector<std::pair<int, int>> exits;

  // No notification is needed here: only reopening has to wake a reader held in heldRead.
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
  }
  void open() {
    std::lock_guard lock(mutex);
    closed = false;
    // notify_all wakes both heldRead calls waiting for the gate to open and any waitInside caller.
    changed.notify_all();
  }
  // Returns false after five seconds so an ASSERT fails instead of hanging; the predicate is an
  // exact match, so it is true only while exactly n reads are inside.
  bool waitInside(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return inside == n; });
  }
};
// A global because the handlers are plain function pointers given to QV1IF_init, with no context
// argument to carry it.
Gate gate;

// Holds the test's reads until it goes (declared after the driver, so it opens before the servers stop).
struct HeldReads {
  HeldReads() { gate.close(); }
  // Opening in the destructor releases a held read even when an ASSERT leaves the test early, so
  // the servers can still be stopped.
  ~HeldReads() { gate.open(); }
};

// Counts itself inside and notifies before blocking, so waitInside sees the read arrive; the gate
// path reads nothing and returns 0, while the host path returns what ::read returns.
int heldRead(int, void* buffer, int count) {
  std::unique_lock lock(gate.mutex);
  ++gate.inside;
  gate.changed.notify_all();
  int result = 0;
  if (gate.hostDescriptor >= 0) {
    // The lock is dropped around ::read so the test and recordExit can take the mutex while the
    // read blocks for good.
    lock.unlock();
    result = static_cast<int>(::read(gate.hostDescriptor, buffer, static_cast<std::size_t>(count)));
    lock.lock();
  } else {
    gate.changed.wait(lock, [] { return !gate.closed; });
  }
  --gate.inside;
  return result;
}

int recordExit(int nodeId, int code) {
  std::lock_guard lock(gate.mutex);
  gate.exits.emplace_back(nodeId, code);
  return 0;
}

// Only the read and exit slots are the test's; the other handlers are the library's. endian passes
// through unchanged, and the tests treat a return of 1 as success.
int initServers(int endian) {
  return QV1IF_init(OpenFunc, OpenDLLFunc, CloseFunc, heldRead, WriteFunc, LseekFunc, IsattyFunc, FstatFunc,
                    FcntlFunc, StatFunc, recordExit, endian);
}

const char* const kArgs[] = {"prog", "a"};

// delta maps the coprocessor address kSdramBase onto the fake memory of device n, and the window
// is kSdramBase to kSdramBase + kSdramSize; node id and coprocessor number are both n, since a
// mismatch is refused.
int registerNode(std::uint32_t n, const char* const* argv = kArgs, std::int32_t argc = 2) {
  const auto delta = static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(fake::sdramOf(n)) - fake::kSdramBase);
  return QV1IF_add_node_info(n, argc, argv, 0, 1, 2, delta, fake::kSdramBase, fake::kSdramBase + fake::kSdramSize, n);
}

// The status word sits 8 bytes into the block at offset; the tests expect 0 before the block is
// taken, 2 while it is served and 1 once answered.
std::uint32_t status(FakeDriver& d, unsigned device, std::uint32_t offset, bool sameOrder) {
  return fake::getWord(d.sdram(device) + offset + 8, sameOrder);
}

class Servers : public ::testing::Test {
 protected:
  void TearDown() override {
    // Opening first lets a held read finish, so QV1IF_term can join every thread; a stop already
    // made by the test is harmless, as a second stop touches nothing.
    gate.open();
    QV1IF_term();
    gate.exits.clear();
  }

  // Servers for devices coprocessors, each with a program registered, all four threads waiting.
  void serve(FakeDriver& d, unsigned devices, bool sameOrder) {
    ASSERT_EQ(initServers(sameOrder ? 1 : 0), 1);
    for (unsigned n = 0; n < devices; ++n) ASSERT_EQ(registerNode(n), 1);
    ASSERT_EQ(QV1IF_start_serving(), 1);
    // Waiting until every thread waits on the driver ensures a later post is seen by a waiting
    // thread rather than raced.
    ASSERT_TRUE(d.waitFor([&] { return d.waiting() == kQv1ifServerThreads; }));
  }
};

struct Order {
  const char* name;
  bool same;
};
constexpr Order kOrders[] = {{"host byte order", true}, {"other byte order", false}};

// ---------------------------------------------------------------------------------------------
// Serving

TEST_F(Servers, OneWakeUpTakesAtMostOneMessagePerCoprocessor) {
  // Each byte order gets its own driver and servers, and QV1IF_term at the end of the pass lets
  // the next init start from stopped servers.
  for (const Order& order : kOrders) {
    SCOPED_TRACE(order.name);
    FakeDriver d(2);
    serve(d, 2, order.same);
    const Packet first = fake::requestAt(d, 0, 0x100, kTime, {}, order.same);
    const Packet second = fake::requestAt(d, 0, 0x200, kTime, {}, order.same);
    const Packet other = fake::requestAt(d, 1, 0x100, kTime, {}, order.same);
    // Posting with false and then signalling once puts all three messages in place before a single
    // wake-up.
    ASSERT_TRUE(d.post(0, first, false));
    ASSERT_TRUE(d.post(0, second, false));
    ASSERT_TRUE(d.post(1, other, false));

    d.signalServers();
    // Waiting for every thread to go idle as well ensures the whole first wake-up has ended before
    // the statuses are read.
    ASSERT_TRUE(d.waitFor([&] { return d.replies(1).size() == 1 && d.idle(kQv1ifServerThreads); }));
    EXPECT_EQ(d.replies(0), std::vector<Packet>{first}) << "the message goes back verbatim";
    EXPECT_EQ(d.replies(1), std::vector<Packet>{other});
    EXPECT_EQ(status(d, 0, 0x100, order.same), 1u);
    EXPECT_EQ(status(d, 0, 0x200, order.same), 0u) << "the second message waits for the next wake-up";

    d.signalServers();
    ASSERT_TRUE(d.waitFor([&] { return d.replies(0).size() == 2; }));
    EXPECT_EQ(d.replies(0)[1], second);
    EXPECT_EQ(status(d, 0, 0x200, order.same), 1u);
    EXPECT_EQ(d.replies(1).size(), 1u);
    QV1IF_term();
  }
}

TEST_F(Servers, ABlockIsMarkedTwoInTheHostsByteOrderWhileItIsServed) {
  for (const Order& order : kOrders) {
    SCOPED_TRACE(order.name);
    FakeDriver d;
    serve(d, 1, order.same);
    HeldReads held;
    // The read request lands in heldRead, which keeps the block in service until the gate opens.
    ASSERT_TRUE(d.post(0, fake::requestAt(d, 0, 0x100, kRead, {0, 0, fake::kSdramBase + 0x400, 16}, order.same)));
    ASSERT_TRUE(gate.waitInside(1));
    std::uint32_t marked;
    // Read raw rather than through getWord: the mark is 2 in the host's order in both passes,
    // while the final status follows the configured order.
    std::memcpy(&marked, d.sdram() + 0x100 + 8, 4);
    EXPECT_EQ(marked, 2u);
    EXPECT_TRUE(d.replies(0).empty()) << "no reply before the request is served";
    gate.open();
    ASSERT_TRUE(d.waitFor([&] { return d.replies(0).size() == 1; }));
    EXPECT_EQ(status(d, 0, 0x100, order.same), 1u);
    QV1IF_term();
  }
}

TEST_F(Servers, AMessageNamingMemoryOutsideTheWindowIsAnsweredAndNothingIsWritten) {
  FakeDriver d;
  serve(d, 1, true);
  // A packet whose only non-zero word is an address 40 bytes before the end of the window.
  Packet outside{};
  const std::uint32_t address = fake::kSdramBase + fake::kSdramSize - 40;  // the block would cross the end
  std::memcpy(outside.data(), &address, 4);
  ASSERT_TRUE(d.post(0, outside));
  ASSERT_TRUE(d.waitFor([&] { return d.replies(0).size() == 1; }));
  // The reply still comes, but the 40 bytes at the end of the fake memory stay zero.
  for (std::uint32_t i = fake::kSdramSize - 40; i < fake::kSdramSize; ++i) EXPECT_EQ(d.sdram()[i], 0) << i;
}

// ---------------------------------------------------------------------------------------------
// Stopping

TEST_F(Servers, OneSignalStopsFourThreadsOneAfterAnother) {
  struct Case {
    const char* what;
    bool oneBusy;  // one thread is inside a request when the stop comes
  };
  for (const Case& c : {Case{"all four waiting", false}, Case{"one inside a request", true}}) {
    SCOPED_TRACE(c.what);
    FakeDriver d;
    serve(d, 1, true);
    // Held only in the busy case; the open below releases it before the stop is awaited.
    std::optional<HeldReads> held;
    if (c.oneBusy) {
      held.emplace();
      ASSERT_TRUE(d.post(0, fake::requestAt(d, 0, 0x100, kRead, {0, 0, fake::kSdramBase + 0x400, 16}, true)));
      ASSERT_TRUE(gate.waitInside(1));
      // The other three threads must be idle so the stop starts with exactly one thread inside a
      // request.
      ASSERT_TRUE(d.waitFor([&] { return d.idle(kQv1ifServerThreads - 1); }));
    }
    const int signalsBefore = d.signals();
    // The stop runs on its own thread so the test can watch it wait for the held read.
    auto stopped = std::async(std::launch::async, [] { QV1IF_term(); });
    if (c.oneBusy) {
      // Still running after 100 ms shows that the stop joins the busy thread rather than leaving
      // it behind.
      EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "the busy thread is joined";
      gate.open();
    }
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(QV1IF_servers_running(), 0);
    EXPECT_EQ(d.waiting(), 0);
    // One signal from the stop itself, then one more per thread.
    EXPECT_EQ(d.signals() - signalsBefore, 1 + kQv1ifServerThreads) << "the stop's signal and one per thread";
    EXPECT_EQ(d.waitsEndedByDelete(), 0) << "every thread left on a signal, none on the deletion";
    EXPECT_TRUE(d.syncDeleted());

    const int signalsAfter = d.signals();
    QV1IF_term();
    EXPECT_EQ(d.signals(), signalsAfter) << "a second stop touches nothing";
  }
}

// A program never taken out of service whose read waits in the host for good (a pipe no one
// writes): the stop interrupts the read instead of waiting for it.
TEST_F(Servers, AStopInterruptsARequestBlockedInTheHost) {
  FakeDriver d;
  serve(d, 1, true);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // The read end of a pipe whose write end stays open, so the read blocks in the host until that
  // end is closed.
  gate.hostDescriptor = ends[0];
  ASSERT_TRUE(d.post(0, fake::requestAt(d, 0, 0x100, kRead, {0, 0, fake::kSdramBase + 0x400, 16}, true)));
  ASSERT_TRUE(gate.waitInside(1));
  auto stopped = std::async(std::launch::async, [] { QV1IF_term(); });
  const bool ended = stopped.wait_for(10s) == std::future_status::ready;
  close(ends[1]);  // should the stop wait for the read, the end of the pipe releases it
  stopped.wait();
  close(ends[0]);
  // Reset so reads in later tests wait on the gate again instead of on a closed descriptor.
  gate.hostDescriptor = -1;
  EXPECT_TRUE(ended) << "the stop waited for a read blocked in the host";
  EXPECT_EQ(QV1IF_servers_running(), 0);
}

TEST_F(Servers, StartingTwiceKeepsFourThreads) {
  FakeDriver d;
  serve(d, 1, true);
  // A second start succeeds without adding threads.
  EXPECT_EQ(QV1IF_start_serving(), 1);
  EXPECT_EQ(QV1IF_servers_running(), kQv1ifServerThreads);
  QV1IF_term();
  EXPECT_EQ(d.waiting(), 0);
  EXPECT_EQ(d.waitsEndedByDelete(), 0);
}

// ---------------------------------------------------------------------------------------------
// Initialisation and registration

TEST_F(Servers, InitSetsTheByteOrderSwitchFromTheConfiguredValue) {
  FakeDriver d;
  // Only the value 1 sets gSameEndian; 0, 2 and -1 all clear it.
  for (auto [endian, same] : {std::pair{1, 1}, std::pair{0, 0}, std::pair{2, 0}, std::pair{-1, 0}}) {
    SCOPED_TRACE(endian);
    ASSERT_EQ(initServers(endian), 1);
    EXPECT_EQ(gSameEndian, same);
    QV1IF_term();
  }
}

TEST_F(Servers, InitWithoutASynchronisationObjectFailsWithItsMessage) {
  FakeDriver d;
  // Makes the fake driver refuse the synchronisation object, so init fails and prints its message.
  d.refuseSyncCreate = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(initServers(1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "QV1IF_init: qvmanSyncObjCreate() FAILED\n");
  EXPECT_EQ(registerNode(0), 0) << "nothing to register with";
  EXPECT_EQ(QV1IF_start_serving(), 0);
}

TEST_F(Servers, RegisteringTheSameCoprocessorTwiceLeavesTheFirstRegistration) {
  FakeDriver d;
  serve(d, 1, true);
  const char* const other[] = {"other", "x", "y"};
  // The duplicate is refused, and no second channel is created for it.
  EXPECT_EQ(registerNode(0, other, 3), 0);
  EXPECT_EQ(d.channelsCreated(), 1);
  ASSERT_TRUE(d.post(0, fake::requestAt(d, 0, 0x100, kArgSizes, {}, true)));
  ASSERT_TRUE(d.waitFor([&] { return d.replies(0).size() == 1; }));
  // The reply still carries the first registration's argument count.
  EXPECT_EQ(fake::getWord(d.sdram() + 0x100 + 56, true), 2u) << "the first program's argument count";
  EXPECT_EQ(fake::getWord(d.sdram() + 0x100 + 60, true), 7u) << "\"prog\" and \"a\" with their NULs";
}

TEST_F(Servers, RegistrationIsRefusedWhereTheServersCouldNotServeIt) {
  FakeDriver d(2);
  ASSERT_EQ(initServers(1), 1);
  const auto delta = static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(fake::sdramOf(0)) - fake::kSdramBase);
  struct Case {
    const char* what;
    std::uint32_t nodeId, dspNumber;
  };
  // Each of these is refused before any channel is made, as the check after the loop shows.
  for (const Case& c : {Case{"node id differs from the coprocessor number", 1, 0},
                        Case{"coprocessor not present", 2, 2}, Case{"coprocessor number beyond the table", 40, 40}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(QV1IF_add_node_info(c.nodeId, 2, kArgs, 0, 1, 2, delta, fake::kSdramBase,
                                  fake::kSdramBase + fake::kSdramSize, c.dspNumber),
              0);
  }
  EXPECT_EQ(d.channelsCreated(), 0);
  // A refused message object makes registration fail; the retry after it shows nothing of the
  // failed attempt remains.
  d.refuseMessageCreate = true;
  EXPECT_EQ(registerNode(0), 0);
  d.refuseMessageCreate = false;
  EXPECT_EQ(registerNode(0), 1) << "a failed attempt leaves the coprocessor free";
}

// ---------------------------------------------------------------------------------------------
// Leaving service

TEST_F(Servers, AnExitRequestRemovesTheProgramBeforeItsCodeIsReported) {
  // Both devices are tried so that removing either one is seen to leave the other served.
  for (std::uint32_t device : {0u, 1u}) {
    SCOPED_TRACE(device);
    FakeDriver d(2);
    serve(d, 2, true);
    ASSERT_TRUE(d.post(device, fake::requestAt(d, device, 0x100, kExit, {7}, true)));
    ASSERT_TRUE(d.waitFor([&] { return d.failedSends() == 1; })) << "the reply goes to the destroyed channel";
    {
      std::lock_guard lock(gate.mutex);
      // The exit handler got the device's node id and the code 7 from the request.
      EXPECT_EQ(gate.exits, (std::vector<std::pair<int, int>>{{int(device), 7}}));
      gate.exits.clear();
    }
    EXPECT_FALSE(d.channelLive(device));
    EXPECT_TRUE(d.channelLive(1 - device)) << "the other program is still served";
    EXPECT_EQ(RPCServ_get_node_info(device), nullptr);
    // The destroyed channel no longer accepts messages.
    EXPECT_FALSE(d.post(device, fake::requestAt(d, device, 0x200, kTime, {}, true)));

    QV1IF_remove_node_info(device);  // nothing left to do
    ASSERT_EQ(registerNode(device), 1) << "the coprocessor can be served again";
    ASSERT_TRUE(d.post(device, fake::requestAt(d, device, 0x200, kTime, {}, true)));
    ASSERT_TRUE(d.waitFor([&] { return d.replies(device).size() == 1; }));
    QV1IF_term();
  }
}

TEST_F(Servers, RemovalWaitsForTheRequestInProgressAndTakesNoMore) {
  FakeDriver d;
  serve(d, 1, true);
  HeldReads held;
  ASSERT_TRUE(d.post(0, fake::requestAt(d, 0, 0x100, kRead, {0, 0, fake::kSdramBase + 0x400, 16}, true)));
  ASSERT_TRUE(gate.waitInside(1));

  // Run on its own thread; still pending after 200 ms shows removal waits for the read in
  // progress.
  auto removed = std::async(std::launch::async, [] { QV1IF_remove_node_info(0); });
  EXPECT_EQ(removed.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(d.channelLive(0));
  // A message that arrives now wakes a thread, which leaves it where it is.
  ASSERT_TRUE(d.post(0, fake::requestAt(d, 0, 0x200, kTime, {}, true)));
  // Three idle threads show the woken thread went back to waiting while the held read stays
  // inside.
  ASSERT_TRUE(d.waitFor([&] { return d.idle(kQv1ifServerThreads - 1); }));
  gate.open();
  ASSERT_EQ(removed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(d.replies(0).size(), 1u) << "the request in progress was answered before the channel went";
  // Status 0 means the message at 0x200 was never taken.
  EXPECT_EQ(status(d, 0, 0x200, true), 0u) << "the waiting message was not taken";
  EXPECT_FALSE(d.channelLive(0));
  EXPECT_EQ(RPCServ_get_node_info(0), nullptr);
}

}  // namespace
