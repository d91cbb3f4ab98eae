// The reader of flat objects.
//
// An object is read through an I/O driver. The header and the section table are read at opening;
// section contents are read lazily, one lifetime at a time with one seek and one read, and the
// records in them unpacked in place. The lifetimes Load, DynLoad, Perm and Sys are read at opening;
// the others when first asked for. The relocation records of StrLoad can be streamed through a
// fixed buffer instead. Whenever sections become available the client's callback sees each of them.
//
// Every report of the reader is fatal and raises (libstd/report.h). FlatObject_open_object catches
// it and returns null (the text stays the last fatal report); the other operations let it through
// to the caller's protected block. Memory comes from the default memory space at the time of each
// call; closing releases only the object itself, the stream buffer and the scatter cache.
#pragma once

#include <cstdint>

#include "libOF/records.h"
#include "libstd/iodriver.h"
#include "libstd/mapping.h"

struct FlatObject;
namespace ofreader {
struct PendingUnshuffle;
}

using FlatObject_LoadedCallback = void (*)(FlatObject* object, ObjRepr_Section* section, Pointer data);
using FlatObject_SectionFunction = void (*)(ObjRepr_Section* section, Pointer data);

// The slot of one kind and lifetime of system section: the host range of its contents.
struct FlatObject_SystemSection {
  std::uint8_t* start;
  std::uint8_t* end;
  ObjRepr_Section* section;
};

enum FlatObject_LifetimeState : std::uint8_t { LifetimeNotRead = 0, LifetimeRead = 1, LifetimeUnpacked = 2 };

struct FlatObject {
  FlatObject_SystemSection system_sections[kNrOfSystemSectionIds][kNrOfLifetimes];
  std::uint8_t lifetime_state[kNrOfLifetimes];
  std::uint32_t header_symbol_1_lifetime;
  std::uint32_t header_symbol_2_lifetime;
  FlatObject_LoadedCallback loaded_callback;
  Pointer callback_data;
  Lib_IODriver stream;
  std::uint32_t default_data;  // the default section's data (compressed address), 0 when none
  int encode_system_ids;
  int swap;
  int unshuffle_jump_tables;
  ObjRepr_Header* header;
  ObjRepr_Section* sections;  // the table, with the name pool directly after it
  std::int32_t stream_buffer_size;
  std::uint8_t* stream_buffer;
  Lib_Mapping scatter_cache;
  // Hostile-input bookkeeping: the file's size when the stream can tell it (-1 otherwise), and
  // whether each header symbol reference has been decoded.
  long file_size;
  bool header_symbol_decoded[2];
  ofreader::PendingUnshuffle* pending_unshuffle;  // set while an unpacking pass runs
  // A lifetime's reading or unpacking failed part-way: its sections may hold file offsets and its
  // records may be half unpacked, so nothing more is loaded from the object.
  bool load_failed;
};

FlatObject* FlatObject_open_object(Lib_IODriver stream, Pointer no_data_pointer, int encode_system_ids,
                                   int unshuffle_jump_tables, FlatObject_LoadedCallback loaded_callback,
                                   Pointer callback_data, std::int32_t stream_buffer_size);
void FlatObject_close_object(FlatObject* object);
ObjRepr_Header* FlatObject_get_header(FlatObject* object);
ObjRepr_Section* FlatObject_get_section(FlatObject* object, const char* name);
ObjRepr_Section* FlatObject_get_system_section(FlatObject* object, int kind, int lifetime);
ObjRepr_Symbol* FlatObject_get_global_symbol(FlatObject* object, const char* name);
void FlatObject_traverse_sections(FlatObject* object, FlatObject_SectionFunction fn, int lo, int hi,
                                  Pointer data);
void FlatObject_traverse_section_info(FlatObject* object, FlatObject_SectionFunction fn, int lo, int hi,
                                      Pointer data);

// The unpackers, one per kind of system section: each rewrites the records of the section (or of
// the current chunk of a streamed one) in place. A null section does nothing.
void Unpack_Scatter_Source(FlatObject* object, ObjRepr_Section* section);
void Unpack_Scatter(FlatObject* object, ObjRepr_Section* section);
void Unpack_Symbol(FlatObject* object, ObjRepr_Section* section);
void Unpack_External_Module(FlatObject* object, ObjRepr_Section* section);
void Unpack_SectionUnit(FlatObject* object, ObjRepr_Section* section);
void Unpack_Symbol_Reference(FlatObject* object, ObjRepr_Section* section);
void Unpack_Marker_Reference(FlatObject* object, ObjRepr_Section* section);
void Unpack_JTab_Reference(FlatObject* object, ObjRepr_Section* section);
void Unpack_FromDefault_Reference(FlatObject* object, ObjRepr_Section* section);
void Unpack_DefaultToDefault_Reference(FlatObject* object, ObjRepr_Section* section);
