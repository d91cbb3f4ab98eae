// Status texts. The downloader's range takes its text from the downloader, so that a failed load is
// reported in the downloader's own words, including the fatal report that made it fail.
#include "qvman32/errors.h"

#include "libload/downloader.h"

namespace {

// One row of the lookup table: a status value and its identifier spelled as text, so a status
// prints under the same name it has in code.
struct StatusName {
  std::uint32_t status;
  const char* name;
};

// Only the manager's own codes are listed. errorGetErrorString scans the rows in order and stops
// at the first equal status, so a status listed twice would always report its first row.
constexpr StatusName kStatusNames[] = {
    {statusSuccess, "statusSuccess"},
    {statusInvalidHandle, "statusInvalidHandle"},
    {statusObjectAllocFail, "statusObjectAllocFail"},
    {statusObjectListAllocFail, "statusObjectListAllocFail"},
    {statusObjectInsertFail, "statusObjectInsertFail"},
    {statusNotImplemented, "statusNotImplemented"},
    {statusUnsupportedOnThisPlatform, "statusUnsupportedOnThisPlatform"},
    {statusDSPNumberOutofRange, "statusDSPNumberOutofRange"},
    {statusMajorVersionError, "statusMajorVersionError"},
    {statusMinorVersionError, "statusMinorVersionError"},
    {statusDeviceIoCtlFail, "statusDeviceIoCtlFail"},
    {statusImageMemoryAllocationFail, "statusImageMemoryAllocationFail"},
    {statusUnknownComponent, "statusUnknownComponent"},
    {statusCriticalSectionCreateFail, "statusCriticalSectionCreateFail"},
    {statusExecutableFileWrongEndianness, "statusExecutableFileWrongEndianness"},
    {statusSynchronizationObjectCreateFail, "statusSynchronizationObjectCreateFail"},
    {statusQueueObjectCreateFail, "statusQueueObjectCreateFail"},
    {statusPCIConfigAccessFail, "statusPCIConfigAccessFail"},
    {statusStringBufferOverflow, "statusStringBufferOverflow"},
    {statusIncorrectParameter, "statusIncorrectParameter"},
    {statusHalInitializationFail, "statusHalInitializationFail"},
    {statusHalAllocInterruptFail, "statusHalAllocInterruptFail"},
    {statusHalConnectInterruptFail, "statusHalConnectInterruptFail"},
    {statusEventInterruptRegistrationFail, "statusEventInterruptRegistrationFail"},
    {statusMemoryUnavailable, "statusMemoryUnavailable"},
    {statusMessageQueueEmptyError, "statusMessageQueueEmptyError"},
    {statusDebugNoDebugInformation, "statusDebugNoDebugInformation"},
    {statusNameSpaceNoMoreSlots, "statusNameSpaceNoMoreSlots"},
    {statusNameSpaceLengthExceeded, "statusNameSpaceLengthExceeded"},
    {statusNameSpaceNameConflict, "statusNameSpaceNameConflict"},
    {statusNameSpaceNameNonExistent, "statusNameSpaceNameNonExistent"},
    {statusVIntrObjectAllocFail, "statusVIntrObjectAllocFail"},
    {statusSGBufferNoMoreEntries, "statusSGBufferNoMoreEntries"},
    {statusSGBufferOffsetOutOfRange, "statusSGBufferOffsetOutOfRange"},
    {statusSGBufferSizeOutOfRange, "statusSGBufferSizeOutOfRange"},
    {statusSGBufferTempPageAllocFail, "statusSGBufferTempPageAllocFail"},
    {statusSGBufferPageLockingFail, "statusSGBufferPageLockingFail"},
    {statusSGBufferPageTableSizeFail, "statusSGBufferPageTableSizeFail"},
    {statusSGBufferInvalidPageTable, "statusSGBufferInvalidPageTable"},
    {statusChannelInterruptRegistrationFail, "statusChannelInterruptRegistrationFail"},
    {statusChannelMailboxFullError, "statusChannelMailboxFullError"},
};

}  // namespace

// The text is found in three steps: the table, then the downloader's range, then a fixed fallback.
// A status in the table is therefore named from the table even if it also fell inside the
// downloader's range. Inside the range the status is shifted down by 112, the inverse of
// fromDownloader in load.cpp: a downloader status of 3 arrives as 115 and is handed back to the
// downloader as 3.
const char* errorGetErrorString(std::uint32_t status) {
  for (const StatusName& entry : kStatusNames)
    if (entry.status == status) return entry.name;
  // Both bounds are inclusive.
  if (status >= kStatusDownloaderFirst && status <= kStatusDownloaderLast)
    return QVDwnLdr_get_last_error(static_cast<std::int32_t>(status - 112));
  // An unknown code never gets a null pointer: anything outside the table and the range gets this
  // text.
  return "statusUnknownErrorCode";
}

// Gives the same result as errorGetErrorString for every status.
const char* qvmanGetErrorString(std::uint32_t status) { return errorGetErrorString(status); }
