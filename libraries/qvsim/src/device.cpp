// The device model: windows, information records, and the driver objects of each device.
#include "qvsim/device.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "gated_counter.h"
#include "qvsim/core.h"

namespace qvsim {

// A host-created event. pending counts host signals under the slot's generation, so a signal
// carrying an old handle's generation fails.
struct Device::Event {
  std::uint32_t handle = 0;
  std::uint16_t generation = 0;
  char name[kQvNameField] = {};
  std::uint32_t syncObject = 0, syncFlags = 0;
  GatedCounter pending;  // signals of the host not yet taken by the coprocessor
};

// A driver-wide synchronisation object whose counter is opened with the current generation on
// create and closed on delete.
struct Driver::SyncObject {
  std::uint32_t handle = 0;  // 0: free; written under the driver's sync mutex
  std::uint16_t generation = 0;
  GatedCounter counter;
};

namespace {

// Skips 0 when wrapping, so 0xFFFF becomes 1 and no live handle is built from generation 0. A
// fresh slot's first handle uses generation 1.
std::uint16_t nextGeneration(std::uint16_t generation) {
  return generation == 0xFFFF ? 1 : static_cast<std::uint16_t>(generation + 1);
}

// A file of the given size in memory, to be mapped by the simulator and by the host. memfd where
// the system has it; otherwise an unnamed temporary file.
int memoryFile(const char* name, std::uint32_t size) {
  // memfd is tried first. The loop then tries O_TMPFILE in /dev/shm and then /tmp, stopping at the
  // first descriptor obtained.
  int fd = memfd_create(name, MFD_CLOEXEC);
  for (const char* folder : {"/dev/shm", "/tmp"}) {
    if (fd >= 0) break;
    fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  }
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "qvsim: memory file");
  // Extending the file with ftruncate makes its contents read as zeros. errno is saved before
  // close can overwrite it.
  if (ftruncate(fd, size) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "qvsim: memory file size");
  }
  return fd;
}

// Waits on the coprocessor side sleep at most this long between looks at the stop flag when they
// wait on a futex word (event waits), which a stop cannot wake reliably.
constexpr std::timespec kTargetTick{0, 50'000'000};

}  // namespace

// The name must end with a NUL inside the field. With no NUL it is too long, and a NUL at position
// 0 makes it empty and rejected.
StatusCode readName(const char (&field)[kQvNameField], std::string_view* name) {
  const void* nul = std::memchr(field, 0, kQvNameField);
  if (nul == nullptr) return statusNameSpaceLengthExceeded;
  const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(nul) - field);
  if (length == 0) return statusIncorrectParameter;
  *name = std::string_view(field, length);
  return statusSuccess;
}

// ---------------------------------------------------------------------------------------------
// Mailbox

void Mailbox::push(const Packet& p) {
  // Ring buffer with no bounds check: callers test full() first. With head 3 and count 2 the
  // packet lands in slot 5 modulo kMailboxDepth.
  packets_[(head_ + count_) % kMailboxDepth] = p;
  ++count_;
}

// Assumes the mailbox is not empty; each caller tests empty() before popping.
Packet Mailbox::pop() {
  Packet p = packets_[head_];
  head_ = (head_ + 1) % kMailboxDepth;
  --count_;
  return p;
}

// ---------------------------------------------------------------------------------------------
// Device: construction and the device requests

Device::Device(Driver& driver, const Config& config, unsigned number)
    : driver_(driver), config_(config), number_(number), events_(std::make_unique<std::array<Event, kNamedObjects>>()) {
  const std::string base = "qvsim" + std::to_string(number);
  // The SDRAM descriptor is opened outside the try, so the catch below must close it by hand
  // before rethrowing.
  sdramFd_ = memoryFile((base + "-sdram").c_str(), config.sdramSize);
  try {
    mmioFd_ = memoryFile((base + "-mmio").c_str(), config.mmioSize);
    // Only SDRAM is mapped into the simulator itself. The MMIO file reaches the host only through
    // Driver::mapWindow.
    void* at = mmap(nullptr, config.sdramSize, PROT_READ | PROT_WRITE, MAP_SHARED, sdramFd_, 0);
    if (at == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "qvsim: SDRAM mapping");
    sdram_ = static_cast<std::uint8_t*>(at);
  } catch (...) {
    ::close(sdramFd_);
    if (mmioFd_ >= 0) ::close(mmioFd_);
    throw;
  }
  // The core is created last, once the memory it reads exists.
  core_ = std::make_unique<Core>(*this);
}

