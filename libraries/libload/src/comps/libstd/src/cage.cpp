// The 32-bit address cage: where the memory spaces get their superblocks.
//
// On a 64-bit host the cage is one 4 GiB range reserved without access on first use. Runs of whole
// pages are handed out first fit from the runs given back, else from a bump offset that starts one
// page in, so that no block ever has the compressed address 0. A run is made accessible when it is
// handed out and is discarded and made inaccessible again when it comes back, so freed superblocks
// cost no memory and stray accesses to them fault. Superblocks are few and large, so the
// bookkeeping lives in two ordered maps beside the cage, under one lock.
//
// On a 32-bit host there is no cage: the base is 0, compression is the identity and superblocks
// come from malloc.
#include "libstd/cage.h"

#include <cstdio>
#include <cstdlib>

#if UINTPTR_MAX > 0xFFFFFFFFu

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr std::uint64_t kCageBytes = std::uint64_t{1} << 32;

[[noreturn]] void cageFailure(const char* what, const void* p) {
  std::fprintf(stderr, "address cage: %s (%p)\n", what, p);
  std::fflush(stderr);
  std::abort();
}

struct Cage {
  char* base = nullptr;
  std::uint64_t page = 4096;
  std::uint64_t bump = 0;                   // offset of the first page never handed out
  std::map<std::uint64_t, std::uint64_t> freeRuns;  // offset -> bytes, given back and not yet reused
  std::map<std::uint64_t, std::uint64_t> inUse;     // offset -> bytes, handed out
  std::mutex lock;
};

// Reserved on first use and never torn down: blocks may still be released by exit-time code.
Cage& cage() {
  static Cage* instance = [] {
    auto* c = new Cage;
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0) c->page = std::max<std::uint64_t>(c->page, static_cast<std::uint64_t>(page));
    void* range = mmap(nullptr, kCageBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) {
      std::fprintf(stderr, "address cage: cannot reserve 4 GiB of address space: %s\n", std::strerror(errno));
      std::abort();
    }
    c->base = static_cast<char*>(range);
    c->bump = c->page;
    return c;
  }();
  return *instance;
}

// Takes bytes (a multiple of the page) from the first free run that holds them, else from the bump
// offset. Returns the offset, or 0 when the cage is full.
std::uint64_t takeRun(Cage& c, std::uint64_t bytes) {
  for (auto it = c.freeRuns.begin(); it != c.freeRuns.end(); ++it) {
    if (it->second < bytes) continue;
    std::uint64_t offset = it->first;
    std::uint64_t rest = it->second - bytes;
    c.freeRuns.erase(it);
    if (rest != 0) c.freeRuns.emplace(offset + bytes, rest);
    return offset;
  }
  if (bytes > kCageBytes - c.bump) return 0;
  std::uint64_t offset = c.bump;
  c.bump += bytes;
  return offset;
}

// Gives a run back, merged with free neighbours; a run that reaches the bump offset lowers it.
void putRun(Cage& c, std::uint64_t offset, std::uint64_t bytes) {
  auto next = c.freeRuns.lower_bound(offset);
  if (next != c.freeRuns.end() && next->first == offset + bytes) {
    bytes += next->second;
    next = c.freeRuns.erase(next);
  }
  if (next != c.freeRuns.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == offset) {
      offset = prev->first;
      bytes += prev->second;
      c.freeRuns.erase(prev);
    }
  }
  if (offset + bytes == c.bump)
    c.bump = offset;
  else
    c.freeRuns.emplace(offset, bytes);
}

}  // namespace

void* cageAllocate(std::size_t size) {
  Cage& c = cage();
  std::uint64_t bytes = std::max<std::uint64_t>(size, 1);
  if (bytes > kCageBytes) return nullptr;
  bytes = (bytes + c.page - 1) / c.page * c.page;
  std::lock_guard<std::mutex> hold(c.lock);
  std::uint64_t offset = takeRun(c, bytes);
  if (offset == 0) return nullptr;
  char* run = c.base + offset;
  if (mprotect(run, bytes, PROT_READ | PROT_WRITE) != 0) {
    putRun(c, offset, bytes);
    return nullptr;
  }
  c.inUse.emplace(offset, bytes);
  return run;
}

void cageFree(void* block) {
  if (block == nullptr) return;
  Cage& c = cage();
  std::lock_guard<std::mutex> hold(c.lock);
  auto it = cageContains(block) ? c.inUse.find(static_cast<char*>(block) - c.base) : c.inUse.end();
  if (it == c.inUse.end()) cageFailure("release of a block the cage did not hand out", block);
  std::uint64_t offset = it->first;
  std::uint64_t bytes = it->second;
  c.inUse.erase(it);
  char* run = c.base + offset;
  // Discard the contents first (the pages go back to the system), then close the range again.
  madvise(run, bytes, MADV_DONTNEED);
  mprotect(run, bytes, PROT_NONE);
  putRun(c, offset, bytes);
}

std::uintptr_t cageBase() { return reinterpret_cast<std::uintptr_t>(cage().base); }

bool cageContains(const void* p) {
  auto address = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t base = cageBase();
  return address >= base && address - base < kCageBytes;
}

std::uint32_t cageCompress(const void* p) {
  if (p == nullptr) return 0;
  auto address = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t base = cageBase();
  // The first page is never handed out: an address in it would compress to (or near) null.
  if (address < base + cage().page || address - base >= kCageBytes)
    cageFailure("compression of a pointer outside the cage", p);
  return static_cast<std::uint32_t>(address - base);
}

void* cageDecompress(std::uint32_t compressed) {
  if (compressed == 0) return nullptr;
  return reinterpret_cast<void*>(cageBase() + compressed);
}

#else  // a 32-bit host: addresses already fit

void* cageAllocate(std::size_t size) { return std::malloc(size != 0 ? size : 1); }

void cageFree(void* block) { std::free(block); }

std::uintptr_t cageBase() { return 0; }

bool cageContains(const void*) { return true; }

std::uint32_t cageCompress(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

void* cageDecompress(std::uint32_t compressed) { return reinterpret_cast<void*>(std::uintptr_t{compressed}); }

#endif
