// Hash mappings: bucket counts, definition and order, traversal with removal, rehash and copy, the
// memory they take and give back, and the null-mapping report.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libstd/exception.h"
#include "libstd/mapping.h"
#include "libstd/memspace.h"
#include "libstd/report.h"

namespace {

// Clears the last fatal report before running body under expProtect, so an empty string means body
// completed and any text is the report raised by this body, not one left over from an earlier
// test.
std::string raisedBy(const std::function<void()>& body) {
  repClearLastFatalReport();
  return expProtect(body) ? std::string() : std::string(repGetLastFatalReport());
}

// key(0) is intToPointer(0), and countingEqual treats a null stored key as key 0.
Pointer key(Int n) { return intToPointer(n); }

// The bucket count, seen from outside. With the identity hash and key 0 stored, a probe for key 2^k
// walks the chain that holds key 0 (and so compares against it) exactly when 2^k is a multiple of
// the bucket count. Only comparisons against the stored key 0 are counted.
int comparisonsWithZero = 0;
// Counts only comparisons whose stored key is null, meaning key 0, and reports a match only when
// both pointers are equal.
Bool countingEqual(Pointer stored, Pointer probe) {
  if (stored == nullptr) ++comparisonsWithZero;
  return stored == probe ? 1 : 0;
}
Int identityHash(Pointer k) { return pointerToInt(k); }
int hashCalls = 0;
// Counts its calls so a test can check that a lookup never reached the hash.
Int countingHash(Pointer k) {
  ++hashCalls;
  return pointerToInt(k);
}

// Probes 1, 2, 4, … up to 2^30 and returns the first probe whose lookup compared against key 0.
// With 16 buckets, probes 1 to 8 land in buckets 1 to 8, and probe 16 lands in bucket 0. The probe
// != 0 test stops the loop if the shift overflows; 0 means no probe reached key 0.
UInt observedBuckets(Lib_Mapping map) {
  for (UInt probe = 1; probe != 0 && probe <= (UInt{1} << 30); probe <<= 1) {
    comparisonsWithZero = 0;
    mapApply(map, key(static_cast<Int>(probe)));
    if (comparisonsWithZero > 0) return probe;
  }
  return 0;
}

std::vector<Int> keysInOrder(Lib_Mapping map) {
  std::vector<Int> keys;
  // The non-capturing lambda can't reach keys, so the vector is passed through the data pointer.
  _mapDomainTraverse(map, [](Pointer k, Pointer data) { static_cast<std::vector<Int>*>(data)->push_back(pointerToInt(k)); },
                     &keys);
  return keys;
}

class MappingTest : public ::testing::Test {
 protected:
  // Runs the freed-memory check after every test, so corruption left by mapping code shows up in
  // the test that caused it.
  void TearDown() override { EXPECT_EQ(raisedBy(memspCheck), ""); }
};

TEST_F(MappingTest, BucketCountIsTheSmallestPowerOfTwoNotBelowTheSize) {
  const struct {
    Int size;
    UInt buckets;
  } rows[] = {{0, 1}, {1, 1}, {-5, 1}, {2, 2}, {3, 4}, {10, 16}, {25, 32}, {1000, 1024}, {1024, 1024}, {1025, 2048}};
  for (const auto& row : rows) {
    SCOPED_TRACE("size " + std::to_string(row.size));
    Lib_Mapping map = mapCreate(countingEqual, identityHash, row.size);
    mapDefine(map, key(0), key(1));
    EXPECT_EQ(observedBuckets(map), row.buckets);
    mapDelete(map);
  }
}

TEST_F(MappingTest, SizeBeyondTheLargestTableIsRefused) {
  // Size 2^30 + 1 would round up to 2^31 buckets, beyond the largest table.
  EXPECT_EQ(raisedBy([] { mapCreate(nullptr, identityHash, (1 << 30) + 1); }), "Unclassified problem");
}

TEST_F(MappingTest, HundredKeysInOneBucketKeepTheirDefinitionOrder) {
  // Size 1 means one bucket, so all 100 keys share one chain.
  Lib_Mapping map = mapCreate(stdIntEqual, stdIntHash, 1);
  std::vector<Int> defined;
  for (Int i = 0; i < 100; ++i) {
    // Since 37 and 100 share no factor, i*37 mod 100 takes each value 0..99 once, so the keys are
    // -50..49 without duplicates: i=1 gives -13, i=2 gives 24.
    Int k = (i * 37) % 100 - 50;  // a scrambled order, negative keys included
    EXPECT_EQ(mapDefine(map, key(k), key(k * 2 + 1)), nullptr);
    defined.push_back(k);
  }
  EXPECT_EQ(mapSize(map), 100);
  EXPECT_EQ(keysInOrder(map), defined);
  for (Int k : defined) EXPECT_EQ(pointerToInt(mapApply(map, key(k))), k * 2 + 1);
  // mapAnyDomain answers the first key defined.
  EXPECT_EQ(pointerToInt(mapAnyDomain(map)), defined.front());
  mapDelete(map);
}

TEST_F(MappingTest, RedefinitionReplacesKeyAndValueInPlace) {
  Lib_Mapping map = mapCreate(stdStringEqual, stdStringHash, 8);
  char first[] = "beta";
  // A separate array with the same text: string equality matches it with first, while the pointers
  // differ.
  char second[] = "beta";
  mapDefine(map, const_cast<char*>("alpha"), key(1));
  EXPECT_EQ(mapDefine(map, first, key(2)), nullptr);
  mapDefine(map, const_cast<char*>("gamma"), key(3));
  // Redefinition returns the old value 2 and leaves the size at 3.
  EXPECT_EQ(pointerToInt(mapDefine(map, second, key(20))), 2);
  EXPECT_EQ(mapSize(map), 3);
  std::vector<Pointer> keys;
  _mapTraverse(map, [](Pointer k, Pointer, Pointer data) { static_cast<std::vector<Pointer>*>(data)->push_back(k); }, &keys);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[1], second) << "the new key takes the old one's place";
  EXPECT_EQ(pointerToInt(mapApply(map, const_cast<char*>("beta"))), 20);
  mapDelete(map);
}