Device::~Device() {
  core_.reset();  // stops the program first: it uses the memory
  munmap(sdram_, config_.sdramSize);
  ::close(sdramFd_);
  ::close(mmioFd_);
}

StatusCode Device::open(std::uint32_t* handle) {
  std::lock_guard lock(mutex_);
  for (unsigned slot = 0; slot < kDeviceHandles; ++slot) {
    if (openHandles_[slot] != 0) continue;
    // The generation is bumped on every open, so a handle that was closed and whose slot was
    // reused no longer matches.
    openGenerations_[slot] = nextGeneration(openGenerations_[slot]);
    openHandles_[slot] = makeHandle(HandleKind::Device, number_, openGenerations_[slot], slot);
    *handle = openHandles_[slot];
    return statusSuccess;
  }
  return statusObjectAllocFail;
}

StatusCode Device::close(std::uint32_t handle) {
  std::lock_guard lock(mutex_);
  const unsigned slot = handleSlot(handle);
  // Exact equality covers the generation, so closing a stale handle or closing twice returns
  // statusInvalidHandle.
  if (slot >= kDeviceHandles || openHandles_[slot] != handle) return statusInvalidHandle;
  openHandles_[slot] = 0;
  return statusSuccess;
}

bool Device::isOpenHandle(std::uint32_t handle) const {
  std::lock_guard lock(mutex_);
  const unsigned slot = handleSlot(handle);
  // Kind and device number are checked too, because handleSlot alone would accept a handle of
  // another kind or device.
  return handleKind(handle) == HandleKind::Device && handleDevice(handle) == number_ && slot < kDeviceHandles &&
         openHandles_[slot] == handle;
}

DeviceInfo Device::info() const {
  DeviceInfo info{};
  info.sdramPhysical = config_.sdramBase;
  info.sdramLength = config_.sdramSize;
  info.mmioPhysical = config_.mmioBase;
  info.mmioLength = config_.mmioSize;
  info.deviceNumber = number_;
  return info;
}

DeviceInternalInfo Device::internalInfo() const {
  std::lock_guard lock(mutex_);
  return internal_;
}

void Device::setInternalInfo(const DeviceInternalInfo& info) {
  std::lock_guard lock(mutex_);
  internal_ = info;
}

void Device::loadNotice(std::uint32_t byteOrder, std::uint32_t major, std::uint32_t minor) {
  std::lock_guard lock(mutex_);
  loadedByteOrder_ = byteOrder, loadedMajor_ = major, loadedMinor_ = minor;
}

std::uint32_t Device::loadedByteOrder() const {
  std::lock_guard lock(mutex_);
  return loadedByteOrder_;
}

// Reports running from the core's flag, which stays set while a stop is still joining the thread.
std::uint32_t Device::state() const { return core_->running() ? kStateRunning : kStateStopped; }

StatusCode Device::start() { return core_->start(); }

StatusCode Device::stop() {
  core_->stop();
  return statusSuccess;
}

// The core is stopped before mutex_ is taken, because run() locks mutex_ (loadedByteOrder) and
// stop() joins it. Clearing the load notice makes the next run skip the byte-order warning.
StatusCode Device::reset() {
  core_->stop();
  std::lock_guard lock(mutex_);
  loadedByteOrder_ = loadedMajor_ = loadedMinor_ = 0;
  return statusSuccess;
}

