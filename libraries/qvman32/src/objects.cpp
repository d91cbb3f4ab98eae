// Message channels, events, synchronisation objects and named shared memory: each operation is one
// or two driver requests; the driver keeps the objects.
#include <cstring>

#include "client.h"
#include "qvman32/objects.h"

namespace qvman32 {
namespace {

// Codes 48 and 160: a named object bound to a synchronisation object.
StatusCode createNamed(std::uint32_t code, std::uint32_t deviceHandle, const char* name, std::uint32_t syncObject,
                       std::uint32_t syncFlags, std::uint32_t* handle) {
  // The length check must come first, because the name is then copied with strcpy into the block's
  // fixed name field.
  if (!nameFits(name)) return statusNameSpaceLengthExceeded;
  // The block is zero-initialised, so every byte the code does not set, including those after the
  // copied name, reaches the driver as 0.
  CreateBlock block{};
  block.deviceHandle = deviceHandle;
  std::strcpy(block.name, name);
  block.syncObject = syncObject;
  block.syncFlags = syncFlags;
  // There are two layers of failure. A request the driver did not carry out gives
  // statusDeviceIoCtlFail and leaves *handle untouched; otherwise *handle is written from the
  // block even when the driver's status word reports a failure.
  if (!issue(code, block)) return statusDeviceIoCtlFail;
  *handle = block.handle;
  return static_cast<StatusCode>(block.status);
}

// The device-information request that precedes the shared-memory requests; only whether the
// driver carried it out matters.
bool deviceInfoRequestMade(std::uint32_t deviceHandle) {
  // Only issue's result is used; the information the driver writes into the block is discarded.
  InfoBlock block{};
  block.handle = deviceHandle;
  return issue(kReqDSPGetInfo, block);
}

}  // namespace
}  // namespace qvman32

using namespace qvman32;

// ---- Message channels ------------------------------------------------------------------------

StatusCode qvmanMessageCreate(std::uint32_t deviceHandle, const char* name, std::uint32_t syncObject,
                              std::uint32_t syncFlags, std::uint32_t* messageHandle) {
  // Channels and events both go through createNamed; only the request code differs
  // (kReqMessageCreate here, kReqEventCreate for events).
  return createNamed(kReqMessageCreate, deviceHandle, name, syncObject, syncFlags, messageHandle);
}

StatusCode qvmanMessageDestroy(std::uint32_t messageHandle) {
  return simpleRequest(kReqMessageDestroy, messageHandle);
}

StatusCode qvmanMessageSend(std::uint32_t messageHandle, const void* packet) {
  // Exactly kQvMessageSize bytes are copied from packet, so the caller's buffer must hold at least
  // that many.
  MessageBlock block{0, messageHandle, {}};
  std::memcpy(block.packet, packet, kQvMessageSize);
  if (!issue(kReqMessageSend, block)) return statusDeviceIoCtlFail;
  return static_cast<StatusCode>(block.status);
}

StatusCode qvmanMessageReceive(std::uint32_t messageHandle, void* packet) {
  MessageBlock block{0, messageHandle, {}};
  if (!issue(kReqMessageReceive, block)) return statusDeviceIoCtlFail;
  // The packet is copied out whenever the driver carried out the request, whatever its status word
  // says, so a caller checks the returned status before using the packet. In the simulator an
  // empty mailbox reports statusMessageQueueEmptyError.
  std::memcpy(packet, block.packet, kQvMessageSize);
  return static_cast<StatusCode>(block.status);
}

// ---- Events ----------------------------------------------------------------------------------

StatusCode qvmanEventCreate(std::uint32_t deviceHandle, const char* name, std::uint32_t syncObject,
                            std::uint32_t syncFlags, std::uint32_t* eventHandle) {
  return createNamed(kReqEventCreate, deviceHandle, name, syncObject, syncFlags, eventHandle);
}

StatusCode qvmanEventDestroy(std::uint32_t eventHandle) { return simpleRequest(kReqEventDestroy, eventHandle); }

StatusCode qvmanEventSignal(std::uint32_t eventHandle) { return simpleRequest(kReqEventSignal, eventHandle); }

// ---- Synchronisation objects -----------------------------------------------------------------

StatusCode qvmanSyncObjCreate(std::uint32_t* syncObject) {
  // Status and handle start at 0; *syncObject is written only when the driver carried out the
  // request.
  SyncObjCreateBlock block{0, 0};
  if (!issue(kReqSyncObjCreate, block)) return statusDeviceIoCtlFail;
  *syncObject = block.handle;
  return static_cast<StatusCode>(block.status);
}

