// The memory image, initialised data words by name, and the section queries.
#include <cstring>

#include "download_driver.h"
#include "libOF/scatter.h"
#include "libOF/messages.h"
#include "libasm/shuffle.h"

namespace dwnld {
namespace {

// Running positions of the groups while the sections are copied into the image.
struct ImageCopy {
  // The object whose sections are copied and whose driver assigns each section its group.
  QVDwnLdr_Object* object;
  std::uint8_t* image;
  std::uint32_t imageSize;
  // Offsets within each group, not addresses: they start at 0 and are added to the group's image
  // offset when a section is written.
  std::uint32_t position[kNrOfGroups];
};

// True when [offset, offset + length) lies inside an image of size bytes.
bool insideImage(std::uint64_t offset, std::uint64_t length, std::uint32_t size) {
  // Checking offset first keeps size - offset from wrapping; e.g. size 16, offset 12, length 8
  // gives 8 <= 4, so the range is refused.
  return offset <= size && length <= size - offset;
}

// Called once per section in traversal order; the running offset in each group advances by the
// section's rounded start plus its size, so sections land one after another at their alignments.
void copy_section_image(ObjRepr_Section* section, Pointer data) {
  auto* copy = static_cast<ImageCopy*>(data);
  QVDwnLdr_Object* object = copy->object;
  if (placedEarlier(object, section)) return;
  const int g = object->driver->sectiongroup(object->driver, object, section);
  // A group with image offset -1 is not part of the image; its sections are skipped without
  // advancing the running offset.
  if (object->groupImageOffset[g] == -1) return;
  const std::uint32_t at = roundUp(copy->position[g], alignmentOf(section));
  // The offset advances before the size-0 test, so an empty section still rounds the running
  // position up to its alignment for the sections after it.
  copy->position[g] = at + section->size.get();
  if (section->size.get() == 0) return;  // nothing to copy, wherever it would go
  // Widened to 64 bits so that image offset plus in-group offset cannot wrap before the bounds
  // check.
  const std::uint64_t offset = std::uint64_t{static_cast<std::uint32_t>(object->groupImageOffset[g])} + at;
  if (!insideImage(offset, section->size.get(), copy->imageSize)) repReport(LdLibMsg_InvalidModule);
  std::uint8_t* destination = copy->image + offset;
  // Sections without data are written as zeros, so the image buffer does not need clearing
  // beforehand.
  if (section->flags.get() & SECT_HAS_DATA)
    std::memcpy(destination, section->data.ptr(), section->size.get());
  else
    std::memset(destination, 0, section->size.get());
}

// Passes the byte-swap flag through the traversal's untyped data pointer.
void convertDynLoad(ObjRepr_Section* section, Pointer data) {
  relocate_system_data(section, *static_cast<int*>(data));
}

// The system data is converted first, then the driver gives the size and maps the image, the
// sections are copied, and the groups that need it are shuffled in place last.
QVDwnLdr_Status memoryImage(QVDwnLdr_Object* object, std::uint8_t* image) {
  // Nonzero when the code is not little endian, so converted system words end up in the
  // coprocessor's byte order.
  int swap = object->flat->header->code_endian != LittleEndian;
  FlatObject_traverse_sections(object->flat, convertDynLoad, DynLoad, DynLoad, &swap);

  // The caller's buffer must hold at least this many bytes; every write below is checked against
  // it.
  std::uint32_t size = 0, alignment = 1;
  QVDwnLdr_Status status = object->driver->get_image_size(object->driver, object, &size, &alignment);
  if (status != QVDwnLdr_OK) return status;
  status = object->driver->map_load_image(object->driver, object, image, size);
  if (status != QVDwnLdr_OK) return status;

  ImageCopy copy;
  copy.object = object;
  copy.image = image;
  copy.imageSize = size;
  std::memset(copy.position, 0, sizeof copy.position);
  FlatObject_traverse_sections(object->flat, copy_section_image, DynLoad, Sys, &copy);

  // Keeps bits 8 to 15 of the machine field in place, not shifted down, for SHFL_shuffle.
  const int variant = static_cast<int>(object->flat->header->machine.get() & 0xFF00);
  for (int g = 0; g < kNrOfGroups; ++g) {
    // Only groups with bit 0x200 are shuffled, e.g. 0x21C, and only when they are in the image and
    // hold bytes.
    if (!(g & 0x200) || object->groupImageOffset[g] == -1 || object->groupSize[g] == 0) continue;
    const std::uint32_t offset = static_cast<std::uint32_t>(object->groupImageOffset[g]);
    if (!insideImage(offset, object->groupSize[g], size)) repReport(LdLibMsg_InvalidModule);
    SHFL_shuffle(image + offset, image + offset, object->groupSize[g], variant);
  }
  return QVDwnLdr_OK;
}

// The data word a symbol names: a relative symbol in a section with data that is not code.
ObjRepr_Symbol* get_dynamic_symbol(QVDwnLdr_Object* object, const char* name) {
  // Tables are searched from Perm down to Unused, and the first global match wins; tables of
  // lifetimes that are not unpacked are skipped.
  for (int lifetime = Perm; lifetime >= Unused; --lifetime) {
    ObjRepr_Section* section = FlatObject_get_system_section(object->flat, Sym, lifetime);
    if (!section || object->flat->lifetime_state[lifetime] != LifetimeUnpacked) continue;
    auto* symbol = reinterpret_cast<ObjRepr_Symbol*>(section->data.ptr());
    // Integer division drops a partial trailing record.
    const std::uint32_t count = section->size.get() / sizeof(ObjRepr_Symbol);
    for (std::uint32_t i = 0; i < count; ++i)
      if (symbol[i].scope != LocalScope && std::strcmp(symbol[i].name.ptr(), name) == 0) return &symbol[i];
  }
  return nullptr;
}

// The host address of the data word of a symbol, or null when the symbol names no initialised data
// word (or one that does not lie wholly inside its section's contents).
std::uint8_t* dataWord(QVDwnLdr_Object* object, const ObjRepr_Symbol* symbol, const ObjRepr_Section** section) {
  if (symbol->type != RelativeSymbol) return nullptr;
  const ObjRepr_Section* s = symbol->section.ptr();
  const std::uint32_t flags = s->flags.get();
  if (!(flags & SECT_HAS_DATA) || (flags & SECT_CODE)) return nullptr;
  if (object->flat->lifetime_state[s->lifetime] == LifetimeNotRead) return nullptr;
  // Distance of the symbol from the start of its section's data; a symbol below the start wraps to
  // a large value and fails the next test.
  const std::uint32_t offset = symbol->offset.get() - s->data.get();
  // Testing size < 4 first keeps size - 4 from wrapping; with size 8, offset 4 is accepted (bytes
  // 4 to 7) and offset 5 is refused.
  if (s->size.get() < 4 || offset > s->size.get() - 4) return nullptr;
  *section = s;
  return s->data.ptr() + offset;
}

// Returns SymbolUndefined when no global symbol has the name and NotInitializedData when it names
// no whole data word; otherwise access gets the word in the host copy and whether its section is
// little endian.
template <typename Access>
QVDwnLdr_Status onDataWord(QVDwnLdr_Object* object, const char* name, Access access) {
  return onObject(object, [&] {
    const ObjRepr_Symbol* symbol = get_dynamic_symbol(object, name);
    if (!symbol) return QVDwnLdr_SymbolUndefined;
    const ObjRepr_Section* section = nullptr;
    std::uint8_t* word = dataWord(object, symbol, &section);
    if (!word) return QVDwnLdr_NotInitializedData;
    access(word, section->endian == LittleEndian);
    return QVDwnLdr_OK;
  });
}

void fillInfo(const ObjRepr_Section* s, QVDwnLdr_SectionInfo* info) {
  const std::uint32_t flags = s->flags.get();
  info->name = s->name.ptr();
  info->data = s->data.ptr();
  info->size = s->size.get();
  info->alignment = s->alignment.get();
  info->bigEndian = s->endian == BigEndian;
  info->hasData = (flags & SECT_HAS_DATA) != 0;
  info->isCode = (flags & SECT_CODE) != 0;
  info->attr5 = (flags & SECT_ATTR_5) != 0;
  info->caching = ObjRepr_cachingProp(flags);
  info->address = s->address.get();
}

struct Traversal {
  void (*function)(QVDwnLdr_SectionInfo*, void*);
  void* data;
};

// The info lives on the stack, so the callback may not keep a pointer to it after it returns.
void describe(ObjRepr_Section* s, Pointer data) {
  auto* traversal = static_cast<Traversal*>(data);
  const std::uint32_t flags = s->flags.get();
  QVDwnLdr_SectionInfo info{};
  fillInfo(s, &info);
  info.attr0 = (flags & SECT_ATTR_0) != 0;
  info.attr1 = (flags & SECT_ATTR_1) != 0;
  info.attr2 = (flags & SECT_ATTR_2) != 0;
  info.attr6 = (flags & SECT_ATTR_6) != 0;
  info.attr7 = (flags & SECT_ATTR_7) != 0;
  info.isSystem = s->is_system;
  info.lifetime = s->lifetime;
  info.systemId = s->system_id;
  traversal->function(&info, traversal->data);
}

}  // namespace
}  // namespace dwnld

