// Symbol tables: a sorted, self-contained copy of the symbols of a relocated object.
//
// A table is made from the symbol sections of the lifetimes Unused to Perm with the values that
// relocation gave the symbols, and keeps its own copy of every name (one copy per distinct
// string) in a memory space of its own, so that it stays usable after the object is unloaded. Two
// views of the one entry array answer the lookups: one sorted by value (unsigned) for the symbol
// that encloses an address, one sorted by name (byte-wise) for the address of a name.
//
// Choices made here where the rules leave them open:
// - A traversal order other than 0 (by address) and 1 (by name) calls nothing and gives 1
//   ("unexpected error") with a report naming the order.
// - A table of exactly one entry answers every address with that entry, as the address lookup
//   has always done (an address below the first value otherwise encloses nothing).
// - A symbol type byte out of range fails the same assertion as a common symbol.
#include "libload/symtab.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "downloader_object.h"
#include "libOF/scatter.h"
#include "libstd/util.h"

struct SymtabSearch {
  std::uint32_t nrofByAddress;
  const SymtabEntry** byAddress;
  std::uint32_t nrofByName;
  const SymtabEntry** byName;
  SymtabEntry* entries;
};

struct QVDwnLdr_SymbolTable {
  Lib_Memspace space;
  SymtabSearch* search;
};

namespace {

LIB_DEFINE_MSG(QVDLdMsg_UnknownSymbolOrder, LibSeverity_Fatal,
               "Unknown symbol order %d (0 by address or 1 by name expected)");

constexpr Int kSymtabSpaceIncrement = 10000;
constexpr Int kStringMapSpaceIncrement = 10000;
constexpr Int kStringMapSize = 1000;

// The lifetimes whose symbol sections make up a table.
constexpr int kFirstLifetime = Unused;
constexpr int kLastLifetime = Perm;

QVDwnLdr_Status refuse(QVDwnLdr_Status code, Lib_Msg message, ...) {
  va_list arguments;
  va_start(arguments, message);
  expProtect([&] { repVReport(message, arguments); });
  va_end(arguments);
  return code;
}

// ---- The search structure ------------------------------------------------------------------------

int compareNameWithEntry(const void* key, const void* element) {
  return std::strcmp(static_cast<const char*>(key), (*static_cast<const SymtabEntry* const*>(element))->name);
}

// Position i of the address view matches the addresses from its value up to the next one's.
int compareAddressWithInterval(const void* key, const void* element) {
  const std::uint32_t address = *static_cast<const std::uint32_t*>(key);
  const auto* position = static_cast<const SymtabEntry* const*>(element);
  if (address < position[0]->value) return -1;
  if (address >= position[1]->value) return 1;
  return 0;
}

// ---- Making a table ------------------------------------------------------------------------------

void preload_symbol_sections(QVDwnLdr_Object* object) {
  for (int lifetime = kFirstLifetime; lifetime <= kLastLifetime; ++lifetime)
    FlatObject_get_system_section(object->flat, Sym, lifetime);
}

// The symbols of a lifetime: its symbol section's records, none when it has no such section.
struct SymbolRange {
  ObjRepr_Symbol* first;
  std::uint32_t count;
};

SymbolRange symbolsOf(QVDwnLdr_Object* object, int lifetime) {
  ObjRepr_Section* section = FlatObject_get_system_section(object->flat, Sym, lifetime);
  if (!section) return {nullptr, 0};
  return {reinterpret_cast<ObjRepr_Symbol*>(section->data.ptr()),
          static_cast<std::uint32_t>(section->size.get() / sizeof(ObjRepr_Symbol))};
}

// The unique copy of a string, made in the table's space on first sight.
const char* uniqueCopy(Lib_Mapping copies, Lib_Memspace tableSpace, const char* text) {
  if (!text) return nullptr;
  if (Pointer stored = mapApply(copies, const_cast<char*>(text))) return static_cast<const char*>(stored);
  const std::size_t length = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(memspSignallingMalloc(tableSpace, static_cast<Int>(length)));
  std::memcpy(copy, text, length);
  mapDefine(copies, copy, copy);
  return copy;
}

// Replaces every name by its unique copy in the table's space. The mapping of the copies lives in
// a space of its own for the time of the work.
void makeNamesUnique(Lib_Memspace tableSpace, SymtabEntry* entries, std::uint32_t count) {
  Lib_Memspace mapSpace = memspCreate("downloader string map", kStringMapSpaceIncrement);
  if (!mapSpace) repReport(LibMsg_Memory_Overflow, 0);
  Lib_Memspace previous = memspSetDefault(mapSpace);
  const bool completed = expProtect([&] {
    Lib_Mapping copies = mapCreate(stdStringEqual, stdStringHash, kStringMapSize);
    for (std::uint32_t i = count; i-- > 0;) {
      entries[i].name = uniqueCopy(copies, tableSpace, entries[i].name);
      entries[i].sectionName = uniqueCopy(copies, tableSpace, entries[i].sectionName);
    }
  });
  memspSetDefault(previous);
  memspDelete(mapSpace);
  if (!completed) repReport(LibMsg_Memory_Overflow, 0);
}

// The search structure of an object's symbols, everything in the table's space (the default).
SymtabSearch* create_symbtab(QVDwnLdr_Object* object, Lib_Memspace tableSpace) {
  std::uint32_t nrof_symbols = 0;
  for (int lifetime = kFirstLifetime; lifetime <= kLastLifetime; ++lifetime)
    nrof_symbols += symbolsOf(object, lifetime).count;

  auto* entries = nrof_symbols == 0 ? nullptr
                                    : static_cast<SymtabEntry*>(memspSignallingMalloc(
                                          tableSpace, static_cast<Int>(nrof_symbols * sizeof(SymtabEntry))));
  std::uint32_t next_sym_index = 0;
  for (int lifetime = kFirstLifetime; lifetime <= kLastLifetime; ++lifetime) {
    const SymbolRange symbols = symbolsOf(object, lifetime);
    for (std::uint32_t i = 0; i < symbols.count && next_sym_index < nrof_symbols; ++i) {
      const ObjRepr_Symbol& symbol = symbols.first[i];
      SymtabEntry& entry = entries[next_sym_index++];
      entry.value = QVRelocate_symbol_value(&symbol);
      entry.name = symbol.name.ptr();
      entry.scope = symbol.scope;
      entry.sectionName = nullptr;
      switch (symbol.type) {
        case UnresolvedSymbol: entry.type = 0; break;
        case AbsoluteSymbol: entry.type = 1; break;
        case RelativeSymbol:
          entry.type = 2;
          entry.sectionName = symbol.section.ptr()->name.ptr();
          break;
        default:  // common symbols are given places by linking: an executable has none
          LIB_ASSERT(false, "False");
      }
    }
  }
  LIB_ASSERT(next_sym_index == nrof_symbols, "next_sym_index == nrof_symbols");

  makeNamesUnique(tableSpace, entries, nrof_symbols);
  return SymtabSearch_create(nrof_symbols, entries);
}

}  // namespace

