// The device operations: opening the devices, issuing requests, version negotiation, the requests on
// a coprocessor, its memory windows and address translation.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "client.h"
#include "qv/sysroot.h"
#include "qvman32/driver_backend.h"
#include "qvman32/qvman.h"

namespace qvman32 {

int global_file_descriptor[kQvMaxDevices] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
int mapped[kQvMaxDevices];
void* user_space_SDRAMAddress[kQvMaxDevices];
void* user_space_MMIOAddress[kQvMaxDevices];

void resetDeviceTables() {
  for (unsigned n = 0; n < kQvMaxDevices; ++n) {
    global_file_descriptor[n] = -1;
    mapped[n] = 0;
    user_space_SDRAMAddress[n] = nullptr;
    user_space_MMIOAddress[n] = nullptr;
  }
}

namespace {

// The caller's process id goes with every driver request. The C library asks the kernel each time,
// which costs as much as a small request itself: the id is kept, and forgotten in a forked child.
std::atomic<pid_t> gProcessId{0};

pid_t processId() {
  pid_t id = gProcessId.load(std::memory_order_relaxed);
  if (id == 0) {
    static const bool forgetInChild = [] {
      return pthread_atfork(nullptr, nullptr, [] { gProcessId.store(0, std::memory_order_relaxed); }) == 0;
    }();
    id = getpid();
    if (forgetInChild) gProcessId.store(id, std::memory_order_relaxed);
  }
  return id;
}

}  // namespace

int de_cntrl(ControlRequest* request) {
  DriverCall call{static_cast<std::int32_t>(processId()), 0, request};
  if (qvmanDriverBackend()->ioctl(global_file_descriptor[0], kQvDriverRequest, &call) != 0) {
    perror("qvman32: de_cntrl: ioctl");
    return 1;
  }
  return 0;
}

StatusCode simpleRequest(std::uint32_t code, std::uint32_t handle) {
  SimpleBlock block{0, handle};
  if (!issue(code, block)) return statusDeviceIoCtlFail;
  return static_cast<StatusCode>(block.status);
}

bool nameFits(const char* name) { return strnlen(name, kQvNameField) < kQvNameField; }

namespace {

// Codes 24 and 27: the word is delivered and the result is success whatever the driver's status.
StatusCode wordRequest(std::uint32_t code, std::uint32_t deviceHandle, std::uint32_t* word) {
  WordBlock block{0, deviceHandle, 0};
  if (!issue(code, block)) return statusDeviceIoCtlFail;
  *word = block.word;
  return statusSuccess;
}

// Maps length bytes of the device's descriptor; prints line (with errno) when that fails.
void* mapWindow(int fd, std::uint32_t length, const char* line) {
  void* address = qvmanDriverBackend()->mmap(length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) fprintf(stderr, line, errno);
  return address;
}

}  // namespace
}  // namespace qvman32

using namespace qvman32;

int Init_QVMan_API_Lib() {
  const QvDriverBackend* backend = qvmanDriverBackend();
  for (unsigned n = 0; n < kQvMaxDevices; ++n) {
    char node[32];
    snprintf(node, sizeof node, "/dev/qv%d", static_cast<int>(n));
    int fd = -1;
    try {
      fd = backend->open(qv::sysPath(node).c_str(), O_RDWR);
    } catch (...) {
      fd = -1;  // no memory for the path: as good as absent
    }
    global_file_descriptor[n] = fd;
    if (fd < 0) break;
  }
  return 1;
}

StatusCode qvmanNegotiateVersion(std::uint32_t component, VersionRecord* version) {
  if (component == 1) {
    VersionBlock block{0, 1, version->major, version->minor, version->build};
    if (!issue(kReqNegotiateVersion, block)) return statusDeviceIoCtlFail;
    *version = {block.major, block.minor, block.build};
    return static_cast<StatusCode>(block.status);
  }
  if (component == 2 || component == 0xFFFFFFFFu) {
    const VersionRecord caller = *version;
    *version = {static_cast<std::uint32_t>(verGetFileMajorVersion()),
                static_cast<std::uint32_t>(verGetFileMinorVersion()),
                static_cast<std::uint32_t>(verGetFileBuildVersion())};
    if (caller.major != version->major) return statusMajorVersionError;
    if (caller.minor != version->minor) return statusMinorVersionError;
    return statusSuccess;
  }
  return statusUnknownComponent;
}

std::uint32_t qvmanDSPGetNum() {
  CountBlock block{0, 0};
  // The callers size per-device tables by this count: a failed request reports no devices.
  if (!issue(kReqDSPGetNum, block)) return 0;
  return block.count;
}

StatusCode qvmanDSPOpen(std::uint32_t deviceNumber, std::uint32_t* deviceHandle) {
  OpenBlock block{0, deviceNumber, 0};
  if (!issue(kReqDSPOpen, block)) return statusDeviceIoCtlFail;
  *deviceHandle = block.handle;
  return static_cast<StatusCode>(block.status);
}

