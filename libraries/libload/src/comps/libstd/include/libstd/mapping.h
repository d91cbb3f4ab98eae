// Hash mappings: chained tables from untyped keys to untyped values, traversed in insertion order.
//
// The table never owns keys or values and never grows by itself (see mapRehash). Descriptor, bucket
// array and entries are allocated from the default memory space at the time of the call.
#pragma once

#include "libstd/stdfuncs.h"
#include "libstd/types.h"

struct Lib_TableRecord;
using Lib_Mapping = Lib_TableRecord*;

Lib_Mapping mapCreate(Lib_EqualFunc equal, Lib_HashFunc hash, Int size);
Pointer mapDefine(Lib_Mapping map, Pointer key, Pointer value);  // previous value, or 0
Pointer mapApply(Lib_Mapping map, Pointer key);                  // value, or 0
Pointer mapUndefine(Lib_Mapping map, Pointer key);               // removed value, or 0
Pointer mapAnyDomain(Lib_Mapping map);
Int mapSize(Lib_Mapping map);
void _mapTraverse(Lib_Mapping map, void (*function)(Pointer key, Pointer value, Pointer data), Pointer data);
void _mapDomainTraverse(Lib_Mapping map, void (*function)(Pointer key, Pointer data), Pointer data);
void _mapRangeTraverse(Lib_Mapping map, void (*function)(Pointer value, Pointer data), Pointer data);
Pointer mapAddPair(Pointer key, Pointer value, Lib_Mapping map);
Pointer mapRemovePair(Pointer key, Lib_Mapping map);
Lib_Mapping mapCopy(Lib_Mapping map);
void mapRehash(Lib_Mapping map, Int factor);
void mapEmpty(Lib_Mapping map);
void mapDelete(Lib_Mapping map);
