// Executable loading: the downloader's steps joined to the device. The image is written only when
// it lies wholly inside the mapped SDRAM window.
#include "qvman32/load.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "client.h"
#include "libload/downloader.h"
#include "qvman32/config.h"
#include "qvman32/qvman.h"

namespace {

// Clock passed to relocation when the configuration is not read (qvmanDSPLoadEx) or has no
// ClockSpeed entry for the device.
constexpr std::int32_t kDefaultClock = 178750000;
// Host type handed to relocation: the linked value when _QVManShared resolves, the unlinked value
// otherwise.
constexpr std::uint32_t kHostTypeLinked = 5;
constexpr std::uint32_t kHostTypeUnlinked = 1;
constexpr std::uint32_t kCachingMode = 2;
constexpr std::uint32_t kDefaultInterfaceMajor = 6, kDefaultInterfaceMinor = 3;
constexpr std::uint32_t kHeaderSize = 152;

// Moves a downloader status into the manager's numbering by adding 112. errorGetErrorString
// subtracts it again to get the downloader's own text.
StatusCode fromDownloader(QVDwnLdr_Status e) { return static_cast<StatusCode>(112 + e); }

struct Patches {
  const char* const* names = nullptr;
  const std::uint32_t* values = nullptr;
  std::uint32_t count = 0;
};

// The steps from the downloader object to the image in SDRAM; the caller unloads the object.
StatusCode loadObject(QVDwnLdr_Object* object, std::uint32_t deviceHandle, const DeviceInfo& info,
                      const DeviceInternalInfo& internal, std::uint32_t loadAddress, std::int32_t clock,
                      const Patches& patches, const Patches& parameters) {
  std::uint32_t hostType = kHostTypeLinked;
  if (QVDwnLdr_resolve_symbol(object, "_QVManShared", internal.sharedAreaAddress) != QVDwnLdr_OK) {
    hostType = kHostTypeUnlinked;
    std::printf("Quorvex Manager: Warning: Target Executable has not been linked with [-host Linux] or [-host WinNT]\n");
    std::fflush(stdout);
  }
  // Results are ignored, so a patch or parameter naming something the executable lacks is skipped
  // without an error.
  for (std::uint32_t i = 0; i < patches.count; ++i) QVDwnLdr_patch_value(object, patches.names[i], patches.values[i]);
  for (std::uint32_t i = 0; i < parameters.count; ++i)
    QVDwnLdr_resolve_symbol(object, parameters.names[i], parameters.values[i]);

  std::uint32_t size = 0, alignment = 1;
  QVDwnLdr_Status e = QVDwnLdr_get_image_size(object, &size, &alignment);
  if (e != QVDwnLdr_OK) return fromDownloader(e);
  // The mask below assumes alignment is a power of two: 0x10000010 with alignment 0x100 rounds up
  // to 0x10000100. A reported 0 is taken as 1 so that the subtraction does not wrap and wipe the
  // mask.
  if (alignment == 0) alignment = 1;
  const std::uint32_t base = (loadAddress + alignment - 1) & ~(alignment - 1);

  e = QVDwnLdr_relocate(object, hostType, info.mmioPhysical, static_cast<std::uint32_t>(clock), base,
                        info.sdramLength, kCachingMode);
  if (e != QVDwnLdr_OK) return fromDownloader(e);

  Endian endian;
  e = QVDwnLdr_get_endian(object, &endian);
  if (e != QVDwnLdr_OK) return fromDownloader(e);
  std::int32_t expected = 1;
  // The executable's byte order must equal DefaultEndianess of [QVMAN], default 1, compared as the
  // numeric value of Endian. At this point neither the load notice nor the image has reached the
  // device.
  qvmanGetRegValue("QVMAN", "DefaultEndianess", &expected, 1);
  if (static_cast<std::int32_t>(endian) != expected) return statusExecutableFileWrongEndianness;

  std::uint32_t version = 0;
  std::uint32_t major = kDefaultInterfaceMajor, minor = kDefaultInterfaceMinor;
  // __QVMan_Version packs the major number in the high half and the minor in the low half:
  // 0x00060003 reads as 6.3. An executable without the symbol is reported as 6.3.
  if (QVDwnLdr_get_contents(object, "__QVMan_Version", &version) == QVDwnLdr_OK) {
    major = version >> 16;
    minor = version & 0xFFFF;
  }
  LoadNoticeBlock notice{};
  notice.handle = deviceHandle;
  notice.byteOrder = endian == LittleEndian ? 1 : 2;
  notice.interfaceMajor = major;
  notice.interfaceMinor = minor;
  // The load notice goes to the driver before the bounds check below, so the driver is told of a
  // load even when the image is then refused.
  if (!qvman32::issue(kReqDSPLoad, notice)) return statusDeviceIoCtlFail;

  // The image must lie wholly inside the mapped SDRAM window; the downloader's "SDRAM too small"
  // otherwise, and nothing is written.
  const std::uint64_t offset = std::uint64_t{base} - info.sdramPhysical;
  // The offset is 64-bit and is compared with the length before the subtraction, so neither step
  // wraps. With SDRAM at 0x10000000 of length 0x1000000, base 0x10FFFF00 leaves 0x100 bytes, and a
  // 0x200-byte image is refused.
  if (base < info.sdramPhysical || offset > info.sdramLength || size > info.sdramLength - offset)
    return fromDownloader(QVDwnLdr_SdramTooSmall);
  e = QVDwnLdr_get_memory_image(object, reinterpret_cast<void*>(qvmanPhysicalToMapped(&info, base)));
  return e == QVDwnLdr_OK ? statusSuccess : fromDownloader(e);
}

// SDRAM stays mapped for the whole load and is unmapped on every path once the map has succeeded.
// The downloader object is unloaded whenever it was loaded, whatever loadObject returns.
StatusCode load(std::uint32_t deviceHandle, std::uint32_t loadAddress, const char* path, bool clockFromConfig,
                const Patches& patches, const Patches& parameters) {
  StatusCode status = qvmanDSPMapSDRAM(deviceHandle);
  if (status != statusSuccess) return status;
  DeviceInfo info{};
  DeviceInternalInfo internal{};
  status = qvmanDSPGetInfo(deviceHandle, &info);
  if (status == statusSuccess) status = qvmanDSPGetInternalInfo(deviceHandle, &internal);
  if (status != statusSuccess) {
    qvmanDSPUnmapSDRAM(deviceHandle);
    return status;
  }
  std::int32_t clock = kDefaultClock;
  if (clockFromConfig) {
    char section[32];
    // One section per device, such as Device.0; a missing entry leaves kDefaultClock.
    std::snprintf(section, sizeof section, "Device.%u", info.deviceNumber);
    qvmanGetRegValue(section, "ClockSpeed", &clock, kDefaultClock);
  }
  if (loadAddress == kQvLoadAtSdramBase) loadAddress = info.sdramPhysical;

  QVDwnLdr_Object* object = nullptr;
  QVDwnLdr_Status e = QVDwnLdr_load_object_from_file(path, nullptr, &object);
  if (e != QVDwnLdr_OK) {
    status = fromDownloader(e);
  } else {
    status = loadObject(object, deviceHandle, info, internal, loadAddress, clock, patches, parameters);
    QVDwnLdr_unload_object(object);
  }
  qvmanDSPUnmapSDRAM(deviceHandle);
  return status;
}

}  // namespace

