// The simulated driver's model: devices, their memory windows and state, and the driver objects.
//
// A Driver owns one Device per configured coprocessor and the synchronisation objects, which belong
// to no device. Each Device has its SDRAM and MMIO windows (shared-memory files, so that the host's
// mappings and the simulator's own view are the same memory), its information records, its core,
// and its objects: message channels, events and named shared memory.
//
// Handles are 32-bit values that name their object exactly:
//
//   bits 28-31  kind (1 device, 2 channel, 3 event, 4 synchronisation object, 5 shared memory)
//   bits 24-27  device number (0 for synchronisation objects)
//   bits  8-23  generation of the slot (never 0)
//   bits  0-7   slot
//
// Every request checks the whole handle against the slot, so a closed, destroyed or deleted
// object's handle, a handle of another kind and an invented value are all refused with
// statusInvalidHandle. A slot's generation changes each time it is reused.
//
// Names are NUL-terminated in a 16-byte field, so at most 15 characters; each device has a name
// space per kind of named object (channels, events, shared memory), of kNamedObjects names each.
//
// Objects:
//   - A channel has a mailbox in each direction, kMailboxDepth messages deep. The host's send goes to
//     the coprocessor (statusChannelMailboxFullError when its mailbox is full); the coprocessor's
//     post goes to the host, waits while that mailbox is full, and signals the synchronisation
//     object the channel was created with; the host's receive from an empty mailbox gives
//     statusMessageQueueEmptyError. Destroying a channel drops its messages.
//   - An event counts the host's signals until the coprocessor's waits take them.
//   - A synchronisation object counts signals; each wait takes one. Deleting it releases its waiters
//     with statusInvalidHandle. The synchronisation flags given with a channel or an event are kept
//     and mean nothing here.
//   - Shared memory is carved from the top of SDRAM, below the debug buffers, in 64-byte units, and
//     zeroed; its address is physical (as the coprocessor sees it). The simulator does not know how
//     much of SDRAM the program uses: the host decides what it carves.
// Other outcomes: device number out of range statusDSPNumberOutofRange; start of a running core
// statusIncorrectParameter; no room for another device handle statusObjectAllocFail, for another
// synchronisation object statusSynchronizationObjectCreateFail, for shared memory
// statusMemoryUnavailable; the state word is kStateStopped or kStateRunning, the byte-order word of
// request 27 is 1 (little-endian) or 0 (big-endian).
//
// Locking: each device has one mutex for its objects and one condition variable on which the
// coprocessor side waits; the synchronisation objects have a mutex for creation and deletion. The
// requests that a signal handler may issue, event signal and synchronisation object signal, take
// no lock: they touch only an atomic word and wake sleepers with a futex.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "qvman32/driver_wire.h"
#include "qvman32/status.h"
#include "qvsim/config.h"

namespace qvsim {

class Core;

using Packet = std::array<std::uint8_t, kQvMessageSize>;

constexpr unsigned kMailboxDepth = 8;    // messages waiting in each direction of a channel
constexpr unsigned kNamedObjects = 16;   // per device and kind of named object
constexpr unsigned kDeviceHandles = 64;  // open handles per device
constexpr unsigned kSyncObjects = 64;    // in the whole driver
constexpr std::uint32_t kDebugBufferSize = 0x400;
constexpr std::uint32_t kDebugArea = 4 * kDebugBufferSize;  // at the top of SDRAM: 2 DP, 2 target
constexpr std::uint32_t kSharedMemoryAlignment = 64;

// The driver's own version, reported by version negotiation of component 1.
constexpr std::uint32_t kDriverMajor = 6, kDriverMinor = 3, kDriverBuild = 8;

// State word of request 24.
enum DeviceState : std::uint32_t { kStateStopped = 0, kStateRunning = 1 };

enum class HandleKind : std::uint32_t { Device = 1, Channel = 2, Event = 3, SyncObject = 4, SharedMemory = 5 };

constexpr std::uint32_t makeHandle(HandleKind kind, unsigned device, std::uint16_t generation, unsigned slot) {
  return std::uint32_t(kind) << 28 | (device & 0xF) << 24 | std::uint32_t(generation) << 8 | (slot & 0xFF);
}
constexpr HandleKind handleKind(std::uint32_t handle) { return HandleKind(handle >> 28); }
constexpr unsigned handleDevice(std::uint32_t handle) { return (handle >> 24) & 0xF; }
constexpr std::uint16_t handleGeneration(std::uint32_t handle) { return std::uint16_t(handle >> 8); }
constexpr unsigned handleSlot(std::uint32_t handle) { return handle & 0xFF; }

// The name in a 16-byte name field: statusSuccess with *name set; statusNameSpaceLengthExceeded when
// the field holds no NUL; statusIncorrectParameter for an empty name.
StatusCode readName(const char (&field)[kQvNameField], std::string_view* name);

// Thrown on the coprocessor side when a wait must end: the core is being stopped, or the channel the
// program waits on was destroyed by the host.
struct TargetReleased {};
struct ChannelGone {};

// A mailbox: a bounded queue of packets.
class Mailbox {
 public:
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kMailboxDepth; }
  void push(const Packet& p);  // not full
  Packet pop();                // not empty
  void clear() { head_ = count_ = 0; }

