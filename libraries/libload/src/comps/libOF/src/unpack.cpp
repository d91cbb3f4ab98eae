// The unpackers: each rewrites the records of one system section in place. Byte order is
// converted, packed references become host addresses and offsets in sections become addresses in
// the sections' contents.
#include <cstring>

#include "libasm/scatter_shuffle.h"
#include "reader_internal.h"

using objrepr::HostAddr;
using objrepr::U16;
using objrepr::U32;

namespace ofreader {

Target decodeReference(const FlatObject* object, std::uint32_t reference, int kind) {
  const std::uint32_t lifetime = reference >> 24;
  const std::uint32_t offset = reference & 0xFFFFFF;
  if (lifetime >= kNrOfLifetimes) invalidModule();
  // Records of Null and Sys are never unpacked: their addresses would be packed references still.
  if (holdsAddresses(kind) && (lifetime == Null || lifetime == Sys)) invalidModule();
  const FlatObject_SystemSection& slot = object->system_sections[kind][lifetime];
  if (slot.start == nullptr) invalidModule();
  const std::uint32_t size = static_cast<std::uint32_t>(slot.end - slot.start);
  const std::uint32_t recordSize = ObjRepr_record_size(kind);
  if (offset >= size || offset % recordSize != 0 || size - offset < recordSize) invalidModule();
  std::uint8_t* address = slot.start + offset;
  if (kind == String && std::memchr(address, '\0', size - offset) == nullptr) invalidModule();
  return {address, slot.end};
}

namespace {

// The frame every unpacker shares.
struct Unpacker {
  FlatObject* object;

  void swap(U32& field) const {
    if (object->swap) field.swap();
  }
  void swap(U16& field) const {
    if (object->swap) field.swap();
  }

  // A packed reference into a kind, rewritten into the address it designates.
  template <typename T>
  Target reference(HostAddr<T>& field, int kind) const {
    swap(field);
    Target target = decodeReference(object, field.get(), kind);
    field.setPtr(target.address);
    return target;
  }

  // An offset in a section, rewritten into an address in its contents (32-bit arithmetic).
  void offsetIn(U32& field, std::uint32_t sectionData) const {
    swap(field);
    field.set(field.get() + sectionData);
  }

  // With system ids encoded, a reference to a system section's descriptor becomes 2 * id + 1.
  void encodeSystemSection(HostAddr<ObjRepr_Section>& field) const {
    if (!object->encode_system_ids) return;
    const ObjRepr_Section* section = field.ptr();
    if (section->is_system) field.set(2u * section->system_id + 1);
  }

  // A section reference and the offset in it that goes with it.
  void sectionAndOffset(HostAddr<ObjRepr_Section>& section, U32& offset) const {
    reference(section, Sect);
    offsetIn(offset, section.ptr()->data.get());
    encodeSystemSection(section);
  }

  template <typename Record, typename Body>
  void each(ObjRepr_Section* section, Body body) const {
    if (!section) return;
    auto* record = reinterpret_cast<Record*>(section->data.ptr());
    const std::uint32_t count = section->size.get() / sizeof(Record);
    for (std::uint32_t i = 0; i < count; ++i) body(record[i]);
  }
};

// A scatter's masks must complete (OR to all ones) inside their section, and its byte positions,
// one per mask, must lie inside theirs. Completion does not depend on the masks' byte order.
void checkScatter(const Target& masks, const Target& positions) {
  std::uint32_t covered = 0;
  std::uint32_t pieces = 0;
  for (const std::uint8_t* mask = masks.address; covered != 0xFFFFFFFFu; mask += 4, ++pieces) {
    if (masks.end - mask < 4) invalidModule();
    std::uint32_t word;
    std::memcpy(&word, mask, 4);
    covered |= word;
  }
  if (static_cast<std::uint64_t>(positions.end - positions.address) < std::uint64_t{pieces} * 2) invalidModule();
}

}  // namespace
}  // namespace ofreader

using namespace ofreader;

void Unpack_Scatter_Source(FlatObject* object, ObjRepr_Section* section) {
  Unpacker u{object};
  if (object->swap) u.each<U32>(section, [&](U32& mask) { mask.swap(); });
}

void Unpack_Scatter(FlatObject* object, ObjRepr_Section* section) {
  Unpacker u{object};
  u.each<ObjRepr_Scatter>(section, [&](ObjRepr_Scatter& r) {
    Target positions = u.reference(r.dest, Sctr_Dest);
    Target masks = u.reference(r.source, Sctr_Src);
    checkScatter(masks, positions);
  });
}

void Unpack_Symbol(FlatObject* object, ObjRepr_Section* section) {
  Unpacker u{object};
  u.each<ObjRepr_Symbol>(section, [&](ObjRepr_Symbol& r) {
    u.reference(r.name, String);
    u.swap(r.unused6);
    switch (r.type) {
      case CommonSymbol:
        u.swap(r.offset);
        u.swap(*reinterpret_cast<U16*>(&r.value));
        break;
      case AbsoluteSymbol:
        u.swap(r.value);
        break;
      case RelativeSymbol:
        u.sectionAndOffset(r.section, r.offset);
        break;
      default:
        break;
    }
  });
}

void Unpack_External_Module(FlatObject* object, ObjRepr_Section* section) {
  Unpacker u{object};
  u.each<ObjRepr_External_Module>(section, [&](ObjRepr_External_Module& r) {
    u.reference(r.name, String);
    u.swap(r.unused4);
    u.swap(r.unused10);
  });
}

void Unpack_SectionUnit(FlatObject* object, ObjRepr_Section* section) {
  Unpacker u{object};
  u.each<ObjRepr_Section_Unit>(section, [&](ObjRepr_Section_Unit& r) {
    u.sectionAndOffset(r.section, r.data);
    u.swap(r.unused8);
    u.swap(r.unused12);
  });
}

