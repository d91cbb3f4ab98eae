// Relocation: the machine symbols, the layout of the groups and sections in the coprocessor's
// memory, the patching through the streamed relocation records, and the conversion of the dynamic
// loader's system data.
#include <cstdio>
#include <cstring>
#include <string>

#include "download_driver.h"

namespace dwnld {
namespace {

// Running positions of the groups while sections are given their addresses.
struct Placement {
  // The object whose driver assigns groups and whose shared table holds addresses of sections
  // placed earlier.
  QVDwnLdr_Object* object;
  // Running addresses per group, seeded from the group addresses set by map_memory_image.
  std::uint32_t position[kNrOfGroups];
};

// Sections placed earlier take the address recorded under their name in the shared table; others
// get the next aligned address in their group, and shared ones record it by name for later
// objects.
void set_relocation_addresses(ObjRepr_Section* section, Pointer data) {
  auto* placement = static_cast<Placement*>(data);
  QVDwnLdr_Object* object = placement->object;
  QVDwnLdr_SharedSections* table = object->shared;
  char* name = section->name.ptr();
  if (placedEarlier(object, section)) {
    section->address.set(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(mapApply(table->addresses, name))));
    return;
  }
  const int g = object->driver->sectiongroup(object->driver, object, section);
  // E.g. position 0x1003 and alignment 0x10 give 0x1010, and the group's position moves to 0x1010
  // plus the size.
  const std::uint32_t address = roundUp(placement->position[g], alignmentOf(section));
  placement->position[g] = address + section->size.get();
  section->address.set(address);
  if (section->flags.get() & SECT_SHARED) {
    // The name copy and the map's own allocations go into the shared table's memory space, and the
    // default space is restored before any failure is reraised.
    Lib_Memspace previous = memspSetDefault(table->space);
    bool recorded = expProtect([&] {
      char* copy = static_cast<char*>(memspSignallingMalloc(table->space, static_cast<Int>(std::strlen(name) + 1)));
      std::strcpy(copy, name);
      mapDefine(table->addresses, copy, reinterpret_cast<Pointer>(static_cast<std::uintptr_t>(address)));
    });
    memspSetDefault(previous);
    if (!recorded) expReraise();
  }
}

// E.g. a section named text defines __text_base and __text_length; results are ignored since an
// executable need not declare them.
void define_section_symbols(ObjRepr_Section* section, Pointer data) {
  auto* object = static_cast<QVDwnLdr_Object*>(data);
  const std::string name = section->name.ptr();
  resolveSymbol(object, ("__" + name + "_base").c_str(), section->address.get());
  resolveSymbol(object, ("__" + name + "_length").c_str(), section->size.get());
}

// The callback does nothing; the StrLoad traversal is run for what FlatObject_traverse_sections
// itself does.
void nothing(ObjRepr_Section*, Pointer) {}

QVDwnLdr_Status bareRelocate(QVDwnLdr_Object* object, std::uint32_t mmioBase, std::uint32_t sdramBase,
                             std::uint32_t sdramLength, std::uint32_t cachingMode) {
  const std::uint32_t end = sdramBase + sdramLength;
  // The driver lays out the groups first; the image size, sizes and alignments it reports depend
  // on that layout.
  QVDwnLdr_Status status =
      object->driver->map_memory_image(object->driver, object, sdramBase, end, cachingMode, mmioBase);
  if (status != QVDwnLdr_OK) return status;

  std::uint32_t size = 0, alignment = 1;
  status = object->driver->get_image_size(object->driver, object, &size, &alignment);
  // Defined before the status is checked, so the symbol is set even when the image size is
  // refused.
  resolveSymbol(object, "___Rload_image_size", size);
  if (status != QVDwnLdr_OK) return status;
  if (alignment > 1 && sdramBase % alignment != 0) return QVDwnLdr_ImproperAlignment;

  Placement placement;
  placement.object = object;
  // Group addresses must be set by map_memory_image before sections can be placed within them.
  std::memcpy(placement.position, object->groupAddress, sizeof placement.position);
  FlatObject_traverse_sections(object->flat, set_relocation_addresses, DynLoad, Sys, &placement);
  // Runs after every section has its address, since the base symbols read it.
  FlatObject_traverse_sections(object->flat, define_section_symbols, DynLoad, Sys, object);
  const ObjRepr_Section* segmentList = object->flat->header->segment_list_section.ptr();
  // 0 when the object has no segment list section.
  resolveSymbol(object, "__segment_list_init", segmentList ? segmentList->address.get() : 0);
  resolveSymbol(object, "__begin_mem", sdramBase);
  resolveSymbol(object, "__end_mem", end);

  // Runs after all symbols above are defined, so the unresolved count is checked only once nothing
  // more will be defined.
  FlatObject_traverse_sections(object->flat, nothing, StrLoad, StrLoad, nullptr);
  if (object->unresolvedCount != 0)
    repReport(QVDLdMsg_UnresolvedSymbols, object->unresolvedCount == 1 ? "" : "s", object->unresolved);
  return QVDwnLdr_OK;
}

// Shifts a word by the distance between the host copy and the run-time place, then puts it in the
// coprocessor's byte order.
void shiftWord(std::uint8_t* word, std::uint32_t distance, int swap) {
  // The distance is added in host order, wrapping modulo 2^32, and only then is the word swapped;
  // swapping first would add to a byte-reversed value.
  objrepr::U32& field = *reinterpret_cast<objrepr::U32*>(word);
  field.set(field.get() + distance);
  if (swap) field.swap();
}

void swapWord(std::uint8_t* word, int swap) {
  if (swap) reinterpret_cast<objrepr::U32*>(word)->swap();
}

void swapHalf(std::uint8_t* half, int swap) {
  if (swap) reinterpret_cast<objrepr::U16*>(half)->swap();
}

}  // namespace

