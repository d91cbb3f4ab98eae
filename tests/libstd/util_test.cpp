// Small utilities: the bisection search (every element found, every gap missed, for every array
// length up to a few dozen), GCD/LCM/NrofBits tables, logging, and the allocation wrappers.
#include "libstd/util.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libstd/memspace.h"

namespace {

// Comparator in the bsearch form: the key comes first, the element second, and the sign gives the
// order.
int compareInt(const void* key, const void* element) {
  int a = *static_cast<const int*>(key);
  int b = *static_cast<const int*>(element);
  return a < b ? -1 : a > b ? 1 : 0;
}

TEST(Bsearch, FindsEveryElementAndNoGap) {
  int none = 1;
  // With zero elements the base pointer is null and must not be read. The result is null.
  EXPECT_EQ(libstd::bsearch(&none, nullptr, 0, sizeof(int), compareInt), nullptr);

  // Lengths 1 to 33 cover odd and even splits at every depth. Holding 1, 3, 5, … leaves an even
  // key in every gap and at both ends.
  for (int count = 1; count <= 33; ++count) {
    SCOPED_TRACE(count);
    std::vector<int> array;
    for (int i = 0; i < count; ++i) array.push_back(2 * i + 1);  // 1, 3, 5, ...
    for (int key = 0; key <= 2 * count + 1; ++key) {
      Pointer found = libstd::bsearch(&key, array.data(), array.size(), sizeof(int), compareInt);
      // Only odd keys below 2*count are present, at index (key - 1) / 2. With count 3 (1, 3, 5),
      // key 5 maps to index 2, and keys 0, 2, 4, 6 and 7 miss.
      if (key % 2 == 1 && key < 2 * count)
        EXPECT_EQ(found, &array[(key - 1) / 2]) << "key " << key;
      else
        EXPECT_EQ(found, nullptr) << "key " << key;
    }
  }
}

TEST(Bsearch, StepsByTheElementSize) {
  struct Record {
    char name[9];
    std::int32_t value;
  };
  // The key is only the int32 value, while each element is a whole Record. The search must step by
  // sizeof(Record) to land on records[2].
  const Record records[] = {{"a", 10}, {"b", 20}, {"c", 30}, {"d", 40}};
  auto byValue = [](const void* key, const void* element) {
    std::int32_t k = *static_cast<const std::int32_t*>(key);
    std::int32_t v = static_cast<const Record*>(element)->value;
    return k < v ? -1 : k > v ? 1 : 0;
  };
  std::int32_t key = 30;
  EXPECT_EQ(libstd::bsearch(&key, records, 4, sizeof(Record), byValue), &records[2]);
}

TEST(Arithmetic, GcdLcmAndBitCount) {
  struct Case {
    UInt a, b, gcd, lcm;
  };
  const Case cases[] = {
      {12, 18, 6, 36},         {4, 6, 2, 12},        {0, 7, 7, 0},
      {7, 0, 7, 0},            {0, 0, 0, 0},         {1, 1, 1, 1},
      {17, 5, 1, 85},          {64, 16, 16, 64},     {0xFFFFFFFFu, 3, 3, 0xFFFFFFFFu},
      {65536, 65537, 1, 65536},  // the product does not fit 32 bits: it wraps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + ", " + std::to_string(c.b));
    EXPECT_EQ(GCD(c.a, c.b), c.gcd);
    // GCD is checked with its operands swapped as well, so the zero cases are tried on both sides.
    EXPECT_EQ(GCD(c.b, c.a), c.gcd);
    EXPECT_EQ(LCM(c.a, c.b), c.lcm);
  }

  struct Bits {
    UInt x;
    Int count;
  };
  for (const Bits& c : {Bits{0, 0}, Bits{1, 1}, Bits{0xF0, 4}, Bits{0x80000000u, 1},
                        Bits{0xFFFFFFFFu, 32}, Bits{0xA5A5A5A5u, 16}}) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(NrofBits(c.x), c.count);
  }
}

TEST(SystemLog, WritesToStandardErrorAndReturnsTheCount) {
  testing::internal::CaptureStderr();
  // Expected count: "value 42" (8) + "|" + "warning " padded to 8 + "|" + newline = 19.
  int written = SystemLog("%s %d|%-8s|\n", "value", 42, "warning ");
  STOP();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "value 42|warning |\n");
  EXPECT_EQ(written, 19);
}

TEST(AllocationWrappers, UseTheDefaultSpace) {
  Lib_Memspace space = memspCreate("util test", 4096);
  ASSERT_NE(space, nullptr);
  // The previous default is kept and restored right after the two allocations, so later tests
  // allocate where they did before.
  Lib_Memspace previous = memspSetDefault(space);
  Pointer small = memMALLOC_fun(24);
  Pointer large = memMALLOC_fun(500);
  memspSetDefault(previous);

  Lib_MemspaceInfo before;
  memspGetInfo(space, &before);
  // One segment in the 24-byte pool shows the 24-byte request came from this space, not the
  // earlier default.
  EXPECT_EQ(before.pools[24].segments, 1) << "the small block comes from the default space";
  memFREE_fun(small);
  memFREE_fun(large);
  memspCheck();
  Lib_MemspaceInfo after;
  memspGetInfo(space, &after);
  EXPECT_EQ(after.pools[24].freeBlocks, before.pools[24].freeBlocks + 1);
  // The 500-byte block is not counted in the 24-byte pool. It shows up only in the space's own
  // free count.
  EXPECT_EQ(after.freeBlocks, before.freeBlocks + 1) << "the large block returns to its space";
  // Deleted only after both blocks are freed and the counts read.
  memspDelete(space);
}

}  // namespace
