// The standard hash, equality and ordering functions, source positions included.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "libstd/report.h"
#include "libstd/stdfuncs.h"

namespace {

// A 32-bit pointer size marks the device build. The address-hash rows below choose their expected
// value by it.
constexpr bool kDevice = sizeof(void*) == 4;

// Builds a Pointer from a raw unsigned number, so an address such as 0x80000010 keeps its bits as
// given. intToPointer is used where a signed Int is meant.
Pointer word(std::uintptr_t value) { return reinterpret_cast<Pointer>(value); }

TEST(StdFuncsTest, IntegerAndAddressHashes) {
  const struct {
    Int value;
    // Every expected value here equals x ^ (x >> 16) with an arithmetic shift. For 0x12345678 that
    // is 0x12345678 ^ 0x1234 = 0x1234444C. For -1 the shift keeps -1, so the hash is 0. For
    // INT_MIN, 0x80000000 ^ 0xFFFF8000 gives 0x7FFF8000.
    Int hash;
  } ints[] = {{0, 0}, {1, 1}, {0x10000, 0x10001}, {-1, 0}, {0x12345678, 0x1234444C}, {INT_MIN, 0x7FFF8000}};
  for (const auto& row : ints) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(stdIntHash(intToPointer(row.value)), row.hash);
  }
  // The shifts sign-extend the address as the machine word holds it: an address with the top bit
  // of 32 set hashes differently on the device than the same number on a 64-bit host.
  const struct {
    std::uintptr_t address;
    UInt device, host;
  } addresses[] = {{0x1000, 0x100, 0x100}, {0x12345678, 0x01234444, 0x01234444}, {0x80000010, 0x07FFF801, 0x08000801}};
  for (const auto& row : addresses) {
    SCOPED_TRACE(row.address);
    // The result is cut to UInt, so the host and device values compare as 32-bit numbers.
    EXPECT_EQ(static_cast<UInt>(stdAddressHash(word(row.address))), kDevice ? row.device : row.host);
  }
}

TEST(StdFuncsTest, StringHashFoldsTheTopNibbleArithmetically) {
  const struct {
    const char* text;
    // The expected values are signed Int. For long texts the top bit can be set, and the expected
    // value then differs from an unsigned fold.
    Int hash;
  } rows[] = {
      {"", 0},
      {"abc", (97 * 16 + 98) * 16 + 99},
      {"abcdefgh", 144358056},
      // Long enough for the top bit to be set: the unsigned form of this hash gives 172668419.
      {"segment_table_of_symbols", 179598595},
      // Bytes above 127 count as negative.
      {"\xff", static_cast<Int>(0xF000000Fu)},
      {"\x80" "abc", 485251},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // The string hash takes a non-const char pointer, so the literal is cast. The hash is expected
    // only to read the text.
    EXPECT_EQ(stdStringHash(const_cast<char*>(row.text)), row.hash);
  }
}

TEST(StdFuncsTest, EqualityAndOrder) {
  char a1[] = "apple";
  char a2[] = "apple";
  char b[] = "banana";
  const struct {
    const char* name;
    // Each row carries the function under test, so one loop checks integer, address and string
    // equality and order alike.
    Bool (*function)(Pointer, Pointer);
    Pointer x, y;
    Bool result;
  } rows[] = {
      {"int equal", stdIntEqual, intToPointer(-7), intToPointer(-7), 1},
      {"int equal, different", stdIntEqual, intToPointer(7), intToPointer(-7), 0},
      {"address equal", stdAddressEqual, a1, a1, 1},
      {"address equal, same text elsewhere", stdAddressEqual, a1, a2, 0},
      {"string equal", stdStringEqual, a1, a2, 1},
      {"string equal, different", stdStringEqual, a1, b, 0},
      {"int less-eq, negative first", stdIntLessEq, intToPointer(-1), intToPointer(0), 1},
      {"int less-eq, negative second", stdIntLessEq, intToPointer(0), intToPointer(-1), 0},
      {"int less-eq, equal", stdIntLessEq, intToPointer(5), intToPointer(5), 1},
      {"address less-eq is unsigned", stdAddressLessEq, intToPointer(-16), word(0x10), 0},
      {"address less-eq", stdAddressLessEq, word(0x10), intToPointer(-16), 1},
      {"string less-eq", stdStringLessEq, a1, b, 1},
      {"string less-eq, equal texts", stdStringLessEq, a2, a1, 1},
      {"string less-eq, greater", stdStringLessEq, b, a1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.function(row.x, row.y), row.result);
  }
  // Called only to show it returns. It has no result to check.
  stdNullFunc();
}

