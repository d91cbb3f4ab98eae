// Hash mappings: the mapping face of the shared table (table.h).
#include "libstd/mapping.h"

#include "libstd/report.h"
#include "table.h"

using namespace table_detail;

namespace {

// A mapping whose bucket count is the smallest power of two not below size, with equal stored as
// given. More than 2^30 buckets is refused the way sets refuse it, instead of asking for a bucket
// array whose size does not fit the allocator.
Lib_Mapping newMapping(Lib_EqualFunc equal, Lib_HashFunc hash, std::int64_t size) {
  // The comment above says the bucket count is the smallest power of two not below size, so a
  // request of 100 gives 128 buckets.
  Int logSize = logSizeFor(size);
  LIB_CHECK(logSize >= 0 && logSize <= kMaxLogSize, repUnclassified);
  return createTable(equal, hash, logSize);
}

void insertCopy(Lib_Mapping target, MapEntry* entry) { mapDefine(target, entry->key, entry->value); }

}  // namespace

Lib_Mapping mapCreate(Lib_EqualFunc equal, Lib_HashFunc hash, Int size) {
  // Address and integer equality are both stored as a null equal, and mapCopy and mapRehash pass
  // that stored field on unchanged.
  if (equal == stdAddressEqual || equal == stdIntEqual) equal = nullptr;
  return newMapping(equal, hash, size);
}

Pointer mapDefine(Lib_Mapping map, Pointer key, Pointer value) {
  LIB_CHECK(map != nullptr, LibMsg_Null_Mapping);
  MapEntry** bucket = bucketOf<MapEntry>(map, key);
  // An existing entry keeps its place but takes the new key object as well as the new value, and
  // the old value is returned.
  if (MapEntry* entry = *findLink(map, bucket, key)) {
    Pointer old = entry->value;
    entry->key = key;
    entry->value = value;
    return old;
  }
  appendEntry(map, bucket, key)->value = value;
  return nullptr;
}

Pointer mapApply(Lib_Mapping map, Pointer key) {
  LIB_CHECK(map != nullptr, LibMsg_Null_Mapping);
  // An empty mapping answers null before any hashing.
  if (map->count == 0) return nullptr;
  MapEntry* entry = find<MapEntry>(map, key);
  return entry != nullptr ? entry->value : nullptr;
}

Pointer mapUndefine(Lib_Mapping map, Pointer key) {
  LIB_CHECK(map != nullptr, LibMsg_Null_Mapping);
  // findLink yields the link that points at the entry, so detachEntry can unlink it in place
  // before the entry is released.
  MapEntry** link = findLink(map, bucketOf<MapEntry>(map, key), key);
  if (*link == nullptr) return nullptr;
  MapEntry* entry = detachEntry(map, link);
  Pointer value = entry->value;
  releaseEntry(entry, sizeof(MapEntry));
  return value;
}

Pointer mapAnyDomain(Lib_Mapping map) {
  // This gives the key of the table's first entry. It is null both for an empty mapping and for a
  // stored null key.
  auto* first = static_cast<MapEntry*>(map->first);
  return first != nullptr ? first->key : nullptr;
}

Int mapSize(Lib_Mapping map) { return map->count; }

void _mapTraverse(Lib_Mapping map, void (*function)(Pointer key, Pointer value, Pointer data), Pointer data) {
  traverse<MapEntry>(map, [&](MapEntry* entry) { function(entry->key, entry->value, data); });
}

void _mapDomainTraverse(Lib_Mapping map, void (*function)(Pointer key, Pointer data), Pointer data) {
  traverse<MapEntry>(map, [&](MapEntry* entry) { function(entry->key, data); });
}

void _mapRangeTraverse(Lib_Mapping map, void (*function)(Pointer value, Pointer data), Pointer data) {
  traverse<MapEntry>(map, [&](MapEntry* entry) { function(entry->value, data); });
}

// The arguments are in element-first order, with the mapping last.
Pointer mapAddPair(Pointer key, Pointer value, Lib_Mapping map) { return mapDefine(map, key, value); }

Pointer mapRemovePair(Pointer key, Lib_Mapping map) { return mapUndefine(map, key); }

Lib_Mapping mapCopy(Lib_Mapping map) {
  // The copy is sized by the current bucket count. For example, 16 buckets give 16 again, since 16
  // is already a power of two.
  Lib_Mapping copy = newMapping(map->equal, map->hash, bucketCount(map));
  buildFrom<MapEntry>(map, copy, insertCopy);
  return copy;
}

void mapRehash(Lib_Mapping map, Int factor) {
  // The entries are redefined one by one through insertCopy into a fresh mapping sized by
  // rehashSize.
  rehashInto<MapEntry>(map, newMapping(map->equal, map->hash, rehashSize(map, factor)), insertCopy);
}

void mapEmpty(Lib_Mapping map) { emptyTable<MapEntry>(map); }

void mapDelete(Lib_Mapping map) {
  // A null mapping is accepted here, unlike in the calls that check with LibMsg_Null_Mapping.
  if (map != nullptr) deleteTable<MapEntry>(map);
}
