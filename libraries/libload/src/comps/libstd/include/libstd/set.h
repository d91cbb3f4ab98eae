// Hash sets: chained tables of untyped elements, traversed in insertion order, with set algebra.
#pragma once

#include "libstd/stdfuncs.h"
#include "libstd/types.h"

struct Lib_TableRecord;
using Lib_Set = Lib_TableRecord*;

Lib_Set setCreate(Lib_EqualFunc equal, Lib_HashFunc hash, Int size);
Pointer setInsert(Lib_Set set, Pointer element);  // the replaced stored element, or 0
Bool setElement(Lib_Set set, Pointer element);
Pointer setRemove(Lib_Set set, Pointer element);
Pointer setAnyElement(Lib_Set set);
Int setSize(Lib_Set set);
void _setTraverse(Lib_Set set, void (*function)(Pointer element, Pointer data), Pointer data);
Pointer setAddElement(Pointer element, Lib_Set set);
Pointer setRemoveElement(Pointer element, Lib_Set set);
Lib_Set setCopy(Lib_Set set);
void setRehash(Lib_Set set, Int factor);
void setEmpty(Lib_Set set);
void setDelete(Lib_Set set);

Bool setEqual(Lib_Set a, Lib_Set b);
Bool setSubset(Lib_Set a, Lib_Set b);
Lib_Set setIntersection(Lib_Set a, Lib_Set b);
Lib_Set setDifference(Lib_Set a, Lib_Set b);
Lib_Set setUnion(Lib_Set a, Lib_Set b);
