// The simulated driver's entry points: opening device nodes, decoding requests, mapping windows.
#include "qvsim/backend.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "qv/sysroot.h"
#include "qvman32/driver_wire.h"
#include "qvsim/device.h"

namespace qvsim {
namespace {

// The device number of "<prefix>/dev/qvN" (N in decimal, without leading zeros), or -1.
int deviceNumberOf(const char* path) {
  // The prefix comes from qv::sysPath, so the same rule holds under whatever root it maps
  // "/dev/qv" to.
  const std::string prefix = qv::sysPath("/dev/qv");
  const std::string_view p(path);
  // The path must be strictly longer than the prefix, so the prefix alone (no digits) gives -1.
  if (p.size() <= prefix.size() || p.substr(0, prefix.size()) != prefix) return -1;
  const std::string_view digits = p.substr(prefix.size());
  // One or two digits with no leading zero, so numbers run 0 to 99: "qv0" and "qv12" pass, "qv07"
  // and "qv100" give -1.
  if (digits.size() > 2 || (digits.size() > 1 && digits[0] == '0')) return -1;
  int number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    // Decimal accumulation; for "qv12": 0*10+1 = 1, then 1*10+2 = 12.
    number = number * 10 + (c - '0');
  }
  return number;
}

// Opens a device node as the driver would. Every failure returns -1 with errno set: EFAULT for a
// null path, ENOENT for a name that is not a device node or names a device beyond the count, and
// otherwise whatever openDescriptor reports.
int simOpen(const char* path, int flags) {
  try {
    if (path == nullptr) {
      errno = EFAULT;
      return -1;
    }
    const int number = deviceNumberOf(path);
    if (number < 0) {
      errno = ENOENT;
      return -1;
    }
    Driver& driver = theDriver();
    // The cast cannot wrap, because negative numbers were turned away above.
    if (unsigned(number) >= driver.deviceCount()) {
      errno = ENOENT;
      return -1;
    }
    return driver.openDescriptor(unsigned(number), flags);
  } catch (const std::system_error& e) {
    // A system error carries its own errno value through. Allocation failure becomes ENOMEM, and
    // anything else becomes EIO.
    errno = e.code().value();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (...) {
    errno = EIO;
  }
  return -1;
}

// A parameter block is read whole, worked on, and written back whole, as a driver copies it in and
// out of the caller's memory: the caller's block need not be aligned for these structures.
template <class Block, class Work>
void serve(void* at, Work work) {
  // The block is written back even when work returns early, so a status set by openDevice,
  // objectDevice or copyName still reaches the caller.
  Block block;
  std::memcpy(&block, at, sizeof block);
  work(block);
  std::memcpy(at, &block, sizeof block);
}

// The device an open device handle names; sets *status to statusInvalidHandle when there is none.
Device* openDevice(Driver& driver, std::uint32_t handle, std::uint32_t* status) {
  // Callers return at once on null. The block then goes back with only its status changed.
  Device* device = driver.deviceOfHandle(handle);
  if (device == nullptr) *status = statusInvalidHandle;
  return device;
}

// The device of a handle of the given kind of object; the device checks the rest of the handle.
Device* objectDevice(Driver& driver, std::uint32_t handle, HandleKind kind, std::uint32_t* status) {
  // A handle of the wrong kind is refused here, before any device is asked about it, and gets the
  // same statusInvalidHandle as an unknown one.
  Device* device = handleKind(handle) == kind ? driver.deviceNamedBy(handle) : nullptr;
  if (device == nullptr) *status = statusInvalidHandle;
  return device;
}

// Callers must test *status against statusSuccess before using name. The name is only meaningful
// when readName accepted the field.
void copyName(std::string_view* name, const char (&field)[kQvNameField], std::uint32_t* status) {
  *status = readName(field, name);
}

// The lock-free requests, apart from the rest so that nothing on their path allocates or locks.
bool serveSignal(Driver& driver, std::uint32_t code, void* at) {
  // Only the two signal codes are handled here. False sends every other code on to serveRequest,
  // which simIoctl calls only after this returns false.
  if (code == kReqEventSignal) {
    serve<SimpleBlock>(at, [&](SimpleBlock& b) {
      Device* device = objectDevice(driver, b.handle, HandleKind::Event, &b.status);
      if (device) b.status = device->eventSignal(b.handle);
    });
    return true;
  }
  if (code == kReqSyncObjSignal) {
    // Sync objects belong to the driver, not to a device, so no device lookup is done.
    serve<SimpleBlock>(at, [&](SimpleBlock& b) { b.status = driver.syncSignal(b.handle); });
    return true;
  }
  return false;
}

// Every other request. Returns false for an unknown code or a malformed block (errno EINVAL).
bool serveRequest(Driver& driver, std::uint32_t code, void* at) {
  switch (code) {
    case kReqNegotiateVersion:
      serve<VersionBlock>(at, [&](VersionBlock& b) {
        // Only component 1 is known. For any other, the version fields go back unchanged.
        if (b.component != 1) {
          b.status = statusUnknownComponent;
          return;
        }
        // The caller's major is saved before the block is overwritten with the driver's numbers.
        // The driver's numbers are returned whether or not the majors match, and the minor and
        // build never affect the status.
        const std::uint32_t callerMajor = b.major;
        b.major = kDriverMajor, b.minor = kDriverMinor, b.build = kDriverBuild;
        b.status = callerMajor == kDriverMajor ? statusSuccess : statusMajorVersionError;
      });
      return true;
    case kReqDSPGetNum:
      serve<CountBlock>(at, [&](CountBlock& b) {
        b.count = driver.deviceCount();
        b.status = statusSuccess;
      });
      return true;
    case kReqDSPOpen:
      serve<OpenBlock>(at, [&](OpenBlock& b) {
        // An out-of-range number leaves the handle field as the caller sent it.
        b.status = b.deviceNumber < driver.deviceCount() ? driver.device(b.deviceNumber).open(&b.handle)
                                                         : statusDSPNumberOutofRange;
      });
      return true;
    case kReqDSPClose:
    case kReqDSPStart:
    case kReqDSPStop:
    case kReqDSPReset:
    case kReqDSPMapSDRAM:
    case kReqDSPUnmapSDRAM:
      serve<SimpleBlock>(at, [&](SimpleBlock& b) {
        Device* device = openDevice(driver, b.handle, &b.status);
        if (!device) return;
        // The inner switch reuses the outer request code, which the lambda captures by reference.
        switch (code) {
          case kReqDSPClose:
            b.status = device->close(b.handle);
            break;
          case kReqDSPStart:
            b.status = device->start();
            break;
          case kReqDSPStop:
            b.status = device->stop();
            break;
          case kReqDSPReset:
            b.status = device->reset();
            break;
          default:
            b.status = statusSuccess;
            break;  // the windows are always mapped
        }
      });
      return true;
    case kReqDSPLoad:
      serve<LoadNoticeBlock>(at, [&](LoadNoticeBlock& b) {
        Device* device = openDevice(driver, b.handle, &b.status);
        if (!device) return;
        // The notice is recorded and always succeeds once the handle is valid.
        device->loadNotice(b.byteOrder, b.interfaceMajor, b.interfaceMinor);
        b.status = statusSuccess;
      });
      return true;
    case kReqDSPGetInfo:
      serve<InfoBlock>(at, [&](InfoBlock& b) {
        Device* device = openDevice(driver, b.handle, &b.status);
        if (!device) return;
        b.info = device->info();
        b.status = statusSuccess;
      });
      return true;
    case kReqDSPGetStatus:
    case kReqDSPGetEndianess:
      serve<WordBlock>(at, [&](WordBlock& b) {
        Device* device = openDevice(driver, b.handle, &b.status);
        if (!device) return;
        // One block shape serves both requests; only the source of the word differs.
        b.word = code == kReqDSPGetStatus ? device->state() : device->endian();
        b.status = statusSuccess;
      });
      return true;
    case kReqDSPGetInternalInfo:
    case kReqDSPSetInternalInfo:
      serve<InternalInfoBlock>(at, [&](InternalInfoBlock& b) {
        Device* device = openDevice(driver, b.handle, &b.status);
        if (!device) return;
        // Get copies the device's internal info into the block; set hands the block's info to the
        // device.
        if (code == kReqDSPGetInternalInfo)
          b.info = device->internalInfo();
        else
          device->setInternalInfo(b.info);
        b.status = statusSuccess;
      });
      return true;
    case kReqMessageCreate:
    case kReqEventCreate:
      serve<CreateBlock>(at, [&](CreateBlock& b) {
        Device* device = openDevice(driver, b.deviceHandle, &b.status);
        std::string_view name;
        // The comma expression runs copyName only when the device was found, then tests the status
        // it left. An unreadable name returns readName's status.
        if (!device || (copyName(&name, b.name, &b.status), b.status != statusSuccess)) return;
        b.status = code == kReqMessageCreate ? device->messageCreate(name, b.syncObject, b.syncFlags, &b.handle)
                                             : device->eventCreate(name, b.syncObject, b.syncFlags, &b.handle);
      });
      return true;
    case kReqMessageDestroy:
      serve<SimpleBlock>(at, [&](SimpleBlock& b) {
        if (Device* device = objectDevice(driver, b.handle, HandleKind::Channel, &b.status))
          b.status = device->messageDestroy(b.handle);
      });
      return true;
    case kReqMessageSend:
    case kReqMessageReceive:
      serve<MessageBlock>(at, [&](MessageBlock& b) {
        // Send and receive both require a channel handle.
        Device* device = objectDevice(driver, b.handle, HandleKind::Channel, &b.status);
        if (!device) return;
        Packet packet;
        if (code == kReqMessageSend) {
          std::memcpy(packet.data(), b.packet, sizeof b.packet);
          b.status = device->messageSend(b.handle, packet);
        } else {
          b.status = device->messageReceive(b.handle, &packet);
          // On a failed receive the caller's packet field stays as it was.
          if (b.status == statusSuccess) std::memcpy(b.packet, packet.data(), sizeof b.packet);
        }
      });
      return true;
    case kReqEventDestroy:
      serve<SimpleBlock>(at, [&](SimpleBlock& b) {
        if (Device* device = objectDevice(driver, b.handle, HandleKind::Event, &b.status))
          b.status = device->eventDestroy(b.handle);
      });
      return true;
    case kReqSharedMemoryCreate:
    case kReqSharedMemoryOpenOnHost:
      serve<SharedMemoryBlock>(at, [&](SharedMemoryBlock& b) {
        Device* device = openDevice(driver, b.deviceHandle, &b.status);
        std::string_view name;
        if (!device || (copyName(&name, b.name, &b.status), b.status != statusSuccess)) return;
        if (code == kReqSharedMemoryCreate)
          b.status = device->sharedMemoryCreate(name, b.size, &b.handle, &b.address);
        else
          b.status = device->sharedMemoryOpen(name, &b.size, &b.handle, &b.address);
        // Offset 32: where the area lies in SDRAM, for a host that has the window mapped.
        if (b.status == statusSuccess) b.unused32 = b.address - device->sdramBase();
      });
      return true;
    case kReqSharedMemoryDestroy:
      serve<SimpleBlock>(at, [&](SimpleBlock& b) {
        if (Device* device = objectDevice(driver, b.handle, HandleKind::SharedMemory, &b.status))
          b.status = device->sharedMemoryDestroy(b.handle);
      });
      return true;
    case kReqSharedMemoryGetAddress:
      serve<AddressBlock>(at, [&](AddressBlock& b) {
        if (Device* device = objectDevice(driver, b.handle, HandleKind::SharedMemory, &b.status))
          b.status = device->sharedMemoryAddress(b.handle, &b.address);
      });
      return true;
    case kReqDebugDPBuffers:
    case kReqDebugTargetBuffers:
      serve<DebugBuffersBlock>(at, [&](DebugBuffersBlock& b) {
        Device* device = openDevice(driver, b.handle, &b.status);
        if (!device) return;
        std::uint32_t words[4];
        // The argument is true for the DP buffers and false for the target buffers. The words come
        // back in the order first, first size, second, second size.
        device->debugBuffers(code == kReqDebugDPBuffers, words);
        b.first = words[0], b.firstSize = words[1], b.second = words[2], b.secondSize = words[3];
        b.status = statusSuccess;
      });
      return true;
    case kReqDebugHostBuffers:
      // The simulator keeps no buffers in the host's memory: its debug print goes to standard error.
      serve<DebugBuffersBlock>(at, [&](DebugBuffersBlock& b) {
        b.first = b.firstSize = b.second = b.secondSize = 0;
        b.status = statusDebugNoDebugInformation;
      });
      return true;
    case kReqDebugPrintf: {
      // This block is only read, never written back, so it is copied by hand instead of through
      // serve.
      DebugPrintfBlock b;
      std::memcpy(&b, at, sizeof b);
      // The text ends exactly at its length.
      if (b.marker != kQvDebugPrintfMarker || b.length >= sizeof b.text || b.text[b.length] != '\0' ||
          std::memchr(b.text, 0, b.length) != nullptr)
        return false;
      const char* text = b.text;
      std::size_t left = b.length;
      // Partial writes are continued from where they stopped. A failed or zero-byte write ends the
      // loop, and the request still returns true.
      while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n <= 0) break;
        text += n, left -= std::size_t(n);
      }
      return true;
    }
    case kReqSyncObjCreate:
      serve<SyncObjCreateBlock>(at, [&](SyncObjCreateBlock& b) { b.status = driver.syncCreate(&b.handle); });
      return true;
    case kReqSyncObjWait:
      serve<SimpleBlock>(at, [&](SimpleBlock& b) { b.status = driver.syncWait(b.handle); });
      return true;
    case kReqSyncObjDelete:
      serve<SimpleBlock>(at, [&](SimpleBlock& b) { b.status = driver.syncDelete(b.handle); });
      return true;
    default:
      return false;
  }
}

