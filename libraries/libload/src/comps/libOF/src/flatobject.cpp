// The reader of flat objects: opening, reading lifetimes, lookups, traversal and streaming.
#include <cstring>

#include "libstd/memspace.h"
#include "reader_internal.h"

using objrepr::U32;

namespace ofreader {
namespace {

// Every allocation of the reader goes through here, so header, table, lifetime blocks and stream
// buffer all come from whichever space is the default at the moment of the call.
void* allocate(std::uint32_t size) {
  return memspSignallingMalloc(memspDefaultSpace, static_cast<Int>(size));
}

// Reads exactly length bytes, or refuses the file.
void readExactly(Lib_IODriver stream, void* buffer, std::uint32_t length) {
  auto* at = static_cast<std::uint8_t*>(buffer);
  // A short read is not an error: the loop advances and asks for the rest. For example, a request
  // for 100 bytes may be served as 60 and then 40. Only a read that returns zero or less, meaning
  // end of stream or failure, refuses the file.
  while (length > 0) {
    long got = Lib_IOD_read(stream, at, static_cast<long>(length));
    if (got <= 0) invalidModule();
    at += got;
    length -= static_cast<std::uint32_t>(got);
  }
}

void seekTo(FlatObject* object, std::uint32_t offset) {
  // Seeks from the start and compares the returned position with the request, so a failed seek
  // refuses the file instead of leaving the stream elsewhere.
  if (Lib_IOD_seek(object->stream, static_cast<long>(offset), 0) != static_cast<long>(offset)) invalidModule();
}

// The stretch [offset, offset + length) must lie inside the file when the stream can tell its size,
// and a block for it must be allocatable at all.
void requireInFile(const FlatObject* object, std::uint64_t offset, std::uint64_t length) {
  // The cap keeps every length small enough for the casts to Int, long and uint32_t done by
  // callers. Sums are 64-bit, so offset 0xFFFFFFF0 with length 0x20 gives 0x100000010, which
  // exceeds any file size instead of wrapping.
  if (length > 0x7FFFFFF0u) invalidModule();
  if (object->file_size >= 0 && offset + length > static_cast<std::uint64_t>(object->file_size)) invalidModule();
}

// The size of the stream, found without moving its position; -1 when it cannot tell.
long streamSize(Lib_IODriver stream) {
  // A zero move from the current position gives that position. A zero move from the end gives the
  // size. The stream is then put back, and if that last seek misses, later reads would start at
  // the wrong place, so the file is refused.
  long here = Lib_IOD_seek(stream, 0, 1);
  if (here < 0) return -1;
  long size = Lib_IOD_seek(stream, 0, 2);
  if (Lib_IOD_seek(stream, here, 0) != here) invalidModule();
  return size;
}

void swapHeader(ObjRepr_Header* h) {
  // Every multi-byte field is swapped, the unused ones included, so the whole header is in host
  // order. Single-byte fields need no swapping.
  for (U32* field : {static_cast<U32*>(&h->header_symbol_1), &h->version, &h->machine, &h->unused16,
                     &h->magic, static_cast<U32*>(&h->default_section),
                     static_cast<U32*>(&h->segment_list_section), static_cast<U32*>(&h->header_symbol_2),
                     &h->nr_of_sections, &h->section_names_size, &h->unused48[0], &h->unused48[1],
                     &h->unused48[2], &h->unused48[3], &h->unused68, &h->unused76, &h->unused84})
    field->swap();
  for (objrepr::U16* field : {&h->unused64[0], &h->unused64[1], &h->unused72, &h->unused80[0], &h->unused80[1]})
    field->swap();
}

// Only the multi-byte fields are swapped. The byte fields from offset 18 to 27 are the same in
// either order.
void swapSection(ObjRepr_Section* s) {
  s->name.swap();
  s->flags.swap();
  s->data.swap();
  s->size.swap();
  s->alignment.swap();
  s->address.swap();
}

// These bits are ORed onto the flags from the file. SECT_SHARED is the inverse of is_private, and
// the caching bits come from ObjRepr_cachingFlags.
std::uint32_t derivedFlags(const ObjRepr_Section* s) {
  std::uint32_t flags = 0;
  if (s->has_data) flags |= SECT_HAS_DATA;
  if (s->is_code) flags |= SECT_CODE;
  if (s->attribute_5) flags |= SECT_ATTR_5;
  flags |= ObjRepr_cachingFlags(static_cast<CachingProperty>(s->caching));
  if (!s->is_private) flags |= SECT_SHARED;
  return flags;
}

// Walks the table: byte order, derived flags, names from the pool, system section slots.
void readSectionTable(FlatObject* object, std::uint32_t no_data) {
  const std::uint32_t count = object->header->nr_of_sections.get();
  const std::uint32_t poolSize = object->header->section_names_size.get();
  // Names are taken from the pool in table order, right after the table. For example, names "a"
  // and "bc" have lengths 2 and 3 and use a 5-byte pool.
  char* cursor = reinterpret_cast<char*>(object->sections + count);
  char* const poolEnd = cursor + poolSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    ObjRepr_Section* s = &object->sections[i];
    if (object->swap) swapSection(s);
    s->flags.set(s->flags.get() | derivedFlags(s));
    // A name is its length in the pool, terminator included; it must end inside the pool.
    const std::uint32_t length = s->name.get();
    // The memchr check makes the terminator fall within the name's own length, so strcmp on
    // name.ptr() later stays inside the pool.
    if (length == 0 || length > static_cast<std::uint32_t>(poolEnd - cursor) ||
        std::memchr(cursor, '\0', length) == nullptr)
      invalidModule();
    s->name.setPtr(cursor);
    cursor += length;
    // This bound keeps every later index into lifetime_state and system_sections[..][lifetime]
    // below kNrOfLifetimes.
    if (s->lifetime >= kNrOfLifetimes) invalidModule();
    if (s->is_system) {
      if (!(s->flags.get() & SECT_HAS_DATA)) invalidModule();
      // The table itself is the only section of descriptors: another would be taken for it.
      if (s->system_id >= kNrOfSystemSectionIds || s->system_id == Sect) invalidModule();
      // A partial record at the end would be read past by the unpackers. For a Sym section, a size
      // of 48 is accepted and 50 is refused.
      if (s->size.get() % ObjRepr_record_size(s->system_id) != 0) invalidModule();
      // Relocation records are applied as they are loaded, and only the lifetimes from Unused to Perm
      // are unpacked: in Null or Sys they would be applied packed, their references pointing anywhere.
      if (isRelocation(s->system_id) && (s->lifetime == Null || s->lifetime == Sys)) invalidModule();
      // One section of each kind per lifetime: a second would be left packed, its records raw.
      if (object->system_sections[s->system_id][s->lifetime].section != nullptr) invalidModule();
      object->system_sections[s->system_id][s->lifetime].section = s;
    } else if (!(s->flags.get() & SECT_HAS_DATA)) {
      // Sections with no stored contents all share the caller's no-data pointer, in compressed
      // form, instead of a file offset.
      s->data.set(no_data);
    }
  }
}

void readLifetime(FlatObject* object, int lifetime) {
  const std::uint32_t count = object->header->nr_of_sections.get();
  // An empty table returns without changing the state, so such a lifetime stays LifetimeNotRead.
  if (object->lifetime_state[lifetime] != LifetimeNotRead || count == 0) return;

  auto inLifetime = [&](const ObjRepr_Section& s) {
    return s.lifetime == lifetime && (s.flags.get() & SECT_HAS_DATA);
  };
  const ObjRepr_Section* first = nullptr;
  const ObjRepr_Section* last = nullptr;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!inLifetime(object->sections[i])) continue;
    if (!first) first = &object->sections[i];
    last = &object->sections[i];
  }
  // A lifetime with no stored sections is marked read without allocating anything.
  if (!first) {
    object->lifetime_state[lifetime] = LifetimeRead;
    return;
  }

  // One stretch of the file, from the first section's contents to the end of the last one's;
  // every section of the lifetime must lie inside it.
  const std::uint32_t start = first->data.get();
  // First and last are by table order, not by offset, so last must not lie before first. For
  // example, first at 1000 and last at 1200 with size 100 give a length of 300. A middle section
  // at 900 is then refused by the loop below.
  if (last->data.get() < start) invalidModule();
  const std::uint64_t length = std::uint64_t{last->data.get()} - start + last->size.get();
  requireInFile(object, start, length);
  for (std::uint32_t i = 0; i < count; ++i) {
    const ObjRepr_Section& s = object->sections[i];
    if (!inLifetime(s)) continue;
    if (s.data.get() < start || std::uint64_t{s.data.get()} - start + s.size.get() > length) invalidModule();
  }

  // One block is allocated, with one seek and one read. Any gaps between the sections are read as
  // well and kept.
  auto* block = static_cast<std::uint8_t*>(allocate(static_cast<std::uint32_t>(length)));
  seekTo(object, start);
  readExactly(object->stream, block, static_cast<std::uint32_t>(length));

  for (std::uint32_t i = 0; i < count; ++i) {
    ObjRepr_Section* s = &object->sections[i];
    if (!inLifetime(*s)) continue;
    // Here the data field still holds the file offset, so subtracting start gives the section's
    // place within the block.
    std::uint8_t* contents = block + (s->data.get() - start);
    s->data.setPtr(contents);
    if (s->is_system) {
      FlatObject_SystemSection& slot = object->system_sections[s->system_id][lifetime];
      slot.start = contents;
      slot.end = contents + s->size.get();
    }
  }
  // Only now: a lifetime is read when every section of it points at its contents.
  object->lifetime_state[lifetime] = LifetimeRead;
}

