// Singly linked lists of untyped elements.
//
// Cells are {next, element} and come from the default memory space at the time of the call, so a
// list is also a block chain that memspSignallingListMalloc can make in one call. The sort works on
// the cells themselves and allocates nothing.
#include "libstd/list.h"

#include "libstd/memspace.h"
#include "libstd/report.h"

namespace {

Lib_List newCell(Pointer element, Lib_List next) {
  auto* cell =
      static_cast<Lib_List>(memspSignallingMalloc(memspDefaultSpace, sizeof(Lib_ListCell)));
  cell->next = next;
  cell->element = element;
  return cell;
}

// Merges two sorted lists. The side k whose head was taken last is asked first, so that a run from
// one side costs one comparison per cell.
Lib_List merge(Lib_List sub[2], Lib_LessEqFunc lessEq) {
  Lib_List head = nullptr;
  Lib_List* tail = &head;
  int k = 0;
  bool switched = false;
  while (sub[0] != nullptr && sub[1] != nullptr) {
    // For a total order, when side k's head is not <= the other's, the other way round holds. An
    // order that fails both ways would switch sides for ever; its head of side k is taken instead.
    if (lessEq(sub[k]->element, sub[1 - k]->element) || switched) {
      *tail = sub[k];
      tail = &sub[k]->next;
      sub[k] = sub[k]->next;
      switched = false;
    } else {
      k = 1 - k;
      switched = true;
    }
  }
  *tail = sub[0] != nullptr ? sub[0] : sub[1];
  return head;
}

Lib_List sort(Lib_List list, Lib_LessEqFunc lessEq) {
  if (list == nullptr || list->next == nullptr) return list;
  // Deal the cells alternately onto the fronts of two sublists (each ends up reversed), two at a
  // time: the first of each pair to sublist 0, the second to sublist 1.
  Lib_List sub[2] = {nullptr, nullptr};
  while (list != nullptr) {
    Lib_List first = list;
    Lib_List second = first->next;
    first->next = sub[0];
    sub[0] = first;
    if (second == nullptr) break;
    list = second->next;
    second->next = sub[1];
    sub[1] = second;
  }
  sub[0] = sort(sub[0], lessEq);
  sub[1] = sort(sub[1], lessEq);
  return merge(sub, lessEq);
}

}  // namespace

Lib_List listCons(Pointer element, Lib_List list) { return newCell(element, list); }

Lib_List listSingleton(Pointer element) { return newCell(element, nullptr); }

Lib_List listPair(Pointer a, Pointer b) {
  Lib_List first = newCell(a, nullptr);
  first->next = newCell(b, nullptr);
  return first;
}

void listAddElement(Pointer element, Lib_List* list) { *list = newCell(element, *list); }

Pointer listindex(Lib_List list, Int n) {
  LIB_CHECK(n >= 0, LibMsg_Negative_List_Index, n);
  for (; list != nullptr && n > 0; --n) list = list->next;
  return list != nullptr ? list->element : nullptr;
}

Int listindex_of(Lib_List list, Pointer element) {
  for (Int index = 0; list != nullptr; list = list->next, ++index)
    if (list->element == element) return index;
  return -1;
}

Int listSize(Lib_List list) {
  Int size = 0;
  for (; list != nullptr; list = list->next) ++size;
  return size;
}

Lib_List listCopy(Lib_List list) {
  Int size = listSize(list);
  if (size == 0) return nullptr;
  auto* copy = static_cast<Lib_List>(
      memspSignallingListMalloc(memspDefaultSpace, sizeof(Lib_ListCell), size));
  for (Lib_List to = copy; list != nullptr; list = list->next, to = to->next)
    to->element = list->element;
  return copy;
}

void listConcat(Lib_List l1, Lib_List l2) {
  LIB_ASSERT(l1 != nullptr, "l1 != NULL");
  while (l1->next != nullptr) l1 = l1->next;
  l1->next = l2;
}

void listSort(Lib_List* list, Lib_LessEqFunc lessEq) { *list = sort(*list, lessEq); }

void _listTraverse(Lib_List list, void (*function)(Pointer element, Pointer data), Pointer data) {
  while (list != nullptr) {
    Lib_List next = list->next;
    function(list->element, data);
    list = next;
  }
}

void listDelete(Lib_List list) {
  while (list != nullptr) {
    Lib_List next = list->next;
    memspFastFree(list, -1);
    list = next;
  }
}

void listFree(Lib_List cell) { memspFastFree(cell, sizeof(Lib_ListCell)); }
