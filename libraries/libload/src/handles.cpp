// The handle sets of the downloader: live objects, symbol tables and shared section tables.
//
// The sets live in a memory space of their own, created with the first set and deleted when the
// last one becomes empty, so that a process that unloads everything holds nothing.
#include "downloader_object.h"

namespace dwnld {
namespace {

constexpr Int kHandleSpaceIncrement = 4000;

Lib_Memspace table_space = nullptr;
Lib_Set object_handles = nullptr;
Lib_Set symbtab_handles = nullptr;
Lib_Set shared_section_handles = nullptr;

Lib_Set& setOf(HandleKind kind) {
  switch (kind) {
    case HandleKind::Object: return object_handles;
    case HandleKind::SymbolTable: return symbtab_handles;
    default: return shared_section_handles;
  }
}

Lib_Set create_handle_set() {
  if (!table_space) {
    table_space = memspCreate("downloader handle set", kHandleSpaceIncrement);
    if (!table_space) repReport(LibMsg_Memory_Overflow, kHandleSpaceIncrement);
  }
  Lib_Memspace previous = memspSetDefault(table_space);
  Lib_Set set = nullptr;
  expProtect([&] { set = setCreate(stdAddressEqual, stdAddressHash, 4); });
  memspSetDefault(previous);
  if (!set) repReport(LibMsg_Memory_Overflow, 0);
  return set;
}

}  // namespace

bool isHandle(HandleKind kind, const void* handle) {
  Lib_Set set = setOf(kind);
  return handle && set && setElement(set, const_cast<void*>(handle));
}

void addHandle(HandleKind kind, void* handle) {
  Lib_Set& set = setOf(kind);
  if (!set) set = create_handle_set();
  Lib_Memspace previous = memspSetDefault(table_space);
  bool inserted = expProtect([&] { setInsert(set, handle); });
  memspSetDefault(previous);
  if (!inserted) expReraise();
}

bool removeHandle(HandleKind kind, void* handle) {
  Lib_Set& set = setOf(kind);
  if (!set || !setRemove(set, handle)) return false;
  if (setSize(set) == 0) {
    setDelete(set);
    set = nullptr;
    if (!object_handles && !symbtab_handles && !shared_section_handles) {
      memspDelete(table_space);
      table_space = nullptr;
    }
  }
  return true;
}

}  // namespace dwnld
