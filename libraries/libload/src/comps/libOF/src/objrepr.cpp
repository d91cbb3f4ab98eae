// Name tables of the object file's enumerations, and the caching conversions.
#include "libOF/objrepr.h"

#include <cstdio>

// The name tables are indexed by enumeration values, as the section name builder below does, so
// each table's order has to follow its enumeration.
const char* const ObjRepr_Module_Type[6] = {"ObjectSegment", "BootSegment", "DynBootSegment",
                                            "AppSegment",    "DllSegment",  "Archive"};
const char* const ObjRepr_Endian[2] = {"BigEndian", "LittleEndian"};
const char* const ObjRepr_Binding_Time[2] = {"Immediate", "Deferred"};
const char* const ObjRepr_Section_Lifetime[kNrOfLifetimes] = {
    "Null", "Unused", "Admin", "ObjConstr", "Obj", "StrLoad", "Load", "DynLoad", "Perm", "Sys"};
const char* const ObjRepr_Symbol_Scope[3] = {"LocalScope", "GlobalScope", "DynamicScope"};
const char* const ObjRepr_Symbol_Type[4] = {"UnresolvedSymbol", "CommonSymbol", "AbsoluteSymbol",
                                            "RelativeSymbol"};
const char* const ObjRepr_System_Section_Id[kNrOfSystemSectionIds] = {
    "Sctr", "Sctr_Src", "Sym", "Sect", "Ext_Mod", "String", "SUnit",
    "Sctr_Dest", "Sym_Ref", "Mrkr_Ref", "JTab_Ref", "FromDef_Ref", "DefDef_Ref"};
const char* const ObjRepr_Caching_Property[3] = {"Cached", "Uncached", "CacheLocked"};

// Maps a caching property to its section flag bits; Cached maps to no bits, so it and any value
// outside the enumeration give 0.
std::uint32_t ObjRepr_cachingFlags(CachingProperty caching) {
  switch (caching) {
    case Uncached: return SECT_UNCACHED;
    case CacheLocked: return SECT_CACHE_LOCKED;
    default: return 0;  // Cached, and bytes that name no property
  }
}

// Only the two caching bits are inspected; when both are set the value falls to the default and
// reads as Cached.
CachingProperty ObjRepr_cachingProp(std::uint32_t flags) {
  switch (flags & (SECT_UNCACHED | SECT_CACHE_LOCKED)) {
    case SECT_UNCACHED: return Uncached;
    case SECT_CACHE_LOCKED: return CacheLocked;
    default: return Cached;
  }
}

// For kind Sym and lifetime Perm this writes "$Sym$Perm$" and returns 10; buffer must hold that
// count plus the terminator.
int ObjRepr_system_section_name(char* buffer, int kind, int lifetime) {
  return std::sprintf(buffer, "$%s$%s$", ObjRepr_System_Section_Id[kind], ObjRepr_Section_Lifetime[lifetime]);
}
