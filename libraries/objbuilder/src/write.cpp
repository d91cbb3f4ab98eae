// The writer: lays the file out (table order, name pool, contents, records inside their system
// sections), turns references into packed words and writes everything in the file's byte order.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>

#include "codec.h"
#include "objbuilder/words.h"

namespace objb {
namespace {

// Files larger than this are a mistake in the description (an offset far out), not a fixture.
constexpr std::uint64_t kMaxFile = 256u << 20;

// Gives text such as "Sym #4"; a kind without a name prints "?".
std::string handleText(Handle h) {
  const char* k = kKindNames.name(static_cast<unsigned>(h.kind));
  return std::string(k ? k : "?") + " #" + std::to_string(h.index);
}

// run() drives the steps in a fixed order: order, placeRecords and placeContents each fill Layout
// fields that the next step and the encoders read.
class Writer {
 public:
  explicit Writer(const Object& o) : o_(const_cast<Object&>(o)) {}  // read, never changed
  Image run();

 private:
  void order();
  void placeRecords();
  void placeContents();
  std::uint32_t resolve(const Ref& r, Kind kind) const;
  void encodeSection(std::uint32_t s, std::vector<std::uint8_t>& out) const;
  void writeHeader();
  void writeTable();

  Object& o_;
  std::uint8_t endian_ = 1;
  Image img_;
  // Bytes in each section: its records plus its contents, which follow them.
  std::vector<std::uint64_t> length_;  // by SectionId: records plus tail
  std::vector<std::uint8_t> pool_;
  std::vector<std::uint32_t> nameLength_;
};

// order maps table position to section id, and table_index is its inverse. With sort_by_lifetime,
// lifetimes [6,8,6] give order [1,0,2], table_index [1,0,2], and equal lifetimes keep handle order
// because the sort is stable.
void Writer::order() {
  std::size_t n = o_.sections.size();
  Layout& l = img_.layout;
  l.order.resize(n);
  std::iota(l.order.begin(), l.order.end(), 0u);
  if (o_.sort_by_lifetime)
    std::stable_sort(l.order.begin(), l.order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return o_.sections[a].lifetime > o_.sections[b].lifetime;
    });
  l.table_index.resize(n);
  l.descriptor.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    l.table_index[l.order[i]] = i;
    l.descriptor[l.order[i]] = kHeaderSize + kDescriptorSize * i;
  }
}

// Offsets of the records inside their sections: kind by kind, each kind in handle order.
void Writer::placeRecords() {
  length_.assign(o_.sections.size(), 0);
  Layout& l = img_.layout;
  // Offsets here are relative to the section's start. record_packed keeps them that way, while
  // placeContents later turns record_offset into file offsets.
  forEachRecordKind(o_, [&](Kind k, auto& records) {
    auto& within = l.record_offset[static_cast<unsigned>(k)];
    auto& packed = l.record_packed[static_cast<unsigned>(k)];
    for (std::size_t i = 0; i < records.size(); ++i) {
      std::uint32_t s = records[i].in.index;
      if (s >= o_.sections.size())
        throw Error(handleText({k, std::uint32_t(i)}) + " lies in a missing section");
      // The 24-bit limit is checked on a record's start only, so a record starting inside the
      // limit may extend past it.
      if (length_[s] > kMaxPackedOffset)
        throw Error(handleText({k, std::uint32_t(i)}) + " lies beyond 24 bits of offset");
      within.push_back(static_cast<std::uint32_t>(length_[s]));
      packed.push_back(packRef(o_.sections[s].lifetime, static_cast<std::uint32_t>(length_[s])));
      length_[s] += detail::recordLength(k, records[i]);
    }
  });
  // Contents are counted after every record, matching encodeSection, which writes the records
  // first and then the contents.
  for (std::size_t s = 0; s < o_.sections.size(); ++s) length_[s] += o_.sections[s].contents.size();
}

