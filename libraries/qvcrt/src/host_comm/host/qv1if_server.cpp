// The message servers: channels per coprocessor, the four server threads and their stop protocol.
//
// The records of the coprocessors are read by the server threads without a lock. The fields a
// thread reads while the runner's thread may change them (active, the channel handle) are atomic,
// and every visit of a thread to a record is counted in `busy`, so that removing a program can wait
// until no thread is still inside one of its requests. The count is raised before `active` is
// looked at, and removal clears `active` before it looks at the count (both sequentially
// consistent), so a thread either sees the program gone or is waited for.
//
// A request may block in the host for good (an open or read of a pipe no one writes, an accept no
// one connects to). Removal therefore gives the requests of the program a moment to finish and then
// interrupts the threads still serving one of them, again and again until they have returned: each
// thread takes a real-time signal (interruptSignal()) whose handler does nothing and is installed
// without SA_RESTART, so the blocking host call fails with EINTR and the request is answered as
// failed.
#include "qvcrt/qv1if.h"

#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "qvcrt/convert.h"
#include "qvman32/objects.h"
#include "qvman32/qvman.h"

namespace {

struct NodeData {
  std::int32_t dspNumber = 0;
  std::uint32_t dspHandle = 0;              // opened once per coprocessor, closed by QV1IF_term
  std::atomic<std::uint32_t> msgHandle{0};  // the "CRunTime" channel
  std::atomic<std::int32_t> active{0};      // 1 while the program is being served
  std::atomic<std::int32_t> busy{0};        // server threads visiting this record
};

constexpr char kChannelName[] = "CRunTime";
constexpr std::uint32_t kSyncFlags = 2;
constexpr std::uint32_t kStatusOffset = 8;
constexpr std::uint32_t kStatusServing = 2;
// A wait that the driver refuses returns at once; the thread then pauses before it looks again, so
// that a broken object costs polling rather than a spinning processor.
constexpr auto kFailedWaitPause = std::chrono::milliseconds(1);
// Removal: how often it looks at the count of visiting threads, how long the requests of the
// program get before their threads are interrupted, and how often the interruption is repeated.
constexpr auto kIdlePoll = std::chrono::milliseconds(1);
constexpr auto kInterruptGrace = std::chrono::milliseconds(100);
constexpr auto kInterruptRepeat = std::chrono::milliseconds(20);

int interruptSignal() { return SIGRTMIN + 2; }

std::atomic<int> gServingStopped{0};
std::uint32_t gEvMsgSync = 0;  // 0 while there is none
int gNumDsps = 0;
std::unique_ptr<NodeData[]> gNodeData;
int gNumCreatedServers = 0;
std::array<std::thread, kQv1ifServerThreads> gMsgServers;
// The record whose request each server thread is serving (null between requests). A thread changes
// its entry, and an interruption looks at it and signals the thread, under the entry's lock, so
// that a thread is only interrupted while it serves the request it is interrupted for.
std::array<std::mutex, kQv1ifServerThreads> gServingLock;
std::array<const NodeData*, kQv1ifServerThreads> gServingNode{};
// Whether an interruption sent to a thread has not reached it yet: real-time signals queue, so a
// thread that cannot take one for a while (asleep in the kernel without interruption) is not sent
// one every round.
std::array<std::atomic<bool>, kQv1ifServerThreads> gInterruptPending{};
thread_local int tOrdinal = -1;  // the server thread's ordinal, -1 on other threads

// The terminate callback the dispatcher calls when a program leaves service.
void terminateNode(void* argument) {
  auto* node = static_cast<NodeData*>(argument);
  node->active.store(0);
  qvmanMessageDestroy(node->msgHandle.load());
}

void leave(NodeData& node) { node.busy.fetch_sub(1); }

void setServing(int ordinal, const NodeData* node) {
  std::lock_guard hold(gServingLock[static_cast<std::size_t>(ordinal)]);
  gServingNode[static_cast<std::size_t>(ordinal)] = node;
}

// Whether the calling thread is a server thread serving a request of node: a removal issued from
// inside that request must not wait for, or interrupt, itself. (Only the thread itself writes its
// entry.)
bool servedByThisThread(const NodeData& node) {
  return tOrdinal >= 0 && gServingNode[static_cast<std::size_t>(tOrdinal)] == &node;
}

// Signals every other server thread that is serving a request of node.
void interruptServing(const NodeData& node) {
  for (int i = 0; i < gNumCreatedServers; ++i) {
    const auto at = static_cast<std::size_t>(i);
    std::lock_guard hold(gServingLock[at]);
    if (gServingNode[at] != &node || i == tOrdinal) continue;
    if (!gInterruptPending[at].exchange(true) && pthread_kill(gMsgServers[at].native_handle(), interruptSignal()) != 0)
      gInterruptPending[at].store(false);
  }
}

void installInterruptHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = [](int) {
      if (tOrdinal >= 0) gInterruptPending[static_cast<std::size_t>(tOrdinal)].store(false);
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the interrupted host call returns EINTR
    sigaction(interruptSignal(), &action, nullptr);
  });
}

