// Field types of the object file's structures.
//
// The structures are laid over the file's bytes as they are: every multi-byte field is a byte array
// read and written with memcpy, so a structure has alignment 1, its size is the file's, and no
// access depends on where the bytes lie. After the reader has converted a file's byte order the
// fields hold host-order values. Fields that the reader rewrites into host addresses hold the
// compressed address of the cage (identical to the pointer on the 32-bit device); HostAddr reads
// them back as pointers.
#pragma once

#include <cstdint>
#include <cstring>

#include "libstd/cage.h"

namespace objrepr {

template <typename T>
struct Field {
  std::uint8_t bytes[sizeof(T)];

  T get() const {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }
  void set(T value) { std::memcpy(bytes, &value, sizeof value); }
  void swap() {
    for (unsigned i = 0; i < sizeof(T) / 2; ++i) {
      std::uint8_t t = bytes[i];
      bytes[i] = bytes[sizeof(T) - 1 - i];
      bytes[sizeof(T) - 1 - i] = t;
    }
  }
};

using U16 = Field<std::uint16_t>;
using U32 = Field<std::uint32_t>;

// A 32-bit field that holds a host address once unpacked (a packed reference or an offset before).
template <typename T>
struct HostAddr : U32 {
  T* ptr() const { return cageDecompressAs<T>(get()); }
  void setPtr(const void* p) { set(cageCompress(p)); }
};

static_assert(sizeof(U16) == 2 && alignof(U16) == 1);
static_assert(sizeof(U32) == 4 && alignof(U32) == 1);

}  // namespace objrepr