void Device::debugBuffers(bool dp, std::uint32_t out[4]) const {
  // The debug area sits at the top of SDRAM and holds four buffers. With size S, area A and buffer
  // B, dp gets offsets S−A and S−A+B; otherwise it gets S−A+2B and S−A+3B.
  const std::uint32_t first = config_.sdramSize - kDebugArea + (dp ? 0 : 2 * kDebugBufferSize);
  out[0] = first;
  out[1] = kDebugBufferSize;
  out[2] = first + kDebugBufferSize;
  out[3] = kDebugBufferSize;
}

// ---------------------------------------------------------------------------------------------
// Slots of named objects

template <class Slot>
StatusCode Device::claim(std::array<Slot, kNamedObjects>& slots, HandleKind kind, unsigned device,
                         std::string_view name, Slot** claimed) {
  // Called under mutex_. A single pass remembers the lowest free slot and rejects a name already
  // held by a live slot; free slots are not compared.
  Slot* free = nullptr;
  unsigned freeIndex = 0;
  for (unsigned i = 0; i < kNamedObjects; ++i) {
    if (slots[i].handle == 0) {
      if (free == nullptr) free = &slots[i], freeIndex = i;
    } else if (name == slots[i].name) {
      return statusNameSpaceNameConflict;
    }
  }
  if (free == nullptr) return statusNameSpaceNoMoreSlots;
  // Each claim bumps the slot's generation, so handles from the slot's previous owner stop
  // matching.
  free->generation = nextGeneration(free->generation);
  free->handle = makeHandle(kind, device, free->generation, freeIndex);
  // The name is zero-filled first so a shorter name leaves no bytes of the previous one and stays
  // NUL-terminated.
  std::memset(free->name, 0, sizeof free->name);
  std::memcpy(free->name, name.data(), name.size());  // at most 15 characters: readName checked
  *claimed = free;
  return statusSuccess;
}

template <class Slot>
Slot* Device::byHandle(std::array<Slot, kNamedObjects>& slots, std::uint32_t handle) {
  const unsigned slot = handleSlot(handle);
  // Free slots hold handle 0, so a 0 handle is rejected explicitly; otherwise the full handle,
  // generation included, must match.
  if (handle == 0 || slot >= kNamedObjects || slots[slot].handle != handle) return nullptr;
  return &slots[slot];
}

template <class Slot>
Slot* Device::byName(std::array<Slot, kNamedObjects>& slots, std::string_view name) {
  for (Slot& s : slots)
    if (s.handle != 0 && name == s.name) return &s;
  return nullptr;
}

Device::Channel* Device::findChannel(std::uint32_t handle) { return byHandle(channels_, handle); }

// ---------------------------------------------------------------------------------------------
// Message channels

StatusCode Device::messageCreate(std::string_view name, std::uint32_t syncObject, std::uint32_t syncFlags,
                                 std::uint32_t* handle) {
  // The sync object is checked before mutex_ is taken and only for existence at this moment; a
  // later syncDelete is not tracked.
  if (syncObject != 0 && !driver_.syncExists(syncObject)) return statusInvalidHandle;
  {
    std::lock_guard lock(mutex_);
    Channel* c = nullptr;
    if (StatusCode s = claim(channels_, HandleKind::Channel, number_, name, &c); s != statusSuccess) return s;
    c->syncObject = syncObject, c->syncFlags = syncFlags;
    // A reused slot starts with empty mailboxes in both directions.
    c->toTarget.clear();
    c->toHost.clear();
    *handle = c->handle;
  }
  changed_.notify_all();  // a program may wait for the channel to appear
  return statusSuccess;
}

StatusCode Device::messageDestroy(std::uint32_t handle) {
  {
    std::lock_guard lock(mutex_);
    Channel* c = findChannel(handle);
    if (c == nullptr) return statusInvalidHandle;
    // Setting the handle to 0 frees the slot at once. A target blocked on this channel wakes on
    // the notify below and throws ChannelGone.
    c->handle = 0;
    std::memset(c->name, 0, sizeof c->name);
    c->toTarget.clear();
    c->toHost.clear();
  }
  changed_.notify_all();  // releases a program waiting on the channel
  return statusSuccess;
}

