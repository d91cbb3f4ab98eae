// The downloader: turns a coprocessor executable into a relocated load image.
//
// Its client loads an object, patches download parameters, asks for the image size, relocates,
// reads the byte order, takes the memory image and unloads. Every operation returns an error code
// (0 success) and never lets a raise escape: a fatal report inside becomes a code, and its text is
// what QVDwnLdr_get_last_error returns until the next operation clears it.
#pragma once

#include <cstdint>

#include "libOF/objrepr.h"
#include "libstd/iodriver.h"

enum QVDwnLdr_Status : std::int32_t {
  QVDwnLdr_OK = 0,
  QVDwnLdr_UnexpectedError = 1,
  QVDwnLdr_ReadingFailed = 2,
  QVDwnLdr_InsufficientMemory = 3,
  QVDwnLdr_NotABootSegment = 4,
  QVDwnLdr_InconsistentObject = 5,
  QVDwnLdr_UnknownVersion = 6,
  QVDwnLdr_NotFound = 7,
  QVDwnLdr_UnresolvedSymbols = 8,
  QVDwnLdr_SymbolUndefined = 9,
  QVDwnLdr_NotInitializedData = 10,
  QVDwnLdr_SdramTooSmall = 11,
  QVDwnLdr_ImproperAlignment = 12,
  QVDwnLdr_NotADownloadParameter = 13,
  QVDwnLdr_NodeNumberTooLarge = 14,
  QVDwnLdr_NumberOfNodesTooLarge = 15,
  QVDwnLdr_InvalidHandle = 16,
  QVDwnLdr_MixedEndianness = 17,
  QVDwnLdr_UncachedNeedsPacking = 18,
  QVDwnLdr_KernelSegmentBits = 19,
  QVDwnLdr_NoDriver = 20,
  QVDwnLdr_ShufflingBootNeedsUnpacking = 21,
};

struct QVDwnLdr_Object;
struct QVDwnLdr_SharedSections;

// The public description of a section: 18 words.
struct QVDwnLdr_SectionInfo {
  const char* name;
  std::uint8_t* data;
  std::uint32_t size;
  std::uint32_t alignment;
  std::uint32_t bigEndian;
  std::uint32_t attr0, attr1, attr2, hasData, isCode, attr5, attr6, attr7;
  std::uint32_t caching;
  std::uint32_t address;
  std::uint32_t isSystem;
  std::uint32_t lifetime;
  std::uint32_t systemId;
};

// Loading and unloading.
QVDwnLdr_Status QVDwnLdr_load_object_from_file(const char* path, QVDwnLdr_SharedSections* shared,
                                               QVDwnLdr_Object** object);
QVDwnLdr_Status QVDwnLdr_load_object_from_mem(const void* image, std::uint32_t size,
                                              QVDwnLdr_SharedSections* shared, QVDwnLdr_Object** object);
QVDwnLdr_Status QVDwnLdr_load_object_from_driver(Lib_IODriver stream, QVDwnLdr_SharedSections* shared,
                                                 QVDwnLdr_Object** object);
QVDwnLdr_Status QVDwnLdr_unload_object(QVDwnLdr_Object* object);
QVDwnLdr_Status QVDwnLdr_create_shared_section_table(QVDwnLdr_SharedSections** table);
QVDwnLdr_Status QVDwnLdr_unload_shared_section_table(QVDwnLdr_SharedSections* table);

// The text for a code: the pending fatal report when there is one, else the code's fixed text.
const char* QVDwnLdr_get_last_error(std::int32_t code);

// Download parameters.
QVDwnLdr_Status QVDwnLdr_resolve_symbol(QVDwnLdr_Object* object, const char* name, std::uint32_t value);

// Image size and relocation.
QVDwnLdr_Status QVDwnLdr_get_image_size(QVDwnLdr_Object* object, std::uint32_t* size, std::uint32_t* alignment);
QVDwnLdr_Status QVDwnLdr_relocate(QVDwnLdr_Object* object, std::uint32_t hostType, std::uint32_t mmioBase,
                                  std::uint32_t clockFrequency, std::uint32_t sdramBase,
                                  std::uint32_t sdramLength, std::uint32_t cachingMode);
QVDwnLdr_Status QVDwnLdr_multiproc_relocate(QVDwnLdr_Object* object, std::uint32_t hostType,
                                            const std::uint32_t* mmioBases, std::uint32_t nodeNumber,
                                            std::uint32_t numberOfNodes, std::uint32_t clockFrequency,
                                            std::uint32_t sdramBase, std::uint32_t sdramLength,
                                            std::uint32_t cachingMode);
QVDwnLdr_Status QVDwnLdr_bare_relocate(QVDwnLdr_Object* object, std::uint32_t mmioBase, std::uint32_t sdramBase,
                                       std::uint32_t sdramLength, std::uint32_t cachingMode);

// The memory image: image points at a zeroed buffer of the size QVDwnLdr_get_image_size reports.
QVDwnLdr_Status QVDwnLdr_get_memory_image(QVDwnLdr_Object* object, void* image);

// Initialised data words by symbol name.
QVDwnLdr_Status QVDwnLdr_patch_value(QVDwnLdr_Object* object, const char* name, std::uint32_t value);
QVDwnLdr_Status QVDwnLdr_get_contents(QVDwnLdr_Object* object, const char* name, std::uint32_t* value);
QVDwnLdr_Status QVDwnLdr_get_value(QVDwnLdr_Object* object, const char* name, std::int32_t* value);

// Queries.
QVDwnLdr_Status QVDwnLdr_get_section(QVDwnLdr_Object* object, const char* name, QVDwnLdr_SectionInfo* info);
QVDwnLdr_Status QVDwnLdr_traverse_sections(QVDwnLdr_Object* object,
                                           void (*function)(QVDwnLdr_SectionInfo* info, void* data), void* data);
QVDwnLdr_Status QVDwnLdr_get_endian(QVDwnLdr_Object* object, Endian* endian);
QVDwnLdr_Status QVDwnLdr_get_arch(QVDwnLdr_Object* object, std::uint32_t* arch);

// The placement of one section group (0 .. QVDwnLdr_NrOfGroups - 1) as the download driver laid it
// out: meaningful after relocation, before it only size and alignment are. A group number out of
// range gives 7 and leaves info untouched. Like the byte-order query it leaves a pending fatal
// report in place.
constexpr std::uint32_t QVDwnLdr_NrOfGroups = 1024;
struct QVDwnLdr_GroupInfo {
  std::uint32_t size;        // bytes the group's sections need
  std::uint32_t alignment;   // least common multiple of its sections' alignments (after realign)
  std::uint32_t position;    // physical address in the coprocessor's memory
  std::uint32_t address;     // run-time address as the executable sees it
  std::int32_t imageOffset;  // offset in the load image, -1 when the group is not in it
};
QVDwnLdr_Status QVDwnLdr_get_group(QVDwnLdr_Object* object, std::uint32_t group, QVDwnLdr_GroupInfo* info);
