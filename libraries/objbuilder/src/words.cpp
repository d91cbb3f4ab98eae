// Numbers in a chosen byte order.
#include "objbuilder/words.h"

namespace objb {

// Writes the low width bytes of value at position at, growing bytes with zeros when needed. Endian
// 1 puts the least significant byte first and any other value puts it last, so 0x1234 at width 2
// gives 34 12 or 12 34.
void putNumber(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value,
               unsigned width, std::uint8_t endian) {
  if (bytes.size() < at + width) bytes.resize(at + width);
  for (unsigned i = 0; i < width; ++i) {
    unsigned shift = 8 * (endian == 1 ? i : width - 1 - i);
    bytes[at + i] = static_cast<std::uint8_t>(value >> shift);
  }
}

std::vector<std::uint8_t> wordBytes(std::uint8_t endian,
                                    std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t w : words) appendWord(bytes, w, endian);
  return bytes;
}

// The inverse of putNumber. It reads without a bounds check, so the caller must supply at least at
// + width bytes.
std::uint32_t getNumber(std::span<const std::uint8_t> bytes, std::size_t at, unsigned width,
                        std::uint8_t endian) {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    unsigned shift = 8 * (endian == 1 ? i : width - 1 - i);
    value |= std::uint32_t(bytes[at + i]) << shift;
  }
  return value;
}

}  // namespace objb
