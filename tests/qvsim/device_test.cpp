// The device model through the driver's wire format: descriptors and windows, handles, names and
// their statuses, mailboxes in both directions, events, synchronisation objects (also signalled from
// a signal handler), shared memory and the debug requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "sim_support.h"

namespace {

using namespace simtest;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Descriptors, requests that are refused, windows

TEST(Backend, OpensTheConfiguredDeviceNodesUnderThePrefix) {
  // Two configured devices give exactly the nodes qv0 and qv1.
  Sim sim(smallConfig(2));
  // The prefix is set only after the simulator exists, and the results show that open reads it at
  // each call. While it is set, the plain /dev/qv0 is refused.
  setenv("QV_SYSROOT", "/tmp/qvsim-root/", 1);
  struct Case {
    const char* path;
    bool opens;
  };
  // The name must end in exactly a configured device number: a leading zero, a missing number and
  // trailing text are all refused with ENOENT.
  const Case cases[] = {
      {"/tmp/qvsim-root/dev/qv0", true},
      {"/tmp/qvsim-root/dev/qv1", true},
      {"/tmp/qvsim-root/dev/qv2", false},
      {"/tmp/qvsim-root/dev/qv01", false},
      {"/tmp/qvsim-root/dev/qv", false},
      {"/tmp/qvsim-root/dev/qv0x", false},
      {"/dev/qv0", false},
  };
  std::vector<int> opened;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // errno is cleared first so that a value left by an earlier call cannot pass for the refusal's
    // error.
    errno = 0;
    const int fd = qvsimBackend()->open(c.path, O_RDWR);
    if (!c.opens) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, ENOENT);
      continue;
    }
    ASSERT_GE(fd, 0);
    // fcntl succeeding shows that the backend hands out a real descriptor of the process, which
    // close can release later.
    EXPECT_GE(fcntl(fd, F_GETFD), 0) << "a real descriptor of the process";
    for (int other : opened) EXPECT_NE(fd, other);
    opened.push_back(fd);
  }
  // The prefix is removed so that later opens of the plain /dev/qv0 in this file succeed.
  unsetenv("QV_SYSROOT");
  for (int fd : opened) close(fd);
}