TEST_F(MappingTest, ZeroValuesAndAbsentKeysBothAnswerZero) {
  hashCalls = 0;
  Lib_Mapping map = mapCreate(nullptr, countingHash, 4);
  EXPECT_EQ(mapApply(map, key(5)), nullptr);
  EXPECT_EQ(hashCalls, 0) << "an empty mapping answers without hashing";
  EXPECT_EQ(mapAnyDomain(map), nullptr);
  // A null value is stored as an entry, so mapSize counts it, yet lookups can't tell it from an
  // absent key.
  mapDefine(map, key(5), nullptr);
  EXPECT_EQ(mapApply(map, key(5)), nullptr);
  EXPECT_EQ(mapApply(map, key(6)), nullptr);
  EXPECT_EQ(mapUndefine(map, key(6)), nullptr);
  EXPECT_EQ(mapSize(map), 1);
  mapDelete(map);
  mapDelete(nullptr);
}

TEST_F(MappingTest, TraversalMayRemoveTheEntryItVisits) {
  // Two buckets for ten keys. The callback removes the very entry whose value it sees, and every
  // value is still visited once, in definition order.
  Lib_Mapping map = mapCreate(nullptr, stdIntHash, 2);
  for (Int k = 1; k <= 10; ++k) mapDefine(map, key(k), key(-k));
  struct Visit {
    Lib_Mapping map;
    std::vector<Int> values;
  } visit{map, {}};
  _mapRangeTraverse(map, [](Pointer value, Pointer data) {
    auto* v = static_cast<Visit*>(data);
    v->values.push_back(pointerToInt(value));
    if (pointerToInt(value) % 2 == 0) mapRemovePair(key(-pointerToInt(value)), v->map);
  }, &visit);
  EXPECT_EQ(visit.values, (std::vector<Int>{-1, -2, -3, -4, -5, -6, -7, -8, -9, -10}));
  EXPECT_EQ(keysInOrder(map), (std::vector<Int>{1, 3, 5, 7, 9}));
  // The removals left the order consistent at both ends: new keys go after the last one.
  EXPECT_EQ(mapUndefine(map, key(9)), key(-9));
  EXPECT_EQ(mapUndefine(map, key(1)), key(-1));
  mapAddPair(key(11), key(-11), map);
  EXPECT_EQ(keysInOrder(map), (std::vector<Int>{3, 5, 7, 11}));
  mapDelete(map);
}

