// Memory spaces as a whole: the system space, the registries, and creating, deleting and choosing
// spaces.
//
// The system space is a static descriptor that owns nothing until its first allocation and is never
// deleted. Every other space is registered in `memspaces` from creation to deletion; its descriptor,
// its name and its two sets live in the system space. The registries themselves are static tables
// whose entries also live in the system space.
#include <cstring>

#include "libstd/cage.h"
#include "libstd/exception.h"
#include "libstd/report.h"
#include "memspace_internal.h"

using namespace memsp_detail;

namespace {

// The backing allocator of the system space and of memspCreate: superblocks from the cage.
Pointer xmalloc(Pointer, UInt size) { return cageAllocate(size); }
void xfree(Pointer, Pointer block) { cageFree(block); }

// A from-block space hands out its block front to back through this descriptor.
struct BlockCursor {
  char* next;
  std::uintptr_t remaining;
};
static_assert(sizeof(BlockCursor) == kBlockDescriptorSize);

Pointer bmalloc(Pointer data, UInt size) {
  auto* cursor = static_cast<BlockCursor*>(data);
  if (cursor->remaining < size) return nullptr;
  char* block = cursor->next;
  cursor->next += size;
  cursor->remaining -= size;
  return block;
}

void bfree(Pointer, Pointer) {}

constinit void* spaceBuckets[8] = {};
constinit void* segmentBuckets[256] = {};

}  // namespace

namespace memsp_detail {

constinit Lib_MemspaceRecord systemSpace = {
    "System", kSystemIncrement, xmalloc, xfree, nullptr, nullptr, 0, nullptr, nullptr, {}, {}};
constinit Lib_TableRecord memspaces = {stdAddressEqual, stdAddressHash, 3, 0, spaceBuckets, nullptr, nullptr};
constinit Lib_TableRecord small_block_segments = {stdAddressEqual, stdAddressHash, 8, 0, segmentBuckets,
                                                   nullptr, nullptr};
constinit Lib_Memspace lastRegistered = &systemSpace;

bool isRegisteredSlow(Lib_Memspace space) {
  if (memspaces.count == 0 || table_detail::find<table_detail::SetEntry>(&memspaces, space) == nullptr)
    return false;
  lastRegistered = space;
  return true;
}

}  // namespace memsp_detail

constinit Lib_Memspace memspSystemSpace = &systemSpace;
constinit Lib_Memspace memspDefaultSpace = &systemSpace;

Lib_Memspace memspCreate(const char* name, Int increment) {
  return memspCustomCreate(name, increment, xmalloc, xfree, nullptr);
}

Lib_Memspace memspCustomCreate(const char* name, Int increment, Lib_AllocFunc allocFunc,
                               Lib_FreeFunc freeFunc, Pointer allocData) {
  Lib_Memspace space = nullptr;
  if (!expProtect([&] {
        // Registering the space takes a set entry from the system space; have one ready.
        if (systemSpace.freeCounts[classOf(kRegistryBlockSize)] == 0) getmore(&systemSpace, kRegistryBlockSize);
        space = static_cast<Lib_Memspace>(memspSignallingMalloc(&systemSpace, sizeof(Lib_MemspaceRecord)));
      }))
    return nullptr;

  DefaultSpaceScope systemDefault(&systemSpace);
  bool entered = false;
  bool haveSuperblock = false;
  bool built = expProtect([&] {
    std::memset(space, 0, sizeof *space);
    if (name != nullptr) {
      std::size_t length = std::strlen(name);
      auto* copy = static_cast<char*>(memspSignallingMalloc(&systemSpace, static_cast<Int>(length + 1)));
      std::memcpy(copy, name, length + 1);
      space->name = copy;
    }
    space->increment = increment;
    space->allocFunc = allocFunc;
    space->freeFunc = freeFunc;
    space->allocData = allocData;
    space->superblocks = setCreate(stdAddressEqual, stdAddressHash, 25);
    space->segments = setCreate(stdAddressEqual, stdAddressHash, 25);
    entered = expProtect([&] { setInsert(&memspaces, space); });
    UInt need = static_cast<UInt>(increment) > kFirstSuperblockNeed ? static_cast<UInt>(increment)
                                                                     : UInt{kFirstSuperblockNeed};
    haveSuperblock = get_superblock(space, need);
  });
  if (built && haveSuperblock) return space;

  if (entered) setRemove(&memspaces, space);
  if (lastRegistered == space) lastRegistered = &systemSpace;
  if (space->name != nullptr) memspFastFree(const_cast<char*>(space->name), static_cast<Int>(std::strlen(space->name) + 1));
  if (space->superblocks != nullptr) setDelete(space->superblocks);
  if (space->segments != nullptr) setDelete(space->segments);
  memspFastFree(space, sizeof(Lib_MemspaceRecord));
  return nullptr;
}

Lib_Memspace memspCreateFromBlock(const char* name, Pointer blockAddress, UInt blockSize) {
  auto start = reinterpret_cast<std::uintptr_t>(blockAddress);
  std::uintptr_t aligned = (start + kWord - 1) & ~std::uintptr_t{kWord - 1};
  std::uintptr_t used = aligned + kBlockDescriptorSize - start;
  if (used >= blockSize) return nullptr;
  std::uintptr_t remaining = blockSize - used;
  if (remaining < kFirstSuperblockSize) return nullptr;
  auto* cursor = reinterpret_cast<BlockCursor*>(aligned);
  cursor->next = reinterpret_cast<char*>(aligned + kBlockDescriptorSize);
  cursor->remaining = remaining;
  // The first superblock takes the whole block; later requests find nothing left.
  return memspCustomCreate(name, static_cast<Int>(remaining - kSuperblockOverhead), bmalloc, bfree, cursor);
}

void memspDelete(Lib_Memspace space) {
  space = orSystem(space);
  LIB_ASSERT(isRegistered(space), "Unknown memory space specified at memspace delete");
  LIB_ASSERT(space != &systemSpace, "Cannot delete system space");
  setRemove(&memspaces, space);
  if (lastRegistered == space) lastRegistered = &systemSpace;
  _setTraverse(space->segments, [](Pointer page, Pointer) { mapUndefine(&small_block_segments, page); }, nullptr);
  _setTraverse(space->superblocks, [](Pointer superblock, Pointer data) {
    auto* owner = static_cast<Lib_Memspace>(data);
    owner->freeFunc(owner->allocData, superblock);
  }, space);
  setDelete(space->superblocks);
  setDelete(space->segments);
  if (space->name != nullptr) memspFastFree(const_cast<char*>(space->name), static_cast<Int>(std::strlen(space->name) + 1));
  memspFastFree(space, sizeof(Lib_MemspaceRecord));
}

Lib_Memspace memspSetDefault(Lib_Memspace space) {
  space = orSystem(space);
  LIB_ASSERT(isRegistered(space), "Unknown memory space space specified at set_default");
  Lib_Memspace previous = memspDefaultSpace;
  memspDefaultSpace = space;
  return previous;
}

Int memspChangeIncrement(Lib_Memspace space, Int increment) {
  space = orSystem(space);
  Int previous = space->increment;
  space->increment = increment;
  return previous;
}

void memspTraverseSpaces(void (*function)(Lib_Memspace space, Pointer data), Pointer data) {
  function(&systemSpace, data);
  table_detail::traverse<table_detail::SetEntry>(&memspaces, [&](table_detail::SetEntry* entry) {
    function(static_cast<Lib_Memspace>(entry->key), data);
  });
}
