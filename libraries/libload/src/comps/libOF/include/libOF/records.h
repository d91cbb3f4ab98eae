// The records of the system sections, as stored and, after unpacking, in memory.
//
// Unpacking keeps every record's layout: byte order is converted and packed references and
// section offsets are rewritten in place into host addresses (HostAddr fields). An "offset in a
// section" becomes the section's data address plus the offset, computed in 32 bits, so that
// offset - data gives the plain offset back whatever data holds.
#pragma once

#include <cstdint>

#include "libOF/objrepr.h"

struct ObjRepr_Scatter;
struct ObjRepr_External_Module;

struct ObjRepr_Symbol {
  objrepr::HostAddr<char> name;  //  0 ref String
  std::uint8_t scope;            //  4 SymbolScope
  std::uint8_t type;             //  5 SymbolType
  objrepr::U16 unused6;          //  6
  union {                        //  8, by type:
    std::uint8_t download_parameter;              // UnresolvedSymbol: nonzero for a parameter
    objrepr::U32 value;                           // AbsoluteSymbol: the value
    objrepr::HostAddr<ObjRepr_Section> section;   // RelativeSymbol: ref Sect
  };
  objrepr::U32 offset;           // 12 RelativeSymbol: offset in section
};
static_assert(sizeof(ObjRepr_Symbol) == 16);

// One piece of a scatter: where the bits of its mask go in the bytes at the patched location.
struct ObjRepr_ScatterDest {
  std::int8_t byte;
  std::int8_t shift;
};
static_assert(sizeof(ObjRepr_ScatterDest) == 2);

struct ObjRepr_Scatter {
  objrepr::HostAddr<objrepr::U32> source;      // 0 ref Sctr_Src: the first mask
  objrepr::HostAddr<ObjRepr_ScatterDest> dest;  // 4 ref Sctr_Dest: the first byte position
};
static_assert(sizeof(ObjRepr_Scatter) == 8);

struct ObjRepr_External_Module {
  objrepr::HostAddr<char> name;  //  0 ref String
  objrepr::U32 unused4;          //  4
  std::uint8_t unused8[2];       //  8
  objrepr::U16 unused10;         // 10
  std::uint8_t unused12[12];     // 12
};
static_assert(sizeof(ObjRepr_External_Module) == 24);

struct ObjRepr_Section_Unit {
  objrepr::HostAddr<ObjRepr_Section> section;  //  0 ref Sect
  objrepr::U32 data;                           //  4 offset in section
  objrepr::U32 unused8;                        //  8
  objrepr::U16 unused12;                       // 12
  std::uint8_t unused14[2];                    // 14
};
static_assert(sizeof(ObjRepr_Section_Unit) == 16);

struct ObjRepr_Symbol_Reference {
  objrepr::HostAddr<ObjRepr_Scatter> scatter;  //  0 ref Sctr
  objrepr::HostAddr<ObjRepr_Section> section;  //  4 ref Sect: holds the patched word
  objrepr::U32 location;                       //  8 offset in section
  objrepr::HostAddr<ObjRepr_Symbol> symbol;    // 12 ref Sym
  objrepr::U32 addend;                         // 16
};
static_assert(sizeof(ObjRepr_Symbol_Reference) == 20);

struct ObjRepr_Marker_Reference {
  objrepr::HostAddr<ObjRepr_Scatter> scatter;         //  0 ref Sctr
  objrepr::HostAddr<ObjRepr_Section> section;         //  4 ref Sect: holds the patched word
  objrepr::U32 location;                              //  8 offset in section
  objrepr::HostAddr<ObjRepr_Section> target_section;  // 12 ref Sect: holds the marker
  objrepr::U32 target;                                // 16 offset in target_section
};
static_assert(sizeof(ObjRepr_Marker_Reference) == 20);

struct ObjRepr_JTab_Reference {
  objrepr::HostAddr<ObjRepr_Scatter> scatter;          //  0 ref Sctr
  objrepr::HostAddr<ObjRepr_Section> section;          //  4 ref Sect
  objrepr::U32 location;                               //  8 offset in section
  objrepr::HostAddr<ObjRepr_External_Module> module;   // 12 ref Ext_Mod
  objrepr::U32 unused16;                               // 16
  objrepr::U32 unused20;                               // 20
};
static_assert(sizeof(ObjRepr_JTab_Reference) == 24);

struct ObjRepr_FromDefault_Reference {
  objrepr::HostAddr<ObjRepr_Scatter> scatter;         //  0 ref Sctr
  objrepr::U32 location;                              //  4 offset in the default section
  objrepr::HostAddr<ObjRepr_Section> target_section;  //  8 ref Sect
  objrepr::U32 target;                                // 12 offset in target_section
};
static_assert(sizeof(ObjRepr_FromDefault_Reference) == 16);

struct ObjRepr_DefaultToDefault_Reference {
  objrepr::HostAddr<ObjRepr_Scatter> scatter;  // 0 ref Sctr
  objrepr::U32 location;                       // 4 offset in the default section
  objrepr::U32 target;                         // 8 offset in the default section
};
static_assert(sizeof(ObjRepr_DefaultToDefault_Reference) == 12);

// The size of one record of a kind of system section (1 for names, which have no fixed size).
constexpr std::uint32_t ObjRepr_record_size(int kind) {
  switch (kind) {
    case Sctr: return 8;
    case Sctr_Src: return 4;
    case Sym: return 16;
    case Sect: return 32;
    case Ext_Mod: return 24;
    case SUnit: return 16;
    case Sctr_Dest: return 2;
    case Sym_Ref: return 20;
    case Mrkr_Ref: return 20;
    case JTab_Ref: return 24;
    case FromDef_Ref: return 16;
    case DefDef_Ref: return 12;
    default: return 1;
  }
}