TEST_F(MappingTest, RehashAndCopyKeepOrderAndPairs) {
  struct Row {
    Int factor;
    UInt buckets;
  };
  // Starting from 8 buckets, factor 4 gives 32 and -4 gives 2, while 0 or a quotient below one
  // (8/100) gives a single bucket.
  const Row rows[] = {{4, 32}, {-4, 2}, {1, 8}, {0, 1}, {-100, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE("factor " + std::to_string(row.factor));
    // Key 0 and odd keys: no key is a probe of observedBuckets.
    auto keyOf = [](Int k) { Int n = (k * 7) % 40; return n == 0 ? 0 : 2 * n + 1; };
    Lib_Mapping map = mapCreate(countingEqual, identityHash, 8);
    std::vector<Int> defined;
    for (Int k = 0; k < 40; ++k) {
      mapDefine(map, key(keyOf(k)), key(k + 100));
      defined.push_back(keyOf(k));
    }
    Lib_Mapping before = map;
    mapRehash(map, row.factor);
    // Rehashing keeps the same mapping handle.
    EXPECT_EQ(map, before);
    EXPECT_EQ(observedBuckets(map), row.buckets);
    EXPECT_EQ(keysInOrder(map), defined);
    for (Int k = 0; k < 40; ++k) EXPECT_EQ(pointerToInt(mapApply(map, key(keyOf(k)))), k + 100);

    Lib_Mapping copy = mapCopy(map);
    EXPECT_EQ(observedBuckets(copy), row.buckets);
    EXPECT_EQ(keysInOrder(copy), defined);
    // Removing from the copy and redefining in it must not touch the original, checked just below.
    mapUndefine(copy, key(keyOf(1)));
    mapDefine(copy, key(keyOf(2)), key(0));
    EXPECT_EQ(mapSize(map), 40);
    EXPECT_EQ(pointerToInt(mapApply(map, key(keyOf(1)))), 101);
    EXPECT_EQ(pointerToInt(mapApply(map, key(keyOf(2)))), 102);
    mapDelete(copy);
    mapDelete(map);
  }
}

TEST_F(MappingTest, EmptiedMappingIsReusable) {
  Lib_Mapping map = mapCreate(nullptr, stdAddressHash, 16);
  int cells[50];
  for (int& c : cells) mapDefine(map, &c, &c);
  // mapEmpty leaves the mapping usable, so the later mapDefine works without a new mapCreate.
  mapEmpty(map);
  EXPECT_EQ(mapSize(map), 0);
  EXPECT_EQ(mapApply(map, &cells[3]), nullptr);
  EXPECT_EQ(mapAnyDomain(map), nullptr);
  mapDefine(map, &cells[7], &cells[8]);
  EXPECT_EQ(mapApply(map, &cells[7]), &cells[8]);
  mapDelete(map);
}

// Descriptor, buckets and entries come from the default space of each call and go back to the
// space they came from, also when a mapping holds entries of two spaces.
TEST_F(MappingTest, MemoryComesFromTheDefaultSpaceAndGoesBack) {
  Lib_Memspace first = memspCreate("first", 1);
  Lib_Memspace second = memspCreate("second", 1);
  // Sums the free small blocks over all pools of a space, the count that rises when mapping
  // entries are given back.
  auto freeSmall = [](Lib_Memspace s) {
    Lib_MemspaceInfo info;
    memspGetInfo(s, &info);
    Int total = 0;
    for (const Lib_MemspacePoolInfo& pool : info.pools) total += pool.freeBlocks;
    return total;
  };
  memspSetDefault(first);
  // The descriptor and buckets come from first, because first is the default at creation.
  Lib_Mapping map = mapCreate(nullptr, stdIntHash, 4);
  for (Int k = 0; k < 30; ++k) mapDefine(map, key(k), key(k));
  memspSetDefault(second);
  for (Int k = 30; k < 60; ++k) mapDefine(map, key(k), key(k));
  // Restores the system space as default before any entry is freed.
  memspSetDefault(nullptr);
  Int firstFree = freeSmall(first);
  Int secondFree = freeSmall(second);
  // Even keys are 0..28 from first and 30..58 from second, 15 of each.
  for (Int k = 0; k < 60; k += 2) mapUndefine(map, key(k));
  EXPECT_EQ(freeSmall(first), firstFree + 15);
  EXPECT_EQ(freeSmall(second), secondFree + 15);
  mapEmpty(map);
  EXPECT_EQ(freeSmall(first), firstFree + 30);
  EXPECT_EQ(freeSmall(second), secondFree + 30);
  mapDelete(map);
  EXPECT_EQ(raisedBy(memspCheck), "");
  memspDelete(second);
  memspDelete(first);
}

TEST_F(MappingTest, OperationsOnANullMappingAreReported) {
  const std::function<void()> operations[] = {
      [] { mapApply(nullptr, key(1)); },
      [] { mapDefine(nullptr, key(1), key(2)); },
      [] { mapUndefine(nullptr, key(1)); },
  };
  // Each operation on a null mapping must raise the same report text.
  for (const auto& operation : operations) EXPECT_EQ(raisedBy(operation), "Attempt to operate on NULL mapping");
}

}  // namespace
