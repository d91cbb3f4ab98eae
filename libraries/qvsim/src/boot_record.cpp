// Reading the boot record, and undoing the code shuffle to find it.
#include "qvsim/boot_record.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "qvsim/programs.h"
#include "words.h"

namespace qvsim {
namespace {

// The 8x8 bit matrix rows[r] bit c, transposed: cols[c] bit r.
void transpose8(const std::uint8_t rows[8], std::uint8_t cols[8]) {
  for (int c = 0; c < 8; ++c) {
    std::uint8_t column = 0;
    for (int r = 0; r < 8; ++r) column = static_cast<std::uint8_t>(column | ((rows[r] >> c) & 1) << r);
    cols[c] = column;
  }
}

std::size_t blockSize(BootLayout layout) { return layout == BootLayout::Shuffled512 ? 64 : 32; }

// length bytes from offset of the SDRAM as the program sees them when the memory there lies in
// layout. Only whole blocks inside the SDRAM are unshuffled; the caller keeps the range inside.
void readAs(std::span<const std::uint8_t> sdram, std::size_t offset, std::uint8_t* out, std::size_t length,
            BootLayout layout) {
  if (layout == BootLayout::Raw) {
    std::memcpy(out, sdram.data() + offset, length);
    return;
  }
  const std::size_t block = blockSize(layout);
  std::uint8_t plain[64];
  while (length > 0) {
    const std::size_t start = offset - offset % block;
    if (start + block > sdram.size()) {  // a partial block at the very end cannot be unshuffled
      std::memset(out, 0, length);
      return;
    }
    if (layout == BootLayout::Shuffled512)
      unshuffle512(sdram.data() + start, plain);
    else
      unshuffle256(sdram.data() + start, plain);
    const std::size_t take = std::min(length, start + block - offset);
    std::memcpy(out, plain + (offset - start), take);
    out += take, offset += take, length -= take;
  }
}

// The program name at offset in layout, or nothing when the bytes there are not a name.
std::optional<std::string> nameAt(std::span<const std::uint8_t> sdram, std::size_t offset, BootLayout layout) {
  std::uint8_t text[kMaxProgramName + 1];
  const std::size_t length = std::min(sizeof text, sdram.size() - offset);
  readAs(sdram, offset, text, length, layout);
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] == 0) {
      if (i == 0) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(text), i);
    }
    if (text[i] <= 0x20 || text[i] >= 0x7F) return std::nullopt;
  }
  return std::nullopt;  // no NUL within the longest name
}

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIx32, value);
  return text;
}

}  // namespace

const char* layoutName(BootLayout layout) {
  switch (layout) {
    case BootLayout::Raw:
      return "unshuffled";
    case BootLayout::Shuffled256:
      return "shuffled (256 bits)";
    case BootLayout::Shuffled512:
      return "shuffled (512 bits)";
  }
  return "?";
}

// The shuffle sends bit j of byte 4i + k to bit i of byte 8k + j: for each k, the eight bytes
// 8k .. 8k + 7 are the transpose of the bytes k, 4 + k, ..., 28 + k. Transposing back undoes it.
void unshuffle256(const std::uint8_t* in, std::uint8_t* out) {
  std::uint8_t result[32];
  for (int k = 0; k < 4; ++k) {
    std::uint8_t rows[8];
    transpose8(in + 8 * k, rows);
    for (int i = 0; i < 8; ++i) result[4 * i + k] = rows[i];
  }
  std::memcpy(out, result, sizeof result);
}

// The 512-bit shuffle transforms both halves and interleaves them in runs of 8 bytes: A0 B0 A1 B1
// A2 B2 A3 B3. Separate the runs, then undo each half.
void unshuffle512(const std::uint8_t* in, std::uint8_t* out) {
  std::uint8_t halves[64];
  for (int run = 0; run < 4; ++run) {
    std::memcpy(halves + 8 * run, in + 16 * run, 8);
    std::memcpy(halves + 32 + 8 * run, in + 16 * run + 8, 8);
  }
  unshuffle256(halves, out);
  unshuffle256(halves + 32, out + 32);
}