// ---- The search structure ------------------------------------------------------------------------

SymtabSearch* SymtabSearch_create(std::uint32_t count, SymtabEntry* entries) {
  auto* search = static_cast<SymtabSearch*>(memspSignallingMalloc(memspDefaultSpace, sizeof(SymtabSearch)));
  *search = SymtabSearch{0, nullptr, 0, nullptr, entries};
  if (count == 0) return search;
  const Int viewSize = static_cast<Int>(count * sizeof(const SymtabEntry*));
  search->byAddress = static_cast<const SymtabEntry**>(memspSignallingMalloc(memspDefaultSpace, viewSize));
  search->byName = static_cast<const SymtabEntry**>(memspSignallingMalloc(memspDefaultSpace, viewSize));
  for (std::uint32_t i = 0; i < count; ++i) search->byAddress[i] = search->byName[i] = &entries[i];
  search->nrofByAddress = search->nrofByName = count;
  std::sort(search->byAddress, search->byAddress + count,
            [](const SymtabEntry* x, const SymtabEntry* y) { return x->value < y->value; });
  std::sort(search->byName, search->byName + count,
            [](const SymtabEntry* x, const SymtabEntry* y) { return std::strcmp(x->name, y->name) < 0; });
  return search;
}

const SymtabEntry* SymtabSearch_get_from_name(const SymtabSearch* search, const char* name) {
  auto* found = static_cast<const SymtabEntry* const*>(
      libstd::bsearch(name, search->byName, search->nrofByName, sizeof *search->byName, compareNameWithEntry));
  return found ? *found : nullptr;
}

const SymtabEntry* SymtabSearch_get_from_address(const SymtabSearch* search, std::uint32_t address) {
  const std::uint32_t count = search->nrofByAddress;
  if (count == 0) return nullptr;
  if (count == 1) return search->byAddress[0];
  if (address < search->byAddress[0]->value) return nullptr;
  if (address >= search->byAddress[count - 1]->value) return search->byAddress[count - 1];
  // Here count >= 2 and the address lies below the last value: one of the first count - 1
  // positions encloses it, and each of them has a next one to compare with.
  auto* found = static_cast<const SymtabEntry* const*>(libstd::bsearch(
      &address, search->byAddress, count - 1, sizeof *search->byAddress, compareAddressWithInterval));
  return found ? *found : nullptr;
}

