// Allocation, release and reallocation: the entry points of the memory spaces.
//
// A request of up to kSmallMax bytes (unsigned) is a pop from its class list; a release with a
// known size is a fill and a push. Everything else goes to the variable-size pool. The owner of a
// block always comes from the block (its segment page or its header), never from the default space.
#include <cstring>

#include "libstd/exception.h"
#include "libstd/report.h"
#include "memspace_internal.h"

using namespace memsp_detail;

namespace {

inline Lib_Memspace checkedForMalloc(Lib_Memspace space) {
  space = orSystem(space);
  LIB_ASSERT(isRegistered(space), "Unknown memory space specified at malloc");
  return space;
}

// A variable-size block whose first word is 0.
void* largeMalloc(Lib_Memspace space, UInt size) {
  void* block = slow_malloc(space, roundedSize(size));
  *static_cast<void**>(block) = nullptr;
  return block;
}

// A block whose address is a multiple of the cache line, inside a larger variable-size block; the
// marker in front of it leads back to the real header, which is flagged cache-aligned.
void* alignedMalloc(Lib_Memspace space, UInt size) {
  std::uint64_t rounded = roundedSize(size);
  char* start = bytes(slow_malloc(space, ((rounded + kCacheLine - 1) & ~std::uint64_t{kCacheLine - 1}) + kCacheLine));
  auto aligned = (reinterpret_cast<std::uintptr_t>(start) + kWord + kCacheLine - 1) & ~std::uintptr_t{kCacheLine - 1};
  *reinterpret_cast<std::uintptr_t*>(aligned - kWord) =
      ((aligned - reinterpret_cast<std::uintptr_t>(start)) << kSizeShift) | kMarkerBit;
  headerAt(start - kHeaderSize)->sizeWord |= kCacheAlignedBit;
  return reinterpret_cast<void*>(aligned);
}

inline void pushSmall(Lib_Memspace owner, unsigned cls, void* p) {
  auto* block = static_cast<SmallBlock*>(p);
  block->next = owner->freeLists[cls];
  owner->freeLists[cls] = block;
  owner->freeCounts[cls]++;
}

}  // namespace

namespace memsp_detail {

Pointer listMalloc(Lib_Memspace space, Int size, Int count) {
  if (count <= 0) return nullptr;
  auto u = static_cast<UInt>(size);
  if (u <= kSmallMax) {
    unsigned cls = classOf(u);
    while (space->freeCounts[cls] < count) getmore(space, cls * kGranule);
    SmallBlock* head = space->freeLists[cls];
    SmallBlock* last = head;
    for (Int i = 1; i < count; ++i) last = last->next;
    space->freeLists[cls] = last->next;
    space->freeCounts[cls] -= count;
    last->next = nullptr;
    return head;
  }
  // Each block goes in front of the chain; when one cannot be had the others go back first.
  SmallBlock* chain = nullptr;
  if (!expProtect([&] {
        for (Int i = 0; i < count; ++i) {
          auto* block = static_cast<SmallBlock*>(slow_malloc(space, roundedSize(u)));
          block->next = chain;
          chain = block;
        }
      })) {
    while (chain != nullptr) {
      SmallBlock* next = chain->next;
      slow_free(chain);
      chain = next;
    }
    expReraise();
  }
  return chain;
}

}  // namespace memsp_detail

namespace {

// Everything but a registered space's non-empty small class.
[[gnu::noinline]] Pointer mallocSlow(Lib_Memspace space, Int size) {
  space = checkedForMalloc(space);
  auto u = static_cast<UInt>(size);
  if (u > kSmallMax) return largeMalloc(space, u);
  return listMalloc(space, size, 1);
}

}  // namespace

// The common case is a pop from a class list of a space that was just checked; the fast path makes
// no call, so that it needs no frame.
Pointer memspSignallingMalloc(Lib_Memspace space, Int size) {
  auto u = static_cast<UInt>(size);
  if (u <= kSmallMax && space != nullptr && (space == &systemSpace || space == lastRegistered)) {
    unsigned cls = classOf(u);
    if (space->freeCounts[cls] >= 1) {
      SmallBlock* block = space->freeLists[cls];
      space->freeLists[cls] = block->next;
      space->freeCounts[cls]--;
      block->next = nullptr;
      return block;
    }
  }
  return mallocSlow(space, size);
}

Pointer memspSignallingListMalloc(Lib_Memspace space, Int size, Int count) {
  return listMalloc(checkedForMalloc(space), size, count);
}

Pointer memspMalloc(Lib_Memspace space, Int size, Int flags) {
  space = checkedForMalloc(space);
  Pointer result = nullptr;
  expProtect([&] {
    result = (flags & 1) != 0 ? alignedMalloc(space, static_cast<UInt>(size)) : listMalloc(space, size, 1);
  });
  return result;
}