// The callback sees every section in the range, whether or not it is a system section and whether
// or not it has stored contents.
void reportLoaded(FlatObject* object, int lo, int hi) {
  if (!object->loaded_callback) return;
  const std::uint32_t count = object->header->nr_of_sections.get();
  for (std::uint32_t i = 0; i < count; ++i) {
    ObjRepr_Section* s = &object->sections[i];
    if (s->lifetime >= lo && s->lifetime <= hi) object->loaded_callback(object, s, object->callback_data);
  }
}

// Decodes a header field that refers to a section descriptor; 0 stays "none".
ObjRepr_Section* decodeHeaderSection(FlatObject* object, objrepr::HostAddr<ObjRepr_Section>& field) {
  // The field is overwritten with the descriptor's host address, so later readers go through ptr()
  // and not through the packed form.
  if (field.get() == 0) return nullptr;
  auto* section = reinterpret_cast<ObjRepr_Section*>(decodeReference(object, field.get(), Sect).address);
  field.setPtr(section);
  return section;
}

using ChunkUnpacker = void (*)(FlatObject*, ObjRepr_Section*);

// The streamed kinds and their unpackers; other kinds have no record size for streaming.
ChunkUnpacker chunkUnpacker(const ObjRepr_Section* s) {
  if (!s->is_system) return nullptr;
  switch (s->system_id) {
    case Sym_Ref: return Unpack_Symbol_Reference;
    case Mrkr_Ref: return Unpack_Marker_Reference;
    case FromDef_Ref: return Unpack_FromDefault_Reference;
    case DefDef_Ref: return Unpack_DefaultToDefault_Reference;
    default: return nullptr;
  }
}

