// Sample coprocessor executables for the simulated coprocessor's stand-in programs, made with the
// object builder.
//
// The executable is a boot segment laid out by the simple download driver without unpacking: its
// boot code starts with the 64-byte boot record that names the program, and relocation fills in
// the record's machine values (heap and stack start, memory bounds, clock, MMIO base, node number
// and count, host type). The program parameter (word 48) is a plain data word of the record.
#pragma once

#include <cstdint>
#include <string>

#include "objbuilder/object.h"

namespace qvexample {

// The executable of stand-in `name` in the byte order `endian` (objb::LittleEndian or BigEndian).
// The object may be given more sections before it is written.
objb::Object sampleExecutable(const std::string& name, std::uint8_t endian, std::uint32_t parameter = 0);

}  // namespace qvexample
