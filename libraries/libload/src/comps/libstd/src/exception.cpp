// Raising values to protected blocks.
//
// Protected blocks themselves are the template expProtect in exception.h: a C++ try block plus a
// depth count, whose destructor has restored the outer count by the time the handler sees the value.
// Raising throws Lib_Raise when a block is active. When none is, the raise can only end the process:
// the reporter prints the last fatal report (queued, so it appears among the other messages at exit)
// and the process exits with status 255.
#include "libstd/exception.h"

#include "report_internal.h"

const void* ___expRaisedExcep___ = nullptr;
int ___expHandlerDepth___ = 0;

void expRaise(const void* value) {
  ___expRaisedExcep___ = value;
  if (___expHandlerDepth___ > 0) throw Lib_Raise{value};
  repUnhandledRaise();
}

void expReraise() { expRaise(___expRaisedExcep___); }