void streamSection(FlatObject* object, ObjRepr_Section* s, FlatObject_SectionFunction fn, Pointer data) {
  if (!(s->flags.get() & SECT_HAS_DATA)) {  // nothing stored: nothing to stream
    fn(s, data);
    return;
  }
  // Its records refer into other lifetimes: after a failed load some may hold packed references.
  if (object->load_failed) invalidModule();
  ChunkUnpacker unpack = chunkUnpacker(s);
  if (!unpack) invalidModule();
  const std::uint32_t recordSize = ObjRepr_record_size(s->system_id);
  // The buffer size is rounded down to whole records. A 100-byte buffer gives 100 bytes for
  // 20-byte records and 96 for 12-byte ones. A 10-byte buffer with 20-byte records gives 0, which
  // is refused.
  const std::uint32_t chunk = static_cast<std::uint32_t>(object->stream_buffer_size) / recordSize * recordSize;
  if (chunk == 0) invalidModule();
  // The descriptor still holds the file offset, because StrLoad has not been read.
  const std::uint32_t offset = s->data.get();
  const std::uint32_t size = s->size.get();
  requireInFile(object, offset, size);
  seekTo(object, offset);
  // Each chunk in turn appears as the whole section: data points at the buffer and size is the
  // chunk. A size of 250 with a 96-byte chunk gives parts of 96, 96 and 58.
  s->data.setPtr(object->stream_buffer);
  std::uint32_t remaining = size;
  bool completed = expProtect([&] {
    while (remaining > 0) {
      const std::uint32_t part = remaining < chunk ? remaining : chunk;
      s->size.set(part);
      readExactly(object->stream, object->stream_buffer, part);
      unpack(object, s);
      if (object->loaded_callback) object->loaded_callback(object, s, object->callback_data);
      fn(s, data);
      remaining -= part;
    }
  });
  // The offset and size are restored even after a raise, so a later stream or load starts again
  // from the file and not from the buffer.
  s->data.set(offset);
  s->size.set(size);
  if (!completed) expReraise();
}

}  // namespace

