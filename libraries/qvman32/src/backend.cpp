// Choosing the driver backend: the device nodes, the simulated coprocessor, or one a test installs.
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvman32/driver_backend.h"

const QvDriverBackend* (*qvmanSimulatorBackendHook)() = nullptr;

namespace {

// Set once chosen. Atomic because requests may come from several threads (and a signal handler) and
// the first of them chooses; every later use is one load.
std::atomic<const QvDriverBackend*> chosenBackend{nullptr};

// QV_DRIVER=sim in a program that has no simulated coprocessor registered: every open fails, and
// says why, so that the cause is not mistaken for a missing device node.
int missingSimulatorOpen(const char* path, int) {
  fprintf(stderr,
          "qvman32: QV_DRIVER=sim, but no simulated coprocessor is registered in this program; "
          "cannot open %s\n",
          path);
  errno = ENODEV;
  return -1;
}

int missingSimulatorIoctl(int, unsigned long, void*) {
  errno = ENODEV;
  return -1;
}

void* missingSimulatorMmap(std::size_t, int, int, int, off_t) {
  errno = ENODEV;
  return MAP_FAILED;
}

const QvDriverBackend kMissingSimulator{"sim (not registered)", missingSimulatorOpen, missingSimulatorIoctl,
                                        missingSimulatorMmap};

}  // namespace

const QvDriverBackend* qvmanDriverBackend() {
  if (const QvDriverBackend* backend = chosenBackend.load(std::memory_order_acquire)) return backend;

  const char* name = std::getenv("QV_DRIVER");
  const QvDriverBackend* backend = &qvmanKernelBackend;
  if (name == nullptr || name[0] == '\0' || std::strcmp(name, "kernel") == 0) {
    backend = &qvmanKernelBackend;
  } else if (std::strcmp(name, "sim") == 0) {
    backend = qvmanSimulatorBackendHook ? qvmanSimulatorBackendHook() : nullptr;
    // Not remembered: a simulator registered later is still found.
    if (backend == nullptr) return &kMissingSimulator;
  } else {
    fprintf(stderr, "qvman32: unknown QV_DRIVER value \"%s\" (expected \"kernel\" or \"sim\"); using the kernel driver\n",
            name);
  }
  const QvDriverBackend* expected = nullptr;
  if (!chosenBackend.compare_exchange_strong(expected, backend, std::memory_order_acq_rel)) return expected;
  return backend;
}

const QvDriverBackend* qvmanSetDriverBackend(const QvDriverBackend* backend) {
  return chosenBackend.exchange(backend, std::memory_order_acq_rel);
}
