// Hash sets and the set algebra.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "libstd/exception.h"
#include "libstd/memspace.h"
#include "libstd/report.h"
#include "libstd/set.h"

namespace {

// Clears the last fatal text first, so a body that completes yields "" and a raising body yields
// exactly its fatal text.
std::string raisedBy(const std::function<void()>& body) {
  repClearLastFatalReport();
  return expProtect(body) ? std::string() : std::string(repGetLastFatalReport());
}

Pointer el(Int n) { return intToPointer(n); }

int hashCalls = 0;
// Counts every hash call, so a test can show that an operation did no lookup.
Int countingHash(Pointer k) {
  ++hashCalls;
  return pointerToInt(k);
}

// See the mapping tests: with element 0 stored, a probe for 2^k compares against 0 exactly when 2^k
// is a multiple of the bucket count.
int comparisonsWithZero = 0;
// Counts comparisons whose stored element is element 0, the null pointer that el(0) gives.
Bool countingEqual(Pointer stored, Pointer probe) {
  if (stored == nullptr) ++comparisonsWithZero;
  return stored == probe ? 1 : 0;
}
// Inserts nothing; it only looks up 1, 2, 4, … up to 2^30 and returns the first probe compared
// with element 0. With 32 buckets, probes 1 to 16 miss bucket 0 and 32 hits it. It returns 0 when
// no probe up to 2^30 hits.
UInt observedBuckets(Lib_Set set) {
  for (UInt probe = 1; probe != 0 && probe <= (UInt{1} << 30); probe <<= 1) {
    comparisonsWithZero = 0;
    setElement(set, el(static_cast<Int>(probe)));
    if (comparisonsWithZero > 0) return probe;
  }
  return 0;
}

// Inserts the elements in the order given, with 8 buckets unless told otherwise.
Lib_Set intSet(std::initializer_list<Int> elements, Int size = 8, Lib_HashFunc hash = stdIntHash,
               Lib_EqualFunc equal = stdIntEqual) {
  Lib_Set set = setCreate(equal, hash, size);
  for (Int e : elements) setInsert(set, el(e));
  return set;
}

// Lists the elements in the set's own traversal order.
std::vector<Int> elements(Lib_Set set) {
  std::vector<Int> out;
  _setTraverse(set, [](Pointer e, Pointer data) { static_cast<std::vector<Int>*>(data)->push_back(pointerToInt(e)); }, &out);
  return out;
}

class SetTest : public ::testing::Test {
 protected:
  // After every test, memspCheck must complete without raising.
  void TearDown() override { EXPECT_EQ(raisedBy(memspCheck), ""); }
};

TEST_F(SetTest, SizesBeyondTwoToTheThirtyAreRefused) {
  // Both (1 << 30) + 1 and the largest 32-bit value are refused with the unclassified problem.
  for (Int size : {(1 << 30) + 1, 0x7FFFFFFF}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(raisedBy([size] { setCreate(nullptr, stdIntHash, size); }), "Unclassified problem");
  }
}

TEST_F(SetTest, InsertReplacesAnEqualElementInPlace) {
  Lib_Set set = setCreate(stdStringEqual, stdStringHash, 4);
  char first[] = "two";
  char second[] = "two";
  EXPECT_EQ(setInsert(set, const_cast<char*>("one")), nullptr);
  EXPECT_EQ(setInsert(set, first), nullptr);
  EXPECT_EQ(setAddElement(const_cast<char*>("three"), set), nullptr);
  // The equal element replaces the stored one and the old pointer is returned. The traversal below
  // shows the new one at index 1, the old one's position.
  EXPECT_EQ(setInsert(set, second), first);
  EXPECT_EQ(setSize(set), 3);
  std::vector<Pointer> stored;
  _setTraverse(set, [](Pointer e, Pointer data) { static_cast<std::vector<Pointer>*>(data)->push_back(e); }, &stored);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1], second);
  EXPECT_EQ(setElement(set, const_cast<char*>("three")), 1);
  EXPECT_EQ(setElement(set, const_cast<char*>("four")), 0);
  // Removal returns the stored pointer; removing it again finds nothing and returns nullptr.
  EXPECT_EQ(setRemove(set, const_cast<char*>("two")), second);
  EXPECT_EQ(setRemoveElement(const_cast<char*>("two"), set), nullptr);
  // With "two" gone, the first remaining element in order is "one".
  EXPECT_STREQ(static_cast<const char*>(setAnyElement(set)), "one");
  setDelete(set);
}