void loadLifetime(FlatObject* object, int lifetime) {
  if (object->lifetime_state[lifetime] == LifetimeUnpacked) return;
  // Once set, load_failed blocks every later load. Because it is raised before reading and cleared
  // only after unpacking, a raise in between leaves it set.
  if (object->load_failed) invalidModule();
  object->load_failed = true;  // until the lifetime is read and unpacked whole
  readLifetime(object, lifetime);
  unpackingPass(object);
  object->load_failed = false;
  // The callback runs only after the lifetime has been read and unpacked in full.
  reportLoaded(object, lifetime, lifetime);
}

}  // namespace ofreader

using namespace ofreader;

FlatObject* FlatObject_open_object(Lib_IODriver stream, Pointer no_data_pointer, int encode_system_ids,
                                   int unshuffle_jump_tables, FlatObject_LoadedCallback loaded_callback,
                                   Pointer callback_data, std::int32_t stream_buffer_size) {
  FlatObject* object = nullptr;
  // Any report raised inside is caught here, and the function then returns null.
  bool opened = expProtect([&] {
    object = static_cast<FlatObject*>(allocate(sizeof(FlatObject)));
    std::memset(object, 0, sizeof *object);
    // This stays -1 until streamSize runs, so requireInFile does no size check before then.
    object->file_size = -1;

    auto* header = static_cast<ObjRepr_Header*>(allocate(sizeof(ObjRepr_Header)));
    object->header = header;
    readExactly(stream, header, sizeof *header);
    if (std::memcmp(header, kAncientFormatTag, sizeof kAncientFormatTag) == 0) repReport(LdLibMsg_AncientFormat);

    object->stream = stream;
    // Any file_endian value other than LittleEndian is treated as big-endian.
    object->swap = header->file_endian != LittleEndian;
    object->encode_system_ids = encode_system_ids;
    object->unshuffle_jump_tables = unshuffle_jump_tables;
    object->loaded_callback = loaded_callback;
    object->callback_data = callback_data;
    object->stream_buffer_size = stream_buffer_size;
    // With no buffer, FlatObject_traverse_sections never streams and reads StrLoad whole.
    if (stream_buffer_size > 0)
      object->stream_buffer = static_cast<std::uint8_t*>(allocate(static_cast<std::uint32_t>(stream_buffer_size)));

    if (object->swap) swapHeader(header);
    if (header->magic.get() != kObjMagic) repReport(LdLibMsg_WrongMagic);
    const std::uint32_t version = header->version.get();
    if (version < kObjVersion) repReport(LdLibMsg_Old_Format_Version, version, kObjVersion);
    if (version > kObjVersion) repReport(LdLibMsg_Unknown_Format_Version, version, kObjVersion);

    // streamSize puts the position back, so the table read below continues at byte 152.
    object->file_size = streamSize(stream);
    const std::uint64_t tableSize = std::uint64_t{header->nr_of_sections.get()} * sizeof(ObjRepr_Section);
    const std::uint64_t tableAndPool = tableSize + header->section_names_size.get();
    // The table and the pool follow the header directly. requireInFile also bounds the uint32_t
    // casts below.
    requireInFile(object, sizeof(ObjRepr_Header), tableAndPool);
    auto* table = static_cast<std::uint8_t*>(allocate(static_cast<std::uint32_t>(tableAndPool)));
    readExactly(stream, table, static_cast<std::uint32_t>(tableAndPool));
    object->sections = reinterpret_cast<ObjRepr_Section*>(table);
    // The table is registered as the Sys slot of kind Sect, with no descriptor, because
    // readSectionTable refuses any descriptor of kind Sect.
    object->system_sections[Sect][Sys] = {table, table + tableSize, nullptr};

    readSectionTable(object, cageCompress(no_data_pointer));
    for (int lifetime : {Load, DynLoad, Perm, Sys}) readLifetime(object, lifetime);

    // The top byte of a packed reference is its lifetime.
    object->header_symbol_1_lifetime = header->header_symbol_1.get() >> 24;
    object->header_symbol_2_lifetime = header->header_symbol_2.get() >> 24;
    if (ObjRepr_Section* section = decodeHeaderSection(object, header->default_section))
      object->default_data = section->data.get();
    decodeHeaderSection(object, header->segment_list_section);

    unpackingPass(object);
    reportLoaded(object, Load, Sys);
  });
  return opened ? object : nullptr;
}