 private:
  std::array<Packet, kMailboxDepth> packets_{};
  unsigned head_ = 0, count_ = 0;
};

class Driver;

class Device {
 public:
  Device(Driver& driver, const Config& config, unsigned number);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  unsigned number() const { return number_; }
  std::uint32_t sdramBase() const { return config_.sdramBase; }
  std::uint32_t sdramSize() const { return config_.sdramSize; }
  std::uint32_t mmioBase() const { return config_.mmioBase; }
  std::uint32_t mmioSize() const { return config_.mmioSize; }
  std::uint32_t endian() const { return config_.endian; }  // 1 little, 0 big
  // The simulator's own mapping of the SDRAM (what the coprocessor sees at sdramBase()).
  std::span<std::uint8_t> sdram() const { return {sdram_, config_.sdramSize}; }
  int sdramFile() const { return sdramFd_; }
  int mmioFile() const { return mmioFd_; }
  Core& core() { return *core_; }

  // Device handles.
  StatusCode open(std::uint32_t* handle);
  StatusCode close(std::uint32_t handle);
  bool isOpenHandle(std::uint32_t handle) const;

  // Requests about the device (the handle is checked by the driver before these are called).
  DeviceInfo info() const;
  DeviceInternalInfo internalInfo() const;
  void setInternalInfo(const DeviceInternalInfo& info);
  void loadNotice(std::uint32_t byteOrder, std::uint32_t major, std::uint32_t minor);
  // The byte order of the last load notice (1 little-endian, 2 big-endian), 0 when none since reset.
  std::uint32_t loadedByteOrder() const;
  std::uint32_t state() const;
  StatusCode start();
  StatusCode stop();
  StatusCode reset();
  // Offsets in SDRAM and sizes of the two debug buffers of the DP (dp) or of the target program.
  void debugBuffers(bool dp, std::uint32_t out[4]) const;

  // Message channels, host side.
  StatusCode messageCreate(std::string_view name, std::uint32_t syncObject, std::uint32_t syncFlags,
                           std::uint32_t* handle);
  StatusCode messageDestroy(std::uint32_t handle);
  StatusCode messageSend(std::uint32_t handle, const Packet& packet);  // to the coprocessor
  StatusCode messageReceive(std::uint32_t handle, Packet* packet);     // from the coprocessor

  // Events, host side. Signal is async-signal-safe.
  StatusCode eventCreate(std::string_view name, std::uint32_t syncObject, std::uint32_t syncFlags,
                         std::uint32_t* handle);
  StatusCode eventDestroy(std::uint32_t handle);
  StatusCode eventSignal(std::uint32_t handle) noexcept;

  // Named shared memory, carved from the top of SDRAM below the debug buffers. Addresses are
  // physical (as the coprocessor sees them).
  StatusCode sharedMemoryCreate(std::string_view name, std::uint32_t size, std::uint32_t* handle,
                                std::uint32_t* address);
  StatusCode sharedMemoryOpen(std::string_view name, std::uint32_t* size, std::uint32_t* handle,
                              std::uint32_t* address);
  StatusCode sharedMemoryAddress(std::uint32_t handle, std::uint32_t* address);
  StatusCode sharedMemoryDestroy(std::uint32_t handle);

  // The coprocessor side, used by the core's program. Each wait ends with TargetReleased when the
  // core is told to stop; waits on a channel end with ChannelGone when the host destroys it.
  std::uint32_t targetFindChannel(std::string_view name);        // waits until the host has created it
  void targetPost(std::uint32_t channel, const Packet& packet);  // to the host; waits while full
  Packet targetReceive(std::uint32_t channel);                   // from the host; waits while empty
  void targetWaitEvent(std::string_view name);                   // waits for one signal of the event
  bool targetSignalEvent(std::string_view name);                 // signals the event's synchronisation object
  [[noreturn]] void targetWaitForStop();
  bool targetStopRequested() const { return targetStop_.load(); }
  // The core's control of those waits.
  void releaseTarget();
  void rearmTarget();

