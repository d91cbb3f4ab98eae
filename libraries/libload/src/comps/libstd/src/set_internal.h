// Between the set operations (set.cpp) and the set algebra (setalgebra.cpp).
#pragma once

#include <cstdint>

#include "libstd/set.h"

// A new set with equal stored as given (null stays null) and the smallest power-of-two bucket
// count not below size; more than 2^30 buckets is the check-with-message "Unclassified problem".
Lib_Set newSet(Lib_EqualFunc equal, Lib_HashFunc hash, std::int64_t size);