int simIoctl(int fd, unsigned long request, void* argument) {
  Driver* driver = currentDriver();
  // Without a driver, or for a descriptor that is not one of its device nodes, the result is EBADF
  // when fd is not open at all and ENOTTY when it is open but is not a device node.
  if (driver == nullptr || driver->deviceOfDescriptor(fd) < 0) {
    errno = fcntl(fd, F_GETFD) < 0 ? EBADF : ENOTTY;
    return -1;
  }
  if (request != kQvDriverRequest) {
    errno = ENOTTY;
    return -1;
  }
  // Both levels of indirection are copied with memcpy, so neither the call nor the control request
  // has to be aligned. A null at any level gives EFAULT.
  DriverCall call;
  ControlRequest control;
  if (argument == nullptr) {
    errno = EFAULT;
    return -1;
  }
  std::memcpy(&call, argument, sizeof call);
  if (call.request == nullptr) {
    errno = EFAULT;
    return -1;
  }
  std::memcpy(&control, call.request, sizeof control);
  if (control.block == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // The signal path runs before the try block, keeping its requests apart from the rest.
  if (serveSignal(*driver, control.code, control.block)) return 0;
  try {
    // False means an unknown code or a malformed block, and becomes EINVAL.
    if (serveRequest(*driver, control.code, control.block)) return 0;
    errno = EINVAL;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (...) {
    // Unlike simOpen, a std::system_error is not given its own errno here; it ends in EIO.
    errno = EIO;
  }
  return -1;
}

// Only a missing driver gives EBADF. Any exception from mapWindow is reported as ENOMEM, whatever
// its cause.
void* simMmap(std::size_t length, int prot, int flags, int fd, off_t offset) {
  Driver* driver = currentDriver();
  if (driver == nullptr) {
    errno = EBADF;
    return MAP_FAILED;
  }
  try {
    return driver->mapWindow(fd, length, prot, flags, offset);
  } catch (...) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
}

// The backend table pairs the name "sim" with the three entry points above.
const QvDriverBackend kSimulatorBackend{"sim", simOpen, simIoctl, simMmap};

}  // namespace
}  // namespace qvsim

// Returns the address of the table, which has static storage, so the pointer stays valid for the
// program's life.
const QvDriverBackend* qvsimBackend() { return &qvsim::kSimulatorBackend; }

// Stores the function qvsimBackend in the hook, not the table itself.
void qvsimRegisterBackend() { qvmanSimulatorBackendHook = qvsimBackend; }
