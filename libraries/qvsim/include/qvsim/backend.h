// The simulated coprocessor as a driver backend of the manager client.
//
// The three calls the client makes on a device, served in the process:
//   open   "<QV_SYSROOT>/dev/qvN" for N below the configured Devices gives a new descriptor of the
//          process (a duplicate of the device's SDRAM file); any other path fails with ENOENT.
//   ioctl  request 488 with a DriverCall, on a descriptor of any simulated device: the request code
//          and its parameter block are decoded exactly as the kernel driver would; the result is 0
//          when the request was carried out (its status word tells the outcome), else -1 with errno
//          (EBADF: not an open descriptor; ENOTTY: not a device's descriptor, or another request
//          number; EFAULT: a null pointer; EINVAL: an unknown code, or a debug print whose marker or
//          length is wrong).
//   mmap   a descriptor's first mapping is its device's SDRAM window, the second its MMIO window,
//          shared; a third, a private or fixed mapping, or one beyond the window fails with EINVAL.
// The debug print (147) writes its text to standard error; the simulator keeps no debug buffers in
// the host's memory, so request 145 reports statusDebugNoDebugInformation and four zero words. A
// shared-memory block (64, 228) also receives, at offset 32, the area's offset in SDRAM.
// The simulator is made from the configuration on the first open. Event signal (162) and
// synchronisation object signal (226) take no lock and allocate nothing: a signal handler may
// issue them.
#pragma once

#include "qvman32/driver_backend.h"

// The simulator's backend table.
const QvDriverBackend* qvsimBackend();

// Registers the simulator with the manager client, which then uses it when QV_DRIVER=sim.
void qvsimRegisterBackend();
