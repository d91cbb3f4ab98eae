// The kernel backend: the driver's device nodes, its one ioctl and the mappings of its windows.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include "qvman32/driver_backend.h"

namespace {

int kernelOpen(const char* path, int flags) { return ::open(path, flags); }

int kernelIoctl(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }

void* kernelMmap(std::size_t length, int prot, int flags, int fd, off_t offset) {
  return ::mmap(nullptr, length, prot, flags, fd, offset);
}

}  // namespace

const QvDriverBackend qvmanKernelBackend{"kernel", kernelOpen, kernelIoctl, kernelMmap};