using namespace dwnld;

QVDwnLdr_Status QVDwnLdr_get_memory_image(QVDwnLdr_Object* object, void* image) {
  return onObject(object, [&] { return memoryImage(object, static_cast<std::uint8_t*>(image)); });
}

// Writes only the host copy of the section data, so the patch reaches an image only when made
// before QVDwnLdr_get_memory_image copies the sections.
QVDwnLdr_Status QVDwnLdr_patch_value(QVDwnLdr_Object* object, const char* name, std::uint32_t value) {
  return onDataWord(object, name,
                    [&](std::uint8_t* word, bool little) { QVScatter_put_word(word, nullptr, little, value); });
}

QVDwnLdr_Status QVDwnLdr_get_contents(QVDwnLdr_Object* object, const char* name, std::uint32_t* value) {
  return onDataWord(object, name,
                    [&](std::uint8_t* word, bool little) { *value = QVScatter_get_word(word, nullptr, little); });
}

// Reads the same word as QVDwnLdr_get_contents and reinterprets it as signed.
QVDwnLdr_Status QVDwnLdr_get_value(QVDwnLdr_Object* object, const char* name, std::int32_t* value) {
  return onDataWord(object, name, [&](std::uint8_t* word, bool little) {
    *value = static_cast<std::int32_t>(QVScatter_get_word(word, nullptr, little));
  });
}

