// 32-bit words in the coprocessor's byte order (1 little-endian, 0 big-endian), at any alignment.
#pragma once

#include <cstdint>

namespace qvsim {

inline std::uint32_t loadWord(const std::uint8_t* p, std::uint32_t endian) {
  if (endian == 1)
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
  return std::uint32_t(p[3]) | std::uint32_t(p[2]) << 8 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[0]) << 24;
}

inline void storeWord(std::uint8_t* p, std::uint32_t value, std::uint32_t endian) {
  for (int i = 0; i < 4; ++i) {
    const int shift = endian == 1 ? 8 * i : 24 - 8 * i;
    p[i] = static_cast<std::uint8_t>(value >> shift);
  }
}

}  // namespace qvsim