TEST(Backend, RefusesWhatTheKernelDriverWouldRefuse) {
  Sim sim;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // The status 99 is checked at the end and shows that no refused request wrote to the block.
  SimpleBlock block{99, 0};
  ControlRequest request{kReqSyncObjSignal, &block};
  DriverCall call{getpid(), 0, &request};
  ControlRequest nullBlock{kReqSyncObjSignal, nullptr};
  DriverCall toNullBlock{getpid(), 0, &nullBlock};
  DriverCall toNullRequest{getpid(), 0, nullptr};
  ControlRequest unknown{99, &block};
  DriverCall toUnknown{getpid(), 0, &unknown};
  struct Case {
    const char* what;
    int fd;
    unsigned long number;
    void* argument;
    int error;
  };
  // The causes of refusal are a descriptor that is not a device, a closed descriptor, a wrong
  // ioctl number, a missing call, request or block, and an unknown request code. Each must give
  // its own errno.
  const Case cases[] = {
      {"not a device", pipeFds[0], kQvDriverRequest, &call, ENOTTY},
      {"closed descriptor", 1000, kQvDriverRequest, &call, EBADF},
      {"another request number", sim.fd, kQvDriverRequest + 1, &call, ENOTTY},
      {"no call", sim.fd, kQvDriverRequest, nullptr, EFAULT},
      {"no request", sim.fd, kQvDriverRequest, &toNullRequest, EFAULT},
      {"no block", sim.fd, kQvDriverRequest, &toNullBlock, EFAULT},
      {"unknown code", sim.fd, kQvDriverRequest, &toUnknown, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    // Every refusal returns -1 and sets errno, like a failing system call.
    EXPECT_EQ(qvsimBackend()->ioctl(c.fd, c.number, c.argument), -1);
    EXPECT_EQ(errno, c.error);
  }
  EXPECT_EQ(block.status, 99u) << "no refused request touched the block";
  close(pipeFds[0]);
  close(pipeFds[1]);
}

// The order of mappings on a descriptor selects the window: the first is SDRAM, the second is
// MMIO, and a third is refused with EINVAL.
TEST(Backend, FirstMappingIsSdramSecondMmioNoThird) {
  Sim sim;
  const std::uint32_t sdramSize = sim.driver().config().sdramSize, mmioSize = sim.driver().config().mmioSize;
  auto map = [&](int fd, std::size_t length, int flags = MAP_SHARED) {
    return qvsimBackend()->mmap(length, PROT_READ | PROT_WRITE, flags, fd, 0);
  };
  void* sdram = map(sim.fd, sdramSize);
  ASSERT_NE(sdram, MAP_FAILED);
  void* mmio = map(sim.fd, mmioSize);
  ASSERT_NE(mmio, MAP_FAILED);
  errno = 0;
  EXPECT_EQ(map(sim.fd, 4096), MAP_FAILED);
  EXPECT_EQ(errno, EINVAL);

  // The host's SDRAM window is the simulator's SDRAM; the MMIO window is other memory.
  static_cast<std::uint8_t*>(sdram)[sdramSize - 1] = 0xA5;
  EXPECT_EQ(sim.device().sdram()[sdramSize - 1], 0xA5);
  // The MMIO mapping is other memory, so a write to it does not reach SDRAM byte 0.
  static_cast<std::uint8_t*>(mmio)[0] = 0x5A;
  EXPECT_NE(sim.device().sdram()[0], 0x5A);

  // Each descriptor counts its own mappings; every attempt counts, so after a refused first (SDRAM)
  // mapping the second is the MMIO window, which is too small for the SDRAM's length.
  const int second = qvsimBackend()->open("/dev/qv0", O_RDWR);
  const int third = qvsimBackend()->open("/dev/qv0", O_RDWR);
  EXPECT_EQ(map(second, sdramSize + 4096), MAP_FAILED) << "longer than the window";
  EXPECT_EQ(map(second, sdramSize), MAP_FAILED) << "the MMIO window";
  // A MAP_PRIVATE mapping is refused even as the first mapping of a fresh descriptor, where the
  // SDRAM window would otherwise be chosen.
  EXPECT_EQ(map(third, sdramSize, MAP_PRIVATE), MAP_FAILED) << "a private copy";
  munmap(sdram, sdramSize);
  munmap(mmio, mmioSize);
  close(second);
  close(third);
}

// ---------------------------------------------------------------------------------------------
// Device requests

TEST(Device, InformationStateVersionAndInternalRecord) {
  // Two big-endian devices with the SDRAM base moved to 0x20000000, so that the information reply
  // shows the configured base rather than a default.
  qvsim::Config config = smallConfig(2, 0);
  config.sdramBase = 0x20000000;
  Sim sim(config);

  CountBlock count{99, 0};
  EXPECT_EQ(status(sim.fd, kReqDSPGetNum, count), statusSuccess);
  EXPECT_EQ(count.count, 2u);
  // With two devices the valid numbers are 0 and 1, so 2 is out of range.
  OpenBlock outOfRange{99, 2, 0};
  EXPECT_EQ(status(sim.fd, kReqDSPOpen, outOfRange), statusDSPNumberOutofRange);

  const std::uint32_t dev1 = sim.openDevice(1);
  InfoBlock info{99, dev1, {}};
  ASSERT_EQ(status(sim.fd, kReqDSPGetInfo, info), statusSuccess);
  EXPECT_EQ(info.info.deviceNumber, 1u);
  EXPECT_EQ(info.info.sdramPhysical, 0x20000000u);
  EXPECT_EQ(info.info.sdramLength, config.sdramSize);
  EXPECT_EQ(info.info.mmioPhysical, config.mmioBase);
  EXPECT_EQ(info.info.mmioLength, config.mmioSize);

  WordBlock word{99, dev1, 99};
  EXPECT_EQ(status(sim.fd, kReqDSPGetStatus, word), statusSuccess);
  EXPECT_EQ(word.word, qvsim::kStateStopped);
  // The same word block is reused. Endianess 0 means big-endian, as configured above.
  EXPECT_EQ(status(sim.fd, kReqDSPGetEndianess, word), statusSuccess);
  EXPECT_EQ(word.word, 0u) << "big-endian, as configured";

  // The internal record is stored per device and read back byte for byte. Device 0's record stays
  // zero.
  InternalInfoBlock internal{99, dev1, {}};
  internal.info.debugOptions = 0x11;
  internal.info.sharedAreaAddress = 0x20000400;
  EXPECT_EQ(status(sim.fd, kReqDSPSetInternalInfo, internal), statusSuccess);
  InternalInfoBlock back{99, dev1, {}};
  EXPECT_EQ(status(sim.fd, kReqDSPGetInternalInfo, back), statusSuccess);
  EXPECT_EQ(std::memcmp(&back.info, &internal.info, sizeof back.info), 0);
  InternalInfoBlock other{99, sim.openDevice(0), {}};
  EXPECT_EQ(status(sim.fd, kReqDSPGetInternalInfo, other), statusSuccess);
  EXPECT_EQ(other.info.debugOptions, 0u) << "each device has its own record";

  // The load notice and the SDRAM map and unmap requests only need to succeed on a valid device.
  LoadNoticeBlock notice{99, dev1, 2, 6, 3};
  EXPECT_EQ(status(sim.fd, kReqDSPLoad, notice), statusSuccess);
  EXPECT_EQ(sim.simple(kReqDSPMapSDRAM, dev1), statusSuccess);
  EXPECT_EQ(sim.simple(kReqDSPUnmapSDRAM, dev1), statusSuccess);

  struct Negotiation {
    std::uint32_t component, major, expected;
  };
  // Component 1 accepts major 6 and refuses major 5 with a version error, and component 2 is
  // unknown. For component 1 the reply holds 6, 3, 8 in both cases, so the block is rewritten even
  // on a version error.
  for (const Negotiation& n : {Negotiation{1, 6, statusSuccess}, Negotiation{1, 5, statusMajorVersionError},
                               Negotiation{2, 6, statusUnknownComponent}}) {
    SCOPED_TRACE(testing::Message() << "component " << n.component << " major " << n.major);
    VersionBlock v{99, n.component, n.major, 3, 0};
    EXPECT_EQ(status(sim.fd, kReqNegotiateVersion, v), n.expected);
    if (n.component == 1) {
      EXPECT_EQ((std::vector<std::uint32_t>{v.major, v.minor, v.build}), (std::vector<std::uint32_t>{6, 3, 8}));
    }
  }
}

// Every request that names an object refuses a handle that is not exactly a live one of its kind.
TEST(Device, EveryRequestChecksItsHandle) {
  Sim sim(smallConfig(2));
  const std::uint32_t dev0 = sim.openDevice(0);
  const std::uint32_t closedDevice = sim.openDevice(0);
  ASSERT_EQ(sim.simple(kReqDSPClose, closedDevice), statusSuccess);
  const std::uint32_t sync = sim.createSync();
  // deletedSync is created and then deleted, so its handle names a slot that once held a live
  // object.
  std::uint32_t channel = 0, destroyedChannel = 0, event = 0, destroyedEvent = 0, deletedSync = sim.createSync();
  ASSERT_EQ(sim.create(kReqMessageCreate, dev0, "live", sync, &channel), statusSuccess);
  ASSERT_EQ(sim.create(kReqMessageCreate, dev0, "gone", sync, &destroyedChannel), statusSuccess);
  ASSERT_EQ(sim.simple(kReqMessageDestroy, destroyedChannel), statusSuccess);
  ASSERT_EQ(sim.create(kReqEventCreate, dev0, "live", sync, &event), statusSuccess);
  ASSERT_EQ(sim.create(kReqEventCreate, dev0, "gone", sync, &destroyedEvent), statusSuccess);
  ASSERT_EQ(sim.simple(kReqEventDestroy, destroyedEvent), statusSuccess);
  ASSERT_EQ(sim.simple(kReqSyncObjDelete, deletedSync), statusSuccess);
  // The same slot, generation and kind on the other device: a handle of an object that does not exist.
  const std::uint32_t otherDevice = channel ^ (1u << 24);

  // Requests on the device handle.
  const std::uint32_t deviceCodes[] = {kReqDSPClose, kReqDSPStart,    kReqDSPStop,
                                       kReqDSPReset, kReqDSPMapSDRAM, kReqDSPUnmapSDRAM};
  // Invalid device handles include zero, an arbitrary value, a closed device, handles of other
  // kinds, and device 0's handle with bit 24 flipped. Every device request must refuse each one
  // with statusInvalidHandle.
  for (std::uint32_t bad : {0u, 0x12345678u, closedDevice, channel, sync, dev0 ^ (1u << 24)})
    for (std::uint32_t code : deviceCodes) {
      SCOPED_TRACE(testing::Message() << "code " << code << " handle " << std::hex << bad);
      EXPECT_EQ(sim.simple(code, bad), statusInvalidHandle);
      InfoBlock info{99, bad, {}};
      EXPECT_EQ(status(sim.fd, kReqDSPGetInfo, info), statusInvalidHandle);
      // Creating a channel on an invalid device handle is refused for the same reason, before the
      // name is looked at.
      EXPECT_EQ(sim.create(kReqMessageCreate, bad, "x", sync), statusInvalidHandle);
    }
  // Requests on object handles, each given the handles it must refuse.
  struct Case {
    std::uint32_t code;
    std::vector<std::uint32_t> refused;
  };
  // Each request is given handles that are zero, destroyed, of the wrong kind or on the wrong
  // device.
  const Case cases[] = {
      {kReqMessageDestroy, {0, destroyedChannel, event, otherDevice, dev0}},
      {kReqEventSignal, {0, destroyedEvent, channel, dev0}},
      {kReqEventDestroy, {0, destroyedEvent, channel}},
      {kReqSyncObjSignal, {0, deletedSync, event, channel}},
      {kReqSyncObjWait, {0, deletedSync, event}},
      {kReqSyncObjDelete, {0, deletedSync, event}},
      {kReqSharedMemoryDestroy, {0, channel}},
  };
  for (const Case& c : cases)
    for (std::uint32_t bad : c.refused) {
      SCOPED_TRACE(testing::Message() << "code " << c.code << " handle " << std::hex << bad);
      EXPECT_EQ(sim.simple(c.code, bad), statusInvalidHandle);
    }
  // Send and receive refuse a destroyed channel, an event handle and a channel handle on the other
  // device.
  for (std::uint32_t bad : {0u, destroyedChannel, event, otherDevice}) {
    SCOPED_TRACE(testing::Message() << "send/receive handle " << std::hex << bad);
    EXPECT_EQ(sim.send(bad, packetOf(1)), statusInvalidHandle);
    EXPECT_EQ(sim.receive(bad), statusInvalidHandle);
  }
  // A deleted synchronisation object is refused as the one an event would signal.
  EXPECT_EQ(sim.create(kReqEventCreate, dev0, "x", deletedSync), statusInvalidHandle) << "a deleted sync object";
  // The live objects still work.
  EXPECT_EQ(sim.send(channel, packetOf(1)), statusSuccess);
  EXPECT_EQ(sim.simple(kReqEventSignal, event), statusSuccess);
  EXPECT_EQ(sim.simple(kReqSyncObjSignal, sync), statusSuccess);
}

// Names: 15 characters fit, a field without NUL is too long, one name per kind and device, a full
// name table, a name that does not exist, a name free again after its object is gone.
TEST(Device, NameSpacesOfChannelsEventsAndSharedMemory) {
  // Each kind has its own name table per device, and all three kinds are checked in turn on the
  // same simulator.
  Sim sim(smallConfig(2));
  const std::uint32_t dev0 = sim.openDevice(0), dev1 = sim.openDevice(1);
  const std::uint32_t sync = sim.createSync();
  struct Kind {
    const char* what;
    std::function<std::uint32_t(std::uint32_t device, const std::string&, std::uint32_t*)> create;
    std::uint32_t destroyCode;
  };
  const Kind kinds[] = {
      {"channel",
       [&](std::uint32_t d, const std::string& n, std::uint32_t* h) {
         return sim.create(kReqMessageCreate, d, n, sync, h);
       },
       kReqMessageDestroy},
      {"event",
       [&](std::uint32_t d, const std::string& n, std::uint32_t* h) {
         return sim.create(kReqEventCreate, d, n, sync, h);
       },
       kReqEventDestroy},
      {"shared memory",
       [&](std::uint32_t d, const std::string& n, std::uint32_t* h) {
         // Shared memory is created with a size of 256 bytes and a zeroed block, and its handle
         // comes back in the block.
         SharedMemoryBlock b{99, d, {}, 256, 0, 0, 0};
         fillName(b.name, n);
         const std::uint32_t s = status(sim.fd, kReqSharedMemoryCreate, b);
         *h = b.handle;
         return s;
       },
       kReqSharedMemoryDestroy},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    std::uint32_t handle = 0, first = 0;
    // A name field holds 15 characters and a NUL. 16 characters leave no NUL and are too long, and
    // an empty name is an incorrect parameter.
    EXPECT_EQ(k.create(dev0, std::string(15, 'n'), &first), statusSuccess) << "15 characters";
    EXPECT_EQ(k.create(dev0, std::string(16, 'n'), &handle), statusNameSpaceLengthExceeded) << "no NUL in the field";
    EXPECT_EQ(k.create(dev0, "", &handle), statusIncorrectParameter);
    EXPECT_EQ(k.create(dev0, std::string(15, 'n'), &handle), statusNameSpaceNameConflict);
    EXPECT_EQ(k.create(dev1, std::string(15, 'n'), &handle), statusSuccess) << "another device's name space";
    // "QV_FB" is free for each kind even after an earlier kind in the loop has used it, so the
    // kinds do not share names.
    EXPECT_EQ(k.create(dev0, "QV_FB", &handle), statusSuccess) << "the other kinds' names do not conflict";
    std::vector<std::uint32_t> more;
    // The first name, "QV_FB" and these kNamedObjects - 2 names make kNamedObjects entries on
    // device 0, which fills its table.
    for (unsigned i = 2; i < qvsim::kNamedObjects; ++i) {
      ASSERT_EQ(k.create(dev0, "obj" + std::to_string(i), &handle), statusSuccess);
      more.push_back(handle);
    }
    EXPECT_EQ(k.create(dev0, "onetoomany", &handle), statusNameSpaceNoMoreSlots);
    // A conflict is reported even when the table is full, so the name is checked before a free
    // slot is looked for.
    EXPECT_EQ(k.create(dev0, "QV_FB", &handle), statusNameSpaceNameConflict) << "conflict before a full table";
    ASSERT_EQ(sim.simple(k.destroyCode, first), statusSuccess);
    // The destroyed handle is refused at once, even though its slot is free.
    EXPECT_EQ(sim.simple(k.destroyCode, first), statusInvalidHandle);
    EXPECT_EQ(k.create(dev0, std::string(15, 'n'), &handle), statusSuccess) << "the name is free again";
    // The slot is reused, but the handle changes, so an old handle cannot reach the new object.
    EXPECT_NE(handle, first) << "a reused slot gives a new handle";
  }
  // Opening a name that no object has is reported as nonexistent rather than as an invalid handle.
  SharedMemoryBlock open{99, dev0, {}, 0, 0, 0, 0};
  fillName(open.name, "nowhere");
  EXPECT_EQ(status(sim.fd, kReqSharedMemoryOpenOnHost, open), statusNameSpaceNameNonExistent);
}

// ---------------------------------------------------------------------------------------------
// Message channels

TEST(Channels, MailboxesInBothDirectionsAreBoundedAndKeepOrder) {
  Sim sim;
  const std::uint32_t dev = sim.openDevice();
  const std::uint32_t sync = sim.createSync();
  std::uint32_t channel = 0;
  ASSERT_EQ(sim.create(kReqMessageCreate, dev, "CRunTime", sync, &channel), statusSuccess);
  qvsim::Device& device = sim.device();
  // The coprocessor finds the channel by name and gets the same handle the host was given.
  const std::uint32_t target = device.targetFindChannel("CRunTime");
  EXPECT_EQ(target, channel);

  // Host to coprocessor: the host's send is refused when the mailbox is full.
  for (std::uint32_t i = 0; i < qvsim::kMailboxDepth; ++i) ASSERT_EQ(sim.send(channel, packetOf(i)), statusSuccess);
  EXPECT_EQ(sim.send(channel, packetOf(99)), statusChannelMailboxFullError);
  // The coprocessor receives the host's packets in the order they were sent.
  for (std::uint32_t i = 0; i < qvsim::kMailboxDepth; ++i) EXPECT_EQ(device.targetReceive(target), packetOf(i));

  // Coprocessor to host: each post signals the channel's synchronisation object; a post to a full
  // mailbox waits until the host has taken a message.
  EXPECT_EQ(sim.receive(channel), statusMessageQueueEmptyError);
  // The coprocessor fills the mailbox towards the host, and each post signals the channel's
  // synchronisation object once.
  for (std::uint32_t i = 0; i < qvsim::kMailboxDepth; ++i) device.targetPost(target, packetOf(100 + i));
  // Each of the kMailboxDepth posts left one signal, so this many waits return without blocking.
  for (std::uint32_t i = 0; i < qvsim::kMailboxDepth; ++i) EXPECT_EQ(sim.simple(kReqSyncObjWait, sync), statusSuccess);
  // The post runs on another thread because it blocks until the host frees a place in the full
  // mailbox.
  auto blocked = std::async(std::launch::async, [&] { device.targetPost(target, packetOf(200)); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout) << "the post waits while the mailbox is full";
  qvsim::Packet got{};
  EXPECT_EQ(sim.receive(channel, &got), statusSuccess);
  EXPECT_EQ(got, packetOf(100));
  // The receive freed one place, so the blocked post now finishes.
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
  for (std::uint32_t i = 1; i < qvsim::kMailboxDepth; ++i) {
    ASSERT_EQ(sim.receive(channel, &got), statusSuccess);
    EXPECT_EQ(got, packetOf(100 + i));
  }
  // The late packet 200 is queued behind the earlier ones, so order is kept across the wait.
  ASSERT_EQ(sim.receive(channel, &got), statusSuccess);
  EXPECT_EQ(got, packetOf(200));
  EXPECT_EQ(sim.receive(channel), statusMessageQueueEmptyError);
}

TEST(Channels, DestroyingAChannelReleasesTheCoprocessorWaitingOnIt) {
  Sim sim;
  const std::uint32_t dev = sim.openDevice();
  std::uint32_t channel = 0;
  // targetFindChannel waits until the host creates a channel of that name, and then returns its
  // handle.
  auto finder = std::async(std::launch::async, [&] { return sim.device().targetFindChannel("late"); });
  EXPECT_EQ(finder.wait_for(50ms), std::future_status::timeout) << "waits for the host to create it";
  ASSERT_EQ(sim.create(kReqMessageCreate, dev, "late", 0, &channel), statusSuccess);
  EXPECT_EQ(finder.get(), channel);

  // The receive blocks on the empty mailbox and has to be released by the destroy.
  auto receiver = std::async(std::launch::async, [&] { sim.device().targetReceive(channel); });
  EXPECT_EQ(receiver.wait_for(50ms), std::future_status::timeout);
  ASSERT_EQ(sim.simple(kReqMessageDestroy, channel), statusSuccess);
  // A waiting coprocessor leaves with ChannelGone when its channel is destroyed, and a later post
  // to the gone channel throws the same exception.
  EXPECT_THROW(receiver.get(), qvsim::ChannelGone);
  EXPECT_THROW(sim.device().targetPost(channel, packetOf(1)), qvsim::ChannelGone);
}

// ---------------------------------------------------------------------------------------------
// Synchronisation objects and events, signalled from a signal handler

int gSignalFd = -1;
std::uint32_t gSignalCode = 0;
std::uint32_t gSignalHandle = 0;
// -1 means the handler's ioctl did not return 0. It is a volatile sig_atomic_t because the handler
// writes it.
volatile sig_atomic_t gSignalStatus = -1;

// Issues the request chosen by the globals and records the block's status only when the ioctl
// itself succeeded.
void signalFromHandler(int) {
  SimpleBlock block{99, gSignalHandle};
  ControlRequest request{gSignalCode, &block};
  DriverCall call{0, 0, &request};
  if (qvsimBackend()->ioctl(gSignalFd, kQvDriverRequest, &call) == 0)
    gSignalStatus = static_cast<sig_atomic_t>(block.status);
}

// Installs signalFromHandler for SIGUSR1 and restores the previous action when destroyed. The
// globals allow only one active instance at a time.
class SignalHandler {
 public:
  SignalHandler(int fd, std::uint32_t code, std::uint32_t handle) {
    gSignalFd = fd, gSignalCode = code, gSignalHandle = handle;
    gSignalStatus = -1;
    struct sigaction action {};
    action.sa_handler = signalFromHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous_);
  }
  ~SignalHandler() { sigaction(SIGUSR1, &previous_, nullptr); }
  // raise runs the handler on this thread before returning, so the status can be checked right
  // after it.
  void raiseOnce() {
    gSignalStatus = -1;
    raise(SIGUSR1);
    EXPECT_EQ(gSignalStatus, static_cast<sig_atomic_t>(statusSuccess));
  }

 private:
  struct sigaction previous_ {};
};

TEST(SyncObjects, FourWaitersAreReleasedBySignalsFromASignalHandler) {
  Sim sim;
  const std::uint32_t sync = sim.createSync();
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (sim.simple(kReqSyncObjWait, sync) == statusSuccess) ++released;
    });
  // The pause lets all four threads enter their wait before any signal is sent.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(released.load(), 0);
  SignalHandler handler(sim.fd, kReqSyncObjSignal, sync);
  for (int i = 1; i <= 4; ++i) {
    handler.raiseOnce();
    // Each signal releases exactly one waiter.
    for (int spin = 0; spin < 500 && released.load() < i; ++spin) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(released.load(), i);
  }
  for (std::thread& t : waiters) t.join();

  // A signal with nobody waiting is kept for the next wait.
  handler.raiseOnce();
  EXPECT_EQ(sim.simple(kReqSyncObjWait, sync), statusSuccess);
}

