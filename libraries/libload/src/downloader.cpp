// Downloader objects: loading an object against a shared section table, download parameters, the
// loaded callback that applies the relocation records, the image size, unloading and error texts.
#include <cstdio>
#include <cstring>

#include "download_driver.h"
#include "libOF/messages.h"
#include "libOF/scatter.h"
#include "libstd/iodriver.h"
#include "libstd/util.h"

// Maps to QVDwnLdr_UnresolvedSymbols in mapError; the two %s take a plural suffix and the list of
// names.
LIB_DEFINE_MSG(QVDLdMsg_UnresolvedSymbols, LibSeverity_Fatal, "Unresolved symbol%s %s");

namespace dwnld {
namespace {

// Growth increment of each object's memory space, which holds the object record and everything
// FlatObject reads for it.
constexpr Int kObjectSpaceIncrement = 10000;
constexpr Int kSharedSpaceIncrement = 4000;
// Buffer size handed to FlatObject_open_object for reading the stream.
constexpr std::int32_t kStreamBufferSize = 10000;

// Entry i is the text of status code i (11 is "SDRAM too small", 12 "improper alignment"), so the
// order must follow the status codes; a code outside the table gets "Unknown error".
constexpr const char* kErrorTexts[] = {
    "no error",
    "unexpected error",
    "reading object failed",
    "insufficient memory",
    "not a boot segment",
    "inconsistent object",
    "unknown object version",
    "not found",
    "unresolved symbols",
    "symbol is undefined",
    "symbol is not in initialized data",
    "SDRAM too small",
    "improper alignment",
    "symbol not a download parameter",
    "node number too large",
    "number of nodes too large",
    "invalid handle",
    "objects do not all have the same endianness",
    "uncached data requires image packing",
    "physical sdram addresses contain QV64 kernel segment bits",
    "cannot find a download driver for this object",
    "shuffling boot requires load image unpacking",
};

// The download parameter symbol of a name: the first unresolved symbol of that name in the symbol
// sections of the lifetimes Perm down to Obj.
ObjRepr_Symbol* get_download_symbol(QVDwnLdr_Object* object, const char* name) {
  // Perm is searched first, so a name found in a longer lifetime wins over the same name in a
  // shorter one.
  for (int lifetime = Perm; lifetime >= Obj; --lifetime) {
    ObjRepr_Section* section = FlatObject_get_system_section(object->flat, Sym, lifetime);
    // A lifetime whose sections are not unpacked is skipped, since its symbol records are not
    // usable in place.
    if (!section || object->flat->lifetime_state[lifetime] != LifetimeUnpacked) continue;
    auto* symbol = reinterpret_cast<ObjRepr_Symbol*>(section->data.ptr());
    // The count rounds down, so a trailing partial record is never read.
    const std::uint32_t count = section->size.get() / sizeof(ObjRepr_Symbol);
    for (std::uint32_t i = 0; i < count; ++i)
      if (symbol[i].type == UnresolvedSymbol && std::strcmp(symbol[i].name.ptr(), name) == 0) return &symbol[i];
  }
  // resolveSymbol turns this into QVDwnLdr_SymbolUndefined; a symbol already made absolute is no
  // longer found here.
  return nullptr;
}

// A patch may only touch bytes of its section's contents: the section must have been read, and every
// byte the scatter (or plain word) writes must lie inside it.
// (The callback runs while the object is being opened, too: the reader is the one passed in.)
void requirePatchInside(const FlatObject* flat, const ObjRepr_Section* section, std::uint32_t location,
                        const ObjRepr_Scatter* scatter) {
  // Raises LdLibMsg_InvalidModule, which mapError reports as QVDwnLdr_InconsistentObject, for a
  // null section, one without contents, an out-of-range lifetime or a lifetime not yet read.
  if (!section || !(section->flags.get() & SECT_HAS_DATA) || section->lifetime >= kNrOfLifetimes ||
      flat->lifetime_state[section->lifetime] == LifetimeNotRead)
    repReport(LdLibMsg_InvalidModule);
  // A signed 32-bit difference, so a location below the section gives a negative offset: data at
  // 0x1000 and location 0x0FFC give -4.
  const std::int64_t offset = static_cast<std::int32_t>(location - section->data.get());
  const QVScatter_Extent extent = QVScatter_extent(scatter);
  // first and last are byte offsets from location: with size 16 and offset 12, an extent of 0..3
  // ends at byte 15 and passes, while 0..4 reaches byte 16 and is refused.
  if (offset + extent.first < 0 || offset + extent.last >= std::int64_t{section->size.get()})
    repReport(LdLibMsg_InvalidModule);
}

// Appends a name to the list of unresolved symbols, cut at 100 characters.
void noteUnresolved(QVDwnLdr_Object* object, const char* name) {
  // Bounded, because a full buffer holds no terminator within the first 100 characters.
  std::size_t len = strnlen(object->unresolved, kUnresolvedLength);
  if (object->unresolvedCount != 0) {
    // The separator goes only between names; len grows by 2 even when nothing fits, so once len
    // reaches 100 no later name is written. Example: at len 98 ", " fills bytes 98 and 99, and the
    // next name is dropped.
    if (len < kUnresolvedLength) std::strncpy(object->unresolved + len, ", ", kUnresolvedLength - len);
    len += 2;
  }
  // When a name fills the rest, strncpy writes no terminator, and the "..." at byte 100 follows. A
  // full list therefore reads as 100 characters and then "...".
  if (len < kUnresolvedLength) std::strncpy(object->unresolved + len, name, kUnresolvedLength - len);
  // The count still grows for names that were cut or dropped.
  ++object->unresolvedCount;
}

// Views the section's contents as an array of Record; a trailing partial record is ignored.
template <typename Record, typename Apply>
void eachRecord(ObjRepr_Section* section, Apply apply) {
  auto* record = reinterpret_cast<Record*>(section->data.ptr());
  const std::uint32_t count = section->size.get() / sizeof(Record);
  for (std::uint32_t i = 0; i < count; ++i) apply(record[i]);
}

// The loaded callback: applies the relocation records of every section the reader makes available.
void section_relocate(FlatObject* flat, ObjRepr_Section* section, Pointer data) {
  // The object passed to FlatObject_open_object as the callback's data.
  auto* object = static_cast<QVDwnLdr_Object*>(data);
  // Relocation records live only in system sections; every other section passes untouched.
  if (!section->is_system) return;
  const ObjRepr_Section* defaultSection = flat->header->default_section.ptr();
  switch (section->system_id) {
    case Sym_Ref:
      // An unresolved symbol does not stop the load: its name is collected, and the remaining
      // records are still applied.
      eachRecord<ObjRepr_Symbol_Reference>(section, [&](ObjRepr_Symbol_Reference& r) {
        requirePatchInside(flat, r.section.ptr(), r.location.get(), r.scatter.ptr());
        if (!QVRelocate_symbol_ref(&r)) noteUnresolved(object, r.symbol.ptr()->name.ptr());
      });
      break;
    case Mrkr_Ref:
      eachRecord<ObjRepr_Marker_Reference>(section, [&](ObjRepr_Marker_Reference& r) {
        requirePatchInside(flat, r.section.ptr(), r.location.get(), r.scatter.ptr());
        QVRelocate_marker_ref(&r);
      });
      break;
    case FromDef_Ref:
      eachRecord<ObjRepr_FromDefault_Reference>(section, [&](ObjRepr_FromDefault_Reference& r) {
        // From-default and default-to-default records patch the default section, so the bounds
        // check uses it instead of a section named in the record.
        requirePatchInside(flat, defaultSection, r.location.get(), r.scatter.ptr());
        QVRelocate_fromdefault_marker_ref(&r, defaultSection);
      });
      break;
    case DefDef_Ref:
      eachRecord<ObjRepr_DefaultToDefault_Reference>(section, [&](ObjRepr_DefaultToDefault_Reference& r) {
        requirePatchInside(flat, defaultSection, r.location.get(), r.scatter.ptr());
        QVRelocate_defaulttodefault_marker_ref(&r, defaultSection);
      });
      break;
    default:
      break;
  }
}

// Sizing the groups: every section the object places adds its size to its group, each section at
// the next multiple of its alignment; the group's alignment is the LCM of its sections'.
void count_SGsizes(ObjRepr_Section* section, Pointer data) {
  auto* object = static_cast<QVDwnLdr_Object*>(data);
  // A shared section placed by an earlier object takes no space again.
  if (placedEarlier(object, section)) return;
  // The driver must return a group in 0..kNrOfGroups-1, since the result indexes the group arrays
  // directly.
  const int g = object->driver->sectiongroup(object->driver, object, section);
  const std::uint32_t a = alignmentOf(section);
  // Sizes of a damaged file could wrap a group past 4 GiB: such a layout is refused, not wrapped.
  const std::uint64_t size = std::uint64_t{roundUp(object->groupSize[g], a)} + section->size.get();
  // The second test catches roundUp wrapping in 32 bits: 0xFFFFFFF0 rounded up to 0x100 wraps to
  // 0.
  if (size > 0xFFFFFFFFu || roundUp(object->groupSize[g], a) < object->groupSize[g]) repReport(LdLibMsg_InvalidModule);
  object->groupSize[g] = static_cast<std::uint32_t>(size);
  // With alignments 4 and 8 the group's alignment becomes LCM(4, 8) = 8; groups start at 1 because
  // loadInto sets them so.
  object->groupAlignment[g] = LCM(object->groupAlignment[g], a);
}

void releaseTable(QVDwnLdr_SharedSections* table) {
  // Only the last reference withdraws the handle and deletes the space, and the table record
  // itself lives in that space.
  if (--table->refCount > 0) return;
  removeHandle(HandleKind::SharedSections, table);
  memspDelete(table->space);
}

// The names of the shared sections placed so far: the current object reuses them.
bool mark_allocated(QVDwnLdr_SharedSections* table) {
  // Set inserts must allocate in the table's space so that they live as long as the table.
  Lib_Memspace previous = memspSetDefault(table->space);
  // A raise (for example memory exhaustion) makes this false, and the caller reports
  // QVDwnLdr_InsufficientMemory.
  bool marked = expProtect([&] {
    // Every name in the address map is added to allocated, so allocated holds the names mapped
    // before this load began.
    _mapDomainTraverse(table->addresses, [](Pointer name, Pointer set) { setInsert(static_cast<Lib_Set>(set), name); },
                       table->allocated);
  });
  memspSetDefault(previous);
  return marked;
}

QVDwnLdr_Status createSharedTable(QVDwnLdr_SharedSections** result) {
  Lib_Memspace space = memspCreate("downloader shared sections", kSharedSpaceIncrement);
  if (!space) return QVDwnLdr_InsufficientMemory;
  Lib_Memspace previous = memspSetDefault(space);
  QVDwnLdr_Status status = QVDwnLdr_OK;
  // Everything is allocated in the new space, so deleting the space after a raise also reclaims a
  // partly built table.
  if (!expProtect([&] {
        auto* table = static_cast<QVDwnLdr_SharedSections*>(memspSignallingMalloc(space, sizeof(QVDwnLdr_SharedSections)));
        table->space = space;
        table->addresses = mapCreate(stdStringEqual, stdStringHash, 10);
        table->allocated = setCreate(stdStringEqual, stdStringHash, 10);
        table->refCount = 1;
        table->endian = kEndianUnknown;
        addHandle(HandleKind::SharedSections, table);
        *result = table;
      }))
    status = mapError(___expRaisedExcep___);
  memspSetDefault(previous);
  if (status != QVDwnLdr_OK) memspDelete(space);
  return status;
}

// The load itself, inside the object's space and a protected block. Delivers the handle as soon
// as it is registered, so that a failure afterwards can withdraw it.
QVDwnLdr_Status loadInto(Lib_Memspace space, Lib_IODriver stream, QVDwnLdr_SharedSections* table,
                         QVDwnLdr_Object** handle) {
  auto* object = static_cast<QVDwnLdr_Object*>(memspSignallingMalloc(space, sizeof(QVDwnLdr_Object)));
  // Zeroing leaves the driver null, the name list empty and every group size 0.
  std::memset(object, 0, sizeof *object);
  object->space = space;
  object->stream = stream;
  object->shared = table;
  // The four extra bytes hold "..." and its terminator after the 100 name characters.
  std::memcpy(object->unresolved + kUnresolvedLength, "...", 4);
  // 1 is the neutral start for the LCM in count_SGsizes.
  for (std::uint32_t& alignment : object->groupAlignment) alignment = 1;

  // section_relocate runs as each section is read, with this object as its data.
  object->flat = FlatObject_open_object(stream, nullptr, 0, 0, section_relocate, object, kStreamBufferSize);
  if (!object->flat) {
    char reason[200];
    // Copies the pending fatal report text and passes it as the reason of LdLibMsg_Input_Failed,
    // which mapError reports as QVDwnLdr_ReadingFailed.
    std::snprintf(reason, sizeof reason, "%s", repGetLastFatalReport());
    repReport(LdLibMsg_Input_Failed, reason);
  }
  const ObjRepr_Header* header = FlatObject_get_header(object->flat);
  object->endian = header->code_endian;

  addHandle(HandleKind::Object, object);
  *handle = object;

  // The first object fixes the table's endianness; every later object loaded against the table
  // must match it.
  if (table->endian == kEndianUnknown) table->endian = object->endian;
  if (header->module_type != BootSegment && header->module_type != DynBootSegment) return QVDwnLdr_NotABootSegment;
  if (table->endian != object->endian) return QVDwnLdr_MixedEndianness;

  // Each flag is set only when the object declares the symbol as a download parameter; resolving
  // it also fixes its value to 1.
  object->doUnpack = resolveSymbol(object, "___Rdo_unpack", 1) == QVDwnLdr_OK;
  object->enableMmu = resolveSymbol(object, "___Renable_mmu", 1) == QVDwnLdr_OK;
  object->shufflingBoot = resolveSymbol(object, "___Rshuffling_boot", 1) == QVDwnLdr_OK;

  // Chosen after the three flags are set.
  object->driver = QVDwnLdDriver_get_driver(object);
  if (!object->driver) return QVDwnLdr_NoDriver;
  // Sizing must follow the choice of driver, because count_SGsizes asks the driver for each
  // section's group.
  FlatObject_traverse_sections(object->flat, count_SGsizes, DynLoad, Sys, object);
  // The driver may enlarge the group alignments here; the MMU driver puts every group on a page of
  // its own.
  return object->driver->realign(object->driver, object);
}

}  // namespace

QVDwnLdr_Status mapError(const void* raised) {
  // Compares raised message identities; any other raise becomes QVDwnLdr_UnexpectedError.
  if (raised == QVDLdMsg_UnresolvedSymbols) return QVDwnLdr_UnresolvedSymbols;
  if (raised == LdLibMsg_Open_Failed || raised == LdLibMsg_Input_Failed) return QVDwnLdr_ReadingFailed;
  if (raised == LibMsg_Memory_Overflow) return QVDwnLdr_InsufficientMemory;
  if (raised == LdLibMsg_InvalidModule || raised == LdLibMsg_WrongMagic || raised == LdLibMsg_Inconsistent_Lifetimes)
    return QVDwnLdr_InconsistentObject;
  if (raised == LdLibMsg_AncientFormat || raised == LdLibMsg_Unknown_Format_Version) return QVDwnLdr_UnknownVersion;
  return QVDwnLdr_UnexpectedError;
}

QVDwnLdr_Status resolveSymbol(QVDwnLdr_Object* object, const char* name, std::uint32_t value) {
  ObjRepr_Symbol* symbol = get_download_symbol(object, name);
  if (!symbol) return QVDwnLdr_SymbolUndefined;
  if (!symbol->download_parameter) return QVDwnLdr_NotADownloadParameter;
  // Making the symbol absolute removes it from get_download_symbol's search, so resolving the same
  // name a second time gives QVDwnLdr_SymbolUndefined.
  symbol->type = AbsoluteSymbol;
  symbol->value.set(value);
  return QVDwnLdr_OK;
}

bool placedEarlier(const QVDwnLdr_Object* object, const ObjRepr_Section* section) {
  // Only sections flagged shared are looked up by name.
  return (section->flags.get() & SECT_SHARED) &&
         setElement(object->shared->allocated, const_cast<char*>(section->name.ptr()));
}

}  // namespace dwnld

