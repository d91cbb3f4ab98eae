// Recognition of key presses: single keys, and the cursor keys' three-byte sequences.
#pragma once

#include <cstdint>

namespace keyecho {

// The words of one byte. The history keeps the last three bytes read, the oldest in bits 16-23.
struct KeyWords {
  const char* single = nullptr;  // word of the byte itself, or null
  const char* cursor = nullptr;  // word of the sequence the byte completes, or null
};

class KeyDecoder {
 public:
  // Feeds one byte; returns the words it produces, single-byte word first.
  KeyWords feed(std::uint8_t byte);

 private:
  std::uint32_t history_ = 0;
};

constexpr std::uint8_t kQuitKey = 'q';

}  // namespace keyecho