TEST(SyncObjects, DeletingReleasesItsWaitersWithInvalidHandle) {
  Sim sim;
  const std::uint32_t sync = sim.createSync();
  std::vector<std::future<std::uint32_t>> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.push_back(std::async(std::launch::async, [&] { return sim.simple(kReqSyncObjWait, sync); }));
  std::this_thread::sleep_for(50ms);
  // The delete releases every waiter with statusInvalidHandle, not with success.
  ASSERT_EQ(sim.simple(kReqSyncObjDelete, sync), statusSuccess);
  for (auto& w : waiters) EXPECT_EQ(w.get(), statusInvalidHandle);
  // The freed slot's next object gets a new handle, and the old handle stays invalid.
  const std::uint32_t next = sim.createSync();
  EXPECT_NE(next, sync) << "the slot's next object has another handle";
  EXPECT_EQ(sim.simple(kReqSyncObjSignal, sync), statusInvalidHandle);
}

TEST(SyncObjects, TheDriverHasRoomForSoMany) {
  Sim sim;
  // Filling all kSyncObjects slots makes the next creation fail with its own status.
  for (unsigned i = 0; i < qvsim::kSyncObjects; ++i) sim.createSync();
  SyncObjCreateBlock b{99, 0};
  EXPECT_EQ(status(sim.fd, kReqSyncObjCreate, b), statusSynchronizationObjectCreateFail);
}

