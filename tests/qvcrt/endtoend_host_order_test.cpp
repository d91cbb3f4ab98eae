// The stand-in programs served end to end, the simulated coprocessor in the host's byte order.
constexpr int kDefaultEndianess = 1;
#include "endtoend_cases.h"