// Depth is derived from the parent: a record without a parent has depth 0, and deep1 built on inc1
// gets depth 1. Column, kind and sequence default to 0.
Lib_SourcePosRecord position(const char* file, Int line, Int column = 0, Int kind = 0,
                             Lib_SourcePosRecord* parent = nullptr, Int sequence = 0) {
  return {file, line, column, kind, parent != nullptr ? parent->depth + 1 : 0, parent, sequence};
}

TEST(StdFuncsTest, SourcePositionEquality) {
  char mainFile[] = "main.c";
  char mainCopy[] = "main.c";
  char header[] = "defs.h";
  Lib_SourcePosRecord empty1 = position(nullptr, 0), empty2 = position(nullptr, 0);
  Lib_SourcePosRecord inc1 = position(mainFile, 3), inc2 = position(mainCopy, 3), inc3 = position(mainFile, 4);
  Lib_SourcePosRecord deep1 = position(header, 9, 2, 0, &inc1), deep2 = position(header, 9, 2, 0, &inc2);
  Lib_SourcePosRecord deep3 = position(header, 9, 2, 0, &inc3);
  Lib_SourcePosRecord top = position(header, 9, 2);
  Lib_SourcePosRecord here = position(mainFile, 10, 4, 0), sameText = position(mainCopy, 10, 4, 0);
  Lib_SourcePosRecord otherColumn = position(mainFile, 10, 5), otherKind = position(mainFile, 10, 4, 2);
  Lib_SourcePosRecord noFile = position(nullptr, 10, 4);
  const struct {
    const char* name;
    Lib_SourcePos a, b;
    Bool equal;
  } rows[] = {
      {"two empty positions", &empty1, &empty2, 1},
      {"the same record", &here, &here, 1},
      {"one null", &here, nullptr, 0},
      {"both null", nullptr, nullptr, 1},
      {"equal texts in two copies", &here, &sameText, 1},
      {"another column", &here, &otherColumn, 0},
      {"another kind", &here, &otherKind, 0},
      {"a file against none", &here, &noFile, 0},
      {"equal parents in two records", &deep1, &deep2, 1},
      {"parents on other lines", &deep1, &deep3, 0},
      {"a parent against none", &deep1, &top, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(stdSourcePosEqual(row.a, row.b), row.equal);
    // Each row is checked both ways round, so equality must be symmetric, null operands included.
    EXPECT_EQ(stdSourcePosEqual(row.b, row.a), row.equal);
  }
  EXPECT_EQ(stdSourcePosHash(&here), 10);
}

TEST(StdFuncsTest, SourcePositionOrder) {
  char mainFile[] = "main.c";
  char header[] = "defs.h";
  // The last argument is a creation sequence. It increases down the list, so rows can test whether
  // creation order or line decides.
  Lib_SourcePosRecord include3 = position(mainFile, 3, 1, 3, nullptr, 0);
  Lib_SourcePosRecord include7 = position(mainFile, 7, 1, 3, nullptr, 1);
  Lib_SourcePosRecord inFirst20 = position(header, 20, 1, 0, &include3, 2);
  Lib_SourcePosRecord inFirst5 = position(header, 5, 1, 0, &include3, 3);
  Lib_SourcePosRecord inSecond1 = position(header, 1, 1, 0, &include7, 4);
  Lib_SourcePosRecord mainLine5 = position(mainFile, 5, 1, 0, nullptr, 5);
  Lib_SourcePosRecord mainLine5Later = position(mainFile, 5, 9, 2, nullptr, 6);
  Lib_SourcePosRecord mainLine2 = position(mainFile, 2, 1, 0, nullptr, 7);
  const struct {
    const char* name;
    Lib_SourcePos a, b;
    Bool lessEq;
  } rows[] = {
      {"same line, created first", &mainLine5, &mainLine5Later, 1},
      {"same line, created later", &mainLine5Later, &mainLine5, 0},
      {"lower line created later", &mainLine2, &mainLine5, 1},
      {"higher line created first", &mainLine5, &mainLine2, 0},
      {"same include, by line", &inFirst5, &inFirst20, 1},
      {"same include, by line, reversed", &inFirst20, &inFirst5, 0},
      {"earlier include wins over its lines", &inFirst20, &inSecond1, 1},
      {"later include", &inSecond1, &inFirst20, 0},
      {"include at line 3 before main line 5", &inFirst20, &mainLine5, 1},
      {"include at line 7 after main line 5", &inSecond1, &mainLine5, 0},
      {"main line 5 before include at line 7", &mainLine5, &inSecond1, 1},
      {"include at line 3 against the include position itself", &inFirst20, &include3, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(stdSourcePosLessEq(row.a, row.b), row.lessEq);
  }
}

}  // namespace
