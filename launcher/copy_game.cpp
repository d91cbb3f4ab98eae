// The scratch copy of the game: an exact copy or none at all.
#include "copy_game.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace launcher {
namespace {

constexpr std::size_t kCopyChunk = 1024;

// Owns one descriptor and closes it on destruction; copying is deleted so that no descriptor is
// closed twice, and -1 means nothing is owned.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded (a late write error shows here).
  bool closeChecked() {
    // fd_ becomes -1 before the close, so the destructor does not close it a second time.
    int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

// write may take only part of the buffer, so this loops; EINTR is retried, and a zero-byte write
// counts as failure so the loop cannot spin.
bool writeAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

bool copyContents(int from, int to) {
  char buffer[kCopyChunk];
  for (;;) {
    ssize_t got = read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!writeAll(to, buffer, static_cast<std::size_t>(got))) return false;
  }
}

}  // namespace

bool copyGame(const std::string& source, const std::string& destination) {
  Fd from(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (from.get() < 0) return false;
  // Removing a leftover first lets the O_EXCL create below succeed; a destination that is already
  // missing (ENOENT) is fine.
  if (unlink(destination.c_str()) != 0 && errno != ENOENT) return false;
  Fd to(open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (to.get() < 0) return false;
  bool copied = copyContents(from.get(), to.get());
  // The close is checked even after a failed copy, and a failed close alone fails the copy.
  copied = to.closeChecked() && copied;
  if (!copied) unlink(destination.c_str());
  return copied;
}

}  // namespace launcher
