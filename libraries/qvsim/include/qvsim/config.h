// The simulated coprocessor's configuration: the [Simulator] section of the configuration file.
//
//   [Simulator]
//   Devices=1             coprocessors, 0 to 10
//   SDRAMBase=0x10000000  physical (bus) base of each coprocessor's SDRAM
//   SDRAMSize=0x1000000   bytes of SDRAM per coprocessor
//   MMIOBase=-0x10200000  physical base of the MMIO window (0xEFE00000)
//   MMIOSize=0x200000     bytes of the MMIO window
//   Endian=1              the coprocessor's byte order: 1 little-endian, 0 big-endian
//
// Values are read with the manager client's own lookup, which reads signed 32-bit numbers: an
// address of 0x80000000 or above is written as a negative number (as above). Endian defaults to
// DefaultEndianess of the [QVMAN] section, the byte order executables are expected to have.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qvman32/driver_wire.h"

namespace qvsim {

struct Config {
  std::uint32_t devices = 1;
  std::uint32_t sdramBase = 0x10000000;
  std::uint32_t sdramSize = 0x1000000;
  std::uint32_t mmioBase = 0xEFE00000;
  std::uint32_t mmioSize = 0x200000;
  std::uint32_t endian = 1;  // 1 little-endian, 0 big-endian
};

constexpr std::uint32_t kMaxDevices = kQvMaxDevices;
constexpr std::uint32_t kWindowGranule = 0x1000;  // windows start and end on page boundaries
constexpr std::uint32_t kMinSdramSize = 0x10000;  // room for the debug buffers and a program

// The problems of a configuration, one text per value that is out of range; empty when it is usable.
std::vector<std::string> configProblems(const Config& config);

// Reads the configuration. A value that is out of range is reported on standard error and replaced
// by its default, so the result is always usable.
Config readConfig();

}  // namespace qvsim