 private:
  struct Channel {
    std::uint32_t handle = 0;  // 0: free
    std::uint16_t generation = 0;
    char name[kQvNameField] = {};
    std::uint32_t syncObject = 0, syncFlags = 0;
    Mailbox toTarget, toHost;
  };
  struct Event;
  struct SharedMemory {
    std::uint32_t handle = 0;
    std::uint16_t generation = 0;
    char name[kQvNameField] = {};
    std::uint32_t offset = 0, size = 0;
  };

  Channel* findChannel(std::uint32_t handle);
  template <class Slot>
  static StatusCode claim(std::array<Slot, kNamedObjects>& slots, HandleKind kind, unsigned device,
                          std::string_view name, Slot** claimed);
  template <class Slot>
  static Slot* byHandle(std::array<Slot, kNamedObjects>& slots, std::uint32_t handle);
  template <class Slot>
  static Slot* byName(std::array<Slot, kNamedObjects>& slots, std::string_view name);
  bool carve(std::uint32_t size, std::uint32_t* offset) const;
  void waitChanged(std::unique_lock<std::mutex>& lock);  // one wait for a change; throws TargetReleased

  Driver& driver_;
  const Config config_;
  const unsigned number_;
  int sdramFd_ = -1, mmioFd_ = -1;
  std::uint8_t* sdram_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // the coprocessor side waits on it
  std::atomic<bool> targetStop_{false};

  std::array<std::uint32_t, kDeviceHandles> openHandles_{};
  std::array<std::uint16_t, kDeviceHandles> openGenerations_{};
  DeviceInternalInfo internal_{};
  std::uint32_t loadedByteOrder_ = 0, loadedMajor_ = 0, loadedMinor_ = 0;
  std::array<Channel, kNamedObjects> channels_{};
  std::unique_ptr<std::array<Event, kNamedObjects>> events_;
  std::array<SharedMemory, kNamedObjects> shared_{};
  std::unique_ptr<Core> core_;
};

class Driver {
 public:
  // Makes the devices' memory. Throws std::system_error when the memory cannot be had.
  explicit Driver(const Config& config);
  ~Driver();  // stops every core
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  const Config& config() const { return config_; }
  unsigned deviceCount() const { return config_.devices; }
  Device& device(unsigned number) { return *devices_[number]; }

  // The descriptors of the device nodes. open gives a new descriptor of the process for device n
  // (which must exist); -1 with errno on failure. deviceOfDescriptor gives the device a descriptor
  // belongs to, -1 for any other descriptor (async-signal-safe). mapWindow maps the SDRAM window on
  // a descriptor's first mapping and the MMIO window on its second; MAP_FAILED with errno otherwise.
  int openDescriptor(unsigned number, int flags);
  int deviceOfDescriptor(int fd) const noexcept;
  void* mapWindow(int fd, std::size_t length, int prot, int flags, off_t offset);

  // The device whose open handle this is, or null.
  Device* deviceOfHandle(std::uint32_t handle);
  // The device a channel, event or shared-memory handle names (not checked further), or null.
  Device* deviceNamedBy(std::uint32_t handle) noexcept;

  // Synchronisation objects. Wait blocks until a signal (statusSuccess) or until the object is
  // deleted (statusInvalidHandle). Signal is async-signal-safe.
  StatusCode syncCreate(std::uint32_t* handle);
  StatusCode syncWait(std::uint32_t handle);
  StatusCode syncSignal(std::uint32_t handle) noexcept;
  StatusCode syncDelete(std::uint32_t handle);
  bool syncExists(std::uint32_t handle) const noexcept;

 private:
  struct SyncObject;
  SyncObject* syncSlot(std::uint32_t handle) const noexcept;

  const Config config_;
  std::array<std::unique_ptr<Device>, kMaxDevices> devices_;
  std::array<dev_t, kMaxDevices> fileDevice_{};  // identity of each device's SDRAM file
  std::array<ino_t, kMaxDevices> fileInode_{};

  std::mutex descriptorsMutex_;
  std::map<int, unsigned> mappingsMade_;  // per descriptor

  std::mutex syncMutex_;
  std::unique_ptr<SyncObject[]> sync_;
};

// The process's simulated driver.
//
// currentDriver() is the driver in use, or null before the first use; one atomic load, so
// async-signal-safe. theDriver() makes it from readConfig() on first use. qvsimConfigure replaces it
// with one made from config (and qvsimShutdown ends it): every core is stopped first, and the old
// driver's descriptors and handles are refused from then on (its windows stay mapped where the host
// mapped them, as memory of no device). Tests only: no request or wait on the old driver may be in
// progress.
Driver* currentDriver() noexcept;
Driver& theDriver();
void qvsimConfigure(const Config& config);
void qvsimShutdown();

}  // namespace qvsim
