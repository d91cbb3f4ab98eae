// A counting semaphore that belongs to one incarnation of a driver object.
//
// Events and synchronisation objects are signalled from signal handlers (the runner passes an
// interrupt on to the coprocessor program that way), so their signal path takes no lock: one 32-bit
// atomic word holds the object's generation in its upper 16 bits and the count of pending signals in
// its lower 16 bits, and sleepers wait on that word with a futex. A handle carries the generation it
// was issued with; every operation compares it with the word, so a handle of a deleted object (or
// of an earlier object in the same slot) is refused, and deleting an object wakes its sleepers,
// who then see the generation change. Generation 0 marks a slot that holds no object.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

namespace qvsim {

class GatedCounter {
 public:
  enum class WaitResult { Taken, Closed, TimedOut };

  // Makes the word belong to an object of the given generation (nonzero), with no pending signal.
  void open(std::uint16_t generation);
  // Ends the object: the word goes back to generation 0 and every sleeper wakes.
  void close();

  // Adds one signal and wakes one sleeper. False when the generation does not match (the object
  // is gone). The count saturates at 0xFFFF. Async-signal-safe: atomics and one futex call.
  bool signal(std::uint16_t generation);

  // Takes one signal, sleeping while there is none. With a timeout, gives up after about that long.
  // Closed when the object is (or becomes) gone. Interrupted sleeps are resumed.
  WaitResult wait(std::uint16_t generation, const std::timespec* timeout = nullptr);

  // Takes one signal if one is pending.
  bool tryTake(std::uint16_t generation);

  // Wakes every sleeper without changing anything, so that each looks at its own reasons to stop.
  // A sleeper that was about to sleep may miss it: such waits use a timeout.
  void wake();

  bool isOpen(std::uint16_t generation) const { return (word_.load() >> 16) == generation; }

 private:
  std::atomic<std::uint32_t> word_{0};
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free,
              "the signal path of events and synchronisation objects must not take a lock");

}  // namespace qvsim
