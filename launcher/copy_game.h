// The scratch copy of the game.
#pragma once

#include <string>

namespace launcher {

// Copies source to destination in 1024-byte chunks. The destination is removed first and created
// anew without following a symbolic link (mode 0644), since it lives in a world-writable folder.
// Returns true on success; false when the source cannot be opened, the destination cannot be
// created, or a read or write fails or falls short (a partial copy is removed).
bool copyGame(const std::string& source, const std::string& destination);

}  // namespace launcher