TEST_F(SetTest, CopyRehashAndEmptyKeepTheOrder) {
  // Element 0 and no power of two (the probes of observedBuckets).
  Lib_Set set = intSet({0, 9, 3, 7, 5, 6}, 8, stdIntHash, countingEqual);
  // After asking for 4 buckets with six elements stored, the test expects 32 buckets and the
  // insertion order unchanged; the copy keeps both.
  setRehash(set, 4);
  EXPECT_EQ(observedBuckets(set), 32u);
  EXPECT_EQ(elements(set), (std::vector<Int>{0, 9, 3, 7, 5, 6}));
  Lib_Set copy = setCopy(set);
  EXPECT_EQ(observedBuckets(copy), 32u);
  setRemove(copy, el(3));
  // Removing an element keeps the order of the rest, and the original set is not affected.
  EXPECT_EQ(elements(copy), (std::vector<Int>{0, 9, 7, 5, 6}));
  EXPECT_EQ(setSize(set), 6);
  // Emptying leaves a usable set of size 0 with no element to return.
  setEmpty(set);
  EXPECT_EQ(setSize(set), 0);
  EXPECT_EQ(setAnyElement(set), nullptr);
  EXPECT_EQ(setElement(set, el(9)), 0);
  setDelete(copy);
  setDelete(set);
}

