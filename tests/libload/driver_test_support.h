// Fixtures of the download driver and symbol table tests: small boot executables made with the
// object builder, loaded from memory, and the values of the download parameters they declare.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "download_driver.h"
#include "libload/downloader.h"
#include "objbuilder/object.h"

namespace loadtest {

// Every download parameter that either driver defines.
inline const std::vector<std::string> kDriverParameters = {
    "__do_section_lock",     "__cacheable_limit",     "__locked_data_size",        "__locked_text_size",
    "__locked_data_addr",    "__locked_text_addr",    "___Rzud_len",               "___Rud_len",
    "___Rzld_len",           "___Rld_len",            "___Rlt_len",                "___Rt_len",
    "___Rzc_len",            "___Rzud_mbase",         "___Rud_mbase",              "___Rzld_mbase",
    "___Rld_mbase",          "___Rlt_mbase",          "___Rt_mbase",               "___Rzc_mbase",
    "___Rlt_ibase",          "___Rld_ibase",          "___Rud_ibase",              "__begin_stack_init",
    "__begin_heap_init",     "__MMIO_base_init",      "__phys_MMIO_base_init",     "___Runpack_section_table",
    "___Runpack_section_amount",
};

// A boot executable that declares the given download parameters (in the symbols of lifetime Obj,
// which is never placed, so that no group holds anything after loading).
inline objb::Object parameterObject(const std::vector<std::string>& parameters,
                                    std::uint8_t codeEndian = objb::LittleEndian) {
  objb::Object o;
  o.header.module_type = objb::BootSegment;
  o.header.code_endian = codeEndian;
  for (const std::string& name : parameters)
    o.addSymbol(objb::Obj, {.name = o.addName(objb::Obj, name), .scope = objb::GlobalScope,
                            .type = objb::UnresolvedSymbol, .download_parameter = 1});
  return o;
}

// A loaded object, unloaded at the end of the scope.
class Loaded {
 public:
  explicit Loaded(const objb::Object& description) : bytes_(description.write().bytes) {
    status_ = QVDwnLdr_load_object_from_mem(bytes_.data(), static_cast<std::uint32_t>(bytes_.size()), nullptr,
                                            &object_);
  }
  ~Loaded() {
    if (object_) QVDwnLdr_unload_object(object_);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  QVDwnLdr_Status status() const { return status_; }
  QVDwnLdr_Object* get() const { return object_; }
  QVDwnLdr_Object* operator->() const { return object_; }
  // Unloads now (the handle stays known to the test as a dead one).
  void unload() {
    ASSERT_EQ(QVDwnLdr_unload_object(object_), QVDwnLdr_OK);
    object_ = nullptr;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  QVDwnLdr_Object* object_ = nullptr;
  QVDwnLdr_Status status_ = QVDwnLdr_UnexpectedError;
};

// Empties the per-group bookkeeping of an object, as before any section was counted.
inline void clearGroups(QVDwnLdr_Object* object) {
  for (int g = 0; g < kNrOfGroups; ++g) {
    object->groupSize[g] = 0;
    object->groupAlignment[g] = 1;
    object->groupPosition[g] = 0;
    object->groupImageOffset[g] = 0;
    object->groupAddress[g] = 0;
  }
  object->unpackTableOffset = 0;
}

struct GroupSetting {
  int group;
  std::uint32_t size;
  std::uint32_t alignment;
};

inline void setGroups(QVDwnLdr_Object* object, const std::vector<GroupSetting>& groups) {
  clearGroups(object);
  for (const GroupSetting& g : groups) {
    object->groupSize[g.group] = g.size;
    object->groupAlignment[g.group] = g.alignment;
  }
}

// The value a download parameter was defined with, none while it is undefined.
inline std::optional<std::uint32_t> parameter(QVDwnLdr_Object* object, const char* name) {
  for (int lifetime = Obj; lifetime <= Perm; ++lifetime) {
    ObjRepr_Section* section = FlatObject_get_system_section(object->flat, Sym, lifetime);
    if (!section) continue;
    auto* symbol = reinterpret_cast<const ObjRepr_Symbol*>(section->data.ptr());
    for (std::uint32_t i = 0; i < section->size.get() / sizeof(ObjRepr_Symbol); ++i)
      if (std::strcmp(symbol[i].name.ptr(), name) == 0 && symbol[i].type == AbsoluteSymbol)
        return symbol[i].value.get();
  }
  return std::nullopt;
}

// A section descriptor with the given flags (as the reader leaves them: derived bits included).
inline ObjRepr_Section sectionWithFlags(std::uint32_t flags) {
  ObjRepr_Section section;
  std::memset(&section, 0, sizeof section);
  section.flags.set(flags);
  return section;
}

// n bytes counting up from first.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// Where the downloader put a section: its group, and its distance from the start of the group
// (the same in memory and in the image).
struct SectionPlace {
  ObjRepr_Section* section;
  int group;
  std::uint32_t inGroup;
};

inline SectionPlace placeOf(QVDwnLdr_Object* object, const char* name) {
  ObjRepr_Section* section = FlatObject_get_section(object->flat, name);
  EXPECT_NE(section, nullptr) << name;
  const int group = object->driver->sectiongroup(object->driver, object, section);
  return {section, group, section->address.get() - object->groupAddress[group]};
}

}  // namespace loadtest
