// Choosing the download driver of an object.
//
// An executable declares the download parameters of both drivers, so that one boot code serves
// either. The driver that is not chosen never defines its parameters; selection gives them neutral
// values (-1, and 0 for the section lock) so that the boot code sees "not used" rather than an
// unresolved reference.
#include "download_driver.h"

namespace {

constexpr std::uint32_t kNeutral = 0xFFFFFFFF;

// The simple driver's parameters that the MMU driver leaves alone, in the order they are defined.
constexpr const char* kSimpleOnlyParameters[] = {
    "___Rld_ibase",  "___Rld_len",    "___Rld_mbase",   "___Rlt_ibase",  "___Rlt_len",
    "___Rt_len",     "___Rlt_mbase",  "___Rt_mbase",    "___Rud_ibase",  "___Rud_len",
    "___Rud_mbase",  "___Rzc_len",    "___Rzc_mbase",   "___Rzld_len",   "___Rzld_mbase",
    "___Rzud_len",   "___Rzud_mbase", "__cacheable_limit", "__locked_data_size",
    "__locked_text_size", "__locked_data_addr", "__locked_text_addr",
};

}  // namespace

// The results of the definitions are ignored: an executable need not declare every parameter.
const QVDwnLdDriver* QVDwnLdDriver_get_driver(QVDwnLdr_Object* object) {
  if (!object->enableMmu) {
    dwnld::resolveSymbol(object, "___Runpack_section_amount", kNeutral);
    dwnld::resolveSymbol(object, "___Runpack_section_table", kNeutral);
    return &SIMPL_driver;
  }
  dwnld::resolveSymbol(object, "__do_section_lock", 0);
  for (const char* name : kSimpleOnlyParameters) dwnld::resolveSymbol(object, name, kNeutral);
  return &MMU_driver;
}