StatusCode Device::messageSend(std::uint32_t handle, const Packet& packet) {
  {
    std::lock_guard lock(mutex_);
    Channel* c = findChannel(handle);
    if (c == nullptr) return statusInvalidHandle;
    // The host is never blocked; a full mailbox toward the target returns an error instead.
    if (c->toTarget.full()) return statusChannelMailboxFullError;
    c->toTarget.push(packet);
  }
  changed_.notify_all();
  return statusSuccess;
}

StatusCode Device::messageReceive(std::uint32_t handle, Packet* packet) {
  bool wasFull = false;
  {
    std::lock_guard lock(mutex_);
    Channel* c = findChannel(handle);
    if (c == nullptr) return statusInvalidHandle;
    if (c->toHost.empty()) return statusMessageQueueEmptyError;
    // Fullness is recorded before the pop, since only a pop from a full queue can unblock a
    // targetPost.
    wasFull = c->toHost.full();
    *packet = c->toHost.pop();
  }
  // Room for a program waiting to post; the program waiting for its reply is left asleep.
  if (wasFull) changed_.notify_all();
  return statusSuccess;
}

// ---------------------------------------------------------------------------------------------
// Events

StatusCode Device::eventCreate(std::string_view name, std::uint32_t syncObject, std::uint32_t syncFlags,
                               std::uint32_t* handle) {
  if (syncObject != 0 && !driver_.syncExists(syncObject)) return statusInvalidHandle;
  {
    std::lock_guard lock(mutex_);
    Event* e = nullptr;
    if (StatusCode s = claim(*events_, HandleKind::Event, number_, name, &e); s != statusSuccess) return s;
    e->syncObject = syncObject, e->syncFlags = syncFlags;
    // Opening with the new generation makes signals that carry an older handle for this slot fail.
    e->pending.open(e->generation);
    *handle = e->handle;
  }
  changed_.notify_all();
  return statusSuccess;
}

StatusCode Device::eventDestroy(std::uint32_t handle) {
  std::lock_guard lock(mutex_);
  Event* e = byHandle(*events_, handle);
  if (e == nullptr) return statusInvalidHandle;
  e->handle = 0;
  std::memset(e->name, 0, sizeof e->name);
  e->pending.close();  // a program waiting on it looks for the name again
  return statusSuccess;
}

// No lock: the generation in the event's word decides whether the handle is alive.
StatusCode Device::eventSignal(std::uint32_t handle) noexcept {
  // No mutex: the kind and range are checked here, and the counter compares the handle's
  // generation with the one it was opened with.
  const unsigned slot = handleSlot(handle);
  if (handleKind(handle) != HandleKind::Event || slot >= kNamedObjects) return statusInvalidHandle;
  return (*events_)[slot].pending.signal(handleGeneration(handle)) ? statusSuccess : statusInvalidHandle;
}

// ---------------------------------------------------------------------------------------------
// Shared memory

// The highest free stretch of size bytes below the debug buffers; the areas in use are few.
bool Device::carve(std::uint32_t size, std::uint32_t* offset) const {
  // Areas are only placed below the debug area. A request larger than that space, or one that
  // becomes larger after rounding, is refused.
  const std::uint32_t limit = config_.sdramSize - kDebugArea;
  if (size == 0 || size > limit) return false;
  // Rounds up to the alignment with a mask, which requires a power of two; for an alignment of 64,
  // 100 rounds to 128.
  const std::uint32_t rounded = (size + kSharedMemoryAlignment - 1) & ~(kSharedMemoryAlignment - 1);
  if (rounded > limit) return false;
  // The top of every free stretch is the limit or the start of an area in use.
  std::vector<std::uint32_t> tops{limit};
  for (const SharedMemory& s : shared_)
    if (s.handle != 0) tops.push_back(s.offset);
  std::sort(tops.rbegin(), tops.rend());
  for (std::uint32_t top : tops) {
    if (top < rounded) continue;
    // Example: limit 0x10000, one area at 0xF000 of size 0x1000, request 0x1000. Top 0x10000 gives
    // start 0xF000, which overlaps. Top 0xF000 gives 0xE000, which is free.
    const std::uint32_t start = top - rounded;
    const bool overlaps = std::any_of(shared_.begin(), shared_.end(), [&](const SharedMemory& s) {
      // The overlap test uses half-open ranges, so an area ending exactly at start counts as free.
      return s.handle != 0 && start < s.offset + s.size && s.offset < start + rounded;
    });
    if (!overlaps) {
      *offset = start;
      return true;
    }
  }
  return false;
}

