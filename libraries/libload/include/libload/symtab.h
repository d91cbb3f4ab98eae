// Symbol tables: a sorted, self-contained copy of a relocated object's symbols, searchable by name
// and by address, that outlives the object.
#pragma once

#include <cstdint>

#include "libload/downloader.h"

struct SymtabEntry {
  std::uint32_t value;      // run-time value (address of a relative symbol)
  const char* sectionName;  // relative symbols only, else null
  const char* name;
  std::uint32_t type;       // 0 undefined, 1 absolute, 2 relative
  std::uint32_t scope;      // 0 local, 1 global, 2 dynamic
};

struct SymtabSearch;
struct QVDwnLdr_SymbolTable;

using SymtabFunction = void (*)(const char* sectionName, const char* name, std::uint32_t value,
                                std::uint32_t type, std::uint32_t scope, void* data);

enum SymtabOrder : std::int32_t { SymtabByAddress = 0, SymtabByName = 1 };

QVDwnLdr_Status QVDwnLdr_load_symbtab_from_object(QVDwnLdr_Object* object, QVDwnLdr_SymbolTable** table);
QVDwnLdr_Status QVDwnLdr_get_address(QVDwnLdr_SymbolTable* table, const char* name, const char** sectionName,
                                     std::uint32_t* value);
QVDwnLdr_Status QVDwnLdr_get_enclosing_symbol(QVDwnLdr_SymbolTable* table, std::uint32_t address,
                                              const char** sectionName, const char** name, std::uint32_t* value);
QVDwnLdr_Status QVDwnLdr_traverse_symbols(QVDwnLdr_SymbolTable* table, std::int32_t order,
                                          SymtabFunction function, void* data);
QVDwnLdr_Status QVDwnLdr_unload_symboltable(QVDwnLdr_SymbolTable* table);

SymtabSearch* SymtabSearch_create(std::uint32_t count, SymtabEntry* entries);
const SymtabEntry* SymtabSearch_get_from_name(const SymtabSearch* search, const char* name);
const SymtabEntry* SymtabSearch_get_from_address(const SymtabSearch* search, std::uint32_t address);
void SymtabSearch_traverse_symbols(const SymtabSearch* search, std::int32_t order, SymtabFunction function,
                                   void* data);
void SymtabSearch_destroy(SymtabSearch* search);
