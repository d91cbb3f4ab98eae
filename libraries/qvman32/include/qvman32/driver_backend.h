// The driver backend: the three calls the manager client makes on a device.
//
// The kernel backend is the real thing: open(2) on /dev/qvN, ioctl(2) with request 488 and a
// DriverCall, and two mmap(2)s of a device's descriptor (the first maps its SDRAM, the second its
// MMIO window). The simulated coprocessor implements the same three calls in the process. The
// backend is chosen once, from QV_DRIVER: unset or "kernel" for the device nodes, "sim" for the
// simulator. Tests may install their own (a recording backend).
#pragma once

#include <sys/types.h>

#include <cstddef>

struct QvDriverBackend {
  const char* name;
  int (*open)(const char* path, int flags);
  int (*ioctl)(int fd, unsigned long request, void* argument);
  void* (*mmap)(std::size_t length, int prot, int flags, int fd, off_t offset);
};

// The backend in use. On first use it is chosen from QV_DRIVER; an unknown value is reported on
// standard error and the kernel backend is used. With QV_DRIVER=sim and no simulator registered,
// every open fails with a message on standard error; that choice is not kept, so a simulator
// registered later is still found.
const QvDriverBackend* qvmanDriverBackend();

// Replaces the backend (tests); returns the previous one (null when none was chosen yet). Null makes
// the next use choose again from QV_DRIVER.
const QvDriverBackend* qvmanSetDriverBackend(const QvDriverBackend* backend);

// The kernel backend.
extern const QvDriverBackend qvmanKernelBackend;

// The simulated coprocessor's backend, provided by the simulator library; qvman32 finds it through
// this hook, which the simulator registers when it is linked in (null otherwise). qvman32 defines
// the variable; the simulator's registration function only assigns it.
extern const QvDriverBackend* (*qvmanSimulatorBackendHook)();