bool unshuffle(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, BootLayout layout) {
  const std::size_t block = blockSize(layout);
  if (in.size() != out.size() || in.size() % block != 0) return false;
  if (layout == BootLayout::Raw) {
    std::memmove(out.data(), in.data(), in.size());
    return true;
  }
  for (std::size_t at = 0; at < in.size(); at += block) {
    if (layout == BootLayout::Shuffled512)
      unshuffle512(in.data() + at, out.data() + at);
    else
      unshuffle256(in.data() + at, out.data() + at);
  }
  return true;
}

BootReading readBootRecord(std::span<const std::uint8_t> sdram, std::uint32_t base, std::uint32_t endian) {
  BootReading reading;
  if (sdram.size() < kBootRecordSize) {
    reading.error = "no boot record: SDRAM is smaller than a record";
    return reading;
  }
  for (BootLayout layout : {BootLayout::Raw, BootLayout::Shuffled256, BootLayout::Shuffled512}) {
    std::uint8_t bytes[kBootRecordSize];
    readAs(sdram, 0, bytes, sizeof bytes, layout);
    if (std::memcmp(bytes, "QVSM", 4) != 0 || loadWord(bytes + boot::kVersion, endian) != kBootRecordVersion) continue;

    BootRecord r;
    r.layout = layout;
    auto word = [&](std::uint32_t offset) { return loadWord(bytes + offset, endian); };
    r.nameAddress = word(boot::kName);
    r.heapStart = word(boot::kHeapStart);
    r.stackStart = word(boot::kStackStart);
    r.beginMem = word(boot::kBeginMem);
    r.endMem = word(boot::kEndMem);
    r.clockFreq = word(boot::kClockFreq);
    r.mmioBase = word(boot::kMmioBase);
    r.nodeNumber = word(boot::kNodeNumber);
    r.numberOfNodes = word(boot::kNumberOfNodes);
    r.hostType = word(boot::kHostType);
    r.parameter = word(boot::kParameter);

    const std::uint32_t offset = r.nameAddress - base;  // wraps to a large value below the base
    if (r.nameAddress < base || offset >= sdram.size()) {
      reading.error = "boot record (" + std::string(layoutName(layout)) + "): the program name's address " +
                      hex(r.nameAddress) + " is outside SDRAM";
      return reading;
    }
    // A shuffled record's name may lie in the boot code (shuffled too) or in data (as it lies). Read
    // through the wrong layout, plain bytes can look like a short name, so a name the program table
    // knows wins; otherwise the first that reads as a name, for the message about it.
    std::optional<std::string> name = nameAt(sdram, offset, layout);
    if (layout != BootLayout::Raw && !(name && findProgram(*name))) {
      std::optional<std::string> plain = nameAt(sdram, offset, BootLayout::Raw);
      if (plain && (!name || findProgram(*plain))) name = plain;
    }
    if (!name) {
      reading.error = "boot record (" + std::string(layoutName(layout)) + "): no program name at " + hex(r.nameAddress);
      return reading;
    }
    r.programName = *name;
    reading.record = std::move(r);
    return reading;
  }
  reading.error = "no boot record at the start of SDRAM (" + hex(base) + ")";
  return reading;
}

std::array<std::uint8_t, kBootRecordSize> encodeBootRecord(const BootRecord& r, std::uint32_t endian) {
  std::array<std::uint8_t, kBootRecordSize> bytes{};
  std::memcpy(bytes.data(), "QVSM", 4);
  const std::pair<std::uint32_t, std::uint32_t> words[] = {
      {boot::kVersion, kBootRecordVersion},    {boot::kName, r.nameAddress},  {boot::kHeapStart, r.heapStart},
      {boot::kStackStart, r.stackStart},       {boot::kBeginMem, r.beginMem}, {boot::kEndMem, r.endMem},
      {boot::kClockFreq, r.clockFreq},         {boot::kMmioBase, r.mmioBase}, {boot::kNodeNumber, r.nodeNumber},
      {boot::kNumberOfNodes, r.numberOfNodes}, {boot::kHostType, r.hostType}, {boot::kParameter, r.parameter},
  };
  for (const auto& [offset, value] : words) storeWord(bytes.data() + offset, value, endian);
  return bytes;
}

}  // namespace qvsim
