// The stand-in programs served end to end, the simulated coprocessor in the other byte order (a
// big-endian core on this little-endian host: DefaultEndianess=0).
constexpr int kDefaultEndianess = 0;
#include "endtoend_cases.h"