using namespace dwnld;

QVDwnLdr_Status QVDwnLdr_create_shared_section_table(QVDwnLdr_SharedSections** table) {
  repClearLastFatalReport();
  return createSharedTable(table);
}

QVDwnLdr_Status QVDwnLdr_unload_shared_section_table(QVDwnLdr_SharedSections* table) {
  repClearLastFatalReport();
  if (!isHandle(HandleKind::SharedSections, table)) return QVDwnLdr_InvalidHandle;
  releaseTable(table);
  return QVDwnLdr_OK;
}

QVDwnLdr_Status QVDwnLdr_load_object_from_driver(Lib_IODriver stream, QVDwnLdr_SharedSections* shared,
                                                 QVDwnLdr_Object** object) {
  *object = nullptr;
  repClearLastFatalReport();
  QVDwnLdr_SharedSections* table = shared;
  // A given table gains a reference, and a new table starts with one; either way each failure path
  // below releases exactly one.
  if (table) {
    if (!isHandle(HandleKind::SharedSections, table)) return QVDwnLdr_InvalidHandle;
    ++table->refCount;
  } else if (createSharedTable(&table) != QVDwnLdr_OK) {
    return QVDwnLdr_InsufficientMemory;
  }
  // Snapshot of the shared names taken before this object places any.
  if (!mark_allocated(table)) {
    releaseTable(table);
    return QVDwnLdr_InsufficientMemory;
  }
  Lib_Memspace space = memspCreate("downloader driver object", kObjectSpaceIncrement);
  if (!space) {
    releaseTable(table);
    return QVDwnLdr_InsufficientMemory;
  }
  Lib_Memspace previous = memspSetDefault(space);
  QVDwnLdr_Status status = QVDwnLdr_OK;
  if (!expProtect([&] { status = loadInto(space, stream, table, object); })) status = mapError(___expRaisedExcep___);
  memspSetDefault(previous);
  // Undone in reverse: the handle is withdrawn, the table reference is released, and the space is
  // deleted, which holds the object and what was read. The stream stays with the caller.
  if (status != QVDwnLdr_OK) {
    if (*object) {
      removeHandle(HandleKind::Object, *object);
      *object = nullptr;
    }
    releaseTable(table);
    memspDelete(space);
  }
  return status;
}