StatusCode Device::sharedMemoryCreate(std::string_view name, std::uint32_t size, std::uint32_t* handle,
                                      std::uint32_t* address) {
  std::lock_guard lock(mutex_);
  // Size 0 is refused before a slot is claimed, so it never touches the table.
  if (size == 0) return statusIncorrectParameter;
  SharedMemory* area = nullptr;
  if (StatusCode s = claim(shared_, HandleKind::SharedMemory, number_, name, &area); s != statusSuccess) return s;
  std::uint32_t offset = 0;
  // claim already gave the slot a handle. Clearing it leaves carve to ignore the slot's stale
  // offset and size, and leaves the slot free if carve fails.
  area->size = 0;  // not yet an area in use for carve()
  area->handle = 0;
  if (!carve(size, &offset)) {
    std::memset(area->name, 0, sizeof area->name);
    return statusMemoryUnavailable;
  }
  // The handle is rebuilt from the generation claim already bumped, so it equals the one claim
  // produced.
  area->handle = makeHandle(HandleKind::SharedMemory, number_, area->generation, unsigned(area - shared_.data()));
  area->offset = offset;
  area->size = (size + kSharedMemoryAlignment - 1) & ~(kSharedMemoryAlignment - 1);
  // The area is zeroed so that earlier contents of that SDRAM stretch do not show through.
  std::memset(sdram_ + offset, 0, area->size);
  *handle = area->handle;
  *address = config_.sdramBase + offset;
  return statusSuccess;
}

StatusCode Device::sharedMemoryOpen(std::string_view name, std::uint32_t* size, std::uint32_t* handle,
                                    std::uint32_t* address) {
  std::lock_guard lock(mutex_);
  SharedMemory* area = byName(shared_, name);
  if (area == nullptr) return statusNameSpaceNameNonExistent;
  *size = area->size;
  *handle = area->handle;
  *address = config_.sdramBase + area->offset;
  return statusSuccess;
}

StatusCode Device::sharedMemoryAddress(std::uint32_t handle, std::uint32_t* address) {
  std::lock_guard lock(mutex_);
  SharedMemory* area = byHandle(shared_, handle);
  if (area == nullptr) return statusInvalidHandle;
  *address = config_.sdramBase + area->offset;
  return statusSuccess;
}

StatusCode Device::sharedMemoryDestroy(std::uint32_t handle) {
  std::lock_guard lock(mutex_);
  SharedMemory* area = byHandle(shared_, handle);
  if (area == nullptr) return statusInvalidHandle;
  *area = SharedMemory{0, area->generation, {}, 0, 0};
  return statusSuccess;
}

// ---------------------------------------------------------------------------------------------
// The coprocessor side

void Device::waitChanged(std::unique_lock<std::mutex>& lock) {
  // The caller must hold mutex_. The flag is checked on both sides of the sleep, and a spurious
  // wake just returns into the caller's loop.
  if (targetStop_.load()) throw TargetReleased{};
  changed_.wait(lock);
  if (targetStop_.load()) throw TargetReleased{};
}

// Blocks until the host creates a channel with this name, or until the target is released.
std::uint32_t Device::targetFindChannel(std::string_view name) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (targetStop_.load()) throw TargetReleased{};
    if (Channel* c = byName(channels_, name)) return c->handle;
    waitChanged(lock);
  }
}

