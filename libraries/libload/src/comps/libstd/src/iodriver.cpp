// I/O drivers: the stream through which the object file reader reads, over a host file or over a
// buffer already in memory.
//
// A driver is four operations and one data word. The file driver's data is the descriptor and its
// operations are the host calls; the memory driver's data is a stream record {base, size, position}
// that never reads outside base .. base + size - 1. Records come from the default memory space.
#include "libstd/iodriver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "libstd/exception.h"
#include "libstd/memspace.h"

namespace {

// ---- File driver ----------------------------------------------------------------------------

int descriptorOf(Pointer data) { return pointerToInt(data); }

int file_close(Pointer data) { return ::close(descriptorOf(data)); }

long file_read(Pointer data, void* buffer, long count) {
  return ::read(descriptorOf(data), buffer, static_cast<std::size_t>(count));
}

long file_write(Pointer data, const void* buffer, long count) {
  return ::write(descriptorOf(data), buffer, static_cast<std::size_t>(count));
}

long file_seek(Pointer data, long offset, int whence) {
  switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
    case SEEK_END: return ::lseek(descriptorOf(data), offset, whence);
    default: return whence;
  }
}

// ---- Memory driver --------------------------------------------------------------------------

struct MemStream {
  const unsigned char* base;
  UInt size;
  UInt position;  // 0 .. size
};

long mem_read(Pointer data, void* buffer, long count) {
  auto* stream = static_cast<MemStream*>(data);
  UInt available = stream->size - stream->position;
  std::size_t take = static_cast<unsigned long>(count) < available ? static_cast<std::size_t>(count)
                                                                   : available;
  if (take != 0) std::memcpy(buffer, stream->base + stream->position, take);
  stream->position += static_cast<UInt>(take);
  return static_cast<long>(take);
}

long mem_seek(Pointer data, long offset, int whence) {
  auto* stream = static_cast<MemStream*>(data);
  switch (whence) {
    case 0:
      if (static_cast<unsigned long>(offset) > stream->size) return -1;
      stream->position = static_cast<UInt>(offset);
      return offset;
    case 1: {
      // Computed wide, so that moving before the start or past the end fails rather than wraps.
      std::int64_t target = static_cast<std::int64_t>(stream->position) + offset;
      if (target < 0 || target > static_cast<std::int64_t>(stream->size)) return -1;
      stream->position = static_cast<UInt>(target);
      return static_cast<long>(target);
    }
    case 2:  // to the end; the offset is not used
      stream->position = stream->size;
      return static_cast<long>(stream->size);
    default: return whence;
  }
}

int mem_close(Pointer data) {
  memspFastFree(data, sizeof(MemStream));
  return 0;
}

}  // namespace

Lib_IODriver Lib_IOD_create_driver(int (*close)(Pointer), long (*read)(Pointer, void*, long),
                                   long (*write)(Pointer, const void*, long),
                                   long (*seek)(Pointer, long, int), Pointer data) {
  auto* driver = static_cast<Lib_IODriver>(
      memspSignallingMalloc(memspDefaultSpace, sizeof(Lib_IODriverRecord)));
  driver->close = close;
  driver->read = read;
  driver->write = write;
  driver->seek = seek;
  driver->data = data;
  return driver;
}

Lib_IODriver Lib_IOD_open_file_for_read(const char* path) {
  int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return nullptr;
  try {
    return Lib_IOD_create_driver(file_close, file_read, file_write, file_seek,
                                 intToPointer(descriptor));
  } catch (const Lib_Raise&) {
    ::close(descriptor);  // out of memory for the record: do not leak the descriptor
    throw;
  }
}

Lib_IODriver Lib_IOD_open_mem_for_read(const void* base, UInt size) {
  auto* stream =
      static_cast<MemStream*>(memspSignallingMalloc(memspDefaultSpace, sizeof(MemStream)));
  stream->base = static_cast<const unsigned char*>(base);
  stream->size = size;
  stream->position = 0;
  try {
    return Lib_IOD_create_driver(mem_close, mem_read, nullptr, mem_seek, stream);
  } catch (const Lib_Raise&) {
    memspFastFree(stream, sizeof(MemStream));
    throw;
  }
}

long Lib_IOD_read(Lib_IODriver driver, void* buffer, long count) {
  return driver->read(driver->data, buffer, count);
}

long Lib_IOD_write(Lib_IODriver driver, const void* buffer, long count) {
  if (driver->write == nullptr) return -1;
  return driver->write(driver->data, buffer, count);
}

long Lib_IOD_seek(Lib_IODriver driver, long offset, int whence) {
  return driver->seek(driver->data, offset, whence);
}

int Lib_IOD_close(Lib_IODriver driver) {
  int result = driver->close(driver->data);
  memspFastFree(driver, -1);
  return result;
}
