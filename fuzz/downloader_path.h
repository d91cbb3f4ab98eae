// The whole downloader path on one input, in the order the manager's loader takes it: load from
// memory, symbols resolved and data words patched by name, the queries (sections, byte order,
// architecture), image size, relocation, the queries again, data words read back, symbol table and
// memory image. Shared by the fuzz target and by the test that replays its findings
// (tests/libload/regression_test.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libload/downloader.h"
#include "libload/symtab.h"

namespace downloader_path {
namespace detail {

// The names the seeds define (an entry point, a parameter, a module) and two the loader asks for.
constexpr const char* kNames[] = {"main", "__begin_mem", "lib", "_QVManShared", "__QVMan_Version"};

// Reads every field, so that a section record pointing at freed or foreign memory shows.
inline void touch(QVDwnLdr_SectionInfo* info, void* sum) {
  auto& total = *static_cast<std::uint32_t*>(sum);
  total += info->size + info->alignment + info->address + info->lifetime + info->hasData + info->isCode;
  if (info->name != nullptr)
    for (const char* c = info->name; *c != '\0'; ++c) total += static_cast<std::uint8_t>(*c);
  if (info->data != nullptr && info->size != 0) total += info->data[0] + info->data[info->size - 1];
}

inline void queries(QVDwnLdr_Object* object) {
  std::uint32_t sum = 0;
  QVDwnLdr_traverse_sections(object, touch, &sum);
  for (const char* section : {".text", ".data", ".bss", ".boot"}) {
    QVDwnLdr_SectionInfo info{};
    if (QVDwnLdr_get_section(object, section, &info) == QVDwnLdr_OK) touch(&info, &sum);
  }
  Endian endian;
  QVDwnLdr_get_endian(object, &endian);
  std::uint32_t arch = 0;
  QVDwnLdr_get_arch(object, &arch);
}

}  // namespace detail

// Takes one input through the path. Every call must end in a clean status, whatever the bytes.
inline void loadEverything(const std::uint8_t* data, std::size_t size) {
  QVDwnLdr_Object* object = nullptr;
  if (QVDwnLdr_load_object_from_mem(data, static_cast<std::uint32_t>(size), nullptr, &object) != QVDwnLdr_OK) return;
  QVDwnLdr_resolve_symbol(object, "_QVManShared", 0xEFE00040);
  QVDwnLdr_resolve_symbol(object, "__begin_mem", 0x10001000);
  for (const char* name : detail::kNames) {
    std::int32_t value = 0;
    QVDwnLdr_get_value(object, name, &value);
    QVDwnLdr_patch_value(object, name, 0x12345678);
  }
  detail::queries(object);
  std::uint32_t imageSize = 0, alignment = 0;
  if (QVDwnLdr_get_image_size(object, &imageSize, &alignment) == QVDwnLdr_OK &&
      QVDwnLdr_relocate(object, 5, 0xEFE00000, 178750000, 0x10000000, 0x1000000, 2) == QVDwnLdr_OK &&
      imageSize <= (64u << 20)) {
    detail::queries(object);
    for (const char* name : detail::kNames) {
      std::uint32_t contents = 0;
      QVDwnLdr_get_contents(object, name, &contents);
    }
    QVDwnLdr_SymbolTable* table = nullptr;
    if (QVDwnLdr_load_symbtab_from_object(object, &table) == QVDwnLdr_OK) {
      const char* section = nullptr;
      const char* name = nullptr;
      std::uint32_t value = 0;
      QVDwnLdr_get_enclosing_symbol(table, 0x10000100, &section, &name, &value);
      QVDwnLdr_get_address(table, "main", &section, &value);
      QVDwnLdr_unload_symboltable(table);
    }
    std::vector<std::uint8_t> image(imageSize);
    QVDwnLdr_get_memory_image(object, image.data());
  }
  QVDwnLdr_unload_object(object);
}

}  // namespace downloader_path
