// The system path prefix.
//
// Every fixed absolute path a program of this system uses (the configuration file, the device nodes,
// the framebuffer device, the scratch copy of the game, the paths of the programs it starts) is
// formed here, with the value of the environment variable QV_SYSROOT in front of it. The variable is
// empty on the device, so the paths are the literal ones; a development machine or a test points it
// at a folder that holds stand-ins. /proc is never prefixed: callers do not pass it here.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The prefix: the value of QV_SYSROOT, or "" when it is unset. A trailing '/' is dropped, so
// "/tmp/root/" and "/tmp/root" give the same paths.
std::string sysroot();

// The prefix followed by absolutePath, which starts with '/'.
std::string sysPath(std::string_view absolutePath);

}  // namespace qv
