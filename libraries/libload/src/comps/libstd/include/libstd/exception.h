// The exception protocol of the loader libraries.
//
// A fatal report raises the address of its message descriptor (or, inside the set algebra, a private
// tag) to the innermost protected block. Protected blocks are C++ try blocks with a depth count: a
// raise while no protected block is active prints the last fatal report and ends the process with
// status 255. A block that catches a raise sees the value in ___expRaisedExcep___ after the outer
// handler state has been restored, and may handle it or re-raise it outwards.
#pragma once

#include <utility>

// The value being raised (a descriptor address or a private tag).
extern const void* ___expRaisedExcep___;

// How many protected blocks are active on this thread of control (0 = none).
extern int ___expHandlerDepth___;

// What travels through the C++ unwinder; the value is also in ___expRaisedExcep___.
struct Lib_Raise {
  const void* value;
};

// Raises value. Never returns.
[[noreturn]] void expRaise(const void* value);

// Raises ___expRaisedExcep___ again, to the next block outwards.
[[noreturn]] void expReraise();

// Runs body as a protected block. Returns true when it completed, false when something was raised
// inside it (the value is in ___expRaisedExcep___); the block is no longer active either way.
template <typename Body>
bool expProtect(Body&& body) {
  struct Depth {
    Depth() { ++___expHandlerDepth___; }
    ~Depth() { --___expHandlerDepth___; }
  };
  try {
    Depth depth;
    std::forward<Body>(body)();
  } catch (const Lib_Raise&) {
    return false;
  }
  return true;
}
