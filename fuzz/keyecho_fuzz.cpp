// Fuzz target: the key echo's word recognition on arbitrary byte streams.
#include <cstdint>
#include <cstring>

#include "key_words.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  keyecho::KeyDecoder decoder;
  for (std::size_t i = 0; i < size; ++i) {
    keyecho::KeyWords words = decoder.feed(data[i]);
    // A word is one of the tables' texts: non-empty and short.
    if (words.single && (std::strlen(words.single) == 0 || std::strlen(words.single) > 7)) __builtin_trap();
    if (words.cursor && (std::strlen(words.cursor) == 0 || std::strlen(words.cursor) > 5)) __builtin_trap();
  }
  return 0;
}