StatusCode qvmanSyncObjWait(std::uint32_t syncObject) { return simpleRequest(kReqSyncObjWait, syncObject); }
StatusCode qvmanSyncObjSignal(std::uint32_t syncObject) { return simpleRequest(kReqSyncObjSignal, syncObject); }
StatusCode qvmanSyncObjDelete(std::uint32_t syncObject) { return simpleRequest(kReqSyncObjDelete, syncObject); }

// ---- Shared memory ---------------------------------------------------------------------------

StatusCode qvmanSharedMemoryCreate(std::uint32_t deviceHandle, const char* name, std::uint32_t size,
                                   std::uint32_t* sharedMemory, std::uint32_t* address) {
  if (!nameFits(name)) return statusNameSpaceLengthExceeded;
  // A failed information request stops creation before any shared-memory request is made.
  if (!deviceInfoRequestMade(deviceHandle)) return statusDeviceIoCtlFail;
  SharedMemoryBlock block{};
  block.deviceHandle = deviceHandle;
  std::strcpy(block.name, name);
  block.size = size;
  // As in createNamed, the outputs are written whenever the request was carried out, even if the
  // status word reports a failure.
  if (!issue(kReqSharedMemoryCreate, block)) return statusDeviceIoCtlFail;
  *sharedMemory = block.handle;
  *address = block.address;
  return static_cast<StatusCode>(block.status);
}

StatusCode qvmanSharedMemoryOpenOnHost(std::uint32_t deviceHandle, const char* name, std::uint32_t* size,
                                       std::uint32_t* sharedMemory, std::uint32_t* address) {
  if (!nameFits(name)) return statusNameSpaceLengthExceeded;
  if (!deviceInfoRequestMade(deviceHandle)) return statusDeviceIoCtlFail;
  SharedMemoryBlock block{};
  block.status = statusDeviceIoCtlFail;  // a driver that does not write the status word leaves a failure
  block.deviceHandle = deviceHandle;
  std::strcpy(block.name, name);
  if (!issue(kReqSharedMemoryOpenOnHost, block)) return statusDeviceIoCtlFail;
  // Unlike qvmanSharedMemoryCreate, the outputs stay untouched unless the driver reports
  // statusSuccess.
  if (block.status != statusSuccess) return static_cast<StatusCode>(block.status);
  *size = block.size;
  *sharedMemory = block.handle;
  *address = block.address;
  return statusSuccess;
}

StatusCode qvmanSharedMemoryGetAddress(std::uint32_t sharedMemory, std::uint32_t* address) {
  // The address is written whenever the request was carried out, even when the status word reports
  // a failure.
  AddressBlock block{0, sharedMemory, 0};
  if (!issue(kReqSharedMemoryGetAddress, block)) return statusDeviceIoCtlFail;
  *address = block.address;
  return static_cast<StatusCode>(block.status);
}

StatusCode qvmanSharedMemoryDestroy(std::uint32_t sharedMemory) {
  return simpleRequest(kReqSharedMemoryDestroy, sharedMemory);
}

// ---- Not supported on this platform ----------------------------------------------------------

StatusCode qvmanSharedMemoryOpen(std::uint32_t, const char*, std::uint32_t*, std::uint32_t*, std::uint32_t*) {
  // These operations make no driver request: each returns statusUnsupportedOnThisPlatform at once
  // and writes none of its outputs.
  return statusUnsupportedOnThisPlatform;
}
StatusCode qvmanSharedMemoryClose(std::uint32_t) { return statusUnsupportedOnThisPlatform; }
StatusCode qvmanSGBufferCreate(std::uint32_t, const char*, void*, std::uint32_t, std::uint32_t*) {
  return statusUnsupportedOnThisPlatform;
}
StatusCode qvmanSGBufferDestroy(std::uint32_t) { return statusUnsupportedOnThisPlatform; }
StatusCode qvmanSGBufferOpen(std::uint32_t, const char*, std::uint32_t*) { return statusUnsupportedOnThisPlatform; }
StatusCode qvmanSGBufferClose(std::uint32_t) { return statusUnsupportedOnThisPlatform; }
StatusCode qvmanSGBufferFirstBlock(std::uint32_t, std::uint32_t*, std::uint32_t*, std::uint32_t*) {
  return statusUnsupportedOnThisPlatform;
}
StatusCode qvmanSGBufferNextBlock(std::uint32_t, std::uint32_t*, std::uint32_t*, std::uint32_t*) {
  return statusUnsupportedOnThisPlatform;
}
StatusCode qvmanSGBufferCopy(std::uint32_t, std::uint32_t, void*, std::uint32_t, std::uint32_t) {
  return statusUnsupportedOnThisPlatform;
}
