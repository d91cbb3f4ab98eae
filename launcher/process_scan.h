// The launcher's look at the process table.
#pragma once

namespace launcher {

// The number of processes whose argument 0 (the program path as started) contains pattern. When
// /proc cannot be opened, the "diropen" perror line goes to standard error and the count is 0.
// Processes that end during the scan are skipped.
int countProcs(const char* pattern);

}  // namespace launcher
