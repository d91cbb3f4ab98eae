// The standard hash, equality and ordering functions.
//
// Integers travel in Pointer as sign-extended 32-bit values and are compared as such; addresses are
// compared as whole words, so that two distinct addresses never look equal on a 64-bit host.
#include "libstd/stdfuncs.h"

#include <cstdint>
#include <cstring>

#include "libstd/report.h"

namespace {

Lib_SourcePos pos(Pointer p) { return static_cast<Lib_SourcePos>(p); }

// Identical pointers count as equal texts; a null file equals only a null file.
bool sameFile(const char* a, const char* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return std::strcmp(a, b) == 0;
}

// The position test of stdSourcePosEqual, with or without kind and column.
bool positionsEqual(Lib_SourcePos a, Lib_SourcePos b, bool lineOnly) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  if (a->line != b->line) return false;
  if (!lineOnly && (a->kind != b->kind || a->column != b->column)) return false;
  if (!sameFile(a->file, b->file)) return false;
  return a->parent == b->parent || stdSourcePosEqual(a->parent, b->parent);
}

// The same place in the same chain of inclusions, whatever the kind and column.
bool same_location(Lib_SourcePos a, Lib_SourcePos b) { return positionsEqual(a, b, true); }

}  // namespace

Int stdIntHash(Pointer x) {
  Int v = pointerToInt(x);
  return v ^ (v >> 16);
}

Int stdAddressHash(Pointer x) {
  auto v = reinterpret_cast<std::intptr_t>(x);
  return static_cast<Int>(static_cast<UInt>((v >> 4) ^ (v >> 20)));
}

// The classic shift-and-fold string hash, except that the fold shifts the top nibble arithmetically:
// when the top bit is set, bits 4 to 31 are flipped and the top four bits stay set.
Int stdStringHash(Pointer s) {
  UInt h = 0;
  for (auto* p = static_cast<const signed char*>(s); *p != 0; ++p) {
    h = h * 16 + static_cast<UInt>(static_cast<Int>(*p));
    UInt g = h & 0xF0000000u;
    if (g != 0) {
      h ^= static_cast<UInt>(static_cast<Int>(g) >> 24);
      h ^= g;
    }
  }
  return static_cast<Int>(h);
}

Int stdSourcePosHash(Pointer p) { return pos(p)->line; }

Bool stdIntEqual(Pointer a, Pointer b) { return pointerToInt(a) == pointerToInt(b) ? 1 : 0; }

Bool stdAddressEqual(Pointer a, Pointer b) { return a == b ? 1 : 0; }

Bool stdStringEqual(Pointer a, Pointer b) {
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0 ? 1 : 0;
}

Bool stdSourcePosEqual(Pointer a, Pointer b) { return positionsEqual(pos(a), pos(b), false) ? 1 : 0; }

Bool stdIntLessEq(Pointer a, Pointer b) { return pointerToInt(a) <= pointerToInt(b) ? 1 : 0; }

Bool stdAddressLessEq(Pointer a, Pointer b) {
  return reinterpret_cast<std::uintptr_t>(a) <= reinterpret_cast<std::uintptr_t>(b) ? 1 : 0;
}

Bool stdStringLessEq(Pointer a, Pointer b) {
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) <= 0 ? 1 : 0;
}

// Positions are compared where their inclusion chains meet: both are lifted to the same depth and
// then to the children of their common location. Within one location the order of creation
// decides, otherwise the line.
Bool stdSourcePosLessEq(Pointer pa, Pointer pb) {
  Lib_SourcePos a = pos(pa);
  Lib_SourcePos b = pos(pb);
  Int sa = a->sequence;
  Int sb = b->sequence;
  while (a->depth > b->depth) a = a->parent;
  while (b->depth > a->depth) b = b->parent;
  while (!same_location(a->parent, b->parent)) {
    a = a->parent;
    b = b->parent;
  }
  if (same_location(a, b)) return sa <= sb ? 1 : 0;
  return a->line <= b->line ? 1 : 0;
}

void stdNullFunc() {}
