// Serving one input of the dispatcher fuzz target: shared by the target and by the regression test
// that replays its findings (tests/qvcrt/dispatcher_regression_test.cpp).
//
// Input:
//   byte 0      bit 0: the coprocessor's byte order (1 the host's, 0 the other); bits 1-2: number
//               of requests less one; bit 3: the contents go to the end of the window instead of
//               its start; bit 4: the window lies at the top of the address space (its end is 2^32)
//   then        per request, the block's address word as the message carries it (coprocessor order)
//   the rest    the window's contents (the remainder of the window is zero)
//
// The window is a host buffer registered as node 0 for each input, with /dev/null as the standard
// handles. The process works in a scratch directory that is emptied after each input. Descriptors
// 0 to 63 are kept occupied, so that the first descriptor a request obtains is 64 wherever the
// inputs run; every descriptor the requests obtained is closed after each input. The handlers are
// plain host calls, except that open refuses paths that leave the scratch directory. Requests that
// would reach beyond the scratch directory or this machine, or wait, are left out when their block
// is readable: path changes outside the directory, putenv, sync, sockets bound or sent to anything
// but loopback IPv4, name lookups that would ask a name service, and a select that could wait more
// than a millisecond. New sockets are made non-blocking. The calling thread is the only one: the process
// must call initialise() first.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "qvcrt/convert.h"
#include "qvcrt/rpcserv.h"

namespace dispatcher_input {
namespace {

constexpr std::uint32_t kWindowSize = 0x2000;
constexpr std::uint32_t kLowBase = 0x10000000, kTopBase = 0u - kWindowSize;
constexpr std::uint32_t kCode = 12, kResult = 56;
constexpr int kFirstRequestDescriptor = 64;

alignas(8) std::array<std::uint8_t, kWindowSize> gWindow;
std::uint32_t gBase = kLowBase;
int gNull[3] = {-1, -1, -1};
std::vector<int> gOwnDescriptors;  // open before any request, ascending
std::string gScratch;

// ---- Handlers ----

bool staysInScratch(const char* path) {
  if (path[0] == '/') return false;
  const std::string p = std::string("/") + path + "/";
  return p.find("/../") == std::string::npos;
}

int safeOpen(const char* path, int flags, int mode) {
  if (!staysInScratch(path)) {
    errno = EACCES;
    return -1;
  }
  return ::open(path, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode & 0700);
}
int openDll(const char*) { return 0; }
int closeHandle(int handle) { return ::close(handle); }
int readHandle(int handle, void* buffer, int count) {
  return static_cast<int>(::read(handle, buffer, static_cast<std::size_t>(count)));
}
int writeHandle(int handle, const void* buffer, int count) {
  return static_cast<int>(::write(handle, buffer, static_cast<std::size_t>(count)));
}
int seekHandle(int handle, int offset, int origin) { return static_cast<int>(::lseek(handle, offset, origin)); }
int isattyHandle(int handle) { return ::isatty(handle); }
int fstatHandle(int handle, struct stat* record) { return ::fstat(handle, record); }
int fcntlHandle(int, int, int) { return 0; }
int statPath(const char* path, struct stat* record) { return ::stat(path, record); }
int exitProgram(int, int) { return 0; }

// ---- Reading the window as the dispatcher will ----

std::uint32_t wire(std::uint32_t raw) { return gSameEndian ? raw : __builtin_bswap32(raw); }
std::uint32_t windowEnd() { return gBase + kWindowSize; }  // 0 for the top window

// Host pointer of [address, address + length) when it lies wholly in the window.
const std::uint8_t* at(std::uint32_t address, std::uint32_t length) {
  const std::uint64_t offset = std::uint64_t{address} - gBase;
  if (address < gBase || offset > kWindowSize || length > kWindowSize - offset) return nullptr;
  return gWindow.data() + offset;
}
std::uint32_t word(const std::uint8_t* p) {
  std::uint32_t raw;
  std::memcpy(&raw, p, 4);
  return wire(raw);
}
std::uint32_t arg(const std::uint8_t* block, int i) { return word(block + kResult + 4 * i); }
// The string at an argument, when it starts and ends in the window.
std::optional<std::string> text(std::uint32_t address) {
  const std::uint8_t* p = at(address, 1);
  if (p == nullptr) return std::nullopt;
  const std::size_t room = gWindow.data() + kWindowSize - p;
  const void* nul = std::memchr(p, 0, room);
  if (nul == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p), static_cast<const std::uint8_t*>(nul) - p);
}
bool pathStays(std::uint32_t address) {
  const auto path = text(address);
  return !path || staysInScratch(path->c_str());
}
// A socket address that is loopback IPv4 (family 2 in either order, first address byte 127), or
// one the dispatcher will refuse.
bool loopbackOrRefused(std::uint32_t address) {
  const std::uint8_t* p = at(address, 8);
  if (p == nullptr) return true;
  const bool inet = (p[0] == 2 && p[1] == 0) || (p[0] == 0 && p[1] == 2);
  return inet && p[4] == 127;
}
bool numericName(const std::string& name) {
  return name.find_first_not_of("0123456789.") == std::string::npos || name == "localhost";
}

// Whether the request may be served here (see the comment at the top).
bool mayServe(const std::uint8_t* block) {
  switch (word(block + kCode)) {
    case 7: case 28: case 29:  // unlink, mkdir, rmdir
      return pathStays(arg(block, 1));
    case 10: case 58:  // link, rename
      return pathStays(arg(block, 1)) && pathStays(arg(block, 2));
    case 30:  // putenv
      return !text(arg(block, 1));
    case 32:  // sync
      return false;
    case 40: case 42:  // bind, connect
      return loopbackOrRefused(arg(block, 2));
    case 56:  // sendto
      return arg(block, 5) == 0 || loopbackOrRefused(arg(block, 5));
    case 47: {  // gethostbyaddr
      const std::uint8_t* address = at(arg(block, 1), 4);
      return address == nullptr ||
             (arg(block, 2) == 4 && arg(block, 3) == 2 && std::memcmp(address, "\x7f\0\0\x01", 4) == 0);
    }
    case 48: {  // gethostbyname
      const auto name = text(arg(block, 1));
      return !name || numericName(*name);
    }
    case 55: {  // select
      const std::uint8_t* timeout = at(arg(block, 5), 8);
      return arg(block, 5) != 0 && (timeout == nullptr || (word(timeout) == 0 && word(timeout + 4) <= 1000));
    }
    default:
      return true;
  }
}

void emptyDirectory(const std::string& path) {
  chmod(path.c_str(), 0700);
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  closedir(dir);
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    struct stat st;
    if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      emptyDirectory(child);
      rmdir(child.c_str());
    } else {
      unlink(child.c_str());
    }
  }
}

