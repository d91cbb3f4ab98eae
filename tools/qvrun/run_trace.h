// The remote-call trace of the runner: with QV_TRACE=1 in the environment, one line per served
// request on standard error, in the spirit of strace: the request's name, its decoded arguments
// (paths and short strings shown, buffers by address and length), the result, the error number
// when it failed, and the time it took. The trace only reads the block after it was served; it
// never changes what is served.
#pragma once

#include <cstdint>
#include <string>

#include "qvcrt/rpcserv.h"

namespace runtrace {

// Installs the trace when QV_TRACE is 1.
void installFromEnvironment();

// The line for one served request (without the newline). Exposed for tests.
std::string describe(const RPCServ_TraceRecord& record);

}  // namespace runtrace