// Name pool, then the contents in table order, each at the next aligned offset.
void Writer::placeContents() {
  Layout& l = img_.layout;
  std::size_t n = o_.sections.size();
  nameLength_.resize(n);
  l.name.resize(n);
  // Names are collected in table order, each with a NUL. A supplied name_pool replaces the whole
  // pool, but the name offsets below still step by nameLength_.
  for (std::uint32_t s : l.order) {
    const Section& sec = o_.sections[s];
    nameLength_[s] =
        sec.name_length ? *sec.name_length : static_cast<std::uint32_t>(sec.name.size() + 1);
    if (!o_.name_pool) {
      pool_.insert(pool_.end(), sec.name.begin(), sec.name.end());
      pool_.push_back(0);
    }
  }
  if (o_.name_pool) pool_ = *o_.name_pool;
  l.name_pool = static_cast<std::uint32_t>(kHeaderSize + kDescriptorSize * n);
  std::uint64_t cursor = l.name_pool;
  for (std::uint32_t s : l.order) {
    l.name[s] = static_cast<std::uint32_t>(cursor);
    cursor += nameLength_[s];
  }
  cursor = std::uint64_t(l.name_pool) + pool_.size();
  // An alignment of 0 is treated as 1.
  std::uint64_t align = std::max<std::uint32_t>(o_.content_alignment, 1);
  l.contents.resize(n);
  for (std::uint32_t s : l.order) {
    const Section& sec = o_.sections[s];
    std::uint64_t at = 0;
    // A fixed offset is used as given. Otherwise a section with data or length takes the cursor
    // rounded up, so cursor 0x5D with alignment 16 gives 0x60. An empty section without has_data
    // stays at 0, and the cursor moves only past sections of nonzero length.
    if (sec.offset)
      at = *sec.offset;
    else if (sec.has_data || length_[s] > 0)
      at = (cursor + align - 1) / align * align;
    if (at + length_[s] > kMaxFile)
      throw Error("section #" + std::to_string(s) + " ends beyond " + std::to_string(kMaxFile) +
                  " bytes");
    l.contents[s] = static_cast<std::uint32_t>(at);
    if (length_[s] > 0) cursor = at + length_[s];
  }
  // Record offsets become file offsets by adding their section's contents offset; this relies on
  // contents being placed first.
  forEachRecordKind(o_, [&](Kind k, auto& records) {
    for (std::size_t i = 0; i < records.size(); ++i)
      l.record_offset[static_cast<unsigned>(k)][i] += l.contents[records[i].in.index];
  });
}

// A Ref without a target is written as its raw value. Otherwise the target's lifetime is packed
// with its section-relative offset plus r.value, so a record at 0x40 with value 4 gives offset
// 0x44. A target of the wrong kind throws.
std::uint32_t Writer::resolve(const Ref& r, Kind kind) const {
  if (!r.target) return r.value;
  const Handle& h = *r.target;
  if (h.kind != kind)
    throw Error("a reference into " + std::string(kKindNames.name(unsigned(kind))) + " names " +
                handleText(h));
  std::uint64_t lifetime, offset;
  const Layout& l = img_.layout;
  if (kind == Kind::Sect) {
    if (h.index >= o_.sections.size()) throw Error("a reference names missing " + handleText(h));
    lifetime = Sys;
    offset = std::uint64_t(kDescriptorSize) * l.table_index[h.index];
  } else {
    const auto& packed = l.record_packed[static_cast<unsigned>(kind)];
    if (h.index >= packed.size()) throw Error("a reference names missing " + handleText(h));
    lifetime = refLifetime(packed[h.index]);
    offset = refOffset(packed[h.index]);
  }
  offset += r.value;
  if (offset > kMaxPackedOffset)
    throw Error("a reference to " + handleText(h) + " lies beyond 24 bits of offset");
  return packRef(static_cast<std::uint32_t>(lifetime), static_cast<std::uint32_t>(offset));
}