// Returns once no other thread visits node; a request of node that has not finished after
// kInterruptGrace is interrupted.
void waitUntilIdle(NodeData& node) {
  const std::int32_t self = servedByThisThread(node) ? 1 : 0;
  auto interruptAt = std::chrono::steady_clock::now() + kInterruptGrace;
  while (node.busy.load() > self) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= interruptAt) {
      interruptServing(node);
      interruptAt = now + kInterruptRepeat;
    }
    std::this_thread::sleep_for(kIdlePoll);
  }
}

// One message of the coprocessor, if one is waiting.
void serveOne(NodeData& node, std::uint32_t number, int ordinal) {
  const std::uint32_t channel = node.msgHandle.load();
  std::uint8_t packet[kQvMessageSize];
  if (qvmanMessageReceive(channel, packet) != statusSuccess) return;
  std::uint32_t raw;
  std::memcpy(&raw, packet, sizeof raw);
  // A block outside the program's window gives no address; the dispatcher leaves it alone too.
  if (void* block = RPCServ_raw_to_host(raw, number)) {
    const std::uint32_t serving = kStatusServing;
    std::memcpy(static_cast<std::uint8_t*>(block) + kStatusOffset, &serving, sizeof serving);
  }
  setServing(ordinal, &node);
  const int reply = RPCServ_serve(raw, number);
  setServing(ordinal, nullptr);
  if (reply != 0) qvmanMessageSend(channel, packet);  // fails after an exit request: its channel is gone
}

void serverLoop(int ordinal) {
  tOrdinal = ordinal;
  gInterruptPending[static_cast<std::size_t>(ordinal)].store(false);
  // A write to a pipe or socket whose reader is gone is EPIPE for the program: SIGPIPE stays blocked
  // (and pending) on the server threads instead of ending the host.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, interruptSignal());
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  while (gServingStopped.load() == 0) {
    if (qvmanSyncObjWait(gEvMsgSync) != statusSuccess) std::this_thread::sleep_for(kFailedWaitPause);
    for (int n = 0; n < gNumDsps && gServingStopped.load() == 0; ++n) {
      NodeData& node = gNodeData[n];
      // The count is raised before the stop and the program's state are looked at: a stop or a
      // removal that finds it at 0 is never followed by a request of this thread.
      node.busy.fetch_add(1);
      if (node.active.load() != 0 && gServingStopped.load() == 0)
        serveOne(node, static_cast<std::uint32_t>(n), ordinal);
      leave(node);
    }
  }
  qvmanSyncObjSignal(gEvMsgSync);  // pass the stop on to the next waiting thread
}

}  // namespace