TEST(Events, ASignalFromAHandlerReachesTheWaitingCoprocessor) {
  Sim sim;
  const std::uint32_t dev = sim.openDevice();
  const std::uint32_t sync = sim.createSync();
  // targetWaitEvent first waits for the event to exist and then for a signal.
  auto waiter = std::async(std::launch::async, [&] { sim.device().targetWaitEvent("QV_FB"); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "the event does not exist yet";
  std::uint32_t event = 0;
  ASSERT_EQ(sim.create(kReqEventCreate, dev, "QV_FB", sync, &event), statusSuccess);
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "not signalled yet";
  SignalHandler handler(sim.fd, kReqEventSignal, event);
  handler.raiseOnce();
  EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready);

  // Signals before the wait are kept, one per wait.
  handler.raiseOnce();
  handler.raiseOnce();
  sim.device().targetWaitEvent("QV_FB");
  sim.device().targetWaitEvent("QV_FB");
  auto third = std::async(std::launch::async, [&] { sim.device().targetWaitEvent("QV_FB"); });
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  // The coprocessor's signal of the event wakes the host on the event's synchronisation object.
  EXPECT_TRUE(sim.device().targetSignalEvent("QV_FB"));
  EXPECT_EQ(sim.simple(kReqSyncObjWait, sync), statusSuccess);
  // The host's own signal of the event releases the blocked third wait.
  EXPECT_EQ(sim.simple(kReqEventSignal, event), statusSuccess);
  EXPECT_EQ(third.wait_for(5s), std::future_status::ready);
}

// ---------------------------------------------------------------------------------------------
// Shared memory

TEST(SharedMemory, CarvedFromTheTopOfSdramBelowTheDebugBuffers) {
  Sim sim;
  const std::uint32_t dev = sim.openDevice();
  const qvsim::Config& c = sim.driver().config();
  // Shared memory is carved downwards from this top, which lies kDebugArea bytes below the end of
  // SDRAM, where the debug buffers are.
  const std::uint32_t top = c.sdramBase + c.sdramSize - qvsim::kDebugArea;
  auto create = [&](const char* name, std::uint32_t size, std::uint32_t* handle, std::uint32_t* address) {
    SharedMemoryBlock b{99, dev, {}, size, 0, 0, 0};
    fillName(b.name, name);
    const std::uint32_t s = status(sim.fd, kReqSharedMemoryCreate, b);
    *handle = b.handle, *address = b.address;
    if (s == statusSuccess) {
      // The reply also carries the area's offset in SDRAM in the field at offset 32.
      EXPECT_EQ(b.unused32, b.address - c.sdramBase) << "offset 32: the offset in SDRAM";
    }
    return s;
  };
  std::uint32_t a = 0, aAddress = 0, b = 0, bAddress = 0, x = 0, xAddress = 0;
  ASSERT_EQ(create("a", 100, &a, &aAddress), statusSuccess);
  // Sizes round up to 64-byte units, so 100 bytes take 128, placed directly below the top.
  EXPECT_EQ(aAddress, top - 128) << "100 bytes take two 64-byte units";
  ASSERT_EQ(create("b", 64, &b, &bAddress), statusSuccess);
  // b takes one unit directly below a, at top - 192.
  EXPECT_EQ(bAddress, top - 192);

  // The host's mapping and the coprocessor see the same bytes, zeroed at creation.
  std::uint8_t* host = sim.hostSdram();
  // The new area reads as zero through the host's mapping, and a write there shows in the device's
  // SDRAM.
  EXPECT_EQ(host[aAddress - c.sdramBase], 0);
  host[bAddress - c.sdramBase] = 0x77;
  EXPECT_EQ(sim.device().sdram()[bAddress - c.sdramBase], 0x77);

  // The preset status 10 shows whether the open really wrote a status. The reply gives the rounded
  // size of 128, the handle and the address of "a".
  SharedMemoryBlock open{10, dev, {}, 0, 0, 0, 0};
  fillName(open.name, "a");
  ASSERT_EQ(status(sim.fd, kReqSharedMemoryOpenOnHost, open), statusSuccess);
  EXPECT_EQ(open.size, 128u);
  EXPECT_EQ(open.handle, a);
  EXPECT_EQ(open.address, aAddress);
  AddressBlock address{99, b, 0};
  ASSERT_EQ(status(sim.fd, kReqSharedMemoryGetAddress, address), statusSuccess);
  EXPECT_EQ(address.address, bAddress);

  // A freed area is used again when it is the highest that fits.
  ASSERT_EQ(sim.simple(kReqSharedMemoryDestroy, a), statusSuccess);
  ASSERT_EQ(create("c", 128, &x, &xAddress), statusSuccess);
  // c's 128 bytes fill a's freed place exactly, which is the highest free place that fits.
  EXPECT_EQ(xAddress, aAddress);
  ASSERT_EQ(create("d", 8, &x, &xAddress), statusSuccess);
  // d's 8 bytes round up to 64, and nothing is free above b, so d goes at top - 256.
  EXPECT_EQ(xAddress, bAddress - 64) << "nothing free above b any more";

  // The whole SDRAM size cannot fit below the debug area, and a size of zero is refused as an
  // incorrect parameter.
  EXPECT_EQ(create("huge", c.sdramSize, &x, &xAddress), statusMemoryUnavailable);
  EXPECT_EQ(create("zero", 0, &x, &xAddress), statusIncorrectParameter);
  // The refused "huge" left no entry in the name table, so the name can be used at once.
  EXPECT_EQ(create("huge", 64, &x, &xAddress), statusSuccess) << "a refused creation leaves no name behind";
}

// ---------------------------------------------------------------------------------------------
// Debug requests

TEST(Debug, BuffersAndThePrintToStandardError) {
  Sim sim;
  const std::uint32_t dev = sim.openDevice();
  const std::uint32_t sdramSize = sim.driver().config().sdramSize;
  // Both the DP and the target buffer replies give nonzero offsets inside SDRAM, at or above
  // sdramSize - kDebugArea.
  for (std::uint32_t code : {kReqDebugDPBuffers, kReqDebugTargetBuffers}) {
    SCOPED_TRACE(code);
    DebugBuffersBlock b{99, dev, 0, 0, 0, 0};
    ASSERT_EQ(status(sim.fd, code, b), statusSuccess);
    EXPECT_NE(b.first, 0u);
    EXPECT_NE(b.second, 0u);
    EXPECT_LE(b.second + b.secondSize, sdramSize);
    EXPECT_GE(b.first, sdramSize - qvsim::kDebugArea) << "above any shared memory";
  }
  // All four fields are preset to 1 so that the check below proves the refusal zeroes them.
  DebugBuffersBlock host{99, 0, 1, 1, 1, 1};
  EXPECT_EQ(status(sim.fd, kReqDebugHostBuffers, host), statusDebugNoDebugInformation);
  EXPECT_EQ(host.first + host.firstSize + host.second + host.secondSize, 0u);

  // The text is copied into a fixed field, and the marker and length are set separately, so each
  // can be made wrong on its own.
  auto print = [&](const std::string& text, std::uint32_t length, std::uint32_t marker = kQvDebugPrintfMarker) {
    DebugPrintfBlock b{};
    std::memcpy(b.text, text.data(), std::min<std::size_t>(text.size(), sizeof b.text));
    b.marker = marker;
    b.length = length;
    return issue(sim.fd, kReqDebugPrintf, b);
  };
  testing::internal::CaptureStderr();
  // 12 is the length of "dsp says hi\n", so the length ends exactly at the NUL.
  EXPECT_EQ(print("dsp says hi\n", 12), 0);
  EXPECT_EQ(print(std::string(1023, 'x'), 1023), 0) << "the longest text";
  // 1023 characters and their NUL fill the field, so 1024 characters leave no room for the NUL.
  EXPECT_EQ(print(std::string(1024, 'y'), 1024), -1) << "no room for the NUL";
  EXPECT_EQ(print("short", 9), -1) << "the length must end at the NUL";
  EXPECT_EQ(print("marker", 6, 0), -1);
  // Only the two accepted texts reach standard error, unchanged and with no newline added.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "dsp says hi\n" + std::string(1023, 'x'));
}

}  // namespace
