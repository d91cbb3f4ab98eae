// Set algebra: equality, inclusion, intersection, difference and union of compatible sets.
//
// Two sets are compatible when they store the same equality function (null as null) and the same
// hash function. Results are new sets in the default memory space; the arguments are unchanged.
#include <algorithm>
#include <cstdint>

#include "libstd/exception.h"
#include "libstd/report.h"
#include "set_internal.h"
#include "table.h"

using namespace table_detail;

namespace {

// Raised inside setSubset when an element is missing; no descriptor lives at this address.
const void* const kNotSubsetTag = reinterpret_cast<const void*>(std::uintptr_t{0x9A3FB299});

bool compatible(Lib_Set a, Lib_Set b) { return a->equal == b->equal && a->hash == b->hash; }

}  // namespace

Bool setEqual(Lib_Set a, Lib_Set b) {
  if (a == b) return 1;
  LIB_CHECK(compatible(a, b), LibMsg_Incompatible_Sets);
  return a->count == b->count ? setSubset(a, b) : 0;
}

Bool setSubset(Lib_Set a, Lib_Set b) {
  LIB_CHECK(compatible(a, b), LibMsg_Incompatible_Sets);
  if (b->count < a->count) return 0;
  bool complete = expProtect([&] {
    traverse<SetEntry>(a, [&](SetEntry* entry) {
      if (!setElement(b, entry->key)) expRaise(kNotSubsetTag);
    });
  });
  return complete ? 1 : 0;
}

Lib_Set setIntersection(Lib_Set a, Lib_Set b) {
  LIB_CHECK(compatible(a, b), LibMsg_Incompatible_Sets);
  Lib_Set result = newSet(a->equal, a->hash, std::min(bucketCount(a), bucketCount(b)));
  buildFrom<SetEntry>(a, result, [&](Lib_Set target, SetEntry* entry) {
    if (setElement(b, entry->key)) setInsert(target, entry->key);
  });
  return result;
}

// The copy of a is made before the check, as callers see it; it is released again when the check
// fails, so that a refused operation leaves nothing behind.
Lib_Set setDifference(Lib_Set a, Lib_Set b) {
  Lib_Set result = setCopy(a);
  if (!compatible(a, b)) setDelete(result);
  LIB_CHECK(compatible(a, b), LibMsg_Incompatible_Sets);
  buildFrom<SetEntry>(b, result, [](Lib_Set target, SetEntry* entry) { setRemove(target, entry->key); });
  return result;
}

Lib_Set setUnion(Lib_Set a, Lib_Set b) {
  Lib_Set result = setCopy(a);
  if (!compatible(a, b)) setDelete(result);
  LIB_CHECK(compatible(a, b), LibMsg_Incompatible_Sets);
  buildFrom<SetEntry>(b, result, [](Lib_Set target, SetEntry* entry) { setInsert(target, entry->key); });
  return result;
}
