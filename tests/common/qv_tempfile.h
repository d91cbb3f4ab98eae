// A temporary file holding given bytes, removed when the object goes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvtest {

// Owns a file made by mkstemp and unlinks it in the destructor; copying is disabled so that only
// one object removes the path.
class TempFile {
 public:
  explicit TempFile(const std::vector<std::uint8_t>& bytes) {
    char pattern[] = "/tmp/qvtest-file.XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = pattern;
    const std::uint8_t* at = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      ssize_t written = write(fd, at, left);
      // A failed or zero write ends the loop without an error, leaving a file that holds only the
      // bytes written so far.
      if (written <= 0) break;
      at += written;
      left -= static_cast<std::size_t>(written);
    }
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qvtest
