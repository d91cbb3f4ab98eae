// Name tables of the enumerations and the record sizes.
#include "objbuilder/format.h"

#include <iterator>

namespace objb {
namespace {

// The index of each name is the value it stands for. EnumTable::find returns that index, and the
// name lookups in object.cpp and write.cpp index by the enumeration value, so reordering an array
// renumbers its names.
const char* const kModuleTypes[] = {"ObjectSegment", "BootSegment", "DynBootSegment",
                                    "AppSegment",    "DllSegment",  "Archive"};
const char* const kEndians[] = {"BigEndian", "LittleEndian"};
const char* const kLifetimes_[] = {"Null",    "Unused", "Admin",   "ObjConstr", "Obj",
                                   "StrLoad", "Load",   "DynLoad", "Perm",      "Sys"};
const char* const kScopes[] = {"LocalScope", "GlobalScope", "DynamicScope"};
const char* const kSymbolTypes[] = {"UnresolvedSymbol", "CommonSymbol", "AbsoluteSymbol",
                                    "RelativeSymbol"};
const char* const kKinds_[] = {"Sctr",     "Sctr_Src",    "Sym",       "Sect",    "Ext_Mod",
                               "String",   "SUnit",       "Sctr_Dest", "Sym_Ref", "Mrkr_Ref",
                               "JTab_Ref", "FromDef_Ref", "DefDef_Ref"};
const char* const kCachings[] = {"Cached", "Uncached", "CacheLocked"};

// N comes from the array's own type, so each table's count always equals its number of names.
template <std::size_t N>
constexpr EnumTable table(const char* const (&names)[N]) {
  return {names, static_cast<unsigned>(N)};
}

}  // namespace

const EnumTable kModuleTypeNames = table(kModuleTypes);
const EnumTable kEndianNames = table(kEndians);
const EnumTable kLifetimeNames = table(kLifetimes_);
const EnumTable kScopeNames = table(kScopes);
const EnumTable kSymbolTypeNames = table(kSymbolTypes);
const EnumTable kKindNames = table(kKinds_);
const EnumTable kCachingNames = table(kCachings);

// Only the lifetime and kind arrays are checked against their count constants; a name missing from
// either array stops the build.
static_assert(std::size(kLifetimes_) == kLifetimes && std::size(kKinds_) == kKinds);

// Linear, exact, case-sensitive search in which the first match wins. For example, find("Sym") on
// kKindNames gives 2, and text that matches no name gives -1.
int EnumTable::find(std::string_view text) const {
  for (unsigned i = 0; i < count; ++i)
    if (text == names[i]) return static_cast<int>(i);
  return -1;
}

// Fixed byte length of one record of each kind. Sect, Sctr_Src, String and Sctr_Dest fall to the
// default of 0.
std::uint32_t recordSize(Kind kind) {
  switch (kind) {
    case Kind::Sctr:
      return 8;
    case Kind::Sym:
      return 16;
    case Kind::Ext_Mod:
      return 24;
    case Kind::SUnit:
      return 16;
    case Kind::Sym_Ref:
      return 20;
    case Kind::Mrkr_Ref:
      return 20;
    case Kind::JTab_Ref:
      return 24;
    case Kind::FromDef_Ref:
      return 16;
    case Kind::DefDef_Ref:
      return 12;
    default:
      return 0;
  }
}

}  // namespace objb