void removeScratch() {
  emptyDirectory(gScratch);
  rmdir(gScratch.c_str());
}

}  // namespace

// Readies the process: scratch directory, standard handles, descriptors, handlers.
inline void initialise() {
  char pattern[] = "/tmp/qvfuzz-dispatcher.XXXXXX";
  if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) std::abort();
  gScratch = pattern;
  std::atexit(removeScratch);
  for (int& fd : gNull) fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < kFirstRequestDescriptor; ++fd)
    if (fcntl(fd, F_GETFD) == -1) dup2(gNull[0], fd);
  // The process's own descriptors are those open now; any other is a request's.
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int listing = dirfd(dir);
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != listing)
        gOwnDescriptors.push_back(std::atoi(entry->d_name));
    closedir(dir);
  }
  std::sort(gOwnDescriptors.begin(), gOwnDescriptors.end());
  RPCServ_init(safeOpen, openDll, closeHandle, readHandle, writeHandle, seekHandle, isattyHandle, fstatHandle,
               fcntlHandle, statPath, exitProgram, 1);
}

// Serves one input.
inline void serve(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
  const std::uint8_t flags = data[0];
  const std::size_t requests = ((flags >> 1) & 3) + 1;
  if (size < 1 + 4 * requests) return;
  gSameEndian = flags & 1;
  gBase = (flags & 0x10) ? kTopBase : kLowBase;
  std::uint32_t addresses[4];
  std::memcpy(addresses, data + 1, 4 * requests);
  const std::uint8_t* contents = data + 1 + 4 * requests;
  const std::size_t length = std::min<std::size_t>(size - 1 - 4 * requests, kWindowSize);
  gWindow.fill(0);
  std::memcpy(gWindow.data() + ((flags & 8) ? kWindowSize - length : 0), contents, length);

  const char* argv[] = {"fuzzed", "argument"};
  const auto delta = static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(gWindow.data()) - gBase);
  if (RPCServ_add_node_info(0, 2, argv, gNull[0], gNull[1], gNull[2], delta, gBase, windowEnd(), nullptr,
                            nullptr) != 1)
    std::abort();
  std::vector<std::uint32_t> directories;
  for (std::size_t i = 0; i < requests; ++i) {
    const std::uint32_t address = wire(addresses[i]);
    const std::uint8_t* block = at(address, kRpcRequestSize);
    if (block != nullptr && !mayServe(block)) continue;
    RPCServ_serve(addresses[i], 0);
    if (block == nullptr) continue;
    const std::uint32_t code = word(block + kCode), result = word(block + kResult);
    if ((code == 38 || code == 39) && static_cast<std::int32_t>(result) >= 0)
      fcntl(static_cast<int>(result), F_SETFL, O_NONBLOCK);
    if (code == 34 && result != 0) directories.push_back(result);
  }
  // Directory handles the requests opened are closed with a request of the harness's own.
  for (std::uint32_t handle : directories) {
    std::uint8_t* block = gWindow.data();
    std::memset(block, 0, kRpcRequestSize);
    const std::uint32_t closedir = wire(37), raw = wire(handle);
    std::memcpy(block + kCode, &closedir, 4);
    std::memcpy(block + kResult + 4, &raw, 4);
    RPCServ_serve(wire(gBase), 0);
  }
  RPCServ_remove_node_info(0);
  // The requests may reach only the descriptors they obtained and the standard handles: the
  // process's own are all still open, and every other is closed now.
  unsigned from = 0;
  for (int fd : gOwnDescriptors) {
    if (fcntl(fd, F_GETFD) == -1) {
      std::fprintf(stderr, "descriptor %d of the process was closed by a request\n", fd);
      std::abort();
    }
    if (static_cast<unsigned>(fd) > from) close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  close_range(from, ~0u, 0);
  emptyDirectory(".");
}

}  // namespace dispatcher_input
