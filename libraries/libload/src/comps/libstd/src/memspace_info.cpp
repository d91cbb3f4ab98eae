// Looking at memory spaces: statistics, the printed summary and the check for writes into freed
// memory.
//
// memspCheck walks every free list of every space and requires each freed byte to still hold the
// fill, each link to be consistent and each block to belong to its space; the first failure is a
// plain assertion, which raises. A link is checked before the walk follows it, so a damaged list
// ends the check with a report rather than a stray access.
#include <cstring>

#include "libstd/report.h"
#include "libstd/util.h"
#include "memspace_internal.h"

using namespace memsp_detail;

namespace {

struct FreeTotals {
  Int freeSpace = 0;
  Int largestFree = 0;
  Int freeBlocks = 0;
};

FreeTotals walkFreeList(Lib_Memspace space) {
  FreeTotals totals;
  FreeBlock* block = space->rover;
  if (block == nullptr) return totals;
  do {
    auto size = static_cast<Int>(blockSize(&block->header));
    totals.freeSpace += size;
    if (size > totals.largestFree) totals.largestFree = size;
    totals.freeBlocks++;
    block = block->prev;
  } while (block != space->rover);
  return totals;
}

bool allFill(const void* p, std::size_t n) {
  const auto* byte = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (byte[i] != kFreeFill) return false;
  return true;
}

// A link the walk may follow: a word-aligned address, not in the first page.
bool plausibleLink(const void* p) {
  auto address = reinterpret_cast<std::uintptr_t>(p);
  return address >= kSegmentSize && address % kWord == 0;
}

// The next block of a class list is a block of a segment page of space serving that class.
bool plausibleSmallLink(const SmallBlock* next, Lib_Memspace space, std::size_t rounded) {
  if (!plausibleLink(next)) return false;
  SegmentPage* page = pageOf(next);
  if (table_detail::find<table_detail::MapEntry>(&small_block_segments, page) == nullptr) return false;
  std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(next) - reinterpret_cast<std::uintptr_t>(page);
  return page->owner == space && page->servedSize == rounded && offset >= kSegmentHeaderSize &&
         (offset - kSegmentHeaderSize) % rounded == 0;
}

void check_freed_blocks(Lib_Memspace space, Pointer) {
  if (FreeBlock* block = space->rover) {
    do {
      LIB_ASSERT(allFill(bytes(block) + kMinBlockSize, blockSize(&block->header) - kMinBlockSize),
                 "Freed block user space overwritten");
      LIB_ASSERT(block->header.owner == space, "Freed block has unknown memory space");
      LIB_ASSERT(!(block->header.sizeWord & kAllocatedBit), "Freed block is not marked as freed");
      LIB_ASSERT(plausibleLink(block->prev) && block->prev->next == block, "Freed block link admin overwritten");
      LIB_ASSERT(plausibleLink(block->next) && block->next->prev == block, "Freed block link  adminoverwritten");
      block = block->prev;
    } while (block != space->rover);
  }

  for (int cls = 0; cls < kClassCount; ++cls) {
    std::size_t rounded = cls * kGranule;
    // The list holds exactly freeCounts[cls] blocks; its links are user words of freed blocks.
    SmallBlock* block = space->freeLists[cls];
    Int seen = 0;
    for (; block != nullptr; ++seen) {
      LIB_ASSERT(seen < space->freeCounts[cls], "Freed block user space overwritten");
      LIB_ASSERT(allFill(bytes(block) + kWord, rounded > kWord ? rounded - kWord : 0),
                 "Freed block user space overwritten");
      SegmentPage* page = pageOf(block);
      LIB_ASSERT(page->owner == space && page->servedSize == rounded, "Freed block has unknown memory space");
      LIB_ASSERT(block->next == nullptr || plausibleSmallLink(block->next, space, rounded),
                 "Freed block user space overwritten");
      block = block->next;
    }
    LIB_ASSERT(seen == space->freeCounts[cls], "Freed block user space overwritten");
  }
}

}  // namespace

void memspGetInfo(Lib_Memspace space, Lib_MemspaceInfo* info) {
  space = orSystem(space);
  std::memset(info, 0, sizeof *info);
  info->name = space->name;
  info->totalSize = space->totalSize;
  info->segmentSize = static_cast<Int>(kSegmentSize);
  info->incrementSize = space->increment;
  FreeTotals totals = walkFreeList(space);
  info->freeSpace = totals.freeSpace;
  info->largestFree = totals.largestFree;
  info->freeBlocks = totals.freeBlocks;
  table_detail::traverse<table_detail::MapEntry>(&small_block_segments, [&](table_detail::MapEntry* entry) {
    if (entry->value != space) return;
    auto served = static_cast<std::size_t>(static_cast<SegmentPage*>(entry->key)->servedSize);
    if (served < kPoolSlots) info->pools[served].segments++;
  });
  for (std::size_t size = 0; size < kPoolSlots; size += kGranule)
    if (info->pools[size].segments > 0) info->pools[size].freeBlocks = space->freeCounts[size / kGranule];
}

void memspPrint(Lib_Memspace space) {
  Lib_MemspaceInfo info;
  memspGetInfo(space, &info);
  SystemLog("\n\n\t\t-----------> memspace: '%s'\n", info.name != nullptr ? info.name : "(null)");
  SystemLog("\t\t\t   total_size     : %d bytes\n", info.totalSize);
  SystemLog("\t\t\t   segment_size   : %d bytes\n", info.segmentSize);
  SystemLog("\t\t\t   increment_size : %d bytes\n", info.incrementSize);
  SystemLog("\t\t\t\n");
  SystemLog("\t\t\t   variable size block pool:\n");
  SystemLog("\t\t\t     - total free space      : %d bytes\n", info.freeSpace);
  SystemLog("\t\t\t     - largest free block    : %d bytes\n", info.largestFree);
  SystemLog("\t\t\t     - amount of free blocks : %d\n", info.freeBlocks);
  SystemLog("\t\t\t\n");
  SystemLog("\t\t\t   fixed size block pools:\n");
  Int smallFree = 0;
  for (int size = 0; size < kMemspPoolSlots; ++size) {
    if (info.pools[size].segments <= 0) continue;
    SystemLog("\t\t\t  block size= %d:\n", size);
    SystemLog("\t\t\t     - amount of block segments : %d\n", info.pools[size].segments);
    SystemLog("\t\t\t     - amount of free blocks    : %d\n", info.pools[size].freeBlocks);
    smallFree += size * info.pools[size].freeBlocks;
  }
  SystemLog("\t\t\t  ----> total amount free in small blocks pool: %d\n", smallFree);
  SystemLog("\t\t\t  ----> total size in allocated blocks        : %d\n",
            info.totalSize - info.freeSpace - smallFree);
}

void memspCheck() { memspTraverseSpaces(check_freed_blocks, nullptr); }

void memspPrintGuarded() {}
