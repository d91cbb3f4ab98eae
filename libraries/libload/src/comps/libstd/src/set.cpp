// Hash sets: the set face of the shared table (table.h). The set algebra is in setalgebra.cpp.
#include "libstd/set.h"

#include "libstd/report.h"
#include "set_internal.h"
#include "table.h"

using namespace table_detail;

namespace {

void insertCopy(Lib_Set target, SetEntry* entry) { setInsert(target, entry->key); }

}  // namespace

// Step for setCopy and setRehash: it goes through setInsert, so each element is placed by the
// target's own bucket count.
Lib_Set newSet(Lib_EqualFunc equal, Lib_HashFunc hash, std::int64_t size) {
  Int logSize = logSizeFor(size);
  // Example: size 1000 has 10 significant bits and is no power of two, so logSize 10 (1024
  // buckets); size 1024 also gives 10; sizes above 2^30 give 31 and fail.
  LIB_CHECK(logSize >= 0 && logSize <= kMaxLogSize, repUnclassified);
  return createTable(equal, hash, logSize);
}

Lib_Set setCreate(Lib_EqualFunc equal, Lib_HashFunc hash, Int size) {
  // Both are stored as null so that the table compares words inline, and such sets stay compatible
  // with sets created with null.
  if (equal == stdAddressEqual || equal == stdIntEqual) equal = nullptr;
  return newSet(equal, hash, size);
}

Pointer setInsert(Lib_Set set, Pointer element) {
  LIB_CHECK(set != nullptr, LibMsg_Null_Set);
  SetEntry** bucket = bucketOf<SetEntry>(set, element);
  // An equal element already present is replaced by the new one, keeps its place in insertion
  // order, and the old one is returned.
  if (SetEntry* entry = *findLink(set, bucket, element)) {
    Pointer old = entry->key;
    entry->key = element;
    return old;
  }
  appendEntry(set, bucket, element);
  return nullptr;
}

Bool setElement(Lib_Set set, Pointer element) {
  LIB_CHECK(set != nullptr, LibMsg_Null_Set);
  return find<SetEntry>(set, element) != nullptr ? 1 : 0;
}

Pointer setRemove(Lib_Set set, Pointer element) {
  LIB_CHECK(set != nullptr, LibMsg_Null_Set);
  SetEntry** link = findLink(set, bucketOf<SetEntry>(set, element), element);
  // A missing element leaves the set unchanged.
  if (*link == nullptr) return nullptr;
  SetEntry* entry = detachEntry(set, link);
  Pointer stored = entry->key;
  releaseEntry(entry, sizeof(SetEntry));
  return stored;
}

Pointer setAnyElement(Lib_Set set) {
  // The first entry in insertion order, which is the oldest element.
  auto* first = static_cast<SetEntry*>(set->first);
  return first != nullptr ? first->key : nullptr;
}

Int setSize(Lib_Set set) { return set->count; }

void _setTraverse(Lib_Set set, void (*function)(Pointer element, Pointer data), Pointer data) {
  traverse<SetEntry>(set, [&](SetEntry* entry) { function(entry->key, data); });
}

Pointer setAddElement(Pointer element, Lib_Set set) { return setInsert(set, element); }

Pointer setRemoveElement(Pointer element, Lib_Set set) { return setRemove(set, element); }

Lib_Set setCopy(Lib_Set set) {
  // The bucket count is a power of two, so logSizeFor keeps it exactly.
  Lib_Set copy = newSet(set->equal, set->hash, bucketCount(set));
  buildFrom<SetEntry>(set, copy, insertCopy);
  return copy;
}

void setRehash(Lib_Set set, Int factor) {
  // Example: 16 buckets with factor -4 rebuild into 4, and with factor 2 into 32; the set keeps
  // its address and order.
  rehashInto<SetEntry>(set, newSet(set->equal, set->hash, rehashSize(set, factor)), insertCopy);
}

void setEmpty(Lib_Set set) { emptyTable<SetEntry>(set); }

void setDelete(Lib_Set set) { deleteTable<SetEntry>(set); }