TEST_F(SetTest, EqualityAndInclusion) {
  struct Row {
    const char* name;
    std::vector<Int> a, b;
    Bool equal, subset;
  };
  // The two sets are created with 4 and 16 buckets, so differing bucket counts do not affect
  // equality or inclusion.
  const Row rows[] = {
      {"same elements, other order", {1, 2, 3}, {3, 1, 2}, 1, 1},
      {"proper subset", {1, 2}, {3, 1, 2}, 0, 1},
      {"larger than the other", {1, 2, 3, 4}, {1, 2, 3}, 0, 0},
      {"same size, one differs", {1, 2, 5}, {1, 2, 3}, 0, 0},
      {"empty in anything", {}, {7}, 0, 1},
      {"both empty", {}, {}, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Lib_Set a = setCreate(nullptr, stdIntHash, 4);
    Lib_Set b = setCreate(nullptr, stdIntHash, 16);
    for (Int e : row.a) setInsert(a, el(e));
    for (Int e : row.b) setInsert(b, el(e));
    EXPECT_EQ(setEqual(a, b), row.equal);
    EXPECT_EQ(setSubset(a, b), row.subset);
    setDelete(a);
    setDelete(b);
  }
}

TEST_F(SetTest, SubsetOfASmallerSetAndEqualityWithItselfNeedNoLookup) {
  Lib_Set a = intSet({1, 2, 3}, 8, countingHash, nullptr);
  Lib_Set b = intSet({1, 2}, 8, countingHash, nullptr);
  hashCalls = 0;
  // a has three elements and b two, so the subset test fails on the sizes alone; comparing a set
  // with itself also needs no hashing, which keeps hashCalls at 0.
  EXPECT_EQ(setSubset(a, b), 0);
  EXPECT_EQ(setEqual(a, a), 1);
  EXPECT_EQ(hashCalls, 0);
  setDelete(a);
  setDelete(b);
}

TEST_F(SetTest, IntersectionDifferenceAndUnionFollowTheirArgumentsOrder) {
  // Element 0 and no power of two (the probes of observedBuckets).
  Lib_Set a = intSet({0, 5, 3, 6, 7}, 64, stdIntHash, countingEqual);
  Lib_Set b = intSet({6, 9, 0, 10, 5}, 4, stdIntHash, countingEqual);

  // The result follows a's order and takes the smaller bucket count, 4 rather than 64.
  Lib_Set both = setIntersection(a, b);
  EXPECT_EQ(elements(both), (std::vector<Int>{0, 5, 6}));
  EXPECT_EQ(observedBuckets(both), 4u) << "the smaller bucket count";
  Lib_Set onlyA = setDifference(a, b);
  EXPECT_EQ(elements(onlyA), (std::vector<Int>{3, 7}));
  Lib_Set either = setUnion(a, b);
  // a's elements come first in a's order, followed by b's elements not in a, in b's order.
  EXPECT_EQ(elements(either), (std::vector<Int>{0, 5, 3, 6, 7, 9, 10}));

  // None of the operations changes its operands.
  EXPECT_EQ(elements(a), (std::vector<Int>{0, 5, 3, 6, 7}));
  EXPECT_EQ(elements(b), (std::vector<Int>{6, 9, 0, 10, 5}));
  for (Lib_Set s : {both, onlyA, either, a, b}) setDelete(s);
}

TEST_F(SetTest, UnionReplacesEqualElementsInPlace) {
  char x1[] = "x";
  char x2[] = "x";
  Lib_Set a = setCreate(stdStringEqual, stdStringHash, 4);
  Lib_Set b = setCreate(stdStringEqual, stdStringHash, 4);
  setInsert(a, x1);
  setInsert(a, const_cast<char*>("y"));
  setInsert(b, const_cast<char*>("z"));
  setInsert(b, x2);
  Lib_Set either = setUnion(a, b);
  // x2 takes x1's place at the front, so the size stays 3 and the first element is b's pointer.
  EXPECT_EQ(setAnyElement(either), x2);
  EXPECT_EQ(setSize(either), 3);
  for (Lib_Set s : {either, a, b}) setDelete(s);
}

// Incompatible operands are refused; the operations that copy first leave no copy behind.
TEST_F(SetTest, IncompatibleSetsAreRefused) {
  // A private memspace is made the default, so that blocks the operations allocate can be counted.
  Lib_Memspace space = memspCreate("algebra", 1);
  Lib_Memspace previous = memspSetDefault(space);
  Lib_Set strings = setCreate(stdStringEqual, stdStringHash, 4);
  Lib_Set addresses = setCreate(stdAddressEqual, stdAddressHash, 4);
  Lib_Set otherHash = setCreate(stdAddressEqual, stdIntHash, 4);
  setInsert(strings, const_cast<char*>("s"));
  setInsert(addresses, el(1));
  // Free space plus the free blocks of every pool. An unchanged total after a refused operation
  // means it left no allocation behind.
  auto freeBlocks = [space] {
    Lib_MemspaceInfo info;
    memspGetInfo(space, &info);
    Int total = info.freeSpace;
    for (const Lib_MemspacePoolInfo& pool : info.pools) total += pool.freeBlocks;
    return total;
  };
  const struct {
    const char* name;
    std::function<void()> operation;
  } rows[] = {
      {"union", [&] { setUnion(strings, addresses); }},
      {"difference", [&] { setDifference(addresses, strings); }},
      {"intersection", [&] { setIntersection(strings, addresses); }},
      {"subset", [&] { setSubset(addresses, otherHash); }},
      {"equal", [&] { setEqual(strings, addresses); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Int before = freeBlocks();
    EXPECT_EQ(raisedBy(row.operation), "Binary operation attempt on incompatible sets");
    EXPECT_EQ(freeBlocks(), before);
  }
  memspSetDefault(previous);
  memspDelete(space);
}

TEST_F(SetTest, OperationsOnANullSetAreReported) {
  const std::function<void()> operations[] = {
      [] { setElement(nullptr, el(1)); },
      [] { setInsert(nullptr, el(1)); },
      [] { setRemove(nullptr, el(1)); },
  };
  for (const auto& operation : operations) EXPECT_EQ(raisedBy(operation), "Attempt to operate on NULL set");
}

}  // namespace
