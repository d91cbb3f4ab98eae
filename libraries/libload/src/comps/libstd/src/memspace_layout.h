// The sizes of the memory spaces, in one place.
//
// On the device a machine word is 4 bytes and every figure below has its device value (8-byte block
// headers, 16-byte sentinels, small blocks of 4 to 56 bytes in steps of 4, ...). On a 64-bit host the
// same formulas run with the native word, so that a free small block still holds its link and a free
// variable-size block its two links. Only figures that describe memory layout follow the word; sizes
// that are policy (the 4096-byte segment page, the 8192-byte segment block, the 1024-byte first
// superblock, the system space's 65536-byte increment, the 64-byte cache line) are fixed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libstd/types.h"

namespace memsp_layout {

constexpr std::size_t kWord = sizeof(void*);

// ---- variable-size blocks --------------------------------------------------------------------------
// A block starts with two words: owner space, size word. The user pointer follows them.
constexpr std::size_t kHeaderSize = 2 * kWord;
// A free block also holds its next and prev links, so no block is smaller than this.
constexpr std::size_t kMinBlockSize = kHeaderSize + 2 * kWord;
// Size word: (size in bytes) << kSizeShift | flags.
constexpr unsigned kSizeShift = 3;
constexpr std::uintptr_t kAllocatedBit = 1;     // block in use
constexpr std::uintptr_t kMarkerBit = 2;        // an alignment marker, not a real header
constexpr std::uintptr_t kCacheAlignedBit = 4;  // the block was handed out 64-byte aligned
constexpr std::uintptr_t kFlagMask = 7;
// The largest block a size word (and the signed 32-bit statistics) can describe.
constexpr std::uint64_t kMaxBlockSize =
    ((std::uint64_t{UINTPTR_MAX} >> kSizeShift) < 0x7FFFFFFFull ? (std::uint64_t{UINTPTR_MAX} >> kSizeShift)
                                                                 : 0x7FFFFFFFull) &
    ~std::uint64_t{kWord - 1};

// ---- superblocks -----------------------------------------------------------------------------------
// Each end of a superblock holds an allocated sentinel (a header plus fill) that stops the merging.
constexpr std::size_t kSentinelSize = 4 * kWord;
constexpr std::size_t kSentinelSizeField = 3 * kWord;  // what the sentinel's size word states
constexpr std::uintptr_t kSentinelSizeWord = (kSentinelSizeField << kSizeShift) | kAllocatedBit;
constexpr std::size_t kSuperblockOverhead = 2 * kSentinelSize;
constexpr std::size_t kFirstSuperblockNeed = 1024;  // the least need of a space's first superblock
constexpr std::size_t kFirstSuperblockSize = kFirstSuperblockNeed + kSuperblockOverhead;
constexpr Int kSystemIncrement = 65536;

// ---- small blocks ----------------------------------------------------------------------------------
constexpr std::size_t kGranule = kWord;  // small-block sizes are multiples of this
constexpr int kClassCount = 15;          // class i serves i * kGranule bytes; class 0 stays empty
constexpr std::size_t kSmallMax = (kClassCount - 1) * kGranule;
constexpr std::size_t kSegmentSize = 4096;
constexpr std::uintptr_t kSegmentMask = ~std::uintptr_t{kSegmentSize - 1};
constexpr std::size_t kSegmentHeaderSize = 2 * kWord;      // served size, owner space
constexpr std::size_t kSegmentBlockUser = 2 * kSegmentSize;  // always holds one whole page
constexpr std::size_t kSegmentNeed = kSegmentBlockUser + kHeaderSize;
// A set entry: the registries of the system space take these while a segment is registered.
constexpr std::size_t kRegistryBlockSize = 4 * kWord;
constexpr std::size_t kPoolSlots = kClassCount * kGranule;  // Lib_MemspaceInfo::pools

// ---- other -----------------------------------------------------------------------------------------
constexpr std::size_t kCacheLine = 64;
constexpr unsigned char kFreeFill = '=';
// A from-block space keeps {next free address, remaining bytes} at the start of the block.
constexpr std::size_t kBlockDescriptorSize = 2 * kWord;

// The rounded size of a request (a multiple of the granule, at least one granule). Requests are
// unsigned here: a negative size is a huge one.
constexpr std::uint64_t roundedSize(std::uint64_t size) {
  return size < kGranule ? kGranule : (size + kGranule - 1) & ~std::uint64_t{kGranule - 1};
}
// The variable-size block that serves a rounded request.
constexpr std::uint64_t blockNeed(std::uint64_t rounded) {
  return rounded + kHeaderSize < kMinBlockSize ? kMinBlockSize : rounded + kHeaderSize;
}
// The superblock that a need obtains when the space's increment is smaller.
constexpr std::uint64_t superblockFor(std::uint64_t need) {
  return (need + kSuperblockOverhead + kWord - 1) & ~std::uint64_t{kWord - 1};
}

static_assert(kSmallMax % kGranule == 0 && kSmallMax + kGranule == kPoolSlots);
static_assert(kHeaderSize % kWord == 0 && kSentinelSize >= kHeaderSize);
static_assert(kSegmentNeed + kSuperblockOverhead <= std::size_t(kSystemIncrement));

// The device figures.
static_assert(kWord != 4 || (kHeaderSize == 8 && kMinBlockSize == 16 && kSentinelSize == 16 &&
                             kSentinelSizeWord == 0x61 && kSuperblockOverhead == 32));
static_assert(kWord != 4 || (kSmallMax == 56 && kPoolSlots == 60 && roundedSize(0) == 4 &&
                             blockNeed(roundedSize(57)) == 68));
static_assert(kWord != 4 || (kFirstSuperblockSize == 1056 && superblockFor(blockNeed(100)) == 100 + 40));
static_assert(kWord != 4 || (kSegmentNeed == 8200 && kRegistryBlockSize == 16 &&
                             (kSegmentSize - kSegmentHeaderSize) / 4 == 1022 &&
                             (kSegmentSize - kSegmentHeaderSize - kHeaderSize) / 4 == 1020));
static_assert(kWord != 4 || kMaxBlockSize == 0x1FFFFFFC);
// The 64-bit host figures.
static_assert(kWord != 8 || (kHeaderSize == 16 && kMinBlockSize == 32 && kSentinelSize == 32 &&
                             kSmallMax == 112 && kFirstSuperblockSize == 1088 &&
                             kSegmentNeed == 8208 && kMaxBlockSize == 0x7FFFFFF8));

}  // namespace memsp_layout
