// Between the files of the memory spaces: the descriptor, the block layouts and the contracts of
// the subsystems.
//
//   memspace_spaces.cpp    the system space, the registries, creating and deleting spaces
//   memspace_varblock.cpp  superblocks and the variable-size pool (allocate, free, markers)
//   memspace_segments.cpp  small-block segments and the size lookup
//   memspace_alloc.cpp     the public allocation, release and reallocation entry points
//   memspace_info.cpp      statistics, printing and the consistency check
//
// Every size here comes from memspace_layout.h.
#pragma once

#include <cstdint>

#include "libstd/memspace.h"
#include "libstd/set.h"
#include "memspace_layout.h"
#include "table.h"

namespace memsp_detail {
using namespace memsp_layout;

// The two words in front of every variable-size block (and of the superblock sentinels).
struct BlockHeader {
  Lib_Memspace owner;
  std::uintptr_t sizeWord;  // size << kSizeShift | flags
};

// A free variable-size block: the header, then the links of the space's circular free list in its
// first two user words; every byte after them holds kFreeFill.
struct FreeBlock {
  BlockHeader header;
  FreeBlock* next;
  FreeBlock* prev;
};

// A free small block: the link of its class list, then kFreeFill.
struct SmallBlock {
  SmallBlock* next;
};

// The first two words of a small-block segment page.
struct SegmentPage {
  std::uintptr_t servedSize;  // the block size of the page
  Lib_Memspace owner;
};

static_assert(sizeof(BlockHeader) == kHeaderSize && sizeof(FreeBlock) == kMinBlockSize);
static_assert(sizeof(SegmentPage) == kSegmentHeaderSize);
static_assert(kPoolSlots == std::size_t(kMemspPoolSlots));

inline std::size_t blockSize(const BlockHeader* h) { return h->sizeWord >> kSizeShift; }
inline BlockHeader* headerAt(void* p) { return static_cast<BlockHeader*>(p); }
inline char* bytes(void* p) { return static_cast<char*>(p); }
inline SegmentPage* pageOf(const void* p) {
  return reinterpret_cast<SegmentPage*>(reinterpret_cast<std::uintptr_t>(p) & kSegmentMask);
}
// The class of a request of size bytes, unsigned, for sizes up to kSmallMax: 0 to kGranule bytes
// take class 1.
inline unsigned classOf(UInt size) { return (size + kGranule - 1) / kGranule + (size == 0); }

// Fills n bytes (a multiple of the word, word-aligned) with kFreeFill. Every small-block release
// does this for a few words: the empty asm keeps the compiler from turning the loop into a call to
// memset, which costs more than the stores.
inline void fillFree(void* p, std::size_t n) {
  constexpr std::uintptr_t kPattern = ~std::uintptr_t{0} / 0xFF * kFreeFill;
  auto* word = static_cast<std::uintptr_t*>(p);
  for (std::size_t i = 0; i < n / kWord; ++i) {
    word[i] = kPattern;
    __asm__("" : "+r"(i));
  }
}

// Sets memspDefaultSpace for the life of the object and puts the previous one back, also when a
// raise passes through.
class DefaultSpaceScope {
 public:
  explicit DefaultSpaceScope(Lib_Memspace space) : saved_(memspDefaultSpace) { memspDefaultSpace = space; }
  ~DefaultSpaceScope() { memspDefaultSpace = saved_; }
  DefaultSpaceScope(const DefaultSpaceScope&) = delete;
  DefaultSpaceScope& operator=(const DefaultSpaceScope&) = delete;

 private:
  Lib_Memspace saved_;
};

// ---- memspace_spaces.cpp -------------------------------------------------------------------------
// The statically initialised system space, and the registries: every space created and not yet
// deleted, and segment page -> owning space. Their entries live in the system space.
extern Lib_MemspaceRecord systemSpace;
extern Lib_TableRecord memspaces;
extern Lib_TableRecord small_block_segments;
// The space last found registered (at first the system space); reset when that space is deleted.
extern Lib_Memspace lastRegistered;
bool isRegisteredSlow(Lib_Memspace space);
// Registered: the system space or an element of memspaces.
inline bool isRegistered(Lib_Memspace space) {
  return space == &systemSpace || space == lastRegistered || isRegisteredSlow(space);
}
// Null means the system space.
inline Lib_Memspace orSystem(Lib_Memspace space) { return space != nullptr ? space : &systemSpace; }

// ---- memspace_varblock.cpp -----------------------------------------------------------------------
// Obtains a superblock that holds a free block of at least need bytes and puts that block in the
// free list. False when the backing allocator has nothing (or need is beyond any block); raises only
// when recording the superblock in the space's set runs out of memory.
bool get_superblock(Lib_Memspace space, std::uint64_t need);
// A variable-size block with at least rounded user bytes; returns the user pointer. Raises
// LibMsg_Memory_Overflow (with the block size) when nothing fits even after a new superblock.
void* slow_malloc(Lib_Memspace space, std::uint64_t rounded);
// Frees the variable-size block that holds user pointer p (p may lie behind alignment markers).
void slow_free(void* p);
// The real header of the block that holds p, found through the alignment markers.
BlockHeader* realHeader(void* p);
// Puts a free block in front of the rover (or makes it the only element).
void insertFree(Lib_Memspace space, FreeBlock* block);

// ---- memspace_segments.cpp -----------------------------------------------------------------------
// Carves a new segment for class rounded / kGranule and registers it.
void getmore(Lib_Memspace space, std::size_t rounded);
// The block size a segment serves, for a pointer into a registered segment page; -1 otherwise.
Int get_fast_size(const void* p);

// ---- memspace_alloc.cpp --------------------------------------------------------------------------
// count blocks of size bytes from a registered space (see memspSignallingListMalloc).
Pointer listMalloc(Lib_Memspace space, Int size, Int count);

}  // namespace memsp_detail

// The memory space descriptor.
struct Lib_MemspaceRecord {
  const char* name;  // private copy in the system space ("System" for the system space)
  Int increment;     // least size of a superblock requested after creation
  Lib_AllocFunc allocFunc;
  Lib_FreeFunc freeFunc;
  Pointer allocData;
  memsp_detail::FreeBlock* rover;  // entry into the circular free list; null when it is empty
  Int totalSize;                   // bytes obtained from allocFunc
  Lib_Set segments;                // this space's segment pages (null for the system space)
  Lib_Set superblocks;             // this space's superblocks (null for the system space)
  memsp_detail::SmallBlock* freeLists[memsp_layout::kClassCount];
  Int freeCounts[memsp_layout::kClassCount];
};
