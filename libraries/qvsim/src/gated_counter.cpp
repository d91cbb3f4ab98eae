// The futex-backed counting semaphore of events and synchronisation objects.
#include "gated_counter.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace qvsim {
namespace {

// On a 32-bit host built with a 64-bit time_t, timed waits need the futex call of that width.
#if defined(SYS_futex_time64)
constexpr long kFutexCall = sizeof(std::timespec{}.tv_sec) > sizeof(long) ? SYS_futex_time64 : SYS_futex;
#else
constexpr long kFutexCall = SYS_futex;
#endif

// The futex word is the atomic itself; std::atomic<uint32_t> has the size and alignment of the word.
std::uint32_t* address(std::atomic<std::uint32_t>& word) { return reinterpret_cast<std::uint32_t*>(&word); }

void futexWake(std::atomic<std::uint32_t>& word, int count) {
  const int saved = errno;  // the signal path runs inside signal handlers
  syscall(kFutexCall, address(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
  errno = saved;
}

// Sleeps while the word holds expected, until woken, interrupted or timed out.
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const std::timespec* timeout) {
  syscall(kFutexCall, address(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

constexpr std::uint32_t kCountMask = 0xFFFF;

}  // namespace

void GatedCounter::open(std::uint16_t generation) { word_.store(std::uint32_t(generation) << 16); }

void GatedCounter::close() {
  word_.store(0);
  futexWake(word_, INT_MAX);
}

void GatedCounter::wake() { futexWake(word_, INT_MAX); }

bool GatedCounter::signal(std::uint16_t generation) {
  std::uint32_t w = word_.load();
  for (;;) {
    if ((w >> 16) != generation || generation == 0) return false;
    if ((w & kCountMask) == kCountMask) break;  // saturated: a sleeper is surely due to wake anyway
    if (word_.compare_exchange_weak(w, w + 1)) break;
  }
  futexWake(word_, 1);
  return true;
}

bool GatedCounter::tryTake(std::uint16_t generation) {
  std::uint32_t w = word_.load();
  while ((w >> 16) == generation && generation != 0 && (w & kCountMask) != 0)
    if (word_.compare_exchange_weak(w, w - 1)) return true;
  return false;
}

GatedCounter::WaitResult GatedCounter::wait(std::uint16_t generation, const std::timespec* timeout) {
  // A timed wait sleeps once: the callers that pass a timeout poll a stop flag between waits, so a
  // sleep cut short by a signal or by a wake-up meant for another sleeper merely ends early.
  bool slept = false;
  for (;;) {
    std::uint32_t w = word_.load();
    if ((w >> 16) != generation || generation == 0) return WaitResult::Closed;
    if ((w & kCountMask) != 0) {
      if (word_.compare_exchange_weak(w, w - 1)) return WaitResult::Taken;
      continue;
    }
    if (timeout && slept) return WaitResult::TimedOut;
    futexWait(word_, w, timeout);
    slept = true;
  }
}

}  // namespace qvsim