// Blocks while the host-bound mailbox is full. A channel destroyed during the wait ends the
// request with ChannelGone.
void Device::targetPost(std::uint32_t channel, const Packet& packet) {
  std::uint32_t syncObject = 0;
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (targetStop_.load()) throw TargetReleased{};
      Channel* c = findChannel(channel);
      if (c == nullptr) throw ChannelGone{};
      if (!c->toHost.full()) {
        c->toHost.push(packet);
        syncObject = c->syncObject;
        break;
      }
      waitChanged(lock);
    }
  }
  // The sync object is signalled after mutex_ is released, with the value copied while the channel
  // was still live.
  if (syncObject != 0) driver_.syncSignal(syncObject);  // wakes a message server
}

// Blocks until the host sends a packet. The channel is looked up again on each wake because the
// host may destroy it.
Packet Device::targetReceive(std::uint32_t channel) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (targetStop_.load()) throw TargetReleased{};
    Channel* c = findChannel(channel);
    if (c == nullptr) throw ChannelGone{};
    if (!c->toTarget.empty()) return c->toTarget.pop();
    waitChanged(lock);
  }
}

// Two phases: find the event by name under mutex_, then wait on its counter without the lock. Each
// timed wait ends after kTargetTick so the stop flag is rechecked.
void Device::targetWaitEvent(std::string_view name) {
  for (;;) {
    std::uint32_t handle = 0;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (targetStop_.load()) throw TargetReleased{};
        if (Event* e = byName(*events_, name)) {
          handle = e->handle;
          break;
        }
        waitChanged(lock);
      }
    }
    // The slot is indexed directly because the event array is allocated once and never moved. A
    // destroyed slot reports Closed through its counter.
    Event& e = (*events_)[handleSlot(handle)];
    for (;;) {
      if (targetStop_.load()) throw TargetReleased{};
      const GatedCounter::WaitResult r = e.pending.wait(handleGeneration(handle), &kTargetTick);
      if (r == GatedCounter::WaitResult::Taken) return;
      if (r == GatedCounter::WaitResult::Closed) break;  // destroyed: wait for the name to come back
    }
  }
}

// Does not touch pending. It signals the host's sync object tied to the event and returns false
// when the name, the sync object or the signal is missing.
bool Device::targetSignalEvent(std::string_view name) {
  std::uint32_t syncObject = 0;
  {
    std::lock_guard lock(mutex_);
    Event* e = byName(*events_, name);
    if (e == nullptr) return false;
    syncObject = e->syncObject;
  }
  return syncObject != 0 && driver_.syncSignal(syncObject) == statusSuccess;
}

void Device::targetWaitForStop() {
  std::unique_lock lock(mutex_);
  // Returns only by throwing TargetReleased once the target is released.
  for (;;) waitChanged(lock);
}

void Device::releaseTarget() {
  targetStop_.store(true);
  { std::lock_guard lock(mutex_); }  // a waiter is either asleep now or will see the flag
  changed_.notify_all();
  // Event waiters sleep on their counters, not on changed_, so each counter is woken as well.
  for (Event& e : *events_) e.pending.wake();
}

// Called by Core::start before the thread exists, never while a program runs.
void Device::rearmTarget() { targetStop_.store(false); }

// ---------------------------------------------------------------------------------------------
// Driver

Driver::Driver(const Config& config) : config_(config), sync_(std::make_unique<SyncObject[]>(kSyncObjects)) {
  // More devices than the fixed array holds is refused before any device is built.
  if (config.devices > kMaxDevices) throw std::system_error(EINVAL, std::generic_category(), "qvsim: devices");
  for (unsigned n = 0; n < config.devices; ++n) {
    devices_[n] = std::make_unique<Device>(*this, config, n);
    // Each SDRAM file's device and inode are recorded so that any duplicate descriptor can later
    // be traced back to its device.
    struct stat st {};
    if (fstat(devices_[n]->sdramFile(), &st) != 0)
      throw std::system_error(errno, std::generic_category(), "qvsim: SDRAM file");
    fileDevice_[n] = st.st_dev;
    fileInode_[n] = st.st_ino;
  }
}

