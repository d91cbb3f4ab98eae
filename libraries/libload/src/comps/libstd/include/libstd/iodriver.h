// I/O drivers: one small stream interface over a host file or a memory buffer.
#pragma once

#include <cstddef>

#include "libstd/types.h"

struct Lib_IODriverRecord {
  int (*close)(Pointer data);
  long (*read)(Pointer data, void* buffer, long count);
  long (*write)(Pointer data, const void* buffer, long count);  // may be null
  long (*seek)(Pointer data, long offset, int whence);
  Pointer data;
};
using Lib_IODriver = Lib_IODriverRecord*;

Lib_IODriver Lib_IOD_create_driver(int (*close)(Pointer), long (*read)(Pointer, void*, long),
                                   long (*write)(Pointer, const void*, long),
                                   long (*seek)(Pointer, long, int), Pointer data);
Lib_IODriver Lib_IOD_open_file_for_read(const char* path);    // null when open fails
Lib_IODriver Lib_IOD_open_mem_for_read(const void* base, UInt size);
long Lib_IOD_read(Lib_IODriver driver, void* buffer, long count);
long Lib_IOD_write(Lib_IODriver driver, const void* buffer, long count);  // -1 without write
long Lib_IOD_seek(Lib_IODriver driver, long offset, int whence);
int Lib_IOD_close(Lib_IODriver driver);