// Walks records kind by kind in handle order, the same traversal as placeRecords, so each record
// lands at the offset computed there. Pairs are written as two bytes each, truncated to 8 bits.
void Writer::encodeSection(std::uint32_t s, std::vector<std::uint8_t>& out) const {
  auto resolver = [this](const Ref& r, Kind k) { return resolve(r, k); };
  forEachRecordKind(o_, [&](Kind, auto& records) {
    for (auto& r : records) {
      if (r.in.index != s) continue;
      using R = std::decay_t<decltype(r)>;
      if constexpr (std::is_same_v<R, Name>) {
        out.insert(out.end(), r.text.begin(), r.text.end());
        out.push_back(0);
      } else if constexpr (std::is_same_v<R, MaskList>) {
        for (std::uint32_t m : r.masks) appendWord(out, m, endian_);
      } else if constexpr (std::is_same_v<R, PairList>) {
        for (const Pair& p : r.pairs) {
          out.push_back(static_cast<std::uint8_t>(p.byte));
          out.push_back(static_cast<std::uint8_t>(p.shift));
        }
      } else {
        std::size_t at = out.size();
        detail::encodeFields(fieldsOf(r), out, at, endian_, resolver);
      }
    }
  });
  const Section& sec = o_.sections[s];
  out.insert(out.end(), sec.contents.begin(), sec.contents.end());
}

// After the header's own fields are encoded, the words at 40 and 44 are overwritten with the
// section count and the pool size, unless the header supplies explicit values.
void Writer::writeHeader() {
  Header& h = o_.header;
  auto resolver = [this](const Ref& r, Kind k) { return resolve(r, k); };
  detail::encodeFields(fieldsOf(h), img_.bytes, 0, endian_, resolver);
  std::uint32_t n = static_cast<std::uint32_t>(o_.sections.size());
  putNumber(img_.bytes, 40, h.nr_of_sections.value_or(n), 4, endian_);
  putNumber(img_.bytes, 44, h.section_names_size.value_or(std::uint32_t(pool_.size())), 4, endian_);
}

// After the generic fields, each descriptor's words at 0, 8 and 12 are overwritten with the name
// length, the contents offset and the size; an explicit sec.size wins.
void Writer::writeTable() {
  const Layout& l = img_.layout;
  auto resolver = [this](const Ref& r, Kind k) { return resolve(r, k); };
  for (std::uint32_t s : l.order) {
    Section& sec = o_.sections[s];
    std::uint32_t at = l.descriptor[s];
    detail::encodeFields(fieldsOf(sec), img_.bytes, at, endian_, resolver);
    putNumber(img_.bytes, at + 0, nameLength_[s], 4, endian_);
    putNumber(img_.bytes, at + 8, l.contents[s], 4, endian_);
    putNumber(img_.bytes, at + 12, sec.size.value_or(std::uint32_t(length_[s])), 4, endian_);
  }
  std::copy(pool_.begin(), pool_.end(), img_.bytes.begin() + l.name_pool);
}

// The file is as long as the farthest of these: the end of the name pool, the end of any non-empty
// section, or the end of any patch.
Image Writer::run() {
  endian_ = detail::orderOf(o_.header);
  order();
  placeRecords();
  placeContents();
  const Layout& l = img_.layout;
  std::uint64_t size = std::uint64_t(l.name_pool) + pool_.size();
  for (std::size_t s = 0; s < o_.sections.size(); ++s)
    if (length_[s] > 0) size = std::max<std::uint64_t>(size, l.contents[s] + length_[s]);
  for (const Patch& p : o_.patches) size = std::max<std::uint64_t>(size, p.offset + p.bytes.size());
  if (size > kMaxFile) throw Error("the file would be larger than " + std::to_string(kMaxFile));
  img_.bytes.assign(size, 0);
  writeHeader();
  writeTable();
  // Sections of length 0 write nothing, so their fixed or zero offset never receives bytes.
  for (std::uint32_t s : l.order) {
    if (length_[s] == 0) continue;
    std::vector<std::uint8_t> contents;
    encodeSection(s, contents);
    std::copy(contents.begin(), contents.end(), img_.bytes.begin() + l.contents[s]);
  }
  // Patches are copied last, so they overwrite the header, table and contents where they overlap.
  for (const Patch& p : o_.patches)
    std::copy(p.bytes.begin(), p.bytes.end(), img_.bytes.begin() + p.offset);
  return std::move(img_);
}

}  // namespace

// Each call builds a fresh Writer, so no layout state carries over between writes.
Image Object::write() const { return Writer(*this).run(); }

}  // namespace objb