StatusCode qvmanDSPLoad(std::uint32_t deviceHandle, std::uint32_t loadAddress, const char* path) {
  return load(deviceHandle, loadAddress, path, true, {}, {});
}

StatusCode qvmanDSPLoadEx(std::uint32_t deviceHandle, std::uint32_t loadAddress, const char* path,
                          const char* const* patchNames, const std::uint32_t* patchValues, std::uint32_t patchCount,
                          const char* const* parameterNames, const std::uint32_t* parameterValues,
                          std::uint32_t parameterCount) {
  return load(deviceHandle, loadAddress, path, false, {patchNames, patchValues, patchCount},
              {parameterNames, parameterValues, parameterCount});
}

// Returns 1 with header bytes 0 and 2 stored, or 0 when the file cannot be opened or is shorter
// than kHeaderSize. The bytes are signed, so a value of 0x80 or more comes back negative. The read
// loops because read may return fewer bytes than asked.
int qvmanGetImageInfo(const char* path, std::int32_t* moduleType, std::int32_t* codeEndian) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  signed char header[kHeaderSize];
  std::size_t have = 0;
  while (have < kHeaderSize) {
    ssize_t got = read(fd, header + have, kHeaderSize - have);
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  close(fd);
  if (have < kHeaderSize) return 0;
  *moduleType = header[0];
  *codeEndian = header[2];
  return 1;
}
