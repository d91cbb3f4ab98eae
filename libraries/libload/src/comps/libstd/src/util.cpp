// Small utilities: bisection search, GCD and LCM (used to combine alignments), bit count, logging to
// standard error, and the allocation functions of the default memory space as plain functions.
#include "libstd/util.h"

#include <cstdarg>
#include <cstdio>

#include "libstd/memspace.h"

namespace libstd {

Pointer bsearch(const void* key, const void* base, std::size_t count, std::size_t elementSize,
                int (*compare)(const void* key, const void* element)) {
  auto* first = static_cast<const unsigned char*>(base);
  while (count != 0) {
    const unsigned char* middle = first + (count / 2) * elementSize;
    int r = compare(key, middle);
    if (r == 0) return const_cast<unsigned char*>(middle);
    if (r > 0) {
      first = middle + elementSize;
      count = count - 1;
    }
    count = count / 2;
  }
  return nullptr;
}

}  // namespace libstd

UInt GCD(UInt a, UInt b) {
  if (b == 0) return a;
  for (;;) {
    a = a % b;
    if (a == 0) return b;
    b = b % a;
    if (b == 0) return a;
  }
}

UInt LCM(UInt a, UInt b) {
  if (a == 0 || b == 0) return 0;
  return (a / GCD(a, b)) * b;
}

Int NrofBits(UInt x) {
  Int count = 0;
  for (; x != 0; x &= x - 1) ++count;
  return count;
}

void STOP() {}

int SystemLog(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int result = std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  return result;
}

Pointer memMALLOC_fun(Int size) { return memspSignallingMalloc(memspDefaultSpace, size); }

void memFREE_fun(Pointer block) { memspFastFree(block, -1); }
