// What the reader's files share: the refusal of a damaged file, reference decoding, byte order.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libOF/flatobject.h"
#include "libOF/messages.h"

namespace ofreader {

// Refuses the file: the fatal "Invalid object module", which raises.
[[noreturn]] inline void invalidModule() {
  repReport(LdLibMsg_InvalidModule);
  std::abort();  // not reached: fatal reports raise
}

// The host range a packed reference designates.
struct Target {
  std::uint8_t* address;
  std::uint8_t* end;  // end of the system section it lies in
};

// True for the kinds whose records hold host addresses once unpacked. Records of these kinds in the
// lifetimes Null and Sys are never unpacked, so nothing may refer to them.
constexpr bool holdsAddresses(int kind) {
  return kind != Sctr_Src && kind != Sctr_Dest && kind != String && kind != Sect;
}

// Kinds whose records patch section contents.
constexpr bool isRelocation(int kind) {
  return kind == Sym_Ref || kind == Mrkr_Ref || kind == JTab_Ref || kind == FromDef_Ref || kind == DefDef_Ref;
}

// Decodes a packed reference into the system section of a kind: the designated record must lie
// wholly inside that section, start on a record boundary, and (for a name) end with its terminator
// inside the section. Anything else is an invalid module.
Target decodeReference(const FlatObject* object, std::uint32_t reference, int kind);

// Loads a lifetime: reads it, runs an unpacking pass and reports its sections.
void loadLifetime(FlatObject* object, int lifetime);

// The unpacking pass: the header symbols, then every lifetime 1..8 that has been read.
void unpackingPass(FlatObject* object);

// Jump table references whose scatter must be converted once the pass has unpacked every lifetime.
struct PendingUnshuffle {
  struct Entry {
    ObjRepr_JTab_Reference* reference;
    std::uint32_t offset;  // of the patched word in its section
  };
  std::vector<Entry> references;
};

}  // namespace ofreader
