// The boot record: how the simulated core learns which stand-in program an executable stands for.
//
// The record is the first 64 bytes of the boot code, which the simple download driver puts at the
// start of SDRAM. Its words are in the coprocessor's byte order; all but the first two are filled in
// by relocation, so the record carries the executable's real layout:
//
//   offset  content
//    0      the bytes 'Q' 'V' 'S' 'M'
//    4      record version, 1
//    8      address of the program name (NUL-terminated text in SDRAM, placed by a marker reference)
//   12      heap start ("__begin_heap_init")
//   16      stack start ("__begin_stack_init"); the program's request blocks and buffers go between
//   20, 24  "__begin_mem", "__end_mem"
//   28      "__clock_freq_init"
//   32      "__MMIO_base_init"
//   36, 40  "__node_number_init", "__number_of_nodes_init"
//   44      "__host_type_init"
//   48      program parameter (a data word the program interprets)
//   52-63   reserved, 0
//
// Boot code lies in SDRAM in the shuffled code layout (a bit transpose of 256- or 512-bit blocks),
// so the reader recognises the record as it lies, or after undoing either shuffle. The name of a
// shuffled record may lie in the boot code or in data: it is read in both layouts, and a name of a
// stand-in program wins over one that is not (bytes read through the wrong layout can look like a
// short name); otherwise the record's own layout wins.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qvsim {

constexpr std::uint32_t kBootRecordSize = 64;
constexpr std::uint32_t kBootRecordVersion = 1;
constexpr std::size_t kMaxProgramName = 31;  // characters, then the NUL

namespace boot {
constexpr std::uint32_t kMagic = 0, kVersion = 4, kName = 8, kHeapStart = 12, kStackStart = 16, kBeginMem = 20,
                        kEndMem = 24, kClockFreq = 28, kMmioBase = 32, kNodeNumber = 36, kNumberOfNodes = 40,
                        kHostType = 44, kParameter = 48;
}

enum class BootLayout { Raw, Shuffled256, Shuffled512 };
const char* layoutName(BootLayout layout);

struct BootRecord {
  BootLayout layout = BootLayout::Raw;  // how the record lay in SDRAM
  std::uint32_t nameAddress = 0;
  std::uint32_t heapStart = 0, stackStart = 0;
  std::uint32_t beginMem = 0, endMem = 0;
  std::uint32_t clockFreq = 0;
  std::uint32_t mmioBase = 0;
  std::uint32_t nodeNumber = 0, numberOfNodes = 0;
  std::uint32_t hostType = 0;
  std::uint32_t parameter = 0;
  std::string programName;
};

struct BootReading {
  std::optional<BootRecord> record;
  std::string error;  // when there is no record, or no usable program name
};

// Reads the record at the start of sdram, the SDRAM of a coprocessor at physical address base whose
// byte order is endian (1 little, 0 big). The program name must be 1 to 31 printable characters
// (no blank) followed by a NUL, inside SDRAM.
BootReading readBootRecord(std::span<const std::uint8_t> sdram, std::uint32_t base, std::uint32_t endian);

// The 64 bytes of a record as the coprocessor sees them (unshuffled): magic, version 1, the values
// of record, reserved words 0. The layout and the name of record are not used.
std::array<std::uint8_t, kBootRecordSize> encodeBootRecord(const BootRecord& record, std::uint32_t endian);

// The inverse of the code shuffle's block transforms: in and out may be the same block.
void unshuffle256(const std::uint8_t* in, std::uint8_t* out);  // 32 bytes
void unshuffle512(const std::uint8_t* in, std::uint8_t* out);  // 64 bytes

// Undoes the shuffle of layout in whole blocks from in to out (same size, a multiple of the block;
// the same buffer is allowed). False, and nothing written, when the size is not whole blocks.
bool unshuffle(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, BootLayout layout);

}  // namespace qvsim