// Only the fields of fillInfo are written; the attribute and system fields that traversal also
// reports keep whatever the caller put there.
QVDwnLdr_Status QVDwnLdr_get_section(QVDwnLdr_Object* object, const char* name, QVDwnLdr_SectionInfo* info) {
  return onObject(object, [&] {
    const ObjRepr_Section* section = FlatObject_get_section(object->flat, name);
    if (!section) return QVDwnLdr_NotFound;
    fillInfo(section, info);
    return QVDwnLdr_OK;
  });
}

QVDwnLdr_Status QVDwnLdr_traverse_sections(QVDwnLdr_Object* object,
                                           void (*function)(QVDwnLdr_SectionInfo* info, void* data), void* data) {
  return onObject(object, [&] {
    Traversal traversal{function, data};
    FlatObject_traverse_sections(object->flat, describe, Null, Sys, &traversal);
    return QVDwnLdr_OK;
  });
}

// Checks the handle directly instead of going through onObject.
QVDwnLdr_Status QVDwnLdr_get_endian(QVDwnLdr_Object* object, Endian* endian) {
  if (!isHandle(HandleKind::Object, object)) return QVDwnLdr_InvalidHandle;
  *endian = static_cast<Endian>(object->endian);
  return QVDwnLdr_OK;
}

QVDwnLdr_Status QVDwnLdr_get_arch(QVDwnLdr_Object* object, std::uint32_t* arch) {
  if (!isHandle(HandleKind::Object, object)) return QVDwnLdr_InvalidHandle;
  *arch = object->flat->header->machine.get() & 0xFF;
  return QVDwnLdr_OK;
}
