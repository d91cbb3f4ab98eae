// The process table scan: /proc/<pid>/cmdline holds the arguments separated by NUL bytes, so a
// line read from it stops after argument 0.
#include "process_scan.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace launcher {

int countProcs(const char* pattern) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    perror("diropen");
    return 0;
  }
  int matches = 0;
  while (const dirent* entry = readdir(proc)) {
    long pid = strtol(entry->d_name, nullptr, 10);
    if (pid == 0) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    char line[512];
    line[0] = '\0';
    FILE* cmdline = fopen(path, "re");
    if (cmdline == nullptr) continue;
    if (fgets(line, sizeof line, cmdline) == nullptr) line[0] = '\0';
    fclose(cmdline);
    if (strstr(line, pattern) != nullptr) ++matches;
  }
  closedir(proc);
  return matches;
}

}  // namespace launcher
