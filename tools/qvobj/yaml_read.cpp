// YAML to object description. References are collected while reading and resolved at the end,
// so that an id may be used before the record that carries it.
#include <yaml-cpp/yaml.h>

#include <map>
#include <set>

#include "objbuilder/fields.h"
#include "tool.h"
#include "yaml_schema.h"
#include "yaml_values.h"

namespace qvobj {
namespace {

using namespace objb;

// A reference field waiting for its id: in the header (owner unset) or in a record.
struct Pending {
  // Unset for a header field, otherwise the handle of the record whose field waits. resolve looks
  // the record up by this handle because pointers into the record vectors may move as more records
  // are added.
  std::optional<Handle> owner;
  std::string field;
  // The YAML node is kept so that a failed lookup can report the line it came from.
  YAML::Node node;
};

// Reads one document in a single pass into o_, collecting ids and pending references. read then
// calls resolve last, after every record exists, so that references may point forward.
class Reader {
 public:
  explicit Reader(std::string source) : source_(std::move(source)) {}
  Object read(const YAML::Node& root);

 private:
  [[noreturn]] void fail(const YAML::Node& at, const std::string& what) const;
  std::string scalar(const YAML::Node& n) const;
  std::int64_t number(const YAML::Node& n, std::int64_t lo, std::int64_t hi) const;
  std::vector<std::uint8_t> hex(const YAML::Node& n) const;
  std::string text(const YAML::Node& map, const char* plainKey, const char* hexKey) const;
  YAML::Node map(const YAML::Node& n, const char* what) const;
  YAML::Node sequence(const YAML::Node& n, const char* what) const;
  void setField(const Field& f, const YAML::Node& v, std::optional<Handle> owner);
  // Reads the keys of a map into fields; the keys in `extra` are the caller's.
  void readFields(const YAML::Node& n, const std::vector<Field>& fields,
                  std::optional<Handle> owner, const std::set<std::string>& extra);
  void addId(const YAML::Node& n, Handle h);
  void readLayout(const YAML::Node& n);
  void readSection(const YAML::Node& n);
  void readRecord(const YAML::Node& n, SectionId in, Kind kind);
  Ref lookup(const Pending& p, Kind kind) const;
  void resolve();