void Unpack_Symbol_Reference(FlatObject* object, ObjRepr_Section* section) {
  Unpacker u{object};
  u.each<ObjRepr_Symbol_Reference>(section, [&](ObjRepr_Symbol_Reference& r) {
    u.reference(r.scatter, Sctr);
    u.reference(r.symbol, Sym);
    u.swap(r.addend);
    u.sectionAndOffset(r.section, r.location);
  });
}

void Unpack_Marker_Reference(FlatObject* object, ObjRepr_Section* section) {
  Unpacker u{object};
  u.each<ObjRepr_Marker_Reference>(section, [&](ObjRepr_Marker_Reference& r) {
    u.reference(r.scatter, Sctr);
    u.sectionAndOffset(r.target_section, r.target);
    u.sectionAndOffset(r.section, r.location);
  });
}

void Unpack_JTab_Reference(FlatObject* object, ObjRepr_Section* section) {
  Unpacker u{object};
  // Jump tables of the lifetimes above Load that patch code can be kept in the plain layout.
  const bool unshuffle = section && section->lifetime > Load && object->unshuffle_jump_tables;
  u.each<ObjRepr_JTab_Reference>(section, [&](ObjRepr_JTab_Reference& r) {
    u.reference(r.scatter, Sctr);
    u.reference(r.module, Ext_Mod);
    u.reference(r.section, Sect);
    const ObjRepr_Section* patched = r.section.ptr();
    u.offsetIn(r.location, patched->data.get());
    u.encodeSystemSection(r.section);
    u.swap(r.unused16);
    u.swap(r.unused20);
    if (!unshuffle || !(patched->flags.get() & SECT_CODE)) return;
    const std::uint32_t offset = r.location.get() - patched->data.get();
    // The scatter may lie in a lifetime that this pass unpacks later: convert once all are done.
    if (object->pending_unshuffle)
      object->pending_unshuffle->references.push_back({&r, offset});
    else
      r.scatter.setPtr(ScatShuf_unshuffle(r.scatter.ptr(), offset, &object->scatter_cache));
  });
}

void Unpack_FromDefault_Reference(FlatObject* object, ObjRepr_Section* section) {
  Unpacker u{object};
  u.each<ObjRepr_FromDefault_Reference>(section, [&](ObjRepr_FromDefault_Reference& r) {
    u.reference(r.scatter, Sctr);
    u.offsetIn(r.location, object->default_data);
    u.sectionAndOffset(r.target_section, r.target);
  });
}

void Unpack_DefaultToDefault_Reference(FlatObject* object, ObjRepr_Section* section) {
  Unpacker u{object};
  u.each<ObjRepr_DefaultToDefault_Reference>(section, [&](ObjRepr_DefaultToDefault_Reference& r) {
    u.reference(r.scatter, Sctr);
    u.offsetIn(r.target, object->default_data);
    u.offsetIn(r.location, object->default_data);
  });
}

namespace ofreader {

void unpackingPass(FlatObject* object) {
  ObjRepr_Header* header = object->header;
  HostAddr<ObjRepr_Symbol>* headerSymbols[2] = {&header->header_symbol_1, &header->header_symbol_2};
  const std::uint32_t headerLifetimes[2] = {object->header_symbol_1_lifetime, object->header_symbol_2_lifetime};
  for (int n = 0; n < 2; ++n) {
    // A header symbol of 0 names none.
    if (object->header_symbol_decoded[n] || headerSymbols[n]->get() == 0) continue;
    if (headerLifetimes[n] >= kNrOfLifetimes) invalidModule();
    if (object->lifetime_state[headerLifetimes[n]] != LifetimeRead) continue;
    headerSymbols[n]->setPtr(decodeReference(object, headerSymbols[n]->get(), Sym).address);
    object->header_symbol_decoded[n] = true;
  }

  using UnpackFunction = void (*)(FlatObject*, ObjRepr_Section*);
  static constexpr struct {
    int kind;
    UnpackFunction unpack;
  } kOrder[] = {
      {Sctr_Src, Unpack_Scatter_Source},     {Sctr, Unpack_Scatter},
      {Sym, Unpack_Symbol},                  {Ext_Mod, Unpack_External_Module},
      {SUnit, Unpack_SectionUnit},           {Sym_Ref, Unpack_Symbol_Reference},
      {Mrkr_Ref, Unpack_Marker_Reference},   {JTab_Ref, Unpack_JTab_Reference},
      {FromDef_Ref, Unpack_FromDefault_Reference}, {DefDef_Ref, Unpack_DefaultToDefault_Reference},
  };
  PendingUnshuffle pending;
  object->pending_unshuffle = &pending;
  bool completed = expProtect([&] {
    for (int lifetime = Unused; lifetime <= Perm; ++lifetime) {
      if (object->lifetime_state[lifetime] != LifetimeRead) continue;
      for (const auto& step : kOrder)
        if (object->system_sections[step.kind][lifetime].start != nullptr)
          step.unpack(object, object->system_sections[step.kind][lifetime].section);
    }
  });
  object->pending_unshuffle = nullptr;
  if (!completed) expReraise();
  for (int lifetime = Unused; lifetime <= Perm; ++lifetime)
    if (object->lifetime_state[lifetime] == LifetimeRead) object->lifetime_state[lifetime] = LifetimeUnpacked;
  for (const PendingUnshuffle::Entry& entry : pending.references) {
    HostAddr<ObjRepr_Scatter>& scatter = entry.reference->scatter;
    scatter.setPtr(ScatShuf_unshuffle(scatter.ptr(), entry.offset, &object->scatter_cache));
  }
}

}  // namespace ofreader
