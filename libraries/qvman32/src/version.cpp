// The library's version numbers.
#include "qvman32/status.h"

// Each getter returns a constant. The two strings repeat the same numbers, so changing one number
// means changing the strings to match.
int verGetFileMajorVersion() { return 6; }
int verGetFileMinorVersion() { return 3; }
int verGetFileBuildVersion() { return 8; }
int verGetProductMajorVersion() { return 6; }
int verGetProductMinorVersion() { return 3; }
const char* verGetFileVersionString() { return "6.3.8"; }
const char* verGetProductVersionString() { return "KSX 4.1 SP 1: v6.3.8"; }
