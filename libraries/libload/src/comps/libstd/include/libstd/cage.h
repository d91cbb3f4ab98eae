// The 32-bit address cage.
//
// The object reader rewrites 32-bit fields of a file in place into addresses. On the 32-bit device
// such a field is a plain pointer. On a 64-bit host every block of a memory space is drawn from one
// reserved 4 GiB range, the cage, and a field holds the block's offset from the cage's base: its
// compressed address. The first page of the cage is never handed out, so the compressed value 0
// stays the null pointer. On a 32-bit host the base is 0 and compression is the identity.
#pragma once

#include <cstddef>
#include <cstdint>

// Superblock memory from the cage: committed on allocation, released on free. Returns null when the
// cage is exhausted. Sizes and addresses are multiples of the page size internally; the caller sees
// exactly what it asked for. On a 32-bit host these are malloc and free.
void* cageAllocate(std::size_t size);
void cageFree(void* block);

// The base of the cage (0 on a 32-bit host), reserved on first use.
std::uintptr_t cageBase();

// True when p lies inside the cage (always true on a 32-bit host).
bool cageContains(const void* p);

// The compressed address of p: null gives 0; a pointer outside the cage is a programming error,
// caught by an assertion.
std::uint32_t cageCompress(const void* p);

// The pointer a compressed address stands for: 0 gives null.
void* cageDecompress(std::uint32_t compressed);

template <typename T>
inline T* cageDecompressAs(std::uint32_t compressed) {
  return static_cast<T*>(cageDecompress(compressed));
}
