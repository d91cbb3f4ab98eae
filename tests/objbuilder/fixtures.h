// Object descriptions shared by the builder, decoder and qvobj tests.
#pragma once

#include <string>
#include <vector>

#include "objbuilder/object.h"

namespace fixtures {

// Sections of four lifetimes (one without data), a name and two symbols; the header's fields
// all set to distinct values. Table order: .data .bss (Perm), .text $String$Load$ $Sym$Load$
// (Load), .note (Obj).
objb::Object small(std::uint8_t fileEndian);

// One record or more of every kind, every field set to a distinct value, and every header field.
struct EveryRecord {
  objb::Object o;
  objb::SectionId text, data;
  objb::NameId nameMain, nameLibc;
  objb::MaskListId masks2;
  objb::PairListId pairs2;
  objb::ScatterId be32, half;
  objb::SymbolId main, abs, unres, common;
  objb::ModuleId libc;
  objb::UnitId unit;
  objb::SymRefId symRef;
  objb::MarkerRefId markerRef;
  objb::JTabRefId jtabRef;
  objb::FromDefRefId fromDefRef;
  objb::DefDefRefId defDefRef;
};
EveryRecord everyRecord(std::uint8_t fileEndian);

// Well-formed and odd files: the ones above in both byte orders, and files with gaps, foreign
// table orders, counts that disagree with the table, names off the pool, partial records,
// references into nowhere, values out of range.
struct Named {
  std::string name;
  objb::Object object;
};
std::vector<Named> varied();

}  // namespace fixtures
