// Reports what the system space holds before and after the first small allocation of a process:
// prints "<total before> <total after> <name>".
#include <cstdio>

#include "libstd/memspace.h"

int main() {
  Lib_MemspaceInfo info;
  memspGetInfo(nullptr, &info);
  int before = info.totalSize;
  void* block = memspSignallingMalloc(nullptr, 16);
  memspGetInfo(nullptr, &info);
  std::printf("%d %d %s\n", before, info.totalSize, info.name);
  memspFastFree(block, 16);
  return 0;
}
