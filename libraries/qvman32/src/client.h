// Inside the manager client: the per-process device tables and the one way a request reaches the
// driver. Tests include this header to start a scenario from fresh tables.
#pragma once

#include <cstdint>

#include "qvman32/driver_wire.h"
#include "qvman32/status.h"

namespace qvman32 {

// Indexed by device number. The descriptors start at -1, so a device that was never opened (or
// whose open failed) is refused by the driver instead of standing for descriptor 0.
extern int global_file_descriptor[kQvMaxDevices];
extern int mapped[kQvMaxDevices];
extern void* user_space_SDRAMAddress[kQvMaxDevices];
extern void* user_space_MMIOAddress[kQvMaxDevices];

// Puts the tables back to their state before Init_QVMan_API_Lib (tests). Unmaps nothing.
void resetDeviceTables();

// Issues request through the descriptor of /dev/qv0. Returns 0 when the driver carried it out, 1 when
// it refused (after printing the system error with the prefix "qvman32: de_cntrl: ioctl").
int de_cntrl(ControlRequest* request);

// Issues request code with block; true when the driver carried it out.
template <typename Block>
bool issue(std::uint32_t code, Block& block) {
  ControlRequest request{code, &block};
  return de_cntrl(&request) == 0;
}

// The requests whose block is {status, handle} and whose result is the status word.
StatusCode simpleRequest(std::uint32_t code, std::uint32_t handle);

// Whether name fits a name field (at most 15 characters before its NUL).
bool nameFits(const char* name);

}  // namespace qvman32
