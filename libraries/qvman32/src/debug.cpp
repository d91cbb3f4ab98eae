// The debug operations: the debug option word, the two pairs of debug buffers, and the driver's
// debug print.
#include <cstdarg>
#include <cstdio>

#include "client.h"
#include "qvman32/objects.h"
#include "qvman32/qvman.h"

namespace qvman32 {
namespace {

// Codes 144 and 146: the coprocessor's buffers as offsets into SDRAM, turned into host addresses.
StatusCode sdramBuffers(std::uint32_t code, std::uint32_t deviceHandle, std::uintptr_t* firstAddress,
                        std::uint32_t* firstSize, std::uintptr_t* secondAddress, std::uint32_t* secondSize) {
  // The block goes out with status 0 and the handle; the driver fills in the two offsets and
  // sizes.
  DebugBuffersBlock block{0, deviceHandle, 0, 0, 0, 0};
  if (!issue(code, block)) return statusDeviceIoCtlFail;
  DeviceInfo info{};
  // The buffer request has already been carried out here; a failed information request discards
  // its answer and returns that status instead. The call also maps the windows on first use, which
  // gives sdramAddress.
  const StatusCode infoStatus = qvmanDSPGetInfo(deviceHandle, &info);
  if (infoStatus != statusSuccess) return infoStatus;
  // An offset of 0 means no such buffer: the caller's variable keeps its value.
  if (block.first != 0) *firstAddress = info.sdramAddress + block.first;
  if (block.second != 0) *secondAddress = info.sdramAddress + block.second;
  *firstSize = block.firstSize;
  *secondSize = block.secondSize;
  // The result is the status of the buffer request, not of the information request.
  return static_cast<StatusCode>(block.status);
}

}  // namespace
}  // namespace qvman32

using namespace qvman32;

StatusCode qvmanDebugOptions(std::uint32_t deviceHandle, std::uint32_t options) {
  DeviceInternalInfo info{};
  // Read, change and write back, so every other field of the internal information keeps the
  // driver's value.
  const StatusCode status = qvmanDSPGetInternalInfo(deviceHandle, &info);
  if (status != statusSuccess) return status;
  info.debugOptions = options;
  return qvmanDSPSetInternalInfo(deviceHandle, &info);
}

StatusCode qvmanDebugDPBuffers(std::uint32_t deviceHandle, std::uintptr_t* firstAddress, std::uint32_t* firstSize,
                               std::uintptr_t* secondAddress, std::uint32_t* secondSize) {
  return sdramBuffers(kReqDebugDPBuffers, deviceHandle, firstAddress, firstSize, secondAddress, secondSize);
}

StatusCode qvmanDebugTargetBuffers(std::uint32_t deviceHandle, std::uintptr_t* firstAddress,
                                   std::uint32_t* firstSize, std::uintptr_t* secondAddress,
                                   std::uint32_t* secondSize) {
  return sdramBuffers(kReqDebugTargetBuffers, deviceHandle, firstAddress, firstSize, secondAddress, secondSize);
}

StatusCode qvmanDebugHostBuffers(std::uint32_t* firstAddress, std::uint32_t* firstSize, std::uint32_t* secondAddress,
                                 std::uint32_t* secondSize) {
  // No device is named: the handle field stays 0.
  DebugBuffersBlock block{0, 0, 0, 0, 0, 0};
  if (!issue(kReqDebugHostBuffers, block)) return statusDeviceIoCtlFail;
  *firstAddress = block.first;
  *firstSize = block.firstSize;
  *secondAddress = block.second;
  *secondSize = block.secondSize;
  return static_cast<StatusCode>(block.status);
}

StatusCode qvmanDebugPrintf(const char* format, ...) {
  DebugPrintfBlock block{};
  va_list arguments;
  va_start(arguments, format);
  // vsnprintf returns the length the whole text needs, so a result of sizeof block.text or more
  // means it was cut short. A text of 1024 characters gives 1024 and is refused.
  const int length = vsnprintf(block.text, sizeof block.text, format, arguments);
  va_end(arguments);
  if (length < 0) return statusIncorrectParameter;
  if (static_cast<unsigned>(length) >= sizeof block.text) return statusStringBufferOverflow;
  block.marker = kQvDebugPrintfMarker;
  block.length = static_cast<std::uint32_t>(length);
  ControlRequest request{kReqDebugPrintf, &block};
  // The block's status word is not read: a request that is carried out always gives statusSuccess.
  return de_cntrl(&request) == 0 ? statusSuccess : statusDeviceIoCtlFail;
}
