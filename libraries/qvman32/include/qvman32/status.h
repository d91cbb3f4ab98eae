// Status codes of the manager client and the library's version numbers.
//
// Every operation of the client reports its outcome as a StatusCode, 0 meaning success. The same
// numbers travel in the status word of the driver's parameter blocks, so the driver and the library
// share one numbering. The values 113 to 143 carry a downloader error e (1 to 31) as 112 + e.
#pragma once

#include <cstdint>

enum StatusCode : std::uint32_t {
  statusSuccess = 0,
  statusInvalidHandle = 1,
  statusObjectAllocFail = 2,
  statusObjectListAllocFail = 3,
  statusObjectInsertFail = 4,
  statusNotImplemented = 5,
  statusUnsupportedOnThisPlatform = 6,
  statusDSPNumberOutofRange = 7,
  statusMajorVersionError = 8,
  statusMinorVersionError = 9,
  statusDeviceIoCtlFail = 10,
  statusImageMemoryAllocationFail = 11,
  statusUnknownComponent = 12,
  statusCriticalSectionCreateFail = 13,
  statusExecutableFileWrongEndianness = 14,
  statusSynchronizationObjectCreateFail = 15,
  statusQueueObjectCreateFail = 16,
  statusPCIConfigAccessFail = 17,
  statusStringBufferOverflow = 18,
  statusIncorrectParameter = 19,
  statusHalInitializationFail = 49,
  statusHalAllocInterruptFail = 50,
  statusHalConnectInterruptFail = 51,
  statusEventInterruptRegistrationFail = 65,
  statusMemoryUnavailable = 81,
  statusMessageQueueEmptyError = 97,
  statusDebugNoDebugInformation = 145,
  statusNameSpaceNoMoreSlots = 161,
  statusNameSpaceLengthExceeded = 162,
  statusNameSpaceNameConflict = 163,
  statusNameSpaceNameNonExistent = 164,
  statusVIntrObjectAllocFail = 177,
  statusSGBufferNoMoreEntries = 193,
  statusSGBufferOffsetOutOfRange = 194,
  statusSGBufferSizeOutOfRange = 195,
  statusSGBufferTempPageAllocFail = 196,
  statusSGBufferPageLockingFail = 197,
  statusSGBufferPageTableSizeFail = 198,
  statusSGBufferInvalidPageTable = 199,
  statusChannelInterruptRegistrationFail = 209,
  statusChannelMailboxFullError = 210,
};

// The statuses that carry a downloader error: 112 + e for the downloader error e of 1 to 31.
constexpr std::uint32_t kStatusDownloaderFirst = 113;
constexpr std::uint32_t kStatusDownloaderLast = 143;
constexpr StatusCode statusFromDownloaderError(std::int32_t error) {
  return static_cast<StatusCode>(112 + static_cast<std::uint32_t>(error));
}

// The library's file version (what version negotiation reports and compares against) and its
// product version. Constants.
int verGetFileMajorVersion();           // 6
int verGetFileMinorVersion();           // 3
int verGetFileBuildVersion();           // 8
int verGetProductMajorVersion();        // 6
int verGetProductMinorVersion();        // 3
const char* verGetFileVersionString();     // "6.3.8"
const char* verGetProductVersionString();  // "KSX 4.1 SP 1: v6.3.8"
