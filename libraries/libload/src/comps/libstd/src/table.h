// The chained hash table behind both mappings and sets (and the memory-space registries).
//
// A table is a descriptor, a power-of-two bucket array and one entry per key. Entries are chained
// per bucket through their first word, so a bucket's chain is also a block chain that
// memspFastListFree releases in one call, and they are linked in insertion order, which is the order
// of every traversal. Mapping and set entries differ only in the value word, so the operations are
// written once over the entry type.
//
// Contracts shared by every operation here:
// - entries, bucket arrays and descriptors come from memspDefaultSpace at the time of the call and
//   go back with memspFastFree/memspFastListFree and their exact sizes;
// - a null `equal` means plain comparison of the words; so does stdAddressEqual (the registries are
//   initialised with it), and both compare inline; stdAddressHash and stdIntHash hash inline;
// - allocation happens before any link is read, because allocating an entry may register a new
//   small-block segment, which defines a key in a registry table (possibly this very table).
#pragma once

#include <cstdint>

#include "libstd/exception.h"
#include "libstd/mapping.h"
#include "libstd/memspace.h"
#include "libstd/set.h"

struct Lib_TableRecord {
  Lib_EqualFunc equal;  // null: plain comparison of the words
  Lib_HashFunc hash;
  Int logSize;          // log2 of the bucket count, 0 to 30
  Int count;            // number of entries
  void** buckets;       // 2^logSize chain heads
  void* first;          // entries in insertion order
  void* last;
};

