// The decoder: the bytes of a flat object back into the builder's description, such that writing
// the description gives the same bytes again, whatever the file holds.
//
// The input is taken as hostile: every count, offset and length is checked against the buffer
// before it is used. What the description cannot say as fields (bytes between contents, a name
// pool that does not follow the names, a reference into the middle of nowhere) it keeps as raw
// values, explicit offsets and patches. References are turned into handles wherever the writer
// would write the same word for the handle. A file that cannot be described (shorter than its
// header, section table or name pool, or beyond 4 GiB) is refused with a message.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "objbuilder/object.h"

namespace objb {

struct Decoded {
  Object object;
  std::string error;  // empty on success
  explicit operator bool() const { return error.empty(); }
};

Decoded decode(std::span<const std::uint8_t> file);

}  // namespace objb
