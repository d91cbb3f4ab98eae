// The fixed numbers of the flat object format as the builder and the decoder use them: sizes,
// the enumerations with their name tables, and the packing of references.
//
// A flat object is a 152-byte header, a table of 32-byte section descriptors, a pool of section
// names and the section contents. System sections hold arrays of fixed-size records that point at
// each other through packed references: lifetime << 24 | byte offset inside the system section of
// the kind the field names.
#pragma once

#include <cstdint>
#include <string_view>

namespace objb {

constexpr std::uint32_t kHeaderSize = 152;
constexpr std::uint32_t kDescriptorSize = 32;
constexpr std::uint32_t kVersion = 219;
constexpr std::uint32_t kMagic = 0x3C46F37A;
constexpr std::uint32_t kMaxPackedOffset = 0xFFFFFF;

// Kinds of system section, in the numbering of the descriptor's system_id byte.
// clang-format off
enum class Kind : std::uint8_t {
  Sctr, Sctr_Src, Sym, Sect, Ext_Mod, String, SUnit, Sctr_Dest,
  Sym_Ref, Mrkr_Ref, JTab_Ref, FromDef_Ref, DefDef_Ref
};
constexpr unsigned kKinds = 13;

// Values of the one-byte enumerations. The fields that hold them are plain bytes, so a test can
// store a value outside the list.
enum ModuleType : std::uint8_t {
  ObjectSegment, BootSegment, DynBootSegment, AppSegment, DllSegment, Archive
};
enum Endian : std::uint8_t { BigEndian, LittleEndian };
enum Lifetime : std::uint8_t {
  Null, Unused, Admin, ObjConstr, Obj, StrLoad, Load, DynLoad, Perm, Sys
};
constexpr unsigned kLifetimes = 10;
enum SymbolScope : std::uint8_t { LocalScope, GlobalScope, DynamicScope };
enum SymbolType : std::uint8_t { UnresolvedSymbol, CommonSymbol, AbsoluteSymbol, RelativeSymbol };
enum Caching : std::uint8_t { Cached, Uncached, CacheLocked };
// clang-format on

// Bits of a descriptor's flags word that the file carries as they are.
constexpr std::uint32_t kAttr0 = 0x1, kAttr1 = 0x2, kAttr2 = 0x4, kAttr6 = 0x40, kAttr7 = 0x80;

// A name table: names[value] for value < count.
struct EnumTable {
  const char* const* names;
  unsigned count;
  const char* name(unsigned value) const { return value < count ? names[value] : nullptr; }
  // The value of a name; -1 when the table has no such name.
  int find(std::string_view text) const;
};

extern const EnumTable kModuleTypeNames;
extern const EnumTable kEndianNames;
extern const EnumTable kLifetimeNames;
extern const EnumTable kScopeNames;
extern const EnumTable kSymbolTypeNames;
extern const EnumTable kKindNames;
extern const EnumTable kCachingNames;

// Size of one record of a fixed-size kind; 0 for Sect and for the kinds whose records vary in
// length (String: a name and its NUL; Sctr_Src: 4 per mask; Sctr_Dest: 2 per byte position).
std::uint32_t recordSize(Kind kind);

constexpr std::uint32_t packRef(std::uint32_t lifetime, std::uint32_t offset) {
  return lifetime << 24 | (offset & kMaxPackedOffset);
}
constexpr std::uint32_t refLifetime(std::uint32_t packed) { return packed >> 24; }
constexpr std::uint32_t refOffset(std::uint32_t packed) { return packed & kMaxPackedOffset; }

// The machine word: architecture number, code shuffle variant (1 selects the 512-bit shuffle),
// and sixteen bits nobody reads.
constexpr std::uint32_t machineWord(std::uint8_t architecture, std::uint8_t shuffleVariant,
                                    std::uint16_t high = 0) {
  return std::uint32_t(high) << 16 | std::uint32_t(shuffleVariant) << 8 | architecture;
}

}  // namespace objb
