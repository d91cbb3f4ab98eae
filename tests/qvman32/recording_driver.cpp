// The recording backend of the manager client's tests.
#include "recording_driver.h"

#include <sys/mman.h>

#include <cstdlib>

#include "client.h"

namespace qvtest {
namespace {

// The one live RecordingDriver, reached by the free backend hooks below. The constructor sets it
// and aborts if one is already set, and the destructor clears it, so only one recorder can exist
// at a time.
RecordingDriver* current = nullptr;

// Every open is recorded, including those that fail.
int recordOpen(const char* path, int flags) {
  current->openedPaths.push_back(path);
  current->openFlags.push_back(flags);
  // n is the position of this open among all opens recorded so far, not the device number in the
  // path. With the default devicesPresent of 1, the first open returns 100 and the second fails
  // with ENOENT.
  const int n = static_cast<int>(current->openedPaths.size()) - 1;
  if (n >= current->devicesPresent) {
    errno = ENOENT;
    return -1;
  }
  return RecordingDriver::kFirstDescriptor + n;
}

// The block is copied into the record before answer runs, so the record shows the inputs as the
// client sent them, not any outputs the answer writes back.
int recordIoctl(int fd, unsigned long request, void* argument) {
  if (request != kQvDriverRequest) std::abort();  // the client only ever issues the one request
  const DriverCall* call = static_cast<const DriverCall*>(argument);
  const ControlRequest* control = call->request;
  // An unknown code gives size 0, so an empty block is recorded.
  const std::size_t size = blockSize(control->code);
  const std::uint8_t* block = static_cast<const std::uint8_t*>(control->block);
  current->requests.push_back({fd, call->pid, call->reserved, control->code, {block, block + size}});
  return current->answer(control->code, control->block);
}

// With mappingError set, every mapping is recorded and then fails with MAP_FAILED. Otherwise each
// mapping gets its own address, 16 MiB apart: the first gets 0x30000000 and the second 0x31000000.
void* recordMmap(std::size_t length, int prot, int flags, int fd, off_t offset) {
  current->mappings.push_back({length, prot, flags, fd, offset});
  if (current->mappingError != 0) {
    errno = current->mappingError;
    return MAP_FAILED;
  }
  // Never touched: the tests compare addresses only.
  return reinterpret_cast<void*>(RecordingDriver::kFirstWindow + (current->mappings.size() - 1) * 0x01000000);
}

// This is the table the constructor installs: a name and the three hooks.
const QvDriverBackend kRecordingBackend{"recording", recordOpen, recordIoctl, recordMmap};

}  // namespace

// Codes that share a block layout fall through to one size. Any code not listed returns 0.
std::size_t blockSize(std::uint32_t code) {
  switch (code) {
    case kReqNegotiateVersion: return sizeof(VersionBlock);
    case kReqDSPGetNum: return sizeof(CountBlock);
    case kReqDSPOpen: return sizeof(OpenBlock);
    case kReqDSPLoad: return sizeof(LoadNoticeBlock);
    case kReqDSPGetInfo: return sizeof(InfoBlock);
    case kReqDSPGetStatus:
    case kReqDSPGetEndianess: return sizeof(WordBlock);
    case kReqDSPGetInternalInfo:
    case kReqDSPSetInternalInfo: return sizeof(InternalInfoBlock);
    case kReqMessageCreate:
    case kReqEventCreate: return sizeof(CreateBlock);
    case kReqMessageSend:
    case kReqMessageReceive: return sizeof(MessageBlock);
    case kReqSharedMemoryCreate:
    case kReqSharedMemoryOpenOnHost: return sizeof(SharedMemoryBlock);
    case kReqSharedMemoryGetAddress: return sizeof(AddressBlock);
    case kReqDebugDPBuffers:
    case kReqDebugHostBuffers:
    case kReqDebugTargetBuffers: return sizeof(DebugBuffersBlock);
    case kReqDebugPrintf: return sizeof(DebugPrintfBlock);
    case kReqSyncObjCreate: return sizeof(SyncObjCreateBlock);
    case kReqDSPClose:
    case kReqDSPStart:
    case kReqDSPStop:
    case kReqDSPReset:
    case kReqMessageDestroy:
    case kReqSharedMemoryDestroy:
    case kReqEventDestroy:
    case kReqEventSignal:
    case kReqDSPMapSDRAM:
    case kReqDSPUnmapSDRAM:
    case kReqSyncObjWait:
    case kReqSyncObjSignal:
    case kReqSyncObjDelete: return sizeof(SimpleBlock);
  }
  return 0;
}

// The order here is: claim the single slot, reset the client's device tables, and only then
// install the recording backend. The previous backend is kept so it can be put back.
RecordingDriver::RecordingDriver() {
  if (current != nullptr) std::abort();
  current = this;
  qvman32::resetDeviceTables();
  previous_ = qvmanSetDriverBackend(&kRecordingBackend);
}

// Teardown runs in the reverse order: the previous backend goes back first, then the tables are
// reset, so no device state is carried into the next test.
RecordingDriver::~RecordingDriver() {
  qvmanSetDriverBackend(previous_);
  qvman32::resetDeviceTables();
  current = nullptr;
}

}  // namespace qvtest
