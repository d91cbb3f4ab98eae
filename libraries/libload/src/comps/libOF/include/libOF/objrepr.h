// The flat object: the container of the coprocessor's executables and objects.
//
// A file is a 152-byte header, a table of 32-byte section descriptors, a pool of section names and
// the contents of the sections. System sections hold the object's records (records.h) as arrays
// that point at each other through packed references: bits 31..24 a lifetime, bits 23..0 a byte
// offset into the system section of the field's kind and that lifetime.
#pragma once

#include <cstdint>

#include "libOF/fields.h"

enum ModuleType : std::uint8_t {
  ObjectSegment = 0, BootSegment = 1, DynBootSegment = 2, AppSegment = 3, DllSegment = 4, Archive = 5,
};
enum Endian : std::uint8_t { BigEndian = 0, LittleEndian = 1 };
enum BindingTime : std::uint8_t { Immediate = 0, Deferred = 1 };
enum SectionLifetime : std::uint8_t {
  Null = 0, Unused = 1, Admin = 2, ObjConstr = 3, Obj = 4, StrLoad = 5, Load = 6, DynLoad = 7, Perm = 8, Sys = 9,
};
enum SymbolScope : std::uint8_t { LocalScope = 0, GlobalScope = 1, DynamicScope = 2 };
enum SymbolType : std::uint8_t {
  UnresolvedSymbol = 0, CommonSymbol = 1, AbsoluteSymbol = 2, RelativeSymbol = 3,
};
enum SystemSectionId : std::uint8_t {
  Sctr = 0, Sctr_Src = 1, Sym = 2, Sect = 3, Ext_Mod = 4, String = 5, SUnit = 6, Sctr_Dest = 7,
  Sym_Ref = 8, Mrkr_Ref = 9, JTab_Ref = 10, FromDef_Ref = 11, DefDef_Ref = 12,
};
enum CachingProperty : std::uint8_t { Cached = 0, Uncached = 1, CacheLocked = 2 };

constexpr int kNrOfLifetimes = 10;
constexpr int kNrOfSystemSectionIds = 13;

extern const char* const ObjRepr_Module_Type[6];
extern const char* const ObjRepr_Endian[2];
extern const char* const ObjRepr_Binding_Time[2];
extern const char* const ObjRepr_Section_Lifetime[kNrOfLifetimes];
extern const char* const ObjRepr_Symbol_Scope[3];
extern const char* const ObjRepr_Symbol_Type[4];
extern const char* const ObjRepr_System_Section_Id[kNrOfSystemSectionIds];
extern const char* const ObjRepr_Caching_Property[3];

constexpr std::uint32_t kObjMagic = 0x3C46F37A;
constexpr std::uint32_t kObjVersion = 219;
constexpr char kAncientFormatTag[8] = {'K', 'O', 'R', 'U', '_', 'O', 'b', 'j'};

// Section flags. Bits 0, 1, 2, 6 and 7 come from the file; the reader adds the others.
enum : std::uint32_t {
  SECT_ATTR_0 = 0x1,
  SECT_ATTR_1 = 0x2,
  SECT_ATTR_2 = 0x4,
  SECT_HAS_DATA = 0x8,
  SECT_CODE = 0x10,
  SECT_ATTR_5 = 0x20,
  SECT_ATTR_6 = 0x40,
  SECT_ATTR_7 = 0x80,
  SECT_UNCACHED = 0x100,
  SECT_CACHE_LOCKED = 0x200,
  SECT_SHARED = 0x40000000,
};

struct ObjRepr_Section;
struct ObjRepr_Symbol;

struct ObjRepr_Header {
  std::uint8_t module_type;                       //   0 ModuleType
  std::uint8_t file_endian;                       //   1 byte order of the multi-byte fields
  std::uint8_t code_endian;                       //   2 byte order of code and data
  std::uint8_t unused3;                           //   3
  objrepr::HostAddr<ObjRepr_Symbol> header_symbol_1;  // 4 ref Sym
  objrepr::U32 version;                           //   8 must be 219
  objrepr::U32 machine;                           //  12 bits 0..7 architecture, 8..15 shuffle variant
  objrepr::U32 unused16;                          //  16
  objrepr::U32 magic;                             //  20 must be 0x3C46F37A
  std::uint8_t unused24[4];                       //  24
  objrepr::HostAddr<ObjRepr_Section> default_section;       //  28 ref Sect, 0 = none
  objrepr::HostAddr<ObjRepr_Section> segment_list_section;  //  32 ref Sect, 0 = none
  objrepr::HostAddr<ObjRepr_Symbol> header_symbol_2;        //  36 ref Sym
  objrepr::U32 nr_of_sections;                    //  40
  objrepr::U32 section_names_size;                //  44
  objrepr::U32 unused48[4];                       //  48
  objrepr::U16 unused64[2];                       //  64
  objrepr::U32 unused68;                          //  68
  objrepr::U16 unused72;                          //  72
  std::uint8_t unused74[2];                       //  74
  objrepr::U32 unused76;                          //  76
  objrepr::U16 unused80[2];                       //  80
  objrepr::U32 unused84;                          //  84
  std::uint8_t unused88[64];                      //  88
};
static_assert(sizeof(ObjRepr_Header) == 152);

struct ObjRepr_Section {
  objrepr::HostAddr<char> name;            //  0 name length in the pool; then its address
  objrepr::U32 flags;                      //  4
  objrepr::HostAddr<std::uint8_t> data;    //  8 file offset; then the contents' address
  objrepr::U32 size;                       // 12
  objrepr::U16 alignment;                  // 16
  std::uint8_t endian;                     // 18 Endian of the contents
  std::uint8_t has_data;                   // 19
  std::uint8_t lifetime;                   // 20 SectionLifetime
  std::uint8_t is_system;                  // 21
  std::uint8_t is_code;                    // 22
  std::uint8_t caching;                    // 23 CachingProperty
  std::uint8_t unused24;                   // 24
  std::uint8_t is_private;                 // 25
  std::uint8_t attribute_5;                // 26
  std::uint8_t system_id;                  // 27 SystemSectionId
  objrepr::U32 address;                    // 28 address in the coprocessor's memory
};
static_assert(sizeof(ObjRepr_Section) == 32);

// Caching property <-> the caching bits of the flags.
std::uint32_t ObjRepr_cachingFlags(CachingProperty caching);
CachingProperty ObjRepr_cachingProp(std::uint32_t flags);

// Writes "$<kind>$<lifetime>$" into buffer; returns what sprintf returns.
int ObjRepr_system_section_name(char* buffer, int kind, int lifetime);

// The packed reference of a byte offset in the system section of a lifetime.
constexpr std::uint32_t packReference(unsigned lifetime, std::uint32_t offset) {
  return (static_cast<std::uint32_t>(lifetime) << 24) | (offset & 0xFFFFFF);
}
