// Whole-file input and output for the subcommands.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tool.h"

namespace qvobj {
namespace {
// Lets unique_ptr close the stream on every way out, including a throw.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;
}  // namespace

// Reads in 64 KiB chunks until fread returns 0. ferror then tells a read error apart from end of
// file, and an empty file gives an empty vector.
std::vector<std::uint8_t> readFile(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) throw ToolError(path + ": " + std::strerror(errno));
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, f.get()))
    bytes.insert(bytes.end(), buffer, buffer + got);
  if (std::ferror(f.get())) throw ToolError(path + ": read error");
  return bytes;
}

void writeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  File f(std::fopen(path.c_str(), "wb"));
  if (!f) throw ToolError(path + ": " + std::strerror(errno));
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
  // release() stops the unique_ptr from closing the stream a second time. fclose is checked
  // because buffered data can fail to write only at that point, and on any failure the partial
  // file is removed.
  ok = std::fclose(f.release()) == 0 && ok;
  if (!ok) {
    std::remove(path.c_str());
    throw ToolError(path + ": write error");
  }
}

}  // namespace qvobj
