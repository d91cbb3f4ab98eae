// Memory spaces: named pools from which every object of the loader libraries is allocated.
//
// A space takes superblocks from a backing allocator and serves variable-size blocks from a circular
// free list (merged lazily during allocation) and small blocks from per-size pools carved out of
// 4096-byte segments. Deleting a space releases everything in it at once. Freed memory is filled
// with '=' so that memspCheck finds writes into freed blocks. Exhaustion is the fatal report
// LibMsg_Memory_Overflow, which raises; the non-signalling entry points return null instead.
//
// Sizes stated for the device (8-byte block headers, small blocks up to 56 bytes, ...) are formulas
// of the machine word; memspace_layout.h holds them in one place.
#pragma once

#include "libstd/types.h"

struct Lib_MemspaceRecord;
using Lib_Memspace = Lib_MemspaceRecord*;

using Lib_AllocFunc = Pointer (*)(Pointer allocData, UInt size);
using Lib_FreeFunc = void (*)(Pointer allocData, Pointer block);

// Filled by memspGetInfo. pools is indexed by small-block size in bytes: 60 slots on the device
// (sizes 4 to 56 in steps of 4), 15 words' worth on any host; only multiples of the word that have
// at least one segment are set.
constexpr int kMemspPoolSlots = 15 * static_cast<int>(kLibWord);
struct Lib_MemspacePoolInfo {
  Int segments;
  Int freeBlocks;
};
struct Lib_MemspaceInfo {
  const char* name;
  Int totalSize;
  Int segmentSize;
  Int incrementSize;
  Int freeSpace;
  Int largestFree;
  Int freeBlocks;
  Lib_MemspacePoolInfo pools[kMemspPoolSlots];
};

extern Lib_Memspace memspSystemSpace;
extern Lib_Memspace memspDefaultSpace;

Lib_Memspace memspCreate(const char* name, Int increment);
Lib_Memspace memspCustomCreate(const char* name, Int increment, Lib_AllocFunc allocFunc,
                               Lib_FreeFunc freeFunc, Pointer allocData);
Lib_Memspace memspCreateFromBlock(const char* name, Pointer blockAddress, UInt blockSize);
void memspDelete(Lib_Memspace space);
Lib_Memspace memspSetDefault(Lib_Memspace space);
Int memspChangeIncrement(Lib_Memspace space, Int increment);

Pointer memspSignallingMalloc(Lib_Memspace space, Int size);
Pointer memspSignallingListMalloc(Lib_Memspace space, Int size, Int count);
Pointer memspMalloc(Lib_Memspace space, Int size, Int flags);  // flags bit 0: 64-byte aligned
Pointer memspDebugMalloc(Lib_Memspace space, Int size, Int flags, short a, short b);
void memspFastFree(Pointer block, Int size);  // size -1: not known
void memspFastListFree(Pointer chain, Int size);
Pointer memspRealloc(Pointer block, Int size);
Pointer memspSignallingRealloc(Pointer block, Int size);

void memspGetInfo(Lib_Memspace space, Lib_MemspaceInfo* info);
void memspPrint(Lib_Memspace space);
void memspCheck();
void memspTraverseSpaces(void (*function)(Lib_Memspace space, Pointer data), Pointer data);
void memspPrintGuarded();
