// Fuzz target: the object reader and the whole downloader path on arbitrary bytes (downloader_path.h).
// Every refusal must be a clean error code; nothing may read or write outside its blocks, leak, or
// hang.
#include <cstddef>
#include <cstdint>

#include "downloader_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  downloader_path::loadEverything(data, size);
  return 0;
}