Driver::~Driver() {
  // All cores are stopped before any device is torn down, so no program still runs while another
  // device's memory goes.
  for (auto& device : devices_)
    if (device) device->core().stop();
}

int Driver::openDescriptor(unsigned number, int flags) {
  // The descriptor handed out is a duplicate of the SDRAM file, and O_CLOEXEC in flags is
  // honoured.
  const int fd = fcntl(devices_[number]->sdramFile(), (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
  if (fd < 0) return -1;
  std::lock_guard lock(descriptorsMutex_);
  mappingsMade_[fd] = 0;  // a reused number starts afresh
  return fd;
}

int Driver::deviceOfDescriptor(int fd) const noexcept {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return -1;
  for (unsigned n = 0; n < config_.devices; ++n)
    if (st.st_dev == fileDevice_[n] && st.st_ino == fileInode_[n]) return static_cast<int>(n);
  return -1;
}

void* Driver::mapWindow(int fd, std::size_t length, int prot, int flags, off_t offset) {
  const int n = deviceOfDescriptor(fd);
  if (n < 0) {
    errno = EBADF;
    return MAP_FAILED;
  }
  // Every call counts, also one that fails: the client attempts each window once, SDRAM first.
  unsigned made = 0;
  {
    std::lock_guard lock(descriptorsMutex_);
    // Read and incremented under the lock, so the first call on a descriptor gets SDRAM, the
    // second MMIO, and later ones fail.
    made = mappingsMade_[fd]++;
  }
  // No third window; and the memory is the coprocessor's: a private copy or a mapping at a fixed
  // place is refused.
  if (made > 1 || (flags & MAP_SHARED) == 0 || (flags & (MAP_PRIVATE | MAP_FIXED)) != 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  const Device& device = *devices_[n];
  const std::uint32_t windowSize = made == 0 ? device.sdramSize() : device.mmioSize();
  // Computed in 64 bits with the subtraction form so nothing overflows. With a 0x100000 window,
  // offset 0xFF000 leaves 0x1000, so a length of 0x2000 is refused.
  if (length == 0 || offset < 0 || std::uint64_t(offset) > windowSize || length > windowSize - std::uint64_t(offset)) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  // The device's own file is mapped, so the second call maps MMIO even though fd refers to the
  // SDRAM file.
  return mmap(nullptr, length, prot, flags, made == 0 ? device.sdramFile() : device.mmioFile(), offset);
}

Device* Driver::deviceOfHandle(std::uint32_t handle) {
  const unsigned n = handleDevice(handle);
  if (handleKind(handle) != HandleKind::Device || n >= config_.devices) return nullptr;
  // Device handles must also be open on that device; a closed or stale one gives nullptr.
  return devices_[n]->isOpenHandle(handle) ? devices_[n].get() : nullptr;
}

Device* Driver::deviceNamedBy(std::uint32_t handle) noexcept {
  const unsigned n = handleDevice(handle);
  // Only the device index is checked, for a handle of any kind, open or not.
  return n < config_.devices ? devices_[n].get() : nullptr;
}

Driver::SyncObject* Driver::syncSlot(std::uint32_t handle) const noexcept {
  const unsigned slot = handleSlot(handle);
  // Sync handles always carry device 0. The generation is not checked here but by the counter.
  if (handleKind(handle) != HandleKind::SyncObject || handleDevice(handle) != 0 || slot >= kSyncObjects) return nullptr;
  return &sync_[slot];
}

StatusCode Driver::syncCreate(std::uint32_t* handle) {
  // Slots are claimed under syncMutex_, while wait and signal run without it.
  std::lock_guard lock(syncMutex_);
  for (unsigned slot = 0; slot < kSyncObjects; ++slot) {
    SyncObject& s = sync_[slot];
    if (s.handle != 0) continue;
    s.generation = nextGeneration(s.generation);
    s.handle = makeHandle(HandleKind::SyncObject, 0, s.generation, slot);
    s.counter.open(s.generation);
    *handle = s.handle;
    return statusSuccess;
  }
  return statusSynchronizationObjectCreateFail;
}

StatusCode Driver::syncWait(std::uint32_t handle) {
  SyncObject* s = syncSlot(handle);
  if (s == nullptr) return statusInvalidHandle;
  // Both a close during the wait and a stale generation map to statusInvalidHandle.
  return s->counter.wait(handleGeneration(handle)) == GatedCounter::WaitResult::Taken ? statusSuccess
                                                                                      : statusInvalidHandle;
}

StatusCode Driver::syncSignal(std::uint32_t handle) noexcept {
  SyncObject* s = syncSlot(handle);
  if (s == nullptr) return statusInvalidHandle;
  return s->counter.signal(handleGeneration(handle)) ? statusSuccess : statusInvalidHandle;
}

StatusCode Driver::syncDelete(std::uint32_t handle) {
  std::lock_guard lock(syncMutex_);
  SyncObject* s = syncSlot(handle);
  // The handle must match exactly, generation included, so deleting twice fails.
  if (s == nullptr || s->handle != handle) return statusInvalidHandle;
  s->handle = 0;
  s->counter.close();  // sleepers leave with statusInvalidHandle
  return statusSuccess;
}

bool Driver::syncExists(std::uint32_t handle) const noexcept {
  const SyncObject* s = syncSlot(handle);
  // Valid only while the counter stays open with this handle's generation.
  return s != nullptr && s->counter.isOpen(handleGeneration(handle));
}

// ---------------------------------------------------------------------------------------------
// The process's driver

namespace {

// Never destroyed: at process exit, threads of the host may still sleep in the driver's
// synchronisation objects, and a core may still run; the process's end takes everything.
union DriverOwner {
  // A union's destructor does not destroy its members, so this unique_ptr is never reset at
  // process exit.
  std::unique_ptr<Driver> driver;
  DriverOwner() : driver() {}
  ~DriverOwner() {}
};

DriverOwner gOwner;
std::mutex gOwnerMutex;
// Published pointer for the lock-free path in currentDriver. It always equals gOwner.driver after
// any change under gOwnerMutex.
std::atomic<Driver*> gDriver{nullptr};

void replaceDriver(std::unique_ptr<Driver> fresh) {
  std::unique_ptr<Driver> old;
  {
    std::lock_guard lock(gOwnerMutex);
    // The swap happens under the mutex, but the old driver is destroyed after the mutex is
    // released, so its core stops do not run while holding gOwnerMutex.
    old = std::move(gOwner.driver);
    gOwner.driver = std::move(fresh);
    gDriver.store(gOwner.driver.get(), std::memory_order_release);
  }
  old.reset();
}

}  // namespace

Driver* currentDriver() noexcept { return gDriver.load(std::memory_order_acquire); }

// The fast path is one acquire load. Otherwise the driver is built once under the mutex from the
// [Simulator] settings, rechecked there in case another thread built it first.
Driver& theDriver() {
  if (Driver* d = currentDriver()) return *d;
  std::lock_guard lock(gOwnerMutex);
  if (!gOwner.driver) {
    gOwner.driver = std::make_unique<Driver>(readConfig());
    gDriver.store(gOwner.driver.get(), std::memory_order_release);
  }
  return *gOwner.driver;
}

void qvsimConfigure(const Config& config) {
  // The old driver goes first, so that two SDRAMs are never held at once.
  replaceDriver(nullptr);
  replaceDriver(std::make_unique<Driver>(config));
}

// Drops the driver; a later theDriver() call builds a new one from the configuration.
void qvsimShutdown() { replaceDriver(nullptr); }

}  // namespace qvsim