void FlatObject_close_object(FlatObject* object) {
  // A null object is accepted. The header, the table and the lifetime blocks are not freed here.
  if (!object) return;
  if (object->scatter_cache) mapDelete(object->scatter_cache);
  if (object->stream_buffer) memspFastFree(object->stream_buffer, object->stream_buffer_size);
  memspFastFree(object, sizeof *object);
}

ObjRepr_Header* FlatObject_get_header(FlatObject* object) { return object->header; }

ObjRepr_Section* FlatObject_get_section(FlatObject* object, const char* name) {
  const std::uint32_t count = object->header->nr_of_sections.get();
  for (std::uint32_t i = 0; i < count; ++i) {
    ObjRepr_Section* s = &object->sections[i];
    // Only non-system sections are matched by name, and the first match in table order wins.
    // Loading its lifetime may raise.
    if (s->is_system || std::strcmp(s->name.ptr(), name) != 0) continue;
    loadLifetime(object, s->lifetime);
    return s;
  }
  return nullptr;
}

ObjRepr_Section* FlatObject_get_system_section(FlatObject* object, int kind, int lifetime) {
  // Out-of-range arguments return null instead of raising.
  if (kind < 0 || kind >= kNrOfSystemSectionIds || lifetime < 0 || lifetime >= kNrOfLifetimes) return nullptr;
  ObjRepr_Section* section = object->system_sections[kind][lifetime].section;
  if (!section) return nullptr;
  loadLifetime(object, lifetime);
  return section;
}

ObjRepr_Symbol* FlatObject_get_global_symbol(FlatObject* object, const char* name) {
  // Each lifetime that has a symbol section is loaded along the way. The first non-local match in
  // lifetime order, from Unused to Sys, is returned.
  for (int lifetime = Unused; lifetime <= Sys; ++lifetime) {
    ObjRepr_Section* section = FlatObject_get_system_section(object, Sym, lifetime);
    // Symbols of a lifetime that is never unpacked still hold packed names: nothing to compare.
    if (!section || object->lifetime_state[lifetime] != LifetimeUnpacked) continue;
    auto* symbol = reinterpret_cast<ObjRepr_Symbol*>(section->data.ptr());
    auto* end = reinterpret_cast<ObjRepr_Symbol*>(section->data.ptr() + section->size.get());
    for (; symbol < end; ++symbol)
      if (symbol->scope != LocalScope && std::strcmp(symbol->name.ptr(), name) == 0) return symbol;
  }
  return nullptr;
}

void FlatObject_traverse_sections(FlatObject* object, FlatObject_SectionFunction fn, int lo, int hi,
                                  Pointer data) {
  const std::uint32_t count = object->header->nr_of_sections.get();
  for (std::uint32_t i = 0; i < count; ++i) {
    ObjRepr_Section* s = &object->sections[i];
    if (s->lifetime < lo || s->lifetime > hi) continue;
    // Once StrLoad has been unpacked, its sections are taken from memory like those of any other
    // lifetime.
    if (s->lifetime == StrLoad && object->stream_buffer_size > 0 &&
        object->lifetime_state[StrLoad] != LifetimeUnpacked) {
      streamSection(object, s, fn, data);
    } else {
      loadLifetime(object, s->lifetime);
      fn(s, data);
    }
  }
}

// This never loads anything, so sections of unread lifetimes still hold file offsets in data.
void FlatObject_traverse_section_info(FlatObject* object, FlatObject_SectionFunction fn, int lo, int hi,
                                      Pointer data) {
  const std::uint32_t count = object->header->nr_of_sections.get();
  for (std::uint32_t i = 0; i < count; ++i) {
    ObjRepr_Section* s = &object->sections[i];
    if (s->lifetime >= lo && s->lifetime <= hi) fn(s, data);
  }
}