void relocate_system_data(ObjRepr_Section* section, int swap) {
  if (!section->is_system) return;
  // E.g. address 0x2000 and data 0x1000 give distance 0x1000, so a word 0x1010 becomes 0x2010.
  const std::uint32_t distance = section->address.get() - section->data.get();
  std::uint8_t* record = section->data.ptr();
  std::uint8_t* const end = record + section->size.get();
  switch (section->system_id) {
    case Sctr:
      // Records of 8 bytes, both words shifted by the section's own distance.
      for (; record < end; record += 8) {
        shiftWord(record + 4, distance, swap);
        shiftWord(record, distance, swap);
      }
      break;
    case Sctr_Src:
      // Plain words: swapped only, never shifted.
      for (; record < end; record += 4) swapWord(record, swap);
      break;
    case Ext_Mod:
      // Records of 24 bytes: the first word shifted, the word at 4 and the half word at 10 only
      // swapped.
      for (; record < end; record += 24) {
        shiftWord(record, distance, swap);
        swapWord(record + 4, swap);
        swapHalf(record + 10, swap);
      }
      break;
    case JTab_Ref:
      for (; record < end; record += 24) {
        // Records of 24 bytes; the word at 8 is shifted by the distance of the referenced section,
        // not this one.
        shiftWord(record + 12, distance, swap);
        shiftWord(record, distance, swap);
        swapWord(record + 20, swap);
        swapWord(record + 16, swap);
        auto* reference = reinterpret_cast<ObjRepr_JTab_Reference*>(record);
        // Converted once: a second conversion finds the section word already cleared.
        if (const ObjRepr_Section* patched = reference->section.ptr())
          shiftWord(record + 8, patched->address.get() - patched->data.get(), swap);
        reference->section.set(0);
      }
      break;
    default:
      break;
  }
}

}  // namespace dwnld

using namespace dwnld;

QVDwnLdr_Status QVDwnLdr_bare_relocate(QVDwnLdr_Object* object, std::uint32_t mmioBase, std::uint32_t sdramBase,
                                       std::uint32_t sdramLength, std::uint32_t cachingMode) {
  return onObject(object, [&] { return bareRelocate(object, mmioBase, sdramBase, sdramLength, cachingMode); });
}

// Defines __MMIO_base0_init, __MMIO_base1_init and onward until a name is not declared; declared
// slots beyond numberOfNodes get 0. E.g. three nodes with only slots 0 and 1 declared fail at slot
// 2 with NumberOfNodesTooLarge, while an executable without slot 0 simply stops.
QVDwnLdr_Status QVDwnLdr_multiproc_relocate(QVDwnLdr_Object* object, std::uint32_t hostType,
                                            const std::uint32_t* mmioBases, std::uint32_t nodeNumber,
                                            std::uint32_t numberOfNodes, std::uint32_t clockFrequency,
                                            std::uint32_t sdramBase, std::uint32_t sdramLength,
                                            std::uint32_t cachingMode) {
  QVDwnLdr_Status status = onObject(object, [&] {
    // Checked before anything is defined, since mmioBases[nodeNumber] is read at the end.
    if (nodeNumber >= numberOfNodes) return QVDwnLdr_NodeNumberTooLarge;
    for (std::uint32_t i = 0;; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "__MMIO_base%u_init", i);
      const bool inRange = i < numberOfNodes;
      if (resolveSymbol(object, name, inRange ? mmioBases[i] : 0) != QVDwnLdr_OK) {
        if (inRange && i > 0) return QVDwnLdr_NumberOfNodesTooLarge;
        break;
      }
    }
    resolveSymbol(object, "__host_type_init", hostType);
    resolveSymbol(object, "__clock_freq_init", clockFrequency);
    resolveSymbol(object, "__node_number_init", nodeNumber);
    resolveSymbol(object, "__number_of_nodes_init", numberOfNodes);
    return QVDwnLdr_OK;
  });
  if (status != QVDwnLdr_OK) return status;
  // The node's own MMIO base goes to the bare relocation, which lays out memory only after the
  // node symbols are defined.
  return QVDwnLdr_bare_relocate(object, mmioBases[nodeNumber], sdramBase, sdramLength, cachingMode);
}

QVDwnLdr_Status QVDwnLdr_relocate(QVDwnLdr_Object* object, std::uint32_t hostType, std::uint32_t mmioBase,
                                  std::uint32_t clockFrequency, std::uint32_t sdramBase, std::uint32_t sdramLength,
                                  std::uint32_t cachingMode) {
  // A single node: node 0 of 1, with the one MMIO base passed as a one-element array.
  return QVDwnLdr_multiproc_relocate(object, hostType, &mmioBase, 0, 1, clockFrequency, sdramBase, sdramLength,
                                     cachingMode);
}