Pointer memspDebugMalloc(Lib_Memspace space, Int size, Int flags, short, short) {
  return memspMalloc(space, size, flags);
}

namespace {

[[gnu::noinline]] void freeSlow(Pointer block, Int size) {
  if (block == nullptr) return;
  if (size == -1) {
    size = get_fast_size(block);
    if (size == -1) {
      slow_free(block);
      return;
    }
  }
  auto u = static_cast<UInt>(size);
  if (u > kSmallMax) {
    slow_free(block);
    return;
  }
  unsigned cls = classOf(u);
  SegmentPage* page = pageOf(block);
  if (page->servedSize != cls * kGranule) {
    // The size given is not the one the block was served with (or the block is no small block):
    // go by what the registry says instead of pushing it on the wrong list.
    Int served = get_fast_size(block);
    if (served == -1) {
      slow_free(block);
      return;
    }
    cls = classOf(static_cast<UInt>(served));
  }
  Lib_Memspace owner = page->owner;
  fillFree(block, cls * kGranule);
  LIB_ASSERT(isRegistered(owner), "Block has unknown memory space at deallocation");
  pushSmall(owner, cls, block);
}

}  // namespace

// The common case (a small block released with its size, owned by a space that was just checked)
// is a fill and a push without a call.
void memspFastFree(Pointer block, Int size) {
  auto u = static_cast<UInt>(size);
  if (block != nullptr && u <= kSmallMax) {
    unsigned cls = classOf(u);
    SegmentPage* page = pageOf(block);
    Lib_Memspace owner = page->owner;
    if (page->servedSize == cls * kGranule && (owner == &systemSpace || owner == lastRegistered)) {
      fillFree(block, cls * kGranule);
      pushSmall(owner, cls, block);
      return;
    }
  }
  freeSlow(block, size);
}

void memspFastListFree(Pointer chain, Int size) {
  if (chain == nullptr) return;
  Int served = size != -1 ? size : get_fast_size(chain);
  auto u = static_cast<UInt>(served);
  if (served != -1 && u <= kSmallMax) {
    unsigned cls = classOf(u);
    std::size_t rounded = cls * kGranule;
    Lib_Memspace owner = pageOf(chain)->owner;
    // One pass fills and counts. A chain whose blocks do not all share the first one's class and
    // owner (a table filled while the default space changed, say) is released block by block.
    Int count = 0;
    SmallBlock* last = nullptr;
    bool uniform = true;
    for (auto* block = static_cast<SmallBlock*>(chain); block != nullptr; block = block->next) {
      SegmentPage* page = pageOf(block);
      if (page->servedSize != rounded || page->owner != owner) {
        uniform = false;
        break;
      }
      fillFree(bytes(block) + kWord, rounded - kWord);
      ++count;
      last = block;
    }
    if (uniform) {
      LIB_ASSERT(isRegistered(owner), "Block has unknown memory space at deallocation");
      last->next = owner->freeLists[cls];
      owner->freeLists[cls] = static_cast<SmallBlock*>(chain);
      owner->freeCounts[cls] += count;
      return;
    }
  }
  for (auto* block = static_cast<SmallBlock*>(chain); block != nullptr;) {
    SmallBlock* next = block->next;
    memspFastFree(block, -1);
    block = next;
  }
}

namespace {

Pointer reallocate(Pointer p, Int size, bool signalling) {
  std::uint64_t oldSize;
  Lib_Memspace owner;
  bool aligned = false;
  Int served = get_fast_size(p);
  bool small = served != -1;
  if (small) {
    oldSize = static_cast<std::uint64_t>(served);
    owner = pageOf(p)->owner;
  } else {
    BlockHeader* header = realHeader(p);
    LIB_ASSERT(isRegistered(header->owner), "Block has unknown memory space at \"reallocation\"");
    LIB_ASSERT(header->sizeWord & kAllocatedBit, "Block is already freed at \"reallocation\"");
    oldSize = bytes(header) + blockSize(header) - bytes(p);
    owner = header->owner;
    aligned = (header->sizeWord & kCacheAlignedBit) != 0;
  }
  if (static_cast<std::int64_t>(oldSize) >= size) return p;  // blocks never shrink

  Pointer fresh;
  if (signalling) {
    LIB_ASSERT(!aligned, "No cache aligned signalling reallocation supported");
    fresh = memspSignallingMalloc(owner, size);
  } else {
    fresh = memspMalloc(owner, size, aligned ? 1 : 0);
  }
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, p, oldSize);
  // Released by kind, not by size: the tail of a cache-aligned block may be as short as a small
  // block on a 64-bit host.
  if (small)
    memspFastFree(p, static_cast<Int>(oldSize));
  else
    slow_free(p);
  return fresh;
}

}  // namespace

Pointer memspRealloc(Pointer block, Int size) { return reallocate(block, size, false); }

Pointer memspSignallingRealloc(Pointer block, Int size) { return reallocate(block, size, true); }