namespace {

// Loads from a stream made in a space of its own; the object keeps both on success.
template <typename OpenStream>
QVDwnLdr_Status loadFromOwnStream(const char* spaceName, QVDwnLdr_Status noStream, OpenStream open,
                                  QVDwnLdr_SharedSections* shared, QVDwnLdr_Object** object) {
  *object = nullptr;
  repClearLastFatalReport();
  // The stream gets a space of its own so that it can outlive a failed load attempt or be freed
  // separately.
  Lib_Memspace space = memspCreate(spaceName, 1);
  if (!space) return QVDwnLdr_InsufficientMemory;
  Lib_Memspace previous = memspSetDefault(space);
  Lib_IODriver stream = nullptr;
  // A raise leaves the stream null, and the caller receives noStream.
  expProtect([&] { stream = open(); });
  memspSetDefault(previous);
  if (!stream) {
    memspDelete(space);
    return noStream;
  }
  QVDwnLdr_Status status = QVDwnLdr_load_object_from_driver(stream, shared, object);
  if (status != QVDwnLdr_OK) {
    Lib_IOD_close(stream);
    memspDelete(space);
  } else {
    (*object)->streamSpace = space;
  }
  return status;
}

}  // namespace

QVDwnLdr_Status QVDwnLdr_load_object_from_file(const char* path, QVDwnLdr_SharedSections* shared,
                                               QVDwnLdr_Object** object) {
  // The path doubles as the space's name.
  return loadFromOwnStream(
      path, QVDwnLdr_ReadingFailed, [&] { return Lib_IOD_open_file_for_read(path); }, shared, object);
}

