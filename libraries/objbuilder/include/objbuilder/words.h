// Numbers in a chosen byte order, for section contents and for damaging written files. An endian
// value of 1 (LittleEndian) puts the least significant byte first; every other value is taken as
// big-endian, as the reader takes the file byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace objb {

// Writes the low `width` bytes (1, 2 or 4) of value at bytes[at]; the vector grows as needed.
void putNumber(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value,
               unsigned width, std::uint8_t endian);
inline void putWord(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value,
                    std::uint8_t endian) {
  putNumber(bytes, at, value, 4, endian);
}
inline void appendWord(std::vector<std::uint8_t>& bytes, std::uint32_t value, std::uint8_t endian) {
  putNumber(bytes, bytes.size(), value, 4, endian);
}
// The words one after the other, each in the given order.
std::vector<std::uint8_t> wordBytes(std::uint8_t endian,
                                    std::initializer_list<std::uint32_t> words);

// Reads width bytes at bytes[at]; the caller keeps at + width inside the span.
std::uint32_t getNumber(std::span<const std::uint8_t> bytes, std::size_t at, unsigned width,
                        std::uint8_t endian);
inline std::uint32_t getWord(std::span<const std::uint8_t> bytes, std::size_t at,
                             std::uint8_t endian) {
  return getNumber(bytes, at, 4, endian);
}

}  // namespace objb
