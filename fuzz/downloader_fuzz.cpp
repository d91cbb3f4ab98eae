// Fuzz target: the object reader and the whole downloader path on arbitrary bytes — load from
// memory, image size, relocation, memory image and symbol table. Every refusal must be a clean error
// code; nothing may read or write outside its blocks, leak, or hang.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "libload/downloader.h"
#include "libload/symtab.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QVDwnLdr_Object* object = nullptr;
  if (QVDwnLdr_load_object_from_mem(data, static_cast<std::uint32_t>(size), nullptr, &object) != QVDwnLdr_OK) return 0;
  std::uint32_t imageSize = 0, alignment = 0;
  if (QVDwnLdr_get_image_size(object, &imageSize, &alignment) == QVDwnLdr_OK &&
      QVDwnLdr_relocate(object, 5, 0xEFE00000, 178750000, 0x10000000, 0x1000000, 2) == QVDwnLdr_OK &&
      imageSize <= (64u << 20)) {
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
  return 0;
}
