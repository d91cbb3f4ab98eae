// The decoder: file bytes back into a description that writes the same bytes.
//
// Order of work: header and table (checked against the buffer), names, contents, records with
// their references as raw words, then the references turned into handles where the writer would
// reproduce the word, the layout choices (table order, alignment, explicit offsets), patches for
// the bytes no structure covers, and a final write that must give the input back.
#include "objbuilder/decode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codec.h"
#include "objbuilder/words.h"

namespace objb {
namespace {

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

bool recordable(const Section& s) {
  return s.is_system && s.has_data && s.system_id < kKinds &&
         s.system_id != static_cast<std::uint8_t>(Kind::Sect);
}

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> in) : in_(in) {}
  Decoded run();

 private:
  bool readTable(std::string& error);
  void readNames();
  void readContents();
  void parseRecords(std::uint32_t s, std::span<const std::uint8_t> bytes);
  void parsePairs();
  void indexRecords();
  void resolve(Ref& r, Kind kind, bool zeroIsNone) const;
  void resolveAll();
  std::size_t explicitOffsets(std::uint32_t align, bool apply);
  void addPatches();

  std::span<const std::uint8_t> in_;
  Object o_;
  std::uint8_t endian_ = 1;
  std::uint64_t n_ = 0, poolSize_ = 0;
  std::vector<std::uint32_t> nameLen_, dataWord_, sizeWord_;
  std::vector<std::span<const std::uint8_t>> pending_;  // Sctr_Dest bytes, split after Sctr
  std::vector<std::vector<std::pair<std::uint32_t, Handle>>> starts_;  // by section
  std::vector<std::uint32_t> recordsEnd_;
  std::array<std::array<std::int32_t, 256>, kKinds> slot_{};
};

bool Decoder::readTable(std::string& error) {
  if (in_.size() > 0xFFFFFFFFu) {
    error = "file is larger than 4 GiB";
    return false;
  }
  if (in_.size() < kHeaderSize) {
    error =
        "file is " + hex(in_.size()) + " bytes, shorter than the header (" + hex(kHeaderSize) + ")";
    return false;
  }
  endian_ = in_[1] == 1 ? 1 : 0;
  detail::decodeFields(fieldsOf(o_.header), in_, 0, endian_);
  n_ = getWord(in_, 40, endian_);
  poolSize_ = getWord(in_, 44, endian_);
  std::uint64_t end = kHeaderSize + kDescriptorSize * n_ + poolSize_;
  if (end > in_.size()) {
    error = "section table (nr_of_sections " + hex(n_) + ") and name pool (section_names_size " +
            hex(poolSize_) + ") end at " + hex(end) + ", beyond the end of the file at " +
            hex(in_.size());
    return false;
  }
  o_.sections.resize(n_);
  for (std::uint32_t i = 0; i < n_; ++i) {
    std::uint32_t at = kHeaderSize + kDescriptorSize * i;
    detail::decodeFields(fieldsOf(o_.sections[i]), in_, at, endian_);
    nameLen_.push_back(getWord(in_, at, endian_));
    dataWord_.push_back(getWord(in_, at + 8, endian_));
    sizeWord_.push_back(getWord(in_, at + 12, endian_));
  }
  return true;
}

// Names follow the reader's cursor through the pool. A name that is not exactly its bytes and a
// NUL keeps its length; a pool that is not the names one after the other is kept as it is.
void Decoder::readNames() {
  std::span<const std::uint8_t> pool = in_.subspan(kHeaderSize + kDescriptorSize * n_, poolSize_);
  std::uint64_t cursor = 0;
  std::vector<std::uint8_t> expected;
  for (std::uint32_t i = 0; i < n_; ++i) {
    Section& s = o_.sections[i];
    std::uint64_t len = nameLen_[i];
    std::uint64_t begin = std::min<std::uint64_t>(cursor, pool.size());
    std::uint64_t end = std::min<std::uint64_t>(cursor + len, pool.size());
    std::span<const std::uint8_t> slice = pool.subspan(begin, end - begin);
    std::size_t textLen = std::find(slice.begin(), slice.end(), 0) - slice.begin();
    s.name.assign(slice.begin(), slice.begin() + textLen);
    if (!(len >= 1 && cursor + len <= pool.size() && textLen == len - 1))
      s.name_length = nameLen_[i];
    expected.insert(expected.end(), s.name.begin(), s.name.end());
    expected.push_back(0);
    cursor += len;
  }
  if (!std::equal(expected.begin(), expected.end(), pool.begin(), pool.end()))
    o_.name_pool = std::vector<std::uint8_t>(pool.begin(), pool.end());
}

void Decoder::readContents() {
  pending_.resize(n_);
  for (std::uint32_t i = 0; i < n_; ++i) {
    Section& s = o_.sections[i];
    std::span<const std::uint8_t> bytes;
    if (s.has_data && dataWord_[i] <= in_.size())
      bytes = in_.subspan(dataWord_[i],
                          std::min<std::uint64_t>(sizeWord_[i], in_.size() - dataWord_[i]));
    if (bytes.size() != sizeWord_[i]) s.size = sizeWord_[i];
    if (recordable(s))
      parseRecords(i, bytes);
    else
      s.contents.assign(bytes.begin(), bytes.end());
  }
}