void SymtabSearch_traverse_symbols(const SymtabSearch* search, std::int32_t order, SymtabFunction function,
                                   void* data) {
  const SymtabEntry* const* view = nullptr;
  std::uint32_t count = 0;
  if (order == SymtabByAddress) {
    view = search->byAddress;
    count = search->nrofByAddress;
  } else if (order == SymtabByName) {
    view = search->byName;
    count = search->nrofByName;
  }
  for (std::uint32_t i = 0; i < count; ++i)
    function(view[i]->sectionName, view[i]->name, view[i]->value, view[i]->type, view[i]->scope, data);
}

void SymtabSearch_destroy(SymtabSearch* search) {
  if (!search) return;
  const Int viewSize = static_cast<Int>(search->nrofByAddress * sizeof(const SymtabEntry*));
  if (search->byAddress) memspFastFree(search->byAddress, viewSize);
  if (search->byName) memspFastFree(search->byName, viewSize);
  memspFastFree(search, sizeof(SymtabSearch));
}

// ---- The downloader's operations -----------------------------------------------------------------

QVDwnLdr_Status QVDwnLdr_load_symbtab_from_object(QVDwnLdr_Object* object, QVDwnLdr_SymbolTable** table) {
  QVDwnLdr_Status result = dwnld::onObject(object, [&] {
    preload_symbol_sections(object);
    return QVDwnLdr_OK;
  });
  if (result != QVDwnLdr_OK) return result;

  Lib_Memspace space = memspCreate("downloader symboltable", kSymtabSpaceIncrement);
  if (!space) return QVDwnLdr_InsufficientMemory;
  Lib_Memspace previous = memspSetDefault(space);
  if (!expProtect([&] {
        auto* handle = static_cast<QVDwnLdr_SymbolTable*>(memspSignallingMalloc(space, sizeof(QVDwnLdr_SymbolTable)));
        handle->space = space;
        handle->search = create_symbtab(object, space);
        dwnld::addHandle(dwnld::HandleKind::SymbolTable, handle);
        *table = handle;
      }))
    result = dwnld::mapError(___expRaisedExcep___);
  memspSetDefault(previous);
  if (result != QVDwnLdr_OK) memspDelete(space);
  return result;
}

QVDwnLdr_Status QVDwnLdr_get_address(QVDwnLdr_SymbolTable* table, const char* name, const char** sectionName,
                                     std::uint32_t* value) {
  repClearLastFatalReport();
  if (!dwnld::isHandle(dwnld::HandleKind::SymbolTable, table)) return QVDwnLdr_InvalidHandle;
  const SymtabEntry* entry = name ? SymtabSearch_get_from_name(table->search, name) : nullptr;
  if (!entry) return QVDwnLdr_SymbolUndefined;
  if (sectionName) *sectionName = entry->sectionName;
  if (value) *value = entry->value;
  return QVDwnLdr_OK;
}

QVDwnLdr_Status QVDwnLdr_get_enclosing_symbol(QVDwnLdr_SymbolTable* table, std::uint32_t address,
                                              const char** sectionName, const char** name, std::uint32_t* value) {
  repClearLastFatalReport();
  if (!dwnld::isHandle(dwnld::HandleKind::SymbolTable, table)) return QVDwnLdr_InvalidHandle;
  const SymtabEntry* entry = SymtabSearch_get_from_address(table->search, address);
  if (!entry) return QVDwnLdr_SymbolUndefined;
  if (sectionName) *sectionName = entry->sectionName;
  if (name) *name = entry->name;
  if (value) *value = entry->value;
  return QVDwnLdr_OK;
}

QVDwnLdr_Status QVDwnLdr_traverse_symbols(QVDwnLdr_SymbolTable* table, std::int32_t order, SymtabFunction function,
                                          void* data) {
  repClearLastFatalReport();
  if (!dwnld::isHandle(dwnld::HandleKind::SymbolTable, table)) return QVDwnLdr_InvalidHandle;
  if (order != SymtabByAddress && order != SymtabByName)
    return refuse(QVDwnLdr_UnexpectedError, QVDLdMsg_UnknownSymbolOrder, static_cast<int>(order));
  SymtabSearch_traverse_symbols(table->search, order, function, data);
  return QVDwnLdr_OK;
}

QVDwnLdr_Status QVDwnLdr_unload_symboltable(QVDwnLdr_SymbolTable* table) {
  repClearLastFatalReport();
  if (!dwnld::removeHandle(dwnld::HandleKind::SymbolTable, table)) return QVDwnLdr_InvalidHandle;
  memspDelete(table->space);  // entries, names, views and the handle itself
  return QVDwnLdr_OK;
}
