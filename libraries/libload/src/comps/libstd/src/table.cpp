// The parts of the shared hash table that need no entry type: bucket counts and creation.
#include "table.h"

#include <algorithm>
#include <cstring>

#include "libstd/exception.h"

namespace table_detail {

Int logSizeFor(std::int64_t size) {
  if (size < 1) size = 1;
  auto u = static_cast<std::uint64_t>(size);
  Int bits = 0;
  while ((u >> bits) != 0) ++bits;
  return (u & (u - 1)) == 0 ? bits - 1 : bits;
}

Lib_TableRecord* createTable(Lib_EqualFunc equal, Lib_HashFunc hash, Int logSize) {
  std::uint64_t bucketBytes = (std::uint64_t{1} << logSize) * sizeof(void*);
  // A bucket array beyond the Int range cannot be had: ask for the largest size, which overflows.
  Int request = static_cast<Int>(std::min<std::uint64_t>(bucketBytes, INT32_MAX));
  auto* buckets = static_cast<void**>(memspSignallingMalloc(memspDefaultSpace, request));
  Lib_TableRecord* table = nullptr;
  if (!expProtect([&] {
        table = static_cast<Lib_TableRecord*>(
            memspSignallingMalloc(memspDefaultSpace, static_cast<Int>(sizeof(Lib_TableRecord))));
      })) {
    memspFastFree(buckets, request);
    expReraise();
  }
  std::memset(buckets, 0, bucketBytes);
  table->equal = equal;
  table->hash = hash;
  table->logSize = logSize;
  table->count = 0;
  table->buckets = buckets;
  table->first = nullptr;
  table->last = nullptr;
  return table;
}

std::int64_t rehashSize(const Lib_TableRecord* table, Int factor) {
  std::int64_t n = bucketCount(table);
  std::int64_t size = factor >= 0 ? n * factor : n / -static_cast<std::int64_t>(factor);
  return std::min<std::int64_t>(size, INT32_MAX);
}

}  // namespace table_detail