QVDwnLdr_Status QVDwnLdr_load_object_from_mem(const void* image, std::uint32_t size, QVDwnLdr_SharedSections* shared,
                                              QVDwnLdr_Object** object) {
  return loadFromOwnStream(
      "downloader memory object", QVDwnLdr_InsufficientMemory,
      [&] { return Lib_IOD_open_mem_for_read(image, size); }, shared, object);
}

QVDwnLdr_Status QVDwnLdr_unload_object(QVDwnLdr_Object* object) {
  repClearLastFatalReport();
  // Withdrawing the handle first makes a second unload return QVDwnLdr_InvalidHandle before
  // anything is freed twice.
  if (!removeHandle(HandleKind::Object, object)) return QVDwnLdr_InvalidHandle;
  FlatObject_close_object(object->flat);
  // The stream is closed before its space is deleted below.
  Lib_IOD_close(object->stream);
  if (object->driver) object->driver->close(object->driver, object);
  if (object->shared) QVDwnLdr_unload_shared_section_table(object->shared);
  if (object->streamSpace) memspDelete(object->streamSpace);
  // Last, because this space holds the object record that the earlier steps read.
  memspDelete(object->space);
  return QVDwnLdr_OK;
}

const char* QVDwnLdr_get_last_error(std::int32_t code) {
  const char* pending = repGetLastFatalReport();
  // A pending fatal report text takes precedence over the code's fixed text.
  if (pending && pending[0] != '\0') return pending;
  if (code < 0 || code >= static_cast<std::int32_t>(sizeof kErrorTexts / sizeof kErrorTexts[0])) return "Unknown error";
  return kErrorTexts[code];
}

QVDwnLdr_Status QVDwnLdr_resolve_symbol(QVDwnLdr_Object* object, const char* name, std::uint32_t value) {
  return onObject(object, [&] { return resolveSymbol(object, name, value); });
}

QVDwnLdr_Status QVDwnLdr_get_image_size(QVDwnLdr_Object* object, std::uint32_t* size, std::uint32_t* alignment) {
  return onObject(object, [&] {
    QVDwnLdr_Status status = object->driver->get_image_size(object->driver, object, size, alignment);
    // The status is ignored, so an object without ___Rload_image_size still gets its size.
    resolveSymbol(object, "___Rload_image_size", *size);
    return status;
  });
}