StatusCode qvmanDSPClose(std::uint32_t deviceHandle) { return simpleRequest(kReqDSPClose, deviceHandle); }

StatusCode qvmanDSPGetInfo(std::uint32_t deviceHandle, DeviceInfo* info) {
  InfoBlock block{};
  block.handle = deviceHandle;
  if (!issue(kReqDSPGetInfo, block)) return statusDeviceIoCtlFail;
  const std::uint32_t n = block.info.deviceNumber;
  // The device number indexes the device tables: one the tables cannot hold maps nothing.
  if (n >= kQvMaxDevices) return statusDSPNumberOutofRange;
  if (!mapped[n]) {
    // The driver tells the windows apart by their order: the first mapping is SDRAM, the second MMIO.
    const int fd = global_file_descriptor[n];
    user_space_SDRAMAddress[n] =
        mapWindow(fd, block.info.sdramLength, "qvmanDSPGetInfo: mmap failed for SDRAM.... errno = %d \n");
    user_space_MMIOAddress[n] =
        mapWindow(fd, block.info.mmioLength, "qvmanDSPGetInfo: mmap failed for MMIO... errno =  %d \n");
    mapped[n] = 1;  // also after a failure: one attempt per device and process
  }
  *info = block.info;
  info->sdramAddress = reinterpret_cast<std::uintptr_t>(user_space_SDRAMAddress[n]);
  info->mmioAddress = reinterpret_cast<std::uintptr_t>(user_space_MMIOAddress[n]);
  return static_cast<StatusCode>(block.status);
}

StatusCode qvmanDSPGetStatus(std::uint32_t deviceHandle, std::uint32_t* state) {
  return wordRequest(kReqDSPGetStatus, deviceHandle, state);
}

StatusCode qvmanDSPGetEndianess(std::uint32_t deviceHandle, std::uint32_t* endian) {
  return wordRequest(kReqDSPGetEndianess, deviceHandle, endian);
}

StatusCode qvmanDSPGetInternalInfo(std::uint32_t deviceHandle, DeviceInternalInfo* info) {
  InternalInfoBlock block{};
  block.handle = deviceHandle;
  if (!issue(kReqDSPGetInternalInfo, block)) return statusDeviceIoCtlFail;
  *info = block.info;
  return static_cast<StatusCode>(block.status);
}

StatusCode qvmanDSPSetInternalInfo(std::uint32_t deviceHandle, const DeviceInternalInfo* info) {
  InternalInfoBlock block{0, deviceHandle, *info};
  if (!issue(kReqDSPSetInternalInfo, block)) return statusDeviceIoCtlFail;
  return static_cast<StatusCode>(block.status);
}

StatusCode qvmanDSPMapSDRAM(std::uint32_t deviceHandle) { return simpleRequest(kReqDSPMapSDRAM, deviceHandle); }
StatusCode qvmanDSPUnmapSDRAM(std::uint32_t deviceHandle) { return simpleRequest(kReqDSPUnmapSDRAM, deviceHandle); }

StatusCode qvmanDSPStart(std::uint32_t deviceHandle) {
  if (deviceHandle == 0) return statusInvalidHandle;
  return simpleRequest(kReqDSPStart, deviceHandle);
}

StatusCode qvmanDSPStop(std::uint32_t deviceHandle) {
  if (deviceHandle == 0) return statusInvalidHandle;
  return simpleRequest(kReqDSPStop, deviceHandle);
}

StatusCode qvmanDSPReset(std::uint32_t deviceHandle) {
  if (deviceHandle == 0) return statusInvalidHandle;
  return simpleRequest(kReqDSPReset, deviceHandle);
}

std::uint32_t qvmanMappedToPhysical(const DeviceInfo* info, std::uintptr_t hostAddress) {
  return static_cast<std::uint32_t>(hostAddress - info->sdramAddress) + info->sdramPhysical;
}

std::uintptr_t qvmanPhysicalToMapped(const DeviceInfo* info, std::uint32_t physicalAddress) {
  const std::uint32_t offset = physicalAddress - info->sdramPhysical;
  return info->sdramAddress + offset;
}

int qvmanValidateAddressAndLength(const DeviceInfo* info, std::uint32_t physicalAddress, std::uint32_t length) {
  if (physicalAddress < info->sdramPhysical) return 0;
  const std::uint32_t offset = physicalAddress - info->sdramPhysical;
  // Subtract instead of adding: no sum can wrap.
  return offset < info->sdramLength && length <= info->sdramLength - offset ? 1 : 0;
}

int qvmanTranslateAdapterAddress(std::uint32_t, std::uint32_t, std::uint32_t*) { return 0; }
