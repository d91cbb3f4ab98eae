// Small utilities: bisection search, GCD and LCM, bit count, logging, allocation wrappers.
#pragma once

#include <cstddef>

#include "libstd/types.h"

namespace libstd {
// The library's own bisection (its steps are fixed, unlike the C library's); kept in a namespace so
// that it does not replace the C library's function of the same name and shape.
Pointer bsearch(const void* key, const void* base, std::size_t count, std::size_t elementSize,
                int (*compare)(const void* key, const void* element));
}  // namespace libstd
UInt GCD(UInt a, UInt b);
UInt LCM(UInt a, UInt b);  // 0 when either is 0
Int NrofBits(UInt x);
void STOP();
int SystemLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
Pointer memMALLOC_fun(Int size);
void memFREE_fun(Pointer block);