  std::string source_;
  Object o_;
  // Ids given explicitly, plus section names promoted by resolve.
  std::map<std::string, Handle> ids_;
  // Section names without ids that several sections share. A reference to one of them fails
  // instead of choosing one.
  std::set<std::string> ambiguous_;
  std::vector<std::pair<std::string, SectionId>> sectionNames_;  // sections without an id
  std::vector<Pending> pending_;
};

// yaml-cpp marks are zero-based, hence the +1. A node without a position, with a negative line, is
// reported with the source name alone.
void Reader::fail(const YAML::Node& at, const std::string& what) const {
  std::string where = source_;
  if (at.Mark().line >= 0) where += ":" + std::to_string(at.Mark().line + 1);
  throw ToolError(where + ": " + what);
}

std::string Reader::scalar(const YAML::Node& n) const {
  if (!n.IsScalar()) fail(n, "expected a single value");
  return n.Scalar();
}

// Both bounds are inclusive. The range is checked after parsing, so a value that parses but lies
// outside lo..hi gets its own message.
std::int64_t Reader::number(const YAML::Node& n, std::int64_t lo, std::int64_t hi) const {
  std::string s = scalar(n);
  std::optional<std::int64_t> v = parseNumber(s);
  if (!v) fail(n, "'" + s + "' is not a number");
  if (*v < lo || *v > hi)
    fail(n, s + " lies outside " + std::to_string(lo) + ".." + std::to_string(hi));
  return *v;
}

std::vector<std::uint8_t> Reader::hex(const YAML::Node& n) const {
  std::optional<std::vector<std::uint8_t>> bytes = parseHex(scalar(n));
  if (!bytes) fail(n, "expected bytes in hex (an even number of hex digits)");
  return *bytes;
}

// Yields an empty string when neither key is present. Callers that need a name check for the keys
// beforehand.
std::string Reader::text(const YAML::Node& m, const char* plainKey, const char* hexKey) const {
  std::string t;
  if (m[plainKey] && m[hexKey])
    fail(m, std::string("give ") + plainKey + " or " + hexKey + ", not both");
  if (m[plainKey]) {
    t = scalar(m[plainKey]);
  } else if (m[hexKey]) {
    std::vector<std::uint8_t> b = hex(m[hexKey]);
    t.assign(b.begin(), b.end());
  }
  // Names are refused if they hold a NUL, which hex input could otherwise bring in.
  if (t.find('\0') != std::string::npos) fail(m, "a name cannot hold a NUL byte");
  return t;
}

YAML::Node Reader::map(const YAML::Node& n, const char* what) const {
  if (!n.IsMap()) fail(n, std::string(what) + " must be a map of keys and values");
  return n;
}

YAML::Node Reader::sequence(const YAML::Node& n, const char* what) const {
  if (!n.IsSequence()) fail(n, std::string(what) + " must be a list");
  return n;
}

void Reader::setField(const Field& f, const YAML::Node& v, std::optional<Handle> owner) {
  switch (f.type) {
    case FieldType::U8: {
      // A name from the field's table wins. Otherwise, a number within 0..255 is taken.
      int named = f.names && v.IsScalar() ? f.names->find(v.Scalar()) : -1;
      // With a name table, text that is neither a known name nor a number is reported as an
      // unknown name rather than as not a number.
      if (f.names && named < 0 && !parseNumber(scalar(v)))
        fail(v, "unknown " + std::string(f.name) + " '" + v.Scalar() + "'");
      *static_cast<std::uint8_t*>(f.value) =
          static_cast<std::uint8_t>(named >= 0 ? named : number(v, 0, 0xFF));
      break;
    }
    case FieldType::U16:
      *static_cast<std::uint16_t*>(f.value) = static_cast<std::uint16_t>(number(v, 0, 0xFFFF));
      break;
    case FieldType::U32:
      *static_cast<std::uint32_t*>(f.value) = static_cast<std::uint32_t>(number(v, 0, 0xFFFFFFFF));
      break;
    // Setting the optional marks the value as given, so it overrides the one the builder would
    // derive.
    case FieldType::Derived:
      *static_cast<std::optional<std::uint32_t>*>(f.value) =
          static_cast<std::uint32_t>(number(v, 0, 0xFFFFFFFF));
      break;
    case FieldType::Bytes: {
      std::vector<std::uint8_t> b = hex(v);
      // The byte count must equal the field's width exactly, no shorter or longer.
      if (b.size() != f.width)
        fail(v, std::string(f.name) + " takes " + std::to_string(f.width) + " bytes");
      std::copy(b.begin(), b.end(), static_cast<std::uint8_t*>(f.value));
      break;
    }
    // A number is stored as given. Anything else is an id, resolved later by resolve through
    // lookup.
    case FieldType::Ref:
      if (std::optional<std::int64_t> raw = parseNumber(scalar(v))) {
        *static_cast<Ref*>(f.value) =
            Ref::raw(static_cast<std::uint32_t>(number(v, 0, 0xFFFFFFFF)));
      } else {
        pending_.push_back({owner, f.name, v});
      }
      break;
  }
}

// Every key must be either a field of `fields` or listed in `extra`, so a typo is refused instead
// of ignored.
void Reader::readFields(const YAML::Node& n, const std::vector<Field>& fields,
                        std::optional<Handle> owner, const std::set<std::string>& extra) {
  for (const auto& kv : n) {
    std::string key = scalar(kv.first);
    if (extra.count(key)) continue;
    auto f =
        std::find_if(fields.begin(), fields.end(), [&](const Field& x) { return key == x.name; });
    if (f == fields.end()) fail(kv.first, "unknown key '" + key + "'");
    setField(*f, kv.second, owner);
  }
}

void Reader::addId(const YAML::Node& n, Handle h) {
  std::string id = scalar(n);
  if (!simpleText(id))
    fail(n, "id '" + id + "' must be printable without blanks, '+' or '~', and not a number");
  // emplace fails on a duplicate, which makes ids unique across sections and records of every
  // kind.
  if (!ids_.emplace(id, h).second) fail(n, "id '" + id + "' is given twice");
}

void Reader::readLayout(const YAML::Node& n) {
  for (const auto& kv : map(n, "layout")) {
    std::string key = scalar(kv.first);
    const YAML::Node& v = kv.second;
    if (key == "sort_by_lifetime") {
      std::string s = scalar(v);
      // Only the exact words true and false are accepted, not other YAML spellings of booleans.
      if (s != "true" && s != "false") fail(v, "sort_by_lifetime is true or false");
      o_.sort_by_lifetime = s == "true";
    } else if (key == "content_alignment") {
      o_.content_alignment = static_cast<std::uint32_t>(number(v, 0, 0xFFFFFFFF));
    } else if (key == "name_pool") {
      o_.name_pool = hex(v);
    } else if (key == "patches") {
      for (const YAML::Node& p : sequence(v, "patches")) {
        map(p, "a patch");
        // A patch must have exactly the two keys offset and bytes.
        if (!p["offset"] || !p["bytes"] || p.size() != 2) fail(p, "a patch has offset and bytes");
        o_.patches.push_back(
            {static_cast<std::uint32_t>(number(p["offset"], 0, 0xFFFFFFFF)), hex(p["bytes"])});
      }
    } else {
      fail(kv.first, "unknown key '" + key + "' in layout");
    }
  }
}

void Reader::readSection(const YAML::Node& n) {
  map(n, "a section");
  Section s;
  // The kind is set before the fields are read so that a later system_id key in the map can still
  // override it.
  if (n["system"]) {
    int kind = kKindNames.find(scalar(n["system"]));
    if (kind < 0) fail(n["system"], "unknown system section kind '" + scalar(n["system"]) + "'");
    s.is_system = 1;
    s.system_id = static_cast<std::uint8_t>(kind);
  }
  // The lifetime is required because readFields must set it before a default system name can be
  // formed from it.
  if (!n["lifetime"]) fail(n, "a section needs a lifetime");
  readFields(n, fieldsOf(s), std::nullopt,
             {"id", "name", "name_hex", "system", "contents", "records"});
  // This follows readFields, since systemSectionName uses the lifetime that was just read.
  if (n["name"] || n["name_hex"])
    s.name = text(n, "name", "name_hex");
  else if (n["system"])
    s.name = systemSectionName(static_cast<Kind>(s.system_id), s.lifetime);
  else
    fail(n, "a section needs a name");
  if (n["contents"]) s.contents = hex(n["contents"]);
  SectionId id = o_.addSection(s);
  // A section without an id may still be referred to by its name, once resolve promotes the name.
  if (n["id"])
    addId(n["id"], id);
  else
    sectionNames_.push_back({s.name, id});
  if (!n["records"]) return;
  // Records are read only into a system section of a record kind other than Sect. The section's
  // kind then decides how each record is read.
  if (!s.is_system || s.system_id >= kKinds || s.system_id == static_cast<std::uint8_t>(Kind::Sect))
    fail(n["records"], "records need a system section of a kind of record");
  for (const YAML::Node& r : sequence(n["records"], "records"))
    readRecord(r, id, static_cast<Kind>(s.system_id));
}

void Reader::readRecord(const YAML::Node& n, SectionId in, Kind kind) {
  map(n, "a record");
  // Names given as name_text are placed by this lifetime, taken from the enclosing section.
  std::uint8_t lifetime = o_.at(in).lifetime;
  std::optional<Handle> h;
  if (kind == Kind::String) {
    // With no fields listed, every key other than those in the extra set is refused as unknown.
    readFields(n, {}, {}, {"id", "text", "text_hex"});
    h = o_.addName(in, text(n, "text", "text_hex"));
  } else if (kind == Kind::Sctr_Src) {
    readFields(n, {}, {}, {"id", "masks"});
    std::vector<std::uint32_t> masks;
    if (n["masks"])
      for (const YAML::Node& m : sequence(n["masks"], "masks"))
        masks.push_back(static_cast<std::uint32_t>(number(m, 0, 0xFFFFFFFF)));
    h = o_.addMasks(in, std::move(masks));
  } else if (kind == Kind::Sctr_Dest) {
    readFields(n, {}, {}, {"id", "pairs"});
    std::vector<Pair> pairs;
    if (n["pairs"])
      for (const YAML::Node& p : sequence(n["pairs"], "pairs")) {
        if (!p.IsSequence() || p.size() != 2) fail(p, "a pair is [byte, shift]");
        pairs.push_back({static_cast<std::int8_t>(number(p[0], -128, 127)),
                         static_cast<std::int8_t>(number(p[1], -128, 127))});
      }
    h = o_.addPairs(in, std::move(pairs));
  } else if (kind == Kind::Sctr && n["pieces"]) {
    if (n["source"] || n["dest"]) fail(n, "give pieces or source and dest, not both");
    readFields(n, {}, {}, {"id", "pieces"});
    std::vector<Piece> pieces;
    for (const YAML::Node& p : sequence(n["pieces"], "pieces")) {
      if (!p.IsSequence() || p.size() != 3) fail(p, "a piece is [mask, byte, shift]");
      pieces.push_back({static_cast<std::uint32_t>(number(p[0], 0, 0xFFFFFFFF)),
                        static_cast<std::int8_t>(number(p[1], -128, 127)),
                        static_cast<std::int8_t>(number(p[2], -128, 127))});
    }
    h = o_.addScatter(in, pieces);
  } else {
    // This visits every record kind and acts only on the one that matches the section and has a
    // field table.
    forEachRecordKind(o_, [&](Kind k, auto& records) {
      using R = typename std::decay_t<decltype(records)>::value_type;
      if constexpr (requires(R r) { fieldsOf(r); }) {
        if (k != kind) return;
        R r;
        if constexpr (std::is_same_v<R, Symbol>)  // the type decides the other fields
          for (const Field& f : fieldsOf(r))
            if (n["type"] && std::string_view(f.name) == "type") setField(f, n["type"], {});
        // The index is the record's position once it is pushed below, so pending references of
        // this record can find it again.
        Handle self{k, static_cast<std::uint32_t>(records.size())};
        std::set<std::string> extra = {"id"};
        if constexpr (requires { r.name; }) {
          extra.insert("name_text");
          if (n["name_text"]) {
            if (n["name"]) fail(n, "give name or name_text, not both");
            r.name = o_.addName(lifetime, scalar(n["name_text"]));
          }
        }
        // Pending references from this call carry `self`, and they are filled in by resolve after
        // the record is stored.
        readFields(n, fieldsOf(r), self, extra);
        r.in = in;
        records.push_back(std::move(r));
        h = self;
      }
    });
  }
  if (n["id"]) addId(n["id"], *h);
}

// The whole string is tried as an id first. Only if that fails is it split at the last '+'. For
// example, "sym:main+4" finds no id, so delta is 4 and "sym:main" is looked up. The distance must
// lie within 0..kMaxPackedOffset, else the whole string is reported as unknown.
Ref Reader::lookup(const Pending& p, Kind kind) const {
  std::string s = scalar(p.node);
  auto find = [&](const std::string& id) -> std::optional<Handle> {
    if (ambiguous_.count(id))
      fail(p.node, "'" + id + "' names more than one section; give them ids");
    auto it = ids_.find(id);
    return it == ids_.end() ? std::nullopt : std::optional<Handle>(it->second);
  };
  std::optional<Handle> h = find(s);
  std::uint32_t delta = 0;
  std::size_t plus = s.rfind('+');
  if (!h && plus != std::string::npos) {
    std::optional<std::int64_t> d = parseNumber(s.substr(plus + 1));
    if (d && *d >= 0 && *d <= kMaxPackedOffset) {
      h = find(s.substr(0, plus));
      delta = static_cast<std::uint32_t>(*d);
    }
  }
  if (!h) fail(p.node, "unknown id '" + s + "' in " + p.field);
  // The target's kind must be the one the field refers to, so an id of a section in a symbol field
  // is refused.
  if (h->kind != kind)
    fail(p.node, "'" + s + "' is a " + kKindNames.name(unsigned(h->kind)) + " record; " + p.field +
                     " refers to " + kKindNames.name(unsigned(kind)));
  return Ref(*h, delta);
}

// Section names become ids only here, after all explicit ids are known. An explicit id of the same
// text takes precedence, and a name that is not simple text is skipped.
void Reader::resolve() {
  std::map<std::string, int> count;
  for (const auto& [name, id] : sectionNames_) ++count[name];
  for (const auto& [name, id] : sectionNames_) {
    if (ids_.count(name) || !simpleText(name)) continue;
    if (count[name] > 1)
      ambiguous_.insert(name);
    else
      ids_.emplace(name, id);
  }
  for (const Pending& p : pending_) {
    std::vector<Field> fields;
    if (!p.owner) {
      fields = fieldsOf(o_.header);
    } else {
      // The field table is rebuilt over the stored record, so the Ref written below lands in the
      // record inside o_.
      forEachRecordKind(o_, [&](Kind k, auto& records) {
        if constexpr (requires { fieldsOf(records[0]); })
          if (k == p.owner->kind) fields = fieldsOf(records[p.owner->index]);
      });
    }
    for (const Field& f : fields)
      if (p.field == f.name) *static_cast<Ref*>(f.value) = lookup(p, f.ref_kind);
  }
}

Object Reader::read(const YAML::Node& root) {
  // An empty document gives an object with the builder's defaults.
  if (root.IsNull()) return o_;
  for (const auto& kv : map(root, "the document")) {
    std::string key = scalar(kv.first);
    if (key == "header") {
      readFields(map(kv.second, "header"), fieldsOf(o_.header), std::nullopt, {});
    } else if (key == "layout") {
      readLayout(kv.second);
    } else if (key == "sections") {
      // Both an empty sections key and an absent one mean no sections.
      if (!kv.second.IsNull())
        for (const YAML::Node& s : sequence(kv.second, "sections")) readSection(s);
    } else {
      fail(kv.first, "unknown key '" + key + "' (expected header, layout, sections)");
    }
  }
  // This must come after all sections are read, since references may name ids defined later in the
  // document.
  resolve();
  return o_;
}

}  // namespace

Object objectFromYaml(const std::string& text, const std::string& source) {
  YAML::Node root;
  try {
    // Parse errors are reported with one-based line and column, like the other errors from read.
    root = YAML::Load(text);
  } catch (const YAML::ParserException& e) {
    throw ToolError(source + ":" + std::to_string(e.mark.line + 1) + ":" +
                    std::to_string(e.mark.column + 1) + ": " + e.msg);
  }
  return Reader(source).read(root);
}

}  // namespace qvobj
