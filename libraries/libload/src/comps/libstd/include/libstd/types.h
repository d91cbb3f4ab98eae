// Basic types of the support library.
//
// Keys, values, elements and list elements are untyped machine words: a pointer, or an integer
// carried in a pointer. On the 32-bit device a word is 32 bits; on a 64-bit development host it is
// the native pointer width, and integers carried in it are read back through the 32-bit helpers.
#pragma once

#include <cstdint>

using Pointer = void*;
using Int = std::int32_t;
using UInt = std::uint32_t;
using Bool = std::int32_t;  // 1 or 0, as the library's results are

// The machine word: the unit in which block headers, entries and list cells are laid out.
constexpr UInt kLibWord = sizeof(void*);

// An integer carried in a Pointer, and back. The value is the signed 32-bit integer.
inline Pointer intToPointer(Int value) { return reinterpret_cast<Pointer>(static_cast<std::intptr_t>(value)); }
inline Int pointerToInt(Pointer value) { return static_cast<Int>(reinterpret_cast<std::intptr_t>(value)); }