int QV1IF_init(RpcOpenHandler openHandler, RpcOpenDllHandler openDllHandler, RpcCloseHandler closeHandler,
               RpcReadHandler readHandler, RpcWriteHandler writeHandler, RpcSeekHandler seekHandler,
               RpcIsattyHandler isattyHandler, RpcFstatHandler fstatHandler, RpcFcntlHandler fcntlHandler,
               RpcStatHandler statHandler, RpcExitHandler exitHandler, int endian) {
  if (gNodeData != nullptr || gEvMsgSync != 0) QV1IF_term();
  gServingStopped.store(0);
  gSameEndian = endian == 1 ? 1 : 0;
  const std::uint32_t count = qvmanDSPGetNum();
  gNumDsps = static_cast<int>(count < kQvMaxDevices ? count : kQvMaxDevices);
  try {
    // A table even for no coprocessor, so that "initialised" always means a table exists.
    gNodeData = std::make_unique<NodeData[]>(static_cast<std::size_t>(gNumDsps > 0 ? gNumDsps : 1));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (qvmanSyncObjCreate(&gEvMsgSync) != statusSuccess) {
    gEvMsgSync = 0;
    gNodeData.reset();
    std::fputs("QV1IF_init: qvmanSyncObjCreate() FAILED\n", stderr);
    return 0;
  }
  return RPCServ_init(openHandler, openDllHandler, closeHandler, readHandler, writeHandler, seekHandler,
                      isattyHandler, fstatHandler, fcntlHandler, statHandler, exitHandler, endian);
}

int QV1IF_add_node_info(std::uint32_t nodeId, std::int32_t argc, const char* const* argv, std::int32_t stdinHandle,
                        std::int32_t stdoutHandle, std::int32_t stderrHandle, std::intptr_t addressDelta,
                        std::uint32_t sdramBase, std::uint32_t sdramEnd, std::uint32_t dspNumber) {
  if (gNodeData == nullptr || dspNumber >= static_cast<std::uint32_t>(gNumDsps)) return 0;
  // The threads serve a coprocessor's messages under its number; a program registered under another
  // id would be served with a record that is not its own.
  if (nodeId != dspNumber) return 0;
  NodeData& node = gNodeData[dspNumber];
  if (node.active.load() != 0) return 0;
  node.dspNumber = static_cast<std::int32_t>(dspNumber);
  // A thread may still be finishing a reply for an earlier program of this coprocessor.
  waitUntilIdle(node);
  if (node.dspHandle == 0) {
    std::uint32_t handle = 0;
    if (qvmanDSPOpen(dspNumber, &handle) != statusSuccess) return 0;
    node.dspHandle = handle;
  }
  std::uint32_t channel = 0;
  if (qvmanMessageCreate(node.dspHandle, kChannelName, gEvMsgSync, kSyncFlags, &channel) != statusSuccess) return 0;
  node.msgHandle.store(channel);
  if (RPCServ_add_node_info(nodeId, argc, argv, stdinHandle, stdoutHandle, stderrHandle, addressDelta, sdramBase,
                            sdramEnd, terminateNode, &node) == 0) {
    terminateNode(&node);
    return 0;
  }
  node.active.store(1);
  return 1;
}

void QV1IF_remove_node_info(std::uint32_t nodeId) {
  if (gNodeData != nullptr && nodeId < static_cast<std::uint32_t>(gNumDsps)) {
    NodeData& node = gNodeData[nodeId];
    node.active.store(0);
    waitUntilIdle(node);
  }
  RPCServ_remove_node_info(nodeId);
}

int QV1IF_start_serving() {
  if (gNodeData == nullptr) return 0;
  if (gNumCreatedServers > 0) return 1;  // a second program joins the threads already running
  installInterruptHandler();
  for (int attempt = 0; attempt < kQv1ifServerThreads; ++attempt) {
    const int ordinal = gNumCreatedServers;
    try {
      gMsgServers[static_cast<std::size_t>(ordinal)] = std::thread(serverLoop, ordinal);
      ++gNumCreatedServers;
    } catch (const std::system_error&) {
      // A thread that cannot be created is skipped; the others serve.
    }
  }
  return gNumCreatedServers > 0 ? 1 : 0;
}

int QV1IF_servers_running() { return gNumCreatedServers; }

void QV1IF_term() {
  gServingStopped.store(1);
  if (gEvMsgSync != 0) qvmanSyncObjSignal(gEvMsgSync);
  // A program never taken out of service may have a request blocked in the host: it is interrupted
  // as a removal would interrupt it, so that the threads can be joined.
  for (int n = 0; gNodeData != nullptr && n < gNumDsps; ++n) waitUntilIdle(gNodeData[n]);
  for (int i = 0; i < gNumCreatedServers; ++i) gMsgServers[static_cast<std::size_t>(i)].join();
  gNumCreatedServers = 0;
  RPCServ_term();
  if (gEvMsgSync != 0) qvmanSyncObjDelete(gEvMsgSync);
  gEvMsgSync = 0;
  if (gNodeData != nullptr) {
    for (int n = 0; n < gNumDsps; ++n) {
      // Programs still registered leave with the table: their channels go with them.
      if (gNodeData[n].active.load() != 0) qvmanMessageDestroy(gNodeData[n].msgHandle.load());
      if (gNodeData[n].dspHandle != 0) qvmanDSPClose(gNodeData[n].dspHandle);
    }
  }
  gNodeData.reset();
  gNumDsps = 0;
}
