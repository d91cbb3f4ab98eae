// Singly linked lists of untyped elements, with an in-place merge sort.
//
// A cell is two words, next then element, so a list has the shape of a block chain of the memory
// spaces. Cells come from the default memory space at the time of the call.
#pragma once

#include "libstd/stdfuncs.h"
#include "libstd/types.h"

struct Lib_ListCell {
  Lib_ListCell* next;
  Pointer element;
};
using Lib_List = Lib_ListCell*;

Lib_List listCons(Pointer element, Lib_List list);
Lib_List listSingleton(Pointer element);
Lib_List listPair(Pointer a, Pointer b);
void listAddElement(Pointer element, Lib_List* list);
Pointer listindex(Lib_List list, Int n);
Int listindex_of(Lib_List list, Pointer element);
Int listSize(Lib_List list);
Lib_List listCopy(Lib_List list);
void listConcat(Lib_List l1, Lib_List l2);
void listSort(Lib_List* list, Lib_LessEqFunc lessEq);
void _listTraverse(Lib_List list, void (*function)(Pointer element, Pointer data), Pointer data);
void listDelete(Lib_List list);
void listFree(Lib_List cell);