namespace table_detail {

constexpr Int kMaxLogSize = 30;

struct MapEntry {
  MapEntry* chain;  // next entry of the same bucket: must stay the first word
  Pointer key;
  Pointer value;
  MapEntry* orderPrev;
  MapEntry* orderNext;
};

struct SetEntry {
  SetEntry* chain;  // must stay the first word
  Pointer key;      // the element
  SetEntry* orderPrev;
  SetEntry* orderNext;
};

static_assert(sizeof(MapEntry) == 5 * sizeof(void*) && sizeof(SetEntry) == 4 * sizeof(void*));

// log2 of the bucket count for a requested size: the number of significant bits of size, less one
// when size is a power of two; sizes below 1 count as 1. Sizes up to 2^31 - 1 give 0 to 31.
Int logSizeFor(std::int64_t size);

// A new, empty table with 2^logSize buckets (logSize already checked by the caller).
Lib_TableRecord* createTable(Lib_EqualFunc equal, Lib_HashFunc hash, Int logSize);

// The requested size of a rehash: count * factor, or count / -factor; clamped to the Int range.
std::int64_t rehashSize(const Lib_TableRecord* table, Int factor);

inline UInt bucketCount(const Lib_TableRecord* table) { return UInt{1} << table->logSize; }

inline bool comparesWords(Lib_EqualFunc equal) { return equal == nullptr || equal == stdAddressEqual; }

// The hash of key. The address and integer hashes, which most tables use, are computed inline (the
// same values as stdAddressHash and stdIntHash).
inline UInt hashOf(const Lib_TableRecord* table, Pointer key) {
  Lib_HashFunc hash = table->hash;
  if (hash == stdAddressHash) {
    auto v = reinterpret_cast<std::intptr_t>(key);
    return static_cast<UInt>((v >> 4) ^ (v >> 20));
  }
  if (hash == stdIntHash) {
    Int v = pointerToInt(key);
    return static_cast<UInt>(v ^ (v >> 16));
  }
  return static_cast<UInt>(hash(key));
}

template <typename Entry>
inline Entry** bucketOf(Lib_TableRecord* table, Pointer key) {
  return reinterpret_cast<Entry**>(table->buckets) + (hashOf(table, key) & (bucketCount(table) - 1));
}

// The link that points at the first entry of the chain whose key equals key (or at the null end).
template <typename Entry>
inline Entry** findLink(const Lib_TableRecord* table, Entry** link, Pointer key) {
  Lib_EqualFunc equal = table->equal;
  if (comparesWords(equal)) {
    while (*link != nullptr && (*link)->key != key) link = &(*link)->chain;
  } else {
    while (*link != nullptr && !equal((*link)->key, key)) link = &(*link)->chain;
  }
  return link;
}

template <typename Entry>
inline Entry* find(Lib_TableRecord* table, Pointer key) {
  return *findLink(table, bucketOf<Entry>(table, key), key);
}

// A new entry for key at the front of bucket and the end of the order.
template <typename Entry>
Entry* appendEntry(Lib_TableRecord* table, Entry** bucket, Pointer key) {
  auto* entry = static_cast<Entry*>(memspSignallingMalloc(memspDefaultSpace, sizeof(Entry)));
  entry->key = key;
  entry->chain = *bucket;
  *bucket = entry;
  auto* last = static_cast<Entry*>(table->last);
  entry->orderPrev = last;
  entry->orderNext = nullptr;
  if (last != nullptr)
    last->orderNext = entry;
  else
    table->first = entry;
  table->last = entry;
  table->count++;
  return entry;
}

// Unlinks the entry *link points at from its chain and from the order; the caller releases it.
template <typename Entry>
Entry* detachEntry(Lib_TableRecord* table, Entry** link) {
  Entry* entry = *link;
  *link = entry->chain;
  if (entry->orderPrev != nullptr)
    entry->orderPrev->orderNext = entry->orderNext;
  else
    table->first = entry->orderNext;
  if (entry->orderNext != nullptr)
    entry->orderNext->orderPrev = entry->orderPrev;
  else
    table->last = entry->orderPrev;
  table->count--;
  return entry;
}

inline void releaseEntry(void* entry, std::size_t size) {
  memspFastFree(entry, static_cast<Int>(size));
}

// Visits every entry in insertion order; the next entry is read before the visit, so the visitor
// may remove the entry it is given.
template <typename Entry, typename Visit>
void traverse(const Lib_TableRecord* table, Visit&& visit) {
  for (auto* entry = static_cast<Entry*>(table->first); entry != nullptr;) {
    Entry* next = entry->orderNext;
    visit(entry);
    entry = next;
  }
}

// Releases every entry; the bucket array stays.
template <typename Entry>
void emptyTable(Lib_TableRecord* table) {
  // The entries go back as one block chain in insertion order, so that the entries of the next
  // filling are handed out in that order again and stay next to each other in memory (released
  // bucket by bucket, they would come back in hash order, scattered).
  auto* first = static_cast<Entry*>(table->first);
  for (Entry* entry = first; entry != nullptr; entry = entry->orderNext) entry->chain = entry->orderNext;
  if (first != nullptr) memspFastListFree(first, static_cast<Int>(sizeof(Entry)));
  UInt n = bucketCount(table);
  for (UInt i = 0; i < n; ++i) table->buckets[i] = nullptr;
  table->first = nullptr;
  table->last = nullptr;
  table->count = 0;
}

// Empties the table and releases its bucket array and descriptor.
template <typename Entry>
void deleteTable(Lib_TableRecord* table) {
  emptyTable<Entry>(table);
  memspFastFree(table->buckets, static_cast<Int>(bucketCount(table) * sizeof(void*)));
  memspFastFree(table, static_cast<Int>(sizeof(Lib_TableRecord)));
}

// Builds fresh (a new table) by calling step(fresh, entry) for every entry of table, in order. When
// a step raises, fresh is deleted and the raise goes on; table is untouched either way.
template <typename Entry, typename Step>
void buildFrom(const Lib_TableRecord* table, Lib_TableRecord* fresh, Step&& step) {
  if (!expProtect([&] { traverse<Entry>(table, [&](Entry* entry) { step(fresh, entry); }); })) {
    deleteTable<Entry>(fresh);
    expReraise();
  }
}

// Rebuilds table in place through fresh (a new table of the wanted size): fresh is filled from
// table, the two descriptors exchange contents, and the temporary one (now holding the old entries
// and buckets) is deleted. The table keeps its address and its order.
template <typename Entry, typename Insert>
void rehashInto(Lib_TableRecord* table, Lib_TableRecord* fresh, Insert&& insert) {
  buildFrom<Entry>(table, fresh, insert);
  Lib_TableRecord old = *table;
  *table = *fresh;
  *fresh = old;
  deleteTable<Entry>(fresh);
}

}  // namespace table_detail
