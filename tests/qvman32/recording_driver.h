// A driver backend for the manager client's tests: it records every open, request and mapping and
// answers requests as the test programs it (carry out and write outputs, or refuse).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qvman32/driver_backend.h"
#include "qvman32/driver_wire.h"

namespace qvtest {

struct RecordedRequest {
  int fd;
  std::int32_t pid;
  std::int32_t reserved;
  std::uint32_t code;
  std::vector<std::uint8_t> block;  // the parameter block as the driver received it

  std::uint32_t word(std::size_t offset) const {
    std::uint32_t value = 0;
    std::memcpy(&value, block.data() + offset, sizeof value);
    return value;
  }
};

struct RecordedMapping {
  std::size_t length;
  int prot;
  int flags;
  int fd;
  off_t offset;
};

// Bytes of the parameter block of a request code (0 for a code the wire format does not know).
std::size_t blockSize(std::uint32_t code);

template <typename Block>
Block& blockAs(void* block) {
  return *static_cast<Block*>(block);
}

// Installs itself as the backend with fresh device tables; puts the previous backend back when it
// goes. One at a time.
class RecordingDriver {
 public:
  static constexpr int kFirstDescriptor = 100;  // /dev/qvN opens as 100 + N
  static constexpr std::uintptr_t kFirstWindow = 0x30000000;  // mapping k returns this + k * 16 MiB

  RecordingDriver();
  ~RecordingDriver();
  RecordingDriver(const RecordingDriver&) = delete;
  RecordingDriver& operator=(const RecordingDriver&) = delete;

  // Answers a request: the ioctl result (0 = carried out), after writing any outputs into the block.
  std::function<int(std::uint32_t code, void* block)> answer = [](std::uint32_t, void*) { return 0; };

  // Every request is refused with errno error.
  void refuseAll(int error = EIO) {
    answer = [error](std::uint32_t, void*) {
      errno = error;
      return -1;
    };
  }

  int devicesPresent = 1;     // opens of /dev/qvN succeed for N below this
  int mappingError = 0;       // when not 0, every mapping fails with this errno

  std::vector<std::string> openedPaths;
  std::vector<int> openFlags;
  std::vector<RecordedRequest> requests;
  std::vector<RecordedMapping> mappings;

 private:
  const QvDriverBackend* previous_;
};

}  // namespace qvtest
