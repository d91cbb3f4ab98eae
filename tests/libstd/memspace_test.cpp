// Memory spaces: sizes and rounding, superblocks, segments, release, reallocation, the failure
// reports and the freed-memory check.
//
// Sizes that depend on the machine word are written as fig(device figure, 64-bit host figure): the
// device figures are checked in the mipsel run, the host figures in the native runs.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "libstd/exception.h"
#include "libstd/memspace.h"
#include "libstd/report.h"

namespace {

constexpr int W = sizeof(void*);
constexpr int fig(int device, int host) { return W == 4 ? device : host; }

// The text of the fatal report that body raised, or "" when it completed.
std::string raisedBy(const std::function<void()>& body) {
  repClearLastFatalReport();
  return expProtect(body) ? std::string() : std::string(repGetLastFatalReport());
}

// The start of the text of a plain assertion.
std::string assertion(const char* text) { return std::string("Assertion failed: ") + text + ", file "; }

::testing::AssertionResult startsWith(const std::string& text, const std::string& prefix) {
  if (text.compare(0, prefix.size(), prefix) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\" does not start with \"" << prefix << "\"";
}

Lib_MemspaceInfo infoOf(Lib_Memspace space) {
  Lib_MemspaceInfo info;
  memspGetInfo(space, &info);
  return info;
}

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Every test ends with the freed-memory check of all spaces passing, before and after the fixture's
// space is deleted.
class MemspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    space = memspCreate("test", 1);
    ASSERT_NE(space, nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(raisedBy(memspCheck), "");
    if (space != nullptr) memspDelete(space);
    EXPECT_EQ(raisedBy(memspCheck), "");
  }
  Lib_Memspace space = nullptr;
};

// ---- sizes -----------------------------------------------------------------------------------------

struct Served {
  int smallSize;   // the small-block size that serves the request, or 0
  int blockBytes;  // else the variable-size block, header included
};

TEST_F(MemspaceTest, RequestsAreRoundedToSmallClassesOrHeaderedBlocks) {
  struct Row {
    Int request;
    Served device, host;
  };
  const Row rows[] = {
      {0, {4, 0}, {8, 0}},        {1, {4, 0}, {8, 0}},       {4, {4, 0}, {8, 0}},
      {5, {8, 0}, {8, 0}},        {9, {12, 0}, {16, 0}},     {56, {56, 0}, {56, 0}},
      {57, {0, 68}, {64, 0}},     {112, {0, 120}, {112, 0}}, {113, {0, 124}, {0, 136}},
      {900, {0, 908}, {0, 920}},
      // The first superblock holds 1024 free bytes: a rest of 4 words is split off, less is not.
      {976, {0, 984}, {0, 992}},  {1000, {0, 1008}, {0, 1024}}, {1004, {0, 1024}, {0, 1024}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("request " + std::to_string(row.request));
    const Served& want = W == 4 ? row.device : row.host;
    Lib_Memspace s = memspCreate("rounding", 1);
    Int freeBefore = infoOf(s).freeSpace;
    void* p = memspSignallingMalloc(s, row.request);
    EXPECT_EQ(*static_cast<void**>(p), nullptr) << "the first word of a new block is 0";
    Lib_MemspaceInfo info = infoOf(s);
    if (want.smallSize != 0) {
      for (int size = 0; size < kMemspPoolSlots; ++size)
        EXPECT_EQ(info.pools[size].segments, size == want.smallSize ? 1 : 0) << "pool of size " << size;
    } else {
      EXPECT_EQ(freeBefore - info.freeSpace, want.blockBytes);
    }
    // A block taken from a free list has its link in the first word: it is 0 again when handed out.
    memspFastFree(p, row.request);
    void* again = memspSignallingMalloc(s, row.request);
    if (want.smallSize != 0) {
      EXPECT_EQ(again, p);
    }
    EXPECT_EQ(*static_cast<void**>(again), nullptr);
    memspDelete(s);
  }
}

TEST_F(MemspaceTest, SuperblocksAreTheIncrementOrTheRequestPlusOverhead) {
  struct Row {
    Int increment;
    std::vector<Int> requests;
    std::vector<int> deviceTotals, hostTotals;  // after creation, then after each request
  };
  const Row rows[] = {
      // First superblock: 1024 bytes of free space; later ones: the rounded request + 40 (+ 80).
      {1, {2000}, {1056, 1056 + 2040}, {1088, 1088 + 2080}},
      {1, {2001}, {1056, 1056 + 2044}, {1088, 1088 + 2088}},
      {5000, {4000, 2000}, {5032, 5032, 5032 + 5000}, {5064, 5064, 5064 + 5000}},
      {5001, {4000, 2000}, {5036, 5036, 5036 + 5004}, {5072, 5072, 5072 + 5008}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("increment " + std::to_string(row.increment));
    const std::vector<int>& totals = W == 4 ? row.deviceTotals : row.hostTotals;
    Lib_Memspace s = memspCreate("superblocks", row.increment);
    EXPECT_EQ(infoOf(s).totalSize, totals[0]);
    for (std::size_t i = 0; i < row.requests.size(); ++i) {
      memspSignallingMalloc(s, row.requests[i]);
      EXPECT_EQ(infoOf(s).totalSize, totals[i + 1]) << "after request " << row.requests[i];
    }
    memspDelete(s);
  }
}

TEST_F(MemspaceTest, ChangedIncrementSizesTheNextSuperblock) {
  EXPECT_EQ(memspChangeIncrement(space, 3000), 1);
  memspSignallingMalloc(space, 2000);
  EXPECT_EQ(infoOf(space).totalSize, fig(1056, 1088) + 3000);
  EXPECT_EQ(memspChangeIncrement(space, 1), 3000);
}

// The system space takes its first superblock (65536 bytes) when a process first allocates.
TEST(MemspaceProcessTest, FirstSmallAllocationGivesTheSystemSpaceOneSuperblock) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(pipeFds[1], 1);
    const char* program = QV_TEST_HELPER_DIR "/libstd_memspace_fresh";
    execl(program, program, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  std::string output;
  char buffer[256];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(output, "0 65536 System\n");
}

// ---- segments --------------------------------------------------------------------------------------

// Hands out one superblock at a chosen offset of a page-aligned arena, so that the segment page
// lies at a chosen distance from the block it is carved from.
struct PlacedArena {
  unsigned char* base;
  std::size_t offset;
  bool used;
};
Pointer placedAlloc(Pointer data, UInt) {
  auto* arena = static_cast<PlacedArena*>(data);
  if (arena->used) return nullptr;
  arena->used = true;
  return arena->base + arena->offset;
}
void placedFree(Pointer, Pointer) {}

TEST_F(MemspaceTest, SegmentPagesGiveBackTheBytesAroundThem) {
  // The first block of a superblock starts 6 words in (sentinel, header); a segment carved from it
  // begins at the next page. What lies before the page (the lead) goes back to the variable-size
  // pool when it makes a block of 4 words, else a marker covers it; the same for the bytes after
  // the page (the trail, 4096 + 2 words - lead), whose header then takes the page's last 2 words.
  const std::size_t leads[] = {0, 1u * W, 3u * W, 4u * W, 2048, 4096u - 2 * W, 4096u - W};
  const std::size_t blockSize = 2 * W;
  void* memory = std::aligned_alloc(4096, 8 * 4096);
  for (std::size_t lead : leads) {
    SCOPED_TRACE("lead " + std::to_string(lead));
    PlacedArena arena{static_cast<unsigned char*>(memory), 8192 - 6 * W - lead, false};
    Lib_Memspace s = memspCustomCreate("placed", 20000, placedAlloc, placedFree, &arena);
    ASSERT_NE(s, nullptr);
    void* block = memspSignallingMalloc(s, blockSize);

    std::size_t trail = 4096 + 2 * W - lead;
    bool leadReturned = lead >= 4u * W;
    bool trailReturned = trail >= 4u * W;
    std::uintptr_t page = address(arena.base) + 8192;
    std::uintptr_t usableEnd = page + 4096 - (trailReturned ? 2 * W : 0);
    EXPECT_GE(address(block), page + 2 * W);
    EXPECT_LT(address(block), usableEnd);
    Lib_MemspaceInfo info = infoOf(s);
    EXPECT_EQ(info.pools[blockSize].freeBlocks + 1, Int((usableEnd - page - 2 * W) / blockSize));
    EXPECT_EQ(info.freeSpace, Int(20000 - (8192 + 2 * W) + (leadReturned ? lead : 0) + (trailReturned ? trail : 0)));
    EXPECT_EQ(raisedBy(memspCheck), "");

    // The small block goes back by its page, whatever the marker in front of the page.
    memspFastFree(block, -1);
    EXPECT_EQ(infoOf(s).pools[blockSize].freeBlocks, Int((usableEnd - page - 2 * W) / blockSize));
    EXPECT_EQ(raisedBy(memspCheck), "");
    memspDelete(s);
  }
  std::free(memory);
}

TEST_F(MemspaceTest, BlocksOfOneSegmentShareItsPageUntilTheNextSegment) {
  const Int size = 3 * W;
  void* first = memspSignallingMalloc(space, size);
  Int perSegment = infoOf(space).pools[size].freeBlocks + 1;
  std::vector<void*> blocks{first};
  for (Int i = 1; i < perSegment; ++i) blocks.push_back(memspSignallingMalloc(space, size));
  for (void* b : blocks) EXPECT_EQ(address(b) & ~std::uintptr_t{4095}, address(first) & ~std::uintptr_t{4095});
  EXPECT_EQ(infoOf(space).pools[size].segments, 1);
  blocks.push_back(memspSignallingMalloc(space, size));
  EXPECT_EQ(infoOf(space).pools[size].segments, 2);
  EXPECT_NE(address(blocks.back()) & ~std::uintptr_t{4095}, address(first) & ~std::uintptr_t{4095});
  Int freeBefore = infoOf(space).pools[size].freeBlocks;
  for (void* b : blocks) memspFastFree(b, size);
  EXPECT_EQ(infoOf(space).pools[size].freeBlocks, freeBefore + Int(blocks.size()));
}

// ---- release ---------------------------------------------------------------------------------------

TEST_F(MemspaceTest, FastFreeFindsTheSizeOfSmallAndVariableBlocks) {
  void* small = memspSignallingMalloc(space, 20);
  void* large = memspSignallingMalloc(space, 300);
  Lib_MemspaceInfo before = infoOf(space);
  memspFastFree(small, -1);
  memspFastFree(large, -1);
  memspFastFree(nullptr, -1);
  memspFastFree(nullptr, 20);
  memspFastListFree(nullptr, 20);
  Lib_MemspaceInfo after = infoOf(space);
  EXPECT_EQ(after.pools[fig(20, 24)].freeBlocks, before.pools[fig(20, 24)].freeBlocks + 1);
  EXPECT_EQ(after.freeSpace - before.freeSpace, fig(308, 320));
  EXPECT_EQ(after.freeBlocks, before.freeBlocks + 1);
}

TEST_F(MemspaceTest, FreeWithAWrongSizeStillReachesTheRightList) {
  void* block = memspSignallingMalloc(space, 8);
  Int freeOfEight = infoOf(space).pools[fig(8, 8)].freeBlocks;
  memspFastFree(block, 40);  // served from the 8-byte pool, released as if 40
  EXPECT_EQ(infoOf(space).pools[fig(8, 8)].freeBlocks, freeOfEight + 1);
  EXPECT_EQ(infoOf(space).pools[40].segments, 0);
}

TEST_F(MemspaceTest, ListMallocChainsBlocksAndListFreeSplicesThemBack) {
  EXPECT_EQ(memspSignallingListMalloc(space, 12, 0), nullptr);
  struct Row {
    Int size;
    Int count;
    Int freeSize;  // the size handed to memspFastListFree
  };
  const Row rows[] = {{12, 5, 12}, {12, 600, -1}, {100, 3, 100}, {100, 4, -1}};
  for (const Row& row : rows) {
    SCOPED_TRACE("size " + std::to_string(row.size) + " count " + std::to_string(row.count));
    // A first round makes the segments and superblocks, so that the second must give back exactly
    // what it took.
    memspFastListFree(memspSignallingListMalloc(space, row.size, row.count), row.freeSize);
    Lib_MemspaceInfo before = infoOf(space);
    void* chain = memspSignallingListMalloc(space, row.size, row.count);
    std::set<void*> seen;
    for (void* b = chain; b != nullptr; b = *static_cast<void**>(b)) {
      EXPECT_TRUE(seen.insert(b).second) << "a block twice in the chain";
      std::memset(static_cast<char*>(b) + W, 0x5A, row.size - W);
    }
    EXPECT_EQ(Int(seen.size()), row.count);
    memspFastListFree(chain, row.freeSize);
    Lib_MemspaceInfo after = infoOf(space);
    EXPECT_EQ(after.totalSize, before.totalSize);
    EXPECT_EQ(after.freeSpace, before.freeSpace);
    for (int size = 0; size < kMemspPoolSlots; ++size) {
      EXPECT_EQ(after.pools[size].segments, before.pools[size].segments) << "pool " << size;
      EXPECT_EQ(after.pools[size].freeBlocks, before.pools[size].freeBlocks) << "pool " << size;
    }
    EXPECT_EQ(raisedBy(memspCheck), "");
  }
}

// A chain whose blocks come from two spaces goes back to both, not all to the first block's space.
TEST_F(MemspaceTest, ListFreeOfAChainFromTwoSpacesReturnsEachBlockToItsOwner) {
  Lib_Memspace other = memspCreate("other", 1);
  void* mine = memspSignallingMalloc(space, 16);
  void* theirs = memspSignallingMalloc(other, 16);
  Int myFree = infoOf(space).pools[16].freeBlocks;
  Int theirFree = infoOf(other).pools[16].freeBlocks;
  *static_cast<void**>(mine) = theirs;
  memspFastListFree(mine, 16);
  EXPECT_EQ(infoOf(space).pools[16].freeBlocks, myFree + 1);
  EXPECT_EQ(infoOf(other).pools[16].freeBlocks, theirFree + 1);
  memspDelete(other);
  EXPECT_EQ(raisedBy(memspCheck), "");
}

// ---- cache-aligned blocks and reallocation ------------------------------------------------------------

TEST_F(MemspaceTest, CacheAlignedBlocksAreMultiplesOf64AndReleaseWithUnknownSize) {
  const Int sizes[] = {0, 1, 56, 100, 1000};
  Lib_MemspaceInfo before{};
  for (int round = 0; round < 2; ++round) {
    // The second round must find everything the first gave back.
    if (round == 1) before = infoOf(space);
    for (Int size : sizes) {
      SCOPED_TRACE("size " + std::to_string(size));
      auto* p = static_cast<unsigned char*>(memspMalloc(space, size, 1));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(address(p) % 64, 0u);
      std::memset(p, 0xA5, size);
      EXPECT_EQ(raisedBy(memspCheck), "");
      memspFastFree(p, -1);
    }
  }
  Lib_MemspaceInfo after = infoOf(space);
  EXPECT_EQ(after.totalSize, before.totalSize);
  EXPECT_EQ(after.freeSpace, before.freeSpace);
  for (int size = 0; size < kMemspPoolSlots; ++size) EXPECT_EQ(after.pools[size].segments, 0);
}

TEST_F(MemspaceTest, ReallocKeepsABlockThatFitsAndMovesOneThatMustGrow) {
  struct Row {
    Int size;
    Int flags;
    Int newSize;
    bool same;
  };
  const Row rows[] = {
      {10, 0, 10, true},   {10, 0, 3, true},    {10, 0, 200, false},  {100, 0, 100, true},
      {100, 0, 500, false}, {100, 1, 50, true}, {100, 1, 1000, false}, {1, 1, 500, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("size " + std::to_string(row.size) + " flags " + std::to_string(row.flags) + " to " +
                 std::to_string(row.newSize));
    auto* p = static_cast<unsigned char*>(memspMalloc(space, row.size, row.flags));
    for (Int i = 0; i < row.size; ++i) p[i] = static_cast<unsigned char>(i + 1);
    auto* q = static_cast<unsigned char*>(memspRealloc(p, row.newSize));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q == p, row.same);
    for (Int i = 0; i < row.size; ++i) ASSERT_EQ(q[i], static_cast<unsigned char>(i + 1)) << "byte " << i;
    if (row.flags & 1) {
      EXPECT_EQ(address(q) % 64, 0u);
    }
    memspFastFree(q, -1);
  }
  auto* p = static_cast<unsigned char*>(memspSignallingMalloc(space, 100));
  p[99] = 7;
  auto* q = static_cast<unsigned char*>(memspSignallingRealloc(p, 3000));
  EXPECT_NE(q, p);
  EXPECT_EQ(q[99], 7);
  memspFastFree(q, 3000);
}

// A block that reuses the memory of a freed cache-aligned block is an ordinary block: it grows with
// the signalling reallocation like any other.
TEST_F(MemspaceTest, MemoryOfAFreedCacheAlignedBlockCarriesNoMark) {
  void* aligned = memspMalloc(space, 100, 1);
  // Take all the rest, so that the next request must be carved from the freed block.
  void* rest = memspSignallingMalloc(space, infoOf(space).largestFree - 2 * W);
  memspFastFree(aligned, -1);
  void* reused = memspSignallingMalloc(space, 120);
  EXPECT_LE(address(aligned) - 64, address(reused));
  EXPECT_LT(address(reused), address(aligned));
  void* grown = nullptr;
  EXPECT_EQ(raisedBy([&] { grown = memspSignallingRealloc(reused, 2000); }), "");
  memspFastFree(grown, 2000);
  memspFastFree(rest, -1);
}

// ---- failures ------------------------------------------------------------------------------------------

TEST_F(MemspaceTest, OperationsOnUnregisteredSpacesAndFreedBlocksAreAssertions) {
  Lib_Memspace deleted = memspCreate("deleted", 1);
  memspDelete(deleted);
  // Nothing is allocated from the space after the release, so the freed block keeps its header.
  void* aligned = memspMalloc(space, 100, 1);
  void* freedLarge = memspSignallingMalloc(space, 200);
  memspFastFree(freedLarge, 200);
  struct Row {
    const char* name;
    std::function<void()> body;
    const char* text;
  };
  const Row rows[] = {
      {"signalling malloc", [&] { memspSignallingMalloc(deleted, 8); }, "Unknown memory space specified at malloc"},
      {"malloc", [&] { memspMalloc(deleted, 8, 0); }, "Unknown memory space specified at malloc"},
      {"list malloc", [&] { memspSignallingListMalloc(deleted, 8, 2); }, "Unknown memory space specified at malloc"},
      {"set default", [&] { memspSetDefault(deleted); }, "Unknown memory space space specified at set_default"},
      {"delete again", [&] { memspDelete(deleted); }, "Unknown memory space specified at memspace delete"},
      {"delete the system space", [] { memspDelete(nullptr); }, "Cannot delete system space"},
      {"free twice", [&] { memspFastFree(freedLarge, 200); }, "Block is already freed at \"deallocation\""},
      {"free twice, size unknown", [&] { memspFastFree(freedLarge, -1); }, "Block is already freed at \"deallocation\""},
      {"realloc a freed block", [&] { memspRealloc(freedLarge, 400); }, "Block is already freed at \"reallocation\""},
      {"grow an aligned block, signalling", [&] { memspSignallingRealloc(aligned, 1000); },
       "No cache aligned signalling reallocation supported"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(startsWith(raisedBy(row.body), assertion(row.text)));
  }
  EXPECT_EQ(memspDefaultSpace, memspSystemSpace);
  memspFastFree(aligned, -1);
}

// Memory that cannot be had: the signalling forms raise the overflow report with the block size that
// failed, the others return null and leave the text behind.
TEST_F(MemspaceTest, ExhaustionRaisesOverflowOrReturnsNull) {
  alignas(64) static unsigned char block[2048];
  Lib_Memspace s = memspCreateFromBlock("from block", block, fig(1056, 1088) + 2 * W);
  ASSERT_NE(s, nullptr);
  const std::string segmentOverflow = "Memory overflow: failed on " + std::to_string(fig(8200, 8208)) + " bytes";
  EXPECT_EQ(raisedBy([&] { memspSignallingMalloc(s, 16); }), segmentOverflow);
  EXPECT_EQ(memspMalloc(s, 16, 0), nullptr);
  EXPECT_EQ(std::string(repGetLastFatalReport()), segmentOverflow);
  EXPECT_EQ(raisedBy([&] { memspSignallingMalloc(s, 2000); }),
            "Memory overflow: failed on " + std::to_string(2000 + 2 * W) + " bytes");
  EXPECT_EQ(memspMalloc(s, 2000, 1), nullptr);
  void* p = memspMalloc(s, 500, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(memspRealloc(p, 2000), nullptr);  // the old block stays
  EXPECT_EQ(memspRealloc(p, 400), p);
  // Negative sizes are huge ones.
  EXPECT_TRUE(startsWith(raisedBy([&] { memspSignallingMalloc(s, -1); }), "Memory overflow: failed on "));
  memspDelete(s);
}

TEST_F(MemspaceTest, CreateFromBlockNeedsEnoughWholeWordsAfterItsDescriptor) {
  alignas(64) static unsigned char block[4096];
  const int D = 2 * W;  // the block descriptor
  struct Row {
    int misalign;   // the block starts this many bytes past a word boundary
    int usable;     // bytes after alignment and descriptor
    bool created;
  };
  const Row rows[] = {
      {0, fig(1056, 1088), true},      {0, fig(1055, 1087), false}, {0, fig(1057, 1089), false},
      {0, fig(1060, 1096), true},      {1, fig(1056, 1088), true},  {3, fig(1055, 1087), false},
      {0, 3000, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("misalign " + std::to_string(row.misalign) + " usable " + std::to_string(row.usable));
    int pad = row.misalign == 0 ? 0 : W - row.misalign;
    UInt size = pad + D + row.usable;
    Lib_Memspace s = memspCreateFromBlock("from block", block + row.misalign, size);
    EXPECT_EQ(s != nullptr, row.created);
    if (s == nullptr) continue;
    EXPECT_EQ(infoOf(s).totalSize, row.usable);
    EXPECT_NE(memspSignallingMalloc(s, 200), nullptr);
    memspDelete(s);
  }
  EXPECT_EQ(memspCreateFromBlock("too small", block, D), nullptr);
  EXPECT_EQ(memspCreateFromBlock("empty", block, 0), nullptr);
}

Pointer failingAlloc(Pointer, UInt) { return nullptr; }
void noFree(Pointer, Pointer) {}

TEST_F(MemspaceTest, CreationWithoutAFirstSuperblockLeavesNothingRegistered) {
  auto count = [] {
    int n = 0;
    memspTraverseSpaces([](Lib_Memspace, Pointer data) { ++*static_cast<int*>(data); }, &n);
    return n;
  };
  int before = count();
  EXPECT_EQ(memspCustomCreate("failing", 1, failingAlloc, noFree, nullptr), nullptr);
  EXPECT_EQ(count(), before);
  // A negative increment asks for a first superblock beyond any block: refused, not wrapped.
  EXPECT_EQ(memspCreate("negative", -5), nullptr);
  EXPECT_EQ(count(), before);
}

// ---- the freed-memory check --------------------------------------------------------------------------

TEST_F(MemspaceTest, CheckFindsWritesIntoFreedBlocks) {
  struct Row {
    const char* name;
    Int size;
    int offset;       // from the user pointer
    bool wholeWord;   // write a zero word instead of one byte
    const char* text;
  };
  const Row rows[] = {
      {"small block, after its link", 16, W, false, "Freed block user space overwritten"},
      {"small block, last byte", 16, 15, false, "Freed block user space overwritten"},
      {"small block, link cleared", 16, 0, true, "Freed block user space overwritten"},
      {"variable block, after its links", 200, 2 * W, false, "Freed block user space overwritten"},
      {"variable block, last byte", 200, 199, false, "Freed block user space overwritten"},
      {"variable block, next link cleared", 200, 0, true, "Freed block link admin overwritten"},
      {"variable block, prev link cleared", 200, W, true, "Freed block link  adminoverwritten"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Lib_Memspace s = memspCreate("check", 1);
    auto* p = static_cast<unsigned char*>(memspSignallingMalloc(s, row.size));
    memspFastFree(p, row.size);
    unsigned char saved[sizeof(void*)];
    std::memcpy(saved, p + row.offset, W);
    if (row.wholeWord)
      std::memset(p + row.offset, 0, W);
    else
      p[row.offset] = 'x';
    EXPECT_TRUE(startsWith(raisedBy(memspCheck), assertion(row.text)));
    std::memcpy(p + row.offset, saved, W);
    EXPECT_EQ(raisedBy(memspCheck), "");
    memspDelete(s);
  }
}

TEST_F(MemspaceTest, CheckFindsASmallBlockFreedTwice) {
  Lib_Memspace s = memspCreate("twice", 1);
  void* p = memspSignallingMalloc(s, 16);
  memspFastFree(p, 16);
  memspFastFree(p, 16);
  EXPECT_TRUE(startsWith(raisedBy(memspCheck), assertion("Freed block user space overwritten")));
  memspDelete(s);  // deletion never walks the lists
}

// ---- the spaces as a whole ---------------------------------------------------------------------------

TEST_F(MemspaceTest, DefaultSpaceTraversalAndInfo) {
  EXPECT_EQ(memspSetDefault(space), memspSystemSpace);
  EXPECT_EQ(memspSetDefault(nullptr), space);
  EXPECT_EQ(memspDefaultSpace, memspSystemSpace);

  Lib_Memspace second = memspCreate(nullptr, 1);
  std::vector<Lib_Memspace> visited;
  memspTraverseSpaces([](Lib_Memspace s, Pointer data) { static_cast<std::vector<Lib_Memspace>*>(data)->push_back(s); },
                      &visited);
  ASSERT_GE(visited.size(), 3u);
  EXPECT_EQ(visited.front(), memspSystemSpace);
  EXPECT_EQ(visited[visited.size() - 2], space);
  EXPECT_EQ(visited.back(), second);

  Lib_MemspaceInfo info = infoOf(second);
  EXPECT_EQ(info.name, nullptr);
  EXPECT_EQ(info.segmentSize, 4096);
  EXPECT_EQ(info.incrementSize, 1);
  EXPECT_EQ(info.freeSpace, 1024);
  EXPECT_EQ(info.largestFree, 1024);
  EXPECT_EQ(info.freeBlocks, 1);
  memspDelete(second);

  Lib_MemspaceInfo system = infoOf(nullptr);
  EXPECT_STREQ(system.name, "System");
  EXPECT_EQ(system.incrementSize, 65536);
}

TEST_F(MemspaceTest, PrintShowsBothPools) {
  memspSignallingMalloc(space, 900);
  void* small = memspSignallingMalloc(space, 16);
  memspSignallingMalloc(space, 16);
  memspSignallingMalloc(space, 40);
  memspFastFree(small, 16);
  Lib_MemspaceInfo info = infoOf(space);
  ::testing::internal::CaptureStderr();
  memspPrint(space);
  std::string printed = ::testing::internal::GetCapturedStderr();

  int smallFree = 0;
  std::string pools;
  for (int size = 0; size < kMemspPoolSlots; ++size) {
    if (info.pools[size].segments == 0) continue;
    pools += "\t\t\t  block size= " + std::to_string(size) + ":\n";
    pools += "\t\t\t     - amount of block segments : " + std::to_string(info.pools[size].segments) + "\n";
    pools += "\t\t\t     - amount of free blocks    : " + std::to_string(info.pools[size].freeBlocks) + "\n";
    smallFree += size * info.pools[size].freeBlocks;
  }
  ASSERT_EQ(info.pools[16].segments, 1);
  ASSERT_EQ(info.pools[40].segments, 1);
  std::string expected =
      "\n\n\t\t-----------> memspace: 'test'\n"
      "\t\t\t   total_size     : " + std::to_string(info.totalSize) + " bytes\n"
      "\t\t\t   segment_size   : 4096 bytes\n"
      "\t\t\t   increment_size : 1 bytes\n"
      "\t\t\t\n"
      "\t\t\t   variable size block pool:\n"
      "\t\t\t     - total free space      : " + std::to_string(info.freeSpace) + " bytes\n"
      "\t\t\t     - largest free block    : " + std::to_string(info.largestFree) + " bytes\n"
      "\t\t\t     - amount of free blocks : " + std::to_string(info.freeBlocks) + "\n"
      "\t\t\t\n"
      "\t\t\t   fixed size block pools:\n" + pools +
      "\t\t\t  ----> total amount free in small blocks pool: " + std::to_string(smallFree) + "\n"
      "\t\t\t  ----> total size in allocated blocks        : " +
      std::to_string(info.totalSize - info.freeSpace - smallFree) + "\n";
  EXPECT_EQ(printed, expected);
}

}  // namespace
