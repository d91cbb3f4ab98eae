// The driver's objects as the manager client sees them: message channels, events, synchronisation
// objects and named shared memory, plus the debug operations and the operations this platform does
// not support.
//
// Every operation is one or two driver requests (qvman.h for the rules): a refused request gives
// statusDeviceIoCtlFail and delivers no output, otherwise the result is the driver's status word.
// Handles are the driver's 32-bit values; the library keeps no state about the objects and holds no
// lock, so these may be called from several threads at once and qvmanEventSignal /
// qvmanSyncObjSignal from a signal handler.
#pragma once

#include <cstdint>

#include "qvman32/status.h"

// Object names have at most 15 characters: a longer name gives statusNameSpaceLengthExceeded
// without a request.

// Message channels. The driver signals syncObject whenever the coprocessor posts a message to the
// channel. A packet is 24 bytes, copied verbatim. *messageHandle and the received packet are
// delivered when the request was carried out and are meaningful when the result is statusSuccess.
StatusCode qvmanMessageCreate(std::uint32_t deviceHandle, const char* name, std::uint32_t syncObject,
                              std::uint32_t syncFlags, std::uint32_t* messageHandle);
StatusCode qvmanMessageDestroy(std::uint32_t messageHandle);
StatusCode qvmanMessageSend(std::uint32_t messageHandle, const void* packet);
StatusCode qvmanMessageReceive(std::uint32_t messageHandle, void* packet);

// Events: signals from the host to the coprocessor. qvmanEventSignal is safe in a signal handler.
StatusCode qvmanEventCreate(std::uint32_t deviceHandle, const char* name, std::uint32_t syncObject,
                            std::uint32_t syncFlags, std::uint32_t* eventHandle);
StatusCode qvmanEventDestroy(std::uint32_t eventHandle);
StatusCode qvmanEventSignal(std::uint32_t eventHandle);

// Synchronisation objects. qvmanSyncObjWait blocks the calling thread until the object is signalled.
StatusCode qvmanSyncObjCreate(std::uint32_t* syncObject);
StatusCode qvmanSyncObjWait(std::uint32_t syncObject);
StatusCode qvmanSyncObjSignal(std::uint32_t syncObject);
StatusCode qvmanSyncObjDelete(std::uint32_t syncObject);

// Named shared memory. Create and open-on-host first ask for the device's information (failing with
// statusDeviceIoCtlFail when that request cannot be made). Create delivers the handle and the address
// when its request was carried out; open-on-host delivers size, handle and address only when the
// result is statusSuccess (a driver that leaves the status word unwritten gives
// statusDeviceIoCtlFail).
StatusCode qvmanSharedMemoryCreate(std::uint32_t deviceHandle, const char* name, std::uint32_t size,
                                   std::uint32_t* sharedMemory, std::uint32_t* address);
StatusCode qvmanSharedMemoryOpenOnHost(std::uint32_t deviceHandle, const char* name, std::uint32_t* size,
                                       std::uint32_t* sharedMemory, std::uint32_t* address);
StatusCode qvmanSharedMemoryGetAddress(std::uint32_t sharedMemory, std::uint32_t* address);
StatusCode qvmanSharedMemoryDestroy(std::uint32_t sharedMemory);

// Not supported on this platform: statusUnsupportedOnThisPlatform, no request, no argument touched.
StatusCode qvmanSharedMemoryOpen(std::uint32_t deviceHandle, const char* name, std::uint32_t* size,
                                 std::uint32_t* sharedMemory, std::uint32_t* address);
StatusCode qvmanSharedMemoryClose(std::uint32_t sharedMemory);
StatusCode qvmanSGBufferCreate(std::uint32_t deviceHandle, const char* name, void* buffer, std::uint32_t size,
                               std::uint32_t* sgBuffer);
StatusCode qvmanSGBufferDestroy(std::uint32_t sgBuffer);
StatusCode qvmanSGBufferOpen(std::uint32_t deviceHandle, const char* name, std::uint32_t* sgBuffer);
StatusCode qvmanSGBufferClose(std::uint32_t sgBuffer);
StatusCode qvmanSGBufferFirstBlock(std::uint32_t sgBuffer, std::uint32_t* offset, std::uint32_t* address,
                                   std::uint32_t* size);
StatusCode qvmanSGBufferNextBlock(std::uint32_t sgBuffer, std::uint32_t* offset, std::uint32_t* address,
                                  std::uint32_t* size);
StatusCode qvmanSGBufferCopy(std::uint32_t sgBuffer, std::uint32_t offset, void* buffer, std::uint32_t size,
                             std::uint32_t direction);

// Debug operations.

// Stores options in the debugOptions word of the device's internal information (read, change,
// write back); returns the read's status when that fails, else the write's.
StatusCode qvmanDebugOptions(std::uint32_t deviceHandle, std::uint32_t options);

// The coprocessor's two debug buffers, as host addresses inside the mapped SDRAM window (this calls
// qvmanDSPGetInfo and returns its status when that is not statusSuccess). A buffer whose offset the
// driver reports as 0 leaves the caller's address variable untouched; both sizes are always
// delivered. The result is the driver's status of the buffer request.
StatusCode qvmanDebugDPBuffers(std::uint32_t deviceHandle, std::uintptr_t* firstAddress, std::uint32_t* firstSize,
                               std::uintptr_t* secondAddress, std::uint32_t* secondSize);
StatusCode qvmanDebugTargetBuffers(std::uint32_t deviceHandle, std::uintptr_t* firstAddress,
                                   std::uint32_t* firstSize, std::uintptr_t* secondAddress,
                                   std::uint32_t* secondSize);

// The host's two debug buffers, the four words as the driver reports them.
StatusCode qvmanDebugHostBuffers(std::uint32_t* firstAddress, std::uint32_t* firstSize, std::uint32_t* secondAddress,
                                 std::uint32_t* secondSize);

// Sends printf-formatted text (at most 1023 characters) to the driver's debug print. A longer text
// gives statusStringBufferOverflow and a formatting error statusIncorrectParameter, both without a
// request; a refused request gives statusDeviceIoCtlFail, else statusSuccess.
StatusCode qvmanDebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
