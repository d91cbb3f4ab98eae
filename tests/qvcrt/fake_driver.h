// A small driver backend for the runtime service's tests: devices with an SDRAM window in this
// process, message channels whose coprocessor side the test plays, and synchronisation objects
// that count signals (one signal releases one wait).
//
// The test decides when a message arrives and whether the channel signals for it, so it can queue
// two messages behind one wake-up; it sees every wait, signal and reply. Installed as the manager
// client's backend for the life of the object, with fresh client tables (Init_QVMan_API_Lib).
//
// The SDRAM windows are storage of the process: the client maps a device once per process and keeps
// the address, so every FakeDriver of a test program shares them.
#pragma once

#include <sys/mman.h>

#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qvman32/driver_backend.h"
#include "qvman32/driver_wire.h"
#include "qvman32/qvman.h"
#include "qvman32/status.h"
#include "qvcrt/qv1if.h"

namespace fake {

using Packet = std::array<std::uint8_t, kQvMessageSize>;

constexpr unsigned kMaxDevices = 2;
constexpr std::uint32_t kSdramBase = 0x10000000;
constexpr std::uint32_t kSdramSize = 0x10000;
constexpr std::uint32_t kMmioSize = 0x1000;

inline std::uint8_t* sdramOf(unsigned device) {
  alignas(4096) static std::uint8_t windows[kMaxDevices][kSdramSize];
  return windows[device];
}
inline std::uint8_t* mmioOf(unsigned device) {
  alignas(4096) static std::uint8_t windows[kMaxDevices][kMmioSize];
  return windows[device];
}

class FakeDriver;
inline FakeDriver*& current() {
  static FakeDriver* driver = nullptr;
  return driver;
}

class FakeDriver {
 public:
  explicit FakeDriver(unsigned devices = 1) : devices_(devices) {
    current() = this;
    previous_ = qvmanSetDriverBackend(&backend());
    Init_QVMan_API_Lib();
    for (unsigned d = 0; d < kMaxDevices; ++d) std::memset(sdramOf(d), 0, kSdramSize);
  }
  // The servers wait inside this driver: they are stopped before it goes (also when a test ends early).
  ~FakeDriver() {
    QV1IF_term();
    qvmanSetDriverBackend(previous_);
    current() = nullptr;
  }
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;

  // ---- What the test sets ----
  bool refuseSyncCreate = false;
  bool refuseMessageCreate = false;

  // ---- The coprocessor's side ----

  // Puts a message into the "CRunTime" channel of device; signals the channel's object when
  // signal is true. False when the device has no live channel.
  bool post(unsigned device, const Packet& packet, bool signal = true) {
    std::uint32_t sync = 0;
    {
      std::lock_guard lock(mutex_);
      Channel* channel = liveChannel(device);
      if (channel == nullptr) return false;
      channel->inbox.push_back(packet);
      sync = channel->sync;
    }
    if (signal) signalSync(sync);
    return true;
  }
  // Signals the object the servers wait on, as a channel would.
  void signalServers() { signalSync(lastSync()); }

