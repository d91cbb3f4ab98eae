// The manager client's device operations: opening the devices, version negotiation, the requests on
// a coprocessor, its memory windows and address translation.
//
// Every request is one ioctl on the descriptor of /dev/qv0 through the driver backend
// (driver_backend.h), in the wire format of driver_wire.h. A request the driver refuses prints the
// system error with the prefix "qvman32: de_cntrl: ioctl" on standard error and gives
// statusDeviceIoCtlFail with no output delivered; a request carried out gives the block's status
// word and delivers the outputs, unless an operation below says otherwise. The library takes no
// lock and keeps each request's block on the caller's stack, so requests may be issued from several
// threads and from a signal handler at once.
//
// Calling order: Init_QVMan_API_Lib once, qvmanDSPOpen for a device, the other operations with the
// returned handle, qvmanDSPClose last. The address functions need nothing opened.
#pragma once

#include <cstdint>

#include "qvman32/driver_wire.h"
#include "qvman32/status.h"

// A version: the caller's on the way in, the driver's or the library's on the way out.
struct VersionRecord {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t build;
};

// Opens /dev/qv0, /dev/qv1, … read-write until one fails or ten are open. Absent devices are not
// reported here: the requests that need them fail later. Returns 1.
int Init_QVMan_API_Lib();

// Component 1 asks the driver: *version is sent, and receives the driver's version when the request
// was carried out; the result is the driver's status. Components 2 and 0xFFFFFFFF ask this library:
// *version receives 6.3.8; the result is statusMajorVersionError when the caller's major was not 6,
// else statusMinorVersionError when its minor was not 3, else statusSuccess. Any other component
// gives statusUnknownComponent and leaves *version alone.
StatusCode qvmanNegotiateVersion(std::uint32_t component, VersionRecord* version);

// The number of coprocessors the driver manages (a count, not a status); 0 when the request fails.
std::uint32_t qvmanDSPGetNum();

// *deviceHandle is delivered when the request was carried out and is valid when the result is
// statusSuccess.
StatusCode qvmanDSPOpen(std::uint32_t deviceNumber, std::uint32_t* deviceHandle);
StatusCode qvmanDSPClose(std::uint32_t deviceHandle);

// Device information. On the first call for a device the library maps its SDRAM and MMIO windows
// (once per device and process, also when a mapping fails; a failed mapping prints a line on
// standard error and leaves the all-ones address). sdramAddress and mmioAddress receive the host
// addresses of the windows. A device number outside 0 to 9 gives statusDSPNumberOutofRange and
// delivers nothing.
StatusCode qvmanDSPGetInfo(std::uint32_t deviceHandle, DeviceInfo* info);

// The state word and the coprocessor's byte-order word. When the request was carried out the word
// is delivered and the result is statusSuccess, whatever the driver's status.
StatusCode qvmanDSPGetStatus(std::uint32_t deviceHandle, std::uint32_t* state);
StatusCode qvmanDSPGetEndianess(std::uint32_t deviceHandle, std::uint32_t* endian);

// The 36-byte internal information, read and written whole.
StatusCode qvmanDSPGetInternalInfo(std::uint32_t deviceHandle, DeviceInternalInfo* info);
StatusCode qvmanDSPSetInternalInfo(std::uint32_t deviceHandle, const DeviceInternalInfo* info);

// Bracket every write of a load image into SDRAM.
StatusCode qvmanDSPMapSDRAM(std::uint32_t deviceHandle);
StatusCode qvmanDSPUnmapSDRAM(std::uint32_t deviceHandle);

// A zero handle gives statusInvalidHandle without a request.
StatusCode qvmanDSPStart(std::uint32_t deviceHandle);
StatusCode qvmanDSPStop(std::uint32_t deviceHandle);
StatusCode qvmanDSPReset(std::uint32_t deviceHandle);

// Address translation between the coprocessor's physical SDRAM addresses and the host addresses of
// the mapped window, with B = sdramPhysical and M = sdramAddress: p -> M + (p - B) and m -> m - M + B,
// the differences taken modulo 2^32, so that one undoes the other for every 32-bit p.
std::uint32_t qvmanMappedToPhysical(const DeviceInfo* info, std::uintptr_t hostAddress);
std::uintptr_t qvmanPhysicalToMapped(const DeviceInfo* info, std::uint32_t physicalAddress);

// 1 when the physical range [address, address + length) lies wholly inside the SDRAM window
// (address at least B and below B + sdramLength, length at most what remains up to the window's
// end; the last byte may be included), else 0.
int qvmanValidateAddressAndLength(const DeviceInfo* info, std::uint32_t physicalAddress, std::uint32_t length);

// Does nothing; returns 0.
int qvmanTranslateAdapterAddress(std::uint32_t adapter, std::uint32_t address, std::uint32_t* translated);
