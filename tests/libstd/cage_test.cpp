// The 32-bit address cage: compressed addresses of every kind of block, the null address, and (on a
// 64-bit host) that freed superblocks give their pages back and that stray pointers are caught.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libstd/cage.h"
#include "libstd/memspace.h"

namespace {

// On a 64-bit host, blocks lie in a reserved range starting at cageBase, and a compressed address
// is the offset from that base. On a 32-bit host, the pointer value itself is the compressed
// address.
constexpr bool kCaged = sizeof(void*) > 4;
constexpr std::size_t kPage = 4096;

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// How many of the pages of [p, p + size) are resident.
std::size_t residentPages(void* p, std::size_t size) {
  // Rounds the start down to its page and counts the pages covering [p, p + size). For p 100 bytes
  // into a page with size 4096: (100 + 4096 + 4095) / 4096 = 2 pages.
  auto start = address(p) & ~std::uintptr_t{kPage - 1};
  std::size_t pages = (address(p) + size - start + kPage - 1) / kPage;
  // mincore fills one byte per page, with the low bit set when the page is resident. The vector
  // holds 64 pages at most, which the EXPECT_LE guards.
  unsigned char vector[64] = {};
  EXPECT_LE(pages, sizeof vector);
  EXPECT_EQ(mincore(reinterpret_cast<void*>(start), pages * kPage, vector), 0);
  std::size_t resident = 0;
  for (std::size_t i = 0; i < pages; ++i) resident += vector[i] & 1;
  return resident;
}

TEST(CageTest, NullIsZeroBothWays) {
  EXPECT_EQ(cageCompress(nullptr), 0u);
  EXPECT_EQ(cageDecompress(0), nullptr);
}

// Every block a memory space hands out has a compressed address that leads back to it.
TEST(CageTest, EveryKindOfBlockRoundTrips) {
  Lib_Memspace space = memspCreate("caged", 1);
  void* cageBlock = cageAllocate(10);
  const struct {
    const char* name;
    void* p;
  } rows[] = {
      {"small block", memspSignallingMalloc(space, 16)},
      {"variable-size block", memspSignallingMalloc(space, 900)},
      {"cache-aligned block", memspMalloc(space, 100, 1)},
      {"small block of the system space", memspSignallingMalloc(nullptr, 24)},
      {"large block of the system space", memspSignallingMalloc(nullptr, 100000)},
      {"superblock memory", cageBlock},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(row.p, nullptr);
    // Offsets 1 and 7 check pointers inside a block, not only block starts.
    for (std::size_t offset : {0, 1, 7}) {
      const char* p = static_cast<const char*>(row.p) + offset;
      std::uint32_t compressed = cageCompress(p);
      EXPECT_NE(compressed, 0u);
      EXPECT_EQ(cageDecompress(compressed), p);
      EXPECT_EQ(cageDecompressAs<const char>(compressed), p);
      EXPECT_TRUE(cageContains(p));
      EXPECT_EQ(compressed, kCaged ? address(p) - cageBase() : address(p));
    }
  }
  // Only the blocks of the system space and the cage block are freed one by one; the blocks of
  // space go with memspDelete.
  memspFastFree(rows[3].p, 24);
  memspFastFree(rows[4].p, 100000);
  cageFree(cageBlock);
  memspDelete(space);
}

TEST(CageTest, OnTheDeviceTheCageIsTheWholeAddressSpace) {
  if (kCaged) GTEST_SKIP() << "64-bit host: the cage is a reserved range";
  EXPECT_EQ(cageBase(), 0u);
  void* p = std::malloc(8);
  EXPECT_EQ(cageCompress(p), static_cast<std::uint32_t>(address(p)));
  std::free(p);
}

TEST(CageTest, RunsArePageAlignedOutsideTheFirstPageAndWhollyWritable) {
  if (!kCaged) GTEST_SKIP() << "32-bit host: superblocks come from malloc";
  for (std::size_t size : {std::size_t{1}, kPage, kPage + 1, 16 * kPage}) {
    SCOPED_TRACE(size);
    auto* p = static_cast<unsigned char*>(cageAllocate(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(address(p) % kPage, 0u);
    // Runs start at least one page into the cage, so no block compresses to 0, which is the value
    // null compresses to.
    EXPECT_GE(cageCompress(p), kPage);
    std::memset(p, 0x3D, size);
    cageFree(p);
  }
  // Freeing null is accepted.
  cageFree(nullptr);
}

TEST(CageTest, FreedRunsGiveTheirPagesBackAndAreReused) {
  if (!kCaged) GTEST_SKIP() << "32-bit host: superblocks come from malloc";
  // One byte past three pages spans four pages. memset touches all four, so all are resident
  // before the free and none after it.
  const std::size_t size = 3 * kPage + 1;
  auto* p = static_cast<unsigned char*>(cageAllocate(size));
  std::memset(p, 0x5A, size);
  EXPECT_EQ(residentPages(p, size), 4u);
  cageFree(p);
  EXPECT_EQ(residentPages(p, size), 0u);
  auto* again = static_cast<unsigned char*>(cageAllocate(size));
  EXPECT_EQ(again, p) << "first fit takes the run back";
  // The reused run reads zero, even though the bytes written before the free were 0x5A.
  EXPECT_EQ(again[0], 0) << "a reused run starts from fresh pages";
  cageFree(again);
}

TEST(CageTest, DeletingASpaceReleasesItsSuperblocks) {
  if (!kCaged) GTEST_SKIP() << "32-bit host: superblocks go back to malloc";
  Lib_Memspace space = memspCreate("released", 1);
  const std::size_t size = 20 * kPage;
  void* block = memspSignallingMalloc(space, size);
  std::memset(block, 1, size);
  EXPECT_GE(residentPages(block, size), 20u);
  memspDelete(space);
  // Pages of a superblock stop being resident once its space is deleted.
  EXPECT_EQ(residentPages(block, size), 0u);
}

using CageDeathTest = ::testing::Test;

TEST_F(CageDeathTest, StrayPointersAreCaught) {
  if (!kCaged) GTEST_SKIP() << "32-bit host: every pointer is its own compressed address";
  // The threadsafe style runs each death test in a fresh run of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int onTheStack = 0;
  EXPECT_DEATH(cageCompress(&onTheStack), "outside the cage");
  // base + 8 lies in the first page of the cage, which is never handed out, so compressing it is
  // refused.
  EXPECT_DEATH(cageCompress(reinterpret_cast<const char*>(cageBase()) + 8), "outside the cage");
  EXPECT_DEATH(cageFree(&onTheStack), "did not hand out");
  void* p = cageAllocate(kPage);
  cageFree(p);
  // A freed run can no longer be written. The empty pattern accepts any output, so only the death
  // itself is checked.
  EXPECT_DEATH(*static_cast<volatile char*>(p) = 1, "");
}

}  // namespace
