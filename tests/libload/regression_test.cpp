// Files that once broke the downloader (found by fuzzing): each goes through the whole path — load
// from memory, image size, relocation, symbol table, memory image — and must end in a clean error
// code or a good image; then through the fuzz target's own path (with the queries and patches by
// name between the steps), with no sanitizer finding.
#include <dirent.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "downloader_path.h"
#include "libload/downloader.h"
#include "libload/symtab.h"

namespace {

std::vector<std::string> regressionFiles() {
  std::vector<std::string> files;
  if (DIR* dir = opendir(QV_REGRESSIONS)) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') files.push_back(std::string(QV_REGRESSIONS) + "/" + entry->d_name);
    closedir(dir);
  }
  return files;
}

TEST(Regressions, EveryFileEndsCleanly) {
  const std::vector<std::string> files = regressionFiles();
  ASSERT_FALSE(files.empty());
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    QVDwnLdr_Object* object = nullptr;
    QVDwnLdr_Status status = QVDwnLdr_load_object_from_mem(bytes.data(), bytes.size(), nullptr, &object);
    if (status != QVDwnLdr_OK) {
      EXPECT_EQ(object, nullptr);
      EXPECT_NE(std::string(QVDwnLdr_get_last_error(status)), "");
      continue;
    }
    std::uint32_t size = 0, alignment = 0;
    if (QVDwnLdr_get_image_size(object, &size, &alignment) == QVDwnLdr_OK &&
        QVDwnLdr_relocate(object, 5, 0xEFE00000, 178750000, 0x10000000, 0x1000000, 2) == QVDwnLdr_OK &&
        size <= (64u << 20)) {
      QVDwnLdr_SymbolTable* table = nullptr;
      if (QVDwnLdr_load_symbtab_from_object(object, &table) == QVDwnLdr_OK) QVDwnLdr_unload_symboltable(table);
      std::vector<std::uint8_t> image(size);
      QVDwnLdr_get_memory_image(object, image.data());
    }
    EXPECT_EQ(QVDwnLdr_unload_object(object), QVDwnLdr_OK);
  }
}

TEST(Regressions, EveryFileTakesTheFuzzTargetsPathCleanly) {
  for (const std::string& path : regressionFiles()) {
    SCOPED_TRACE(path);
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    downloader_path::loadEverything(bytes.data(), bytes.size());
  }
}

}  // namespace