  // ---- What the test looks at ----
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  // n threads wait and no signal is pending: every woken thread has finished its pass.
  bool idle(int n) {
    std::lock_guard lock(mutex_);
    for (const auto& [handle, sync] : syncs_)
      if (!sync.deleted && sync.count != 0) return false;
    return waiting_ == n;
  }
  int signals() {
    std::lock_guard lock(mutex_);
    return signals_;
  }
  int waitsEndedByDelete() {
    std::lock_guard lock(mutex_);
    return waitsEndedByDelete_;
  }
  bool syncDeleted() {
    std::lock_guard lock(mutex_);
    return !syncs_.empty() && syncs_.rbegin()->second.deleted;
  }
  std::vector<Packet> replies(unsigned device) {
    std::lock_guard lock(mutex_);
    return replies_[device];
  }
  int failedSends() {
    std::lock_guard lock(mutex_);
    return failedSends_;
  }
  int channelsCreated() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(channels_.size());
  }
  bool channelLive(unsigned device) {
    std::lock_guard lock(mutex_);
    return liveChannel(device) != nullptr;
  }
  int openDeviceHandles() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(deviceHandles_.size());
  }

  // Waits (up to 5 s) until condition holds; the condition runs without the driver's lock.
  bool waitFor(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }

  std::uint8_t* sdram(unsigned device = 0) { return sdramOf(device); }

 private:
  struct Channel {
    unsigned device;
    std::uint32_t sync;
    bool live = true;
    std::deque<Packet> inbox;
  };
  struct Sync {
    int count = 0;
    bool deleted = false;
  };

  static const QvDriverBackend& backend() {
    static const QvDriverBackend b{"fake", &FakeDriver::openDevice, &FakeDriver::ioctlDevice,
                                   &FakeDriver::mapDevice};
    return b;
  }

  static int openDevice(const char* path, int) {
    const std::string p = path;
    const std::size_t at = p.rfind("/dev/qv");
    if (at != std::string::npos && at + 8 == p.size()) {
      const unsigned n = static_cast<unsigned>(p.back() - '0');
      if (n < current()->devices_) return kFirstDescriptor + static_cast<int>(n);
    }
    errno = ENOENT;
    return -1;
  }

  static void* mapDevice(std::size_t length, int, int, int fd, off_t) {
    FakeDriver& d = *current();
    const unsigned n = static_cast<unsigned>(fd - kFirstDescriptor);
    std::lock_guard lock(d.mutex_);
    const int k = d.mappings_[fd]++;
    if (n >= d.devices_ || k > 1 || length > (k == 0 ? kSdramSize : kMmioSize)) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    return k == 0 ? sdramOf(n) : mmioOf(n);
  }

  static int ioctlDevice(int, unsigned long request, void* argument) {
    if (request != kQvDriverRequest) {
      errno = ENOTTY;
      return -1;
    }
    const ControlRequest* control = static_cast<DriverCall*>(argument)->request;
    current()->answer(control->code, control->block);
    return 0;
  }

  template <class Block>
  static Block& as(void* block) {
    return *static_cast<Block*>(block);
  }

  void answer(std::uint32_t code, void* block) {
    switch (code) {
      case kReqDSPGetNum: {
        auto& b = as<CountBlock>(block);
        b.count = devices_;
        b.status = statusSuccess;
        return;
      }
      case kReqDSPOpen: {
        auto& b = as<OpenBlock>(block);
        std::lock_guard lock(mutex_);
        if (b.deviceNumber >= devices_) {
          b.status = statusDSPNumberOutofRange;
          return;
        }
        b.handle = 0x10000000u | b.deviceNumber << 16 | ++serial_;
        deviceHandles_.insert(b.handle);
        b.status = statusSuccess;
        return;
      }
      case kReqDSPClose: {
        auto& b = as<SimpleBlock>(block);
        std::lock_guard lock(mutex_);
        b.status = deviceHandles_.erase(b.handle) ? statusSuccess : statusInvalidHandle;
        return;
      }
      case kReqDSPGetInfo: {
        auto& b = as<InfoBlock>(block);
        std::lock_guard lock(mutex_);
        if (!deviceHandles_.count(b.handle)) {
          b.status = statusInvalidHandle;
          return;
        }
        b.info = DeviceInfo{};
        b.info.sdramPhysical = kSdramBase;
        b.info.sdramLength = kSdramSize;
        b.info.mmioPhysical = 0xEFE00000;
        b.info.mmioLength = kMmioSize;
        b.info.deviceNumber = (b.handle >> 16) & 0xFF;
        b.status = statusSuccess;
        return;
      }
      case kReqMessageCreate: {
        auto& b = as<CreateBlock>(block);
        std::lock_guard lock(mutex_);
        const unsigned device = (b.deviceHandle >> 16) & 0xFF;
        if (refuseMessageCreate) {
          b.status = statusObjectAllocFail;
        } else if (!deviceHandles_.count(b.deviceHandle)) {
          b.status = statusInvalidHandle;
        } else if (liveChannel(device) != nullptr) {
          b.status = statusNameSpaceNameConflict;
        } else {
          b.handle = 0x20000000u | ++serial_;
          channels_[b.handle] = Channel{device, b.syncObject, true, {}};
          b.status = statusSuccess;
        }
        return;
      }
      case kReqMessageDestroy: {
        auto& b = as<SimpleBlock>(block);
        std::lock_guard lock(mutex_);
        auto it = channels_.find(b.handle);
        b.status = it != channels_.end() && it->second.live ? statusSuccess : statusInvalidHandle;
        if (b.status == statusSuccess) it->second.live = false;
        changed_.notify_all();
        return;
      }
      case kReqMessageSend:
      case kReqMessageReceive: {
        auto& b = as<MessageBlock>(block);
        std::lock_guard lock(mutex_);
        auto it = channels_.find(b.handle);
        if (it == channels_.end() || !it->second.live) {
          b.status = statusInvalidHandle;
          if (code == kReqMessageSend) ++failedSends_;
        } else if (code == kReqMessageSend) {
          Packet p;
          std::memcpy(p.data(), b.packet, p.size());
          replies_[it->second.device].push_back(p);
          b.status = statusSuccess;
        } else if (it->second.inbox.empty()) {
          b.status = statusMessageQueueEmptyError;
        } else {
          std::memcpy(b.packet, it->second.inbox.front().data(), kQvMessageSize);
          it->second.inbox.pop_front();
          b.status = statusSuccess;
        }
        changed_.notify_all();
        return;
      }
      case kReqSyncObjCreate: {
        auto& b = as<SyncObjCreateBlock>(block);
        std::lock_guard lock(mutex_);
        if (refuseSyncCreate) {
          b.status = statusSynchronizationObjectCreateFail;
          return;
        }
        b.handle = 0x40000000u | ++serial_;
        syncs_[b.handle] = Sync{};
        b.status = statusSuccess;
        return;
      }
      case kReqSyncObjWait: {
        auto& b = as<SimpleBlock>(block);
        std::unique_lock lock(mutex_);
        auto it = syncs_.find(b.handle);
        if (it == syncs_.end() || it->second.deleted) {
          b.status = statusInvalidHandle;
          return;
        }
        ++waiting_;
        changed_.notify_all();
        Sync& s = it->second;
        changed_.wait(lock, [&] { return s.count > 0 || s.deleted; });
        --waiting_;
        if (s.count > 0) {
          --s.count;
          b.status = statusSuccess;
        } else {
          ++waitsEndedByDelete_;
          b.status = statusInvalidHandle;
        }
        changed_.notify_all();
        return;
      }
      case kReqSyncObjSignal:
      case kReqSyncObjDelete: {
        auto& b = as<SimpleBlock>(block);
        std::lock_guard lock(mutex_);
        auto it = syncs_.find(b.handle);
        if (it == syncs_.end() || it->second.deleted) {
          b.status = statusInvalidHandle;
          return;
        }
        if (code == kReqSyncObjSignal) {
          ++it->second.count;
          ++signals_;
        } else {
          it->second.deleted = true;
        }
        b.status = statusSuccess;
        changed_.notify_all();
        return;
      }
      default:
        as<SimpleBlock>(block).status = statusNotImplemented;
        return;
    }
  }

  void signalSync(std::uint32_t handle) {
    SimpleBlock b{0, handle};
    answer(kReqSyncObjSignal, &b);
  }
  std::uint32_t lastSync() {
    std::lock_guard lock(mutex_);
    return syncs_.empty() ? 0 : syncs_.rbegin()->first;
  }
  Channel* liveChannel(unsigned device) {
    for (auto& [handle, channel] : channels_)
      if (channel.device == device && channel.live) return &channel;
    return nullptr;
  }

  static constexpr int kFirstDescriptor = 200;

  const unsigned devices_;
  const QvDriverBackend* previous_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t serial_ = 0;
  std::set<std::uint32_t> deviceHandles_;
  std::map<std::uint32_t, Channel> channels_;
  std::map<std::uint32_t, Sync> syncs_;
  std::map<int, int> mappings_;
  std::map<unsigned, std::vector<Packet>> replies_;
  int waiting_ = 0, signals_ = 0, waitsEndedByDelete_ = 0, failedSends_ = 0;
};

