// The variable-size pool: superblocks, first-fit allocation with lazy merging, and release.
//
// Free blocks of a space form one circular, doubly linked list entered at the rover; searches walk
// it along prev. A free block is merged with the free blocks that follow it in memory only when the
// search reaches it, so a release is a fill and an insertion. The allocated sentinels at both ends
// of each superblock stop the merging.
#include <cstdlib>
#include <cstring>

#include "libstd/exception.h"
#include "libstd/report.h"
#include "memspace_internal.h"

namespace memsp_detail {

namespace {

inline std::uintptr_t sizeWordOf(std::uint64_t size, std::uintptr_t flags) {
  return static_cast<std::uintptr_t>(size << kSizeShift) | flags;
}

// Takes a block out of the free list; a rover that pointed at it moves to its prev.
void unlinkFree(Lib_Memspace space, FreeBlock* block) {
  if (block->next == block) {
    space->rover = nullptr;
    return;
  }
  if (space->rover == block) space->rover = block->prev;
  block->prev->next = block->next;
  block->next->prev = block->prev;
}

// Absorbs the free blocks that follow block in memory.
void mergeFollowing(Lib_Memspace space, FreeBlock* block) {
  for (;;) {
    auto* following = reinterpret_cast<FreeBlock*>(bytes(block) + blockSize(&block->header));
    if (following->header.sizeWord & kAllocatedBit) return;
    block->header.sizeWord += blockSize(&following->header) << kSizeShift;
    unlinkFree(space, following);
    std::memset(following, kFreeFill, kMinBlockSize);
  }
}

// Hands out block (at least need bytes): whole when the rest would be too small for a block,
// otherwise split with the rest taking the block's place in the list.
void* take(Lib_Memspace space, FreeBlock* block, std::uint64_t need) {
  std::size_t size = blockSize(&block->header);
  if (size - need < kMinBlockSize) {
    block->header.sizeWord |= kAllocatedBit;
    unlinkFree(space, block);
  } else {
    auto* rest = reinterpret_cast<FreeBlock*>(bytes(block) + need);
    rest->header.owner = space;
    rest->header.sizeWord = sizeWordOf(size - need, 0);
    if (block->next == block) {
      rest->next = rest;
      rest->prev = rest;
    } else {
      rest->next = block->next;
      rest->prev = block->prev;
      block->prev->next = rest;
      block->next->prev = rest;
    }
    space->rover = rest->prev;
    block->header.sizeWord = sizeWordOf(need, (block->header.sizeWord & kFlagMask) | kAllocatedBit);
  }
  return bytes(block) + kHeaderSize;
}

// One first-fit pass from the rover along prev; null when nothing fits.
void* search(Lib_Memspace space, std::uint64_t need) {
  FreeBlock* block = space->rover;
  if (block == nullptr) return nullptr;
  for (;;) {
    mergeFollowing(space, block);
    if (blockSize(&block->header) >= need) return take(space, block, need);
    block = block->prev;
    // Merging may have moved the rover, but it is always still in the list.
    if (block == space->rover) return nullptr;
  }
}

[[noreturn]] void overflow(std::uint64_t need) {
  repReport(LibMsg_Memory_Overflow, static_cast<Int>(need < 0x7FFFFFFF ? need : 0x7FFFFFFF));
  std::abort();  // a fatal report never returns
}

}  // namespace

void insertFree(Lib_Memspace space, FreeBlock* block) {
  FreeBlock* rover = space->rover;
  if (rover == nullptr) {
    block->next = block;
    block->prev = block;
    space->rover = block;
    return;
  }
  block->prev = rover->prev;
  block->next = rover;
  rover->prev->next = block;
  rover->prev = block;
}

bool get_superblock(Lib_Memspace space, std::uint64_t need) {
  std::int64_t size = static_cast<std::int64_t>(need + kSuperblockOverhead);
  if (size < space->increment) size = space->increment;
  auto length = static_cast<std::uint64_t>(size + kWord - 1) & ~std::uint64_t{kWord - 1};
  if (length > kMaxBlockSize) return false;
  void* memory = space->allocFunc(space->allocData, static_cast<UInt>(length));
  if (memory == nullptr) return false;

  // Recorded first, so that a superblock the space cannot remember goes straight back.
  if (space != &systemSpace) {
    DefaultSpaceScope systemDefault(&systemSpace);
    if (!expProtect([&] { setInsert(space->superblocks, memory); })) {
      space->freeFunc(space->allocData, memory);
      expReraise();
    }
  }

  std::memset(memory, kFreeFill, length);
  auto* leading = headerAt(memory);
  leading->owner = space;
  leading->sizeWord = kSentinelSizeWord;
  auto* trailing = headerAt(bytes(memory) + length - kSentinelSize);
  trailing->owner = space;
  trailing->sizeWord = kSentinelSizeWord;
  auto* block = reinterpret_cast<FreeBlock*>(bytes(memory) + kSentinelSize);
  block->header.owner = space;
  block->header.sizeWord = sizeWordOf(length - kSuperblockOverhead, 0);
  insertFree(space, block);
  space->totalSize = static_cast<Int>(static_cast<UInt>(space->totalSize) + static_cast<UInt>(length));
  return true;
}

void* slow_malloc(Lib_Memspace space, std::uint64_t rounded) {
  std::uint64_t need = blockNeed(rounded);
  if (void* p = search(space, need)) return p;
  // A need that no superblock could hold is an overflow at once.
  if (need > kMaxBlockSize - kSuperblockOverhead || !get_superblock(space, need)) overflow(need);
  if (void* p = search(space, need)) return p;
  overflow(need);
}

BlockHeader* realHeader(void* p) {
  auto* header = headerAt(bytes(p) - kHeaderSize);
  while (header->sizeWord & kMarkerBit) header = headerAt(bytes(header) - blockSize(header));
  return header;
}

void slow_free(void* p) {
  BlockHeader* header = realHeader(p);
  LIB_ASSERT(isRegistered(header->owner), "Block has unknown memory space at \"deallocation\"");
  LIB_ASSERT(header->sizeWord & kAllocatedBit, "Block is already freed at \"deallocation\"");
  std::memset(bytes(header) + kHeaderSize, kFreeFill, blockSize(header) - kHeaderSize);
  // A free block carries no flags: a cache-aligned mark left here would follow the memory into its
  // next use.
  header->sizeWord &= ~kFlagMask;
  insertFree(header->owner, reinterpret_cast<FreeBlock*>(header));
}

}  // namespace memsp_detail
