// The wire format of the coprocessor driver: the one request through which everything passes.
//
// Every request is ioctl(descriptor of /dev/qv0, kQvDriverRequest, &call). The call points at a
// ControlRequest {code, block}; the parameter block lives in the caller's memory and the driver
// reads its inputs and writes its outputs in place. Unless a layout below says otherwise, word 0
// of a block is the status word and word 1 the handle the request is about. All fields are 32-bit
// integers in host byte order; names are NUL-terminated in a 16-byte field. This header is the
// contract between the manager client and any driver: the kernel's, or the simulated coprocessor.
#pragma once

#include <cstdint>

constexpr unsigned long kQvDriverRequest = 488;  // 0x1E8

struct ControlRequest {
  std::uint32_t code;
  void* block;
};

struct DriverCall {
  std::int32_t pid;
  std::int32_t reserved;  // 0
  ControlRequest* request;
};

// Request codes.
enum QvRequestCode : std::uint32_t {
  kReqNegotiateVersion = 1,
  kReqDSPGetNum = 16,
  kReqDSPOpen = 17,
  kReqDSPClose = 18,
  kReqDSPLoad = 19,
  kReqDSPStart = 20,
  kReqDSPStop = 21,
  kReqDSPReset = 22,
  kReqDSPGetInfo = 23,
  kReqDSPGetStatus = 24,
  kReqDSPGetInternalInfo = 25,
  kReqDSPSetInternalInfo = 26,
  kReqDSPGetEndianess = 27,
  kReqMessageCreate = 48,
  kReqMessageDestroy = 49,
  kReqMessageSend = 50,
  kReqMessageReceive = 51,
  kReqSharedMemoryCreate = 64,
  kReqSharedMemoryDestroy = 65,
  kReqSharedMemoryGetAddress = 68,
  kReqDebugDPBuffers = 144,
  kReqDebugHostBuffers = 145,
  kReqDebugTargetBuffers = 146,
  kReqDebugPrintf = 147,
  kReqEventCreate = 160,
  kReqEventDestroy = 161,
  kReqEventSignal = 162,
  kReqDSPMapSDRAM = 178,
  kReqDSPUnmapSDRAM = 179,
  kReqSyncObjCreate = 224,
  kReqSyncObjWait = 225,
  kReqSyncObjSignal = 226,
  kReqSyncObjDelete = 227,
  kReqSharedMemoryOpenOnHost = 228,
};

constexpr unsigned kQvNameField = 16;   // bytes of a name field, NUL included
constexpr unsigned kQvMessageSize = 24;  // bytes of a message packet
constexpr unsigned kQvMaxDevices = 10;

// The device information record: 21 words on the device. The two host addresses are as wide as a
// host pointer, so on a 64-bit development host the record is wider; every other field is 32 bits.
struct DeviceInfo {
  std::uintptr_t sdramAddress;  // host address of the mapped SDRAM (set by the library)
  std::uint32_t sdramPhysical;
  std::uint32_t sdramLength;
  std::uintptr_t mmioAddress;   // host address of the mapped MMIO window (set by the library)
  std::uint32_t mmioPhysical;
  std::uint32_t mmioLength;
  std::uint32_t word6, word7;
  std::uint32_t deviceNumber;
  std::uint32_t word9_20[12];
};
static_assert(sizeof(void*) != 4 || sizeof(DeviceInfo) == 84);

struct DeviceInternalInfo {
  std::uint32_t word0, word1;
  std::uint32_t debugOptions;
  std::uint32_t word3, word4;
  std::uint32_t sharedAreaAddress;
  std::uint32_t word6, word7, word8;
};
static_assert(sizeof(DeviceInternalInfo) == 36);

// Parameter blocks.
struct SimpleBlock {
  std::uint32_t status;
  std::uint32_t handle;
};
struct VersionBlock {
  std::uint32_t status, component, major, minor, build;
};
struct CountBlock {
  std::uint32_t status, count;
};
struct OpenBlock {
  std::uint32_t status, deviceNumber, handle;
};
struct LoadNoticeBlock {
  std::uint32_t status, handle, byteOrder, interfaceMajor, interfaceMinor;
};
struct InfoBlock {
  std::uint32_t status, handle;
  DeviceInfo info;
};
struct WordBlock {  // codes 24 and 27
  std::uint32_t status, handle, word;
};
struct InternalInfoBlock {
  std::uint32_t status, handle;
  DeviceInternalInfo info;
};
struct CreateBlock {  // codes 48 and 160
  std::uint32_t status, deviceHandle;
  char name[kQvNameField];
  std::uint32_t syncObject, syncFlags, handle;
};
struct MessageBlock {  // codes 50 and 51
  std::uint32_t status, handle;
  std::uint8_t packet[kQvMessageSize];
};
struct SharedMemoryBlock {  // codes 64 and 228
  std::uint32_t status, deviceHandle;
  char name[kQvNameField];
  std::uint32_t size, handle, unused32, address;
};
struct AddressBlock {  // code 68
  std::uint32_t status, handle, address;
};
struct DebugBuffersBlock {  // codes 144 to 146
  std::uint32_t status, handle, first, firstSize, second, secondSize;
};
struct DebugPrintfBlock {  // code 147: no status word
  char text[1024];
  std::uint32_t marker;
  std::uint32_t length;
};
struct SyncObjCreateBlock {
  std::uint32_t status, handle;
};

static_assert(sizeof(CreateBlock) == 36);
static_assert(sizeof(SharedMemoryBlock) == 40);
static_assert(sizeof(void*) != 4 || sizeof(InfoBlock) == 92);
static_assert(sizeof(InternalInfoBlock) == 44);
static_assert(sizeof(DebugPrintfBlock) == 1032);

constexpr std::uint32_t kQvDebugPrintfMarker = 0x44425047;  // "GPBD": the marker library and driver agree on
