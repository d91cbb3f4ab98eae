// The downloader's object, its shared section tables and handle sets, shared by the downloader's
// files and the download drivers.
#pragma once

#include <cstdint>

#include "libOF/flatobject.h"
#include "libload/downloader.h"
#include "libstd/mapping.h"
#include "libstd/memspace.h"
#include "libstd/report.h"
#include "libstd/set.h"

struct QVDwnLdDriver;

constexpr int kNrOfGroups = 1024;
constexpr int kUnresolvedLength = 100;

struct QVDwnLdr_Object {
  Lib_Memspace space;            // holds this record and everything read for the object
  FlatObject* flat;
  const QVDwnLdDriver* driver;   // null until chosen
  std::int32_t endian;           // the header's code_endian
  QVDwnLdr_SharedSections* shared;
  Lib_Memspace streamSpace;      // holds the stream when loaded by file or from memory
  Lib_IODriver stream;
  char unresolved[kUnresolvedLength + 4];  // names, comma-separated; "..." behind the 100 characters
  std::int32_t unresolvedCount;
  std::int32_t doUnpack;
  std::int32_t shufflingBoot;
  std::int32_t enableMmu;
  std::uint32_t groupSize[kNrOfGroups];
  std::uint32_t groupAlignment[kNrOfGroups];
  std::uint32_t groupPosition[kNrOfGroups];
  std::int32_t groupImageOffset[kNrOfGroups];
  std::uint32_t groupAddress[kNrOfGroups];
  std::uint32_t unpackTableOffset;
};

struct QVDwnLdr_SharedSections {
  Lib_Memspace space;
  Lib_Mapping addresses;  // shared section name -> run-time address
  std::int32_t endian;    // 100 until the first object is loaded
  Lib_Set allocated;      // names placed before the current object's load began
  std::int32_t refCount;
};

constexpr std::int32_t kEndianUnknown = 100;

LIB_DECLARE_MSG(QVDLdMsg_UnresolvedSymbols);

namespace dwnld {

// The handle sets of live objects, symbol tables and shared section tables.
enum class HandleKind { Object, SymbolTable, SharedSections };
bool isHandle(HandleKind kind, const void* handle);
void addHandle(HandleKind kind, void* handle);       // raises on exhaustion
bool removeHandle(HandleKind kind, void* handle);    // false when it was not there

// The error code of a raised value.
QVDwnLdr_Status mapError(const void* raised);

// The common discipline: clear the last fatal report, check the handle, run body in a protected
// block with the handle's space as the default memory space, and map a raise to its code. body
// returns a code; spaceOf is asked only once the handle is known to be live.
template <typename SpaceOf, typename Body>
QVDwnLdr_Status guarded(HandleKind kind, const void* handle, SpaceOf spaceOf, Body body) {
  repClearLastFatalReport();
  if (!isHandle(kind, handle)) return QVDwnLdr_InvalidHandle;
  Lib_Memspace previous = memspSetDefault(spaceOf());
  QVDwnLdr_Status result = QVDwnLdr_OK;
  if (!expProtect([&] { result = body(); })) result = mapError(___expRaisedExcep___);
  memspSetDefault(previous);
  return result;
}

// The common discipline for an operation on an object.
template <typename Body>
QVDwnLdr_Status onObject(QVDwnLdr_Object* object, Body body) {
  return guarded(HandleKind::Object, object, [&] { return object->space; }, body);
}

// Defines a download parameter without the common discipline (inside another operation).
QVDwnLdr_Status resolveSymbol(QVDwnLdr_Object* object, const char* name, std::uint32_t value);

// roundup(x, a): the least multiple of a not below x; an alignment of 0 counts as 1.
inline std::uint32_t roundUp(std::uint32_t x, std::uint32_t a) {
  if (a <= 1) return x;
  return (x + a - 1) / a * a;
}

// A section's alignment, 0 counting as 1.
inline std::uint32_t alignmentOf(const ObjRepr_Section* section) {
  std::uint32_t a = section->alignment.get();
  return a == 0 ? 1 : a;
}

// True when the section is shared and an earlier object against the same table placed it.
bool placedEarlier(const QVDwnLdr_Object* object, const ObjRepr_Section* section);

// The DynLoad system-data conversion (used by the memory image).
void relocate_system_data(ObjRepr_Section* section, int swap);

}  // namespace dwnld
