// The standard hash, equality and ordering functions that clients hand to tables and sorts.
#pragma once

#include "libstd/types.h"

using Lib_HashFunc = Int (*)(Pointer key);
using Lib_EqualFunc = Bool (*)(Pointer stored, Pointer probe);
using Lib_LessEqFunc = Bool (*)(Pointer a, Pointer b);

Int stdIntHash(Pointer x);         // x XOR (x >> 16), sign-extending, on the 32-bit integer
Int stdAddressHash(Pointer x);     // (x >> 4) XOR (x >> 20), sign-extending, on the address
Int stdStringHash(Pointer s);      // see stdfuncs.cpp: the sign-extending form of the classic hash
Int stdSourcePosHash(Pointer p);   // the position's line

Bool stdIntEqual(Pointer a, Pointer b);
Bool stdAddressEqual(Pointer a, Pointer b);
Bool stdStringEqual(Pointer a, Pointer b);
Bool stdSourcePosEqual(Pointer a, Pointer b);

Bool stdIntLessEq(Pointer a, Pointer b);      // signed 32-bit
Bool stdAddressLessEq(Pointer a, Pointer b);  // unsigned
Bool stdStringLessEq(Pointer a, Pointer b);
Bool stdSourcePosLessEq(Pointer a, Pointer b);

void stdNullFunc();
