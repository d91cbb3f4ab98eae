// Scatter conversion between the plain and the shuffled code layout.
//
// A scatter made for a word in the plain layout is converted into one that writes the same value
// into the same word of the shuffled layout (and back), one single-bit piece per value bit. Each
// distinct scatter and position modulo 32 is converted once: conversions are kept in a cache
// mapping that the caller owns (created on first use; one cache serves one direction).
#pragma once

#include <cstdint>

#include "libOF/records.h"
#include "libstd/mapping.h"

ObjRepr_Scatter* ScatShuf_shuffle(const ObjRepr_Scatter* scatter, std::uint32_t offset, Lib_Mapping* cache);
ObjRepr_Scatter* ScatShuf_unshuffle(const ObjRepr_Scatter* scatter, std::uint32_t offset, Lib_Mapping* cache);