template <class R>
std::size_t parseFixed(std::vector<R>& records, Kind kind, std::uint32_t s,
                       std::span<const std::uint8_t> bytes, std::uint8_t endian) {
  std::uint32_t size = recordSize(kind);
  std::size_t count = bytes.size() / size;
  for (std::size_t i = 0; i < count; ++i) {
    R r;
    r.in = {s};
    if constexpr (std::is_same_v<R, Symbol>) r.type = bytes[i * size + 5];
    detail::decodeFields(fieldsOf(r), bytes, i * size, endian);
    records.push_back(std::move(r));
  }
  return count * size;
}

void Decoder::parseRecords(std::uint32_t s, std::span<const std::uint8_t> bytes) {
  Kind kind = static_cast<Kind>(o_.sections[s].system_id);
  std::size_t used = 0;
  if (kind == Kind::String) {
    for (auto nul = std::find(bytes.begin(), bytes.end(), 0); nul != bytes.end();
         nul = std::find(bytes.begin() + used, bytes.end(), 0)) {
      o_.names.push_back({{s}, std::string(bytes.begin() + used, nul)});
      used = nul - bytes.begin() + 1;
    }
  } else if (kind == Kind::Sctr_Src) {
    // A list ends at the mask that completes the OR; masks left over make a last, open list.
    MaskList list{{s}, {}};
    std::uint32_t covered = 0;
    for (; used + 4 <= bytes.size(); used += 4) {
      std::uint32_t m = getWord(bytes, used, endian_);
      list.masks.push_back(m);
      covered |= m;
      if (covered == 0xFFFFFFFF) {
        o_.mask_lists.push_back(std::move(list));
        list = MaskList{{s}, {}};
        covered = 0;
      }
    }
    if (!list.masks.empty()) o_.mask_lists.push_back(std::move(list));
  } else if (kind == Kind::Sctr_Dest) {
    pending_[s] = bytes;  // split where scatters point, once they are read
    return;
  } else {
    forEachRecordKind(o_, [&](Kind k, auto& records) {
      using R = typename std::decay_t<decltype(records)>::value_type;
      if constexpr (!std::is_same_v<R, Name> && !std::is_same_v<R, MaskList> &&
                    !std::is_same_v<R, PairList>)
        if (k == kind) used = parseFixed(records, k, s, bytes, endian_);
    });
  }
  o_.sections[s].contents.assign(bytes.begin() + used, bytes.end());
}

// Byte position lists have no end mark: a list starts wherever a scatter's dest points.
void Decoder::parsePairs() {
  for (std::uint32_t s = 0; s < n_; ++s) {
    Section& sec = o_.sections[s];
    if (!recordable(sec) || sec.system_id != static_cast<std::uint8_t>(Kind::Sctr_Dest)) continue;
    std::span<const std::uint8_t> bytes = pending_[s];
    std::size_t used = bytes.size() / 2 * 2;
    std::vector<std::size_t> cuts = {0, used};
    for (const Scatter& sc : o_.scatters) {
      std::uint32_t w = sc.dest.value, l = refLifetime(w), off = refOffset(w);
      if (slot_[static_cast<unsigned>(Kind::Sctr_Dest)][l] == std::int32_t(s) && off % 2 == 0 &&
          off < used)
        cuts.push_back(off);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
      PairList list{{s}, {}};
      for (std::size_t at = cuts[c]; at < cuts[c + 1]; at += 2)
        list.pairs.push_back(
            {static_cast<std::int8_t>(bytes[at]), static_cast<std::int8_t>(bytes[at + 1])});
      o_.pair_lists.push_back(std::move(list));
    }
    sec.contents.assign(bytes.begin() + used, bytes.end());
  }
}

void Decoder::indexRecords() {
  starts_.assign(n_, {});
  recordsEnd_.assign(n_, 0);
  forEachRecordKind(o_, [&](Kind k, auto& records) {
    for (std::uint32_t i = 0; i < records.size(); ++i) {
      std::uint32_t s = records[i].in.index;
      starts_[s].push_back({recordsEnd_[s], Handle{k, i}});
      recordsEnd_[s] += detail::recordLength(k, records[i]);
    }
  });
}

// A word becomes a handle when the writer would write the same word for it: the lifetime of the
// section the reader would look in, and an offset inside one of its records.
void Decoder::resolve(Ref& r, Kind kind, bool zeroIsNone) const {
  std::uint32_t w = r.value, l = refLifetime(w), off = refOffset(w);
  if (r.target || (zeroIsNone && w == 0)) return;
  if (kind == Kind::Sect) {
    if (l == Sys && off < kDescriptorSize * n_)
      r = Ref(SectionId{off / kDescriptorSize}, off % kDescriptorSize);
    return;
  }
  std::int32_t t = slot_[static_cast<unsigned>(kind)][l];
  if (t < 0 || off >= recordsEnd_[t]) return;
  const auto& starts = starts_[t];
  auto it = std::upper_bound(starts.begin(), starts.end(), off,
                             [](std::uint32_t v, const auto& e) { return v < e.first; });
  if (it == starts.begin()) return;
  --it;
  if (it->second.kind == kind) r = Ref(it->second, off - it->first);
}

