// Building a description: sections, system sections found or made per kind and lifetime, records.
#include "objbuilder/object.h"

#include <utility>

namespace objb {

// For kind Sym and lifetime "Load" this gives "$Sym$Load$". Where a table has no name for the
// number (name returns null), the number is written in decimal instead, as in "$Sym$12$".
std::string systemSectionName(Kind kind, std::uint8_t lifetime) {
  const char* k = kKindNames.name(static_cast<unsigned>(kind));
  const char* l = kLifetimeNames.name(lifetime);
  return "$" + (k ? std::string(k) : std::to_string(static_cast<unsigned>(kind))) + "$" +
         (l ? std::string(l) : std::to_string(lifetime)) + "$";
}

// The returned id is the new section's index in sections. Nothing here removes or reorders
// sections, so earlier ids keep naming the same section.
SectionId Object::addSection(Section s) {
  sections.push_back(std::move(s));
  return {static_cast<std::uint32_t>(sections.size() - 1)};
}

// Always appends a new section, even when one for this kind and lifetime already exists;
// systemSection is the lookup that reuses one.
SectionId Object::addSystemSection(Kind kind, std::uint8_t lifetime) {
  Section s;
  s.name = systemSectionName(kind, lifetime);
  s.lifetime = lifetime;
  s.is_system = 1;
  s.system_id = static_cast<std::uint8_t>(kind);
  return addSection(std::move(s));
}

// Scans from the newest section back, so when several system sections share a kind and lifetime,
// the latest one is reused. Only when none matches is a new one made.
SectionId Object::systemSection(Kind kind, std::uint8_t lifetime) {
  for (std::size_t i = sections.size(); i-- > 0;) {
    const Section& s = sections[i];
    if (s.is_system && s.system_id == static_cast<std::uint8_t>(kind) && s.lifetime == lifetime)
      return {static_cast<std::uint32_t>(i)};
  }
  return addSystemSection(kind, lifetime);
}

// An explicit section in the Place wins over its lifetime and must already exist, else Error.
// Otherwise the record goes into the system section for its kind and p.lifetime, which is made on
// first use.
SectionId Object::place(Kind kind, const Place& p) {
  if (p.section) {
    if (p.section->index >= sections.size()) throw Error("record placed in a missing section");
    return *p.section;
  }
  return systemSection(kind, p.lifetime);
}

namespace {
// Stamps the record with its section and appends it. The id is the record's index within this
// kind's vector only, so records of different kinds can share an index and are told apart by K.
template <Kind K, class R>
Id<K> append(std::vector<R>& records, SectionId in, R r) {
  r.in = in;
  records.push_back(std::move(r));
  return {static_cast<std::uint32_t>(records.size() - 1)};
}
}  // namespace

NameId Object::addName(Place p, std::string text) {
  return append<Kind::String>(names, place(Kind::String, p), Name{{}, std::move(text)});
}
MaskListId Object::addMasks(Place p, std::vector<std::uint32_t> masks) {
  return append<Kind::Sctr_Src>(mask_lists, place(Kind::Sctr_Src, p),
                                MaskList{{}, std::move(masks)});
}
PairListId Object::addPairs(Place p, std::vector<Pair> pairs) {
  return append<Kind::Sctr_Dest>(pair_lists, place(Kind::Sctr_Dest, p),
                                 PairList{{}, std::move(pairs)});
}
ScatterId Object::addScatter(Place p, Scatter s) {
  return append<Kind::Sctr>(scatters, place(Kind::Sctr, p), std::move(s));
}
// Each piece gives one mask and one byte/shift pair, in the same order. The two lists go into the
// system sections of the scatter's section's lifetime, even when p names an explicit section.
ScatterId Object::addScatter(Place p, const std::vector<Piece>& pieces) {
  SectionId in = place(Kind::Sctr, p);
  // The lifetime is copied out before addMasks and addPairs run, because they may append sections
  // and so move the vector's elements.
  std::uint8_t lifetime = sections[in.index].lifetime;
  std::vector<std::uint32_t> masks;
  std::vector<Pair> pairs;
  for (const Piece& piece : pieces) {
    masks.push_back(piece.mask);
    pairs.push_back({piece.byte, piece.shift});
  }
  Scatter s;
  s.source = addMasks(lifetime, std::move(masks));
  s.dest = addPairs(lifetime, std::move(pairs));
  return append<Kind::Sctr>(scatters, in, std::move(s));
}
SymbolId Object::addSymbol(Place p, Symbol s) {
  return append<Kind::Sym>(symbols, place(Kind::Sym, p), std::move(s));
}
ModuleId Object::addModule(Place p, ExtModule m) {
  return append<Kind::Ext_Mod>(modules, place(Kind::Ext_Mod, p), std::move(m));
}
UnitId Object::addUnit(Place p, SectionUnit u) {
  return append<Kind::SUnit>(units, place(Kind::SUnit, p), std::move(u));
}
SymRefId Object::addSymRef(Place p, SymbolRef r) {
  return append<Kind::Sym_Ref>(sym_refs, place(Kind::Sym_Ref, p), std::move(r));
}
MarkerRefId Object::addMarkerRef(Place p, MarkerRef r) {
  return append<Kind::Mrkr_Ref>(marker_refs, place(Kind::Mrkr_Ref, p), std::move(r));
}
JTabRefId Object::addJTabRef(Place p, JTabRef r) {
  return append<Kind::JTab_Ref>(jtab_refs, place(Kind::JTab_Ref, p), std::move(r));
}
FromDefRefId Object::addFromDefRef(Place p, FromDefRef r) {
  return append<Kind::FromDef_Ref>(fromdef_refs, place(Kind::FromDef_Ref, p), std::move(r));
}
DefDefRefId Object::addDefDefRef(Place p, DefDefRef r) {
  return append<Kind::DefDef_Ref>(defdef_refs, place(Kind::DefDef_Ref, p), std::move(r));
}

// Record offsets hold file offsets once the writer has placed contents. For a Sect handle the
// result is the file offset of the section's descriptor.
std::uint32_t Layout::record(Handle h) const {
  const std::vector<std::uint32_t>& v =
      h.kind == Kind::Sect ? descriptor : record_offset[static_cast<unsigned>(h.kind)];
  if (h.index >= v.size()) throw Error("no record with this handle");
  return v[h.index];
}

// A section is packed as lifetime Sys with its descriptor's offset from the start of the table.
// For example, table index 3 gives packRef(Sys, 3 * kDescriptorSize).
std::uint32_t Layout::packed(Handle h) const {
  if (h.kind == Kind::Sect) {
    if (h.index >= table_index.size()) throw Error("no section with this handle");
    return packRef(Sys, kDescriptorSize * table_index[h.index]);
  }
  const std::vector<std::uint32_t>& v = record_packed[static_cast<unsigned>(h.kind)];
  if (h.index >= v.size()) throw Error("no record with this handle");
  return v[h.index];
}

}  // namespace objb