// ---- Request blocks in the fake SDRAM, written as the coprocessor writes them ----

// A word in the coprocessor's byte order: the host's when sameOrder, else the other one.
inline std::uint32_t wire(std::uint32_t value, bool sameOrder) {
  return sameOrder ? value : __builtin_bswap32(value);
}
inline void putWord(std::uint8_t* at, std::uint32_t value, bool sameOrder) {
  const std::uint32_t w = wire(value, sameOrder);
  std::memcpy(at, &w, 4);
}
inline std::uint32_t getWord(const std::uint8_t* at, bool sameOrder) {
  std::uint32_t w;
  std::memcpy(&w, at, 4);
  return wire(w, sameOrder);
}

// Writes a request block at offset (in SDRAM) and returns the message that announces it.
inline Packet requestAt(FakeDriver& driver, unsigned device, std::uint32_t offset, std::uint32_t code,
                        const std::array<std::uint32_t, 7>& arguments, bool sameOrder) {
  std::uint8_t* block = driver.sdram(device) + offset;
  std::memset(block, 0, 84);
  putWord(block + 12, code, sameOrder);
  for (int i = 0; i < 7; ++i) putWord(block + 56 + 4 * i, arguments[i], sameOrder);
  Packet p{};
  putWord(p.data(), kSdramBase + offset, sameOrder);
  for (std::size_t i = 4; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(0xA0 + i);  // passed back as is
  return p;
}

}  // namespace fake