void Decoder::resolveAll() {
  indexRecords();
  resolve(o_.header.header_symbol_1, Kind::Sym, true);
  resolve(o_.header.header_symbol_2, Kind::Sym, true);
  resolve(o_.header.default_section, Kind::Sect, true);
  resolve(o_.header.segment_list_section, Kind::Sect, true);
  forEachRecordKind(o_, [&](Kind, auto& records) {
    for (auto& r : records) {
      if constexpr (requires { fieldsOf(r); })
        for (const Field& f : fieldsOf(r))
          if (f.type == FieldType::Ref) resolve(*static_cast<Ref*>(f.value), f.ref_kind, false);
    }
  });
}

// The writer's placement rule replayed: an offset is explicit where the file differs from it.
// Returns how many offsets are explicit for this alignment.
std::size_t Decoder::explicitOffsets(std::uint32_t align, bool apply) {
  std::size_t count = 0;
  std::uint64_t cursor = kHeaderSize + kDescriptorSize * n_ + poolSize_;
  for (std::uint32_t i = 0; i < n_; ++i) {
    Section& s = o_.sections[i];
    std::uint64_t length = s.has_data && dataWord_[i] <= in_.size()
                               ? std::min<std::uint64_t>(sizeWord_[i], in_.size() - dataWord_[i])
                               : 0;
    std::uint64_t def = (s.has_data || length > 0) ? (cursor + align - 1) / align * align : 0;
    if (dataWord_[i] != def) {
      ++count;
      if (apply) s.offset = dataWord_[i];
    }
    if (length > 0) cursor = dataWord_[i] + length;
  }
  return count;
}

// Bytes outside the header, table, pool and contents: nonzero stretches become patches, and a
// last byte is patched when the file runs on past everything written.
void Decoder::addPatches() {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> covered = {
      {0, kHeaderSize + kDescriptorSize * n_ + poolSize_}};
  for (std::uint32_t i = 0; i < n_; ++i) {
    const Section& s = o_.sections[i];
    if (s.has_data && dataWord_[i] < in_.size())
      covered.push_back(
          {dataWord_[i],
           dataWord_[i] + std::min<std::uint64_t>(sizeWord_[i], in_.size() - dataWord_[i])});
  }
  std::sort(covered.begin(), covered.end());
  std::uint64_t at = 0, written = 0;
  auto gap = [&](std::uint64_t from, std::uint64_t to) {
    while (from < to && in_[from] == 0) ++from;
    while (to > from && in_[to - 1] == 0) --to;
    if (from < to) {
      o_.patches.push_back(
          {static_cast<std::uint32_t>(from), {in_.begin() + from, in_.begin() + to}});
      written = std::max(written, to);
    }
  };
  for (const auto& [b, e] : covered) {
    if (b > at) gap(at, b);
    at = std::max(at, e);
  }
  written = std::max(written, at);
  if (at < in_.size()) gap(at, in_.size());
  if (written < in_.size())
    o_.patches.push_back({static_cast<std::uint32_t>(in_.size() - 1), {in_.back()}});
}

Decoded Decoder::run() {
  Decoded out;
  if (!readTable(out.error)) return out;
  for (auto& kind : slot_) kind.fill(-1);
  for (std::uint32_t i = 0; i < n_; ++i) {
    const Section& s = o_.sections[i];
    if (s.is_system && s.system_id < kKinds) slot_[s.system_id][s.lifetime] = std::int32_t(i);
  }
  readNames();
  readContents();
  parsePairs();
  resolveAll();
  o_.sort_by_lifetime =
      std::is_sorted(o_.sections.begin(), o_.sections.end(),
                     [](const Section& a, const Section& b) { return a.lifetime > b.lifetime; });
  // The alignment that leaves the fewest offsets explicit, 4 (the writer's default) on a tie.
  std::size_t fewest = explicitOffsets(4, false);
  for (std::uint32_t align = 1; align <= 64; align *= 2) {
    std::size_t count = explicitOffsets(align, false);
    if (count < fewest) {
      fewest = count;
      o_.content_alignment = align;
    }
  }
  explicitOffsets(o_.content_alignment, true);
  addPatches();
  try {
    Image again = o_.write();
    if (again.bytes.size() != in_.size() ||
        !std::equal(in_.begin(), in_.end(), again.bytes.begin())) {
      std::size_t i = 0;
      while (i < in_.size() && i < again.bytes.size() && in_[i] == again.bytes[i]) ++i;
      out.error = "cannot describe the file exactly: rewriting it differs at " + hex(i);
      return out;
    }
  } catch (const Error& e) {
    out.error = std::string("cannot describe the file: ") + e.what();
    return out;
  }
  out.object = std::move(o_);
  return out;
}

}  // namespace

Decoded decode(std::span<const std::uint8_t> file) { return Decoder(file).run(); }

}  // namespace objb
