// Small-block segments: carving a page into blocks of one size, and finding a block's size.
//
// A segment is one page-aligned 4096-byte page inside a variable-size block of its space. The page
// starts with the size it serves and its owner, so a small block needs no header: its owner and
// size come from its segment page. `small_block_segments` (page -> owner) is what tells a small
// block from any other pointer.
#include "libstd/exception.h"
#include "memspace_internal.h"

namespace memsp_detail {

void getmore(Lib_Memspace space, std::size_t rounded) {
  // A block of two pages always holds one whole page; the bytes before and after it go back to
  // the variable-size pool when they make a block of their own.
  char* start = bytes(slow_malloc(space, kSegmentBlockUser));
  BlockHeader* front = headerAt(start - kHeaderSize);
  char* page = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(start) + kSegmentSize - 1) & kSegmentMask);
  std::size_t lead = page - start;
  if (lead >= kMinBlockSize) {
    BlockHeader* moved = headerAt(page - kHeaderSize);
    moved->owner = space;
    moved->sizeWord = ((blockSize(front) - lead) << kSizeShift) | kAllocatedBit;
    front->sizeWord = (lead << kSizeShift) | (front->sizeWord & kFlagMask);
    slow_free(start);
    front = moved;
  } else if (lead > 0) {
    // Too little for a block: a marker leads from the page back to the real header.
    *reinterpret_cast<std::uintptr_t*>(page - kWord) = (lead << kSizeShift) | kMarkerBit;
  }

  char* pageEnd = page + kSegmentSize;
  char* usableEnd = pageEnd;
  std::size_t trail = bytes(front) + blockSize(front) + kHeaderSize - pageEnd;
  if (trail >= kMinBlockSize) {
    // The trailing block's header takes the last bytes of the page.
    BlockHeader* tail = headerAt(pageEnd - kHeaderSize);
    tail->owner = space;
    tail->sizeWord = (trail << kSizeShift) | kAllocatedBit;
    front->sizeWord -= trail << kSizeShift;
    slow_free(pageEnd);
    usableEnd = pageEnd - kHeaderSize;
  }

  auto* segment = reinterpret_cast<SegmentPage*>(page);
  segment->servedSize = rounded;
  segment->owner = space;
  char* first = page + kSegmentHeaderSize;
  std::size_t count = (usableEnd - first) / rounded;
  fillFree(first, count * rounded);
  unsigned cls = rounded / kGranule;
  SmallBlock* head = space->freeLists[cls];
  for (std::size_t i = count; i-- > 0;) {
    auto* block = reinterpret_cast<SmallBlock*>(first + i * rounded);
    block->next = head;
    head = block;
  }
  space->freeLists[cls] = head;
  space->freeCounts[cls] += static_cast<Int>(count);

  // Registration takes entries from the system space, whose own segments register the same way:
  // keeping two set-entry blocks in stock bounds that recursion.
  while (systemSpace.freeCounts[classOf(kRegistryBlockSize)] < 2) getmore(&systemSpace, kRegistryBlockSize);
  DefaultSpaceScope systemDefault(&systemSpace);
  // When the registry cannot grow the blocks are handed out all the same; a later release of one
  // with an unknown size then takes it for a variable-size block and fails its checks.
  expProtect([&] { mapDefine(&small_block_segments, page, space); });
  if (space != &systemSpace && !expProtect([&] { setInsert(space->segments, page); })) {
    // A page the space does not list would outlive the space in the registry.
    mapUndefine(&small_block_segments, page);
    expReraise();
  }
}

Int get_fast_size(const void* p) {
  SegmentPage* page = pageOf(p);
  if (small_block_segments.count == 0 ||
      table_detail::find<table_detail::MapEntry>(&small_block_segments, page) == nullptr)
    return -1;
  return static_cast<Int>(page->servedSize);
}

}  // namespace memsp_detail
