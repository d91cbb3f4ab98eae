// The placement of a section group, for tools that show where a load image puts things.
#include "downloader_object.h"

static_assert(QVDwnLdr_NrOfGroups == kNrOfGroups);

QVDwnLdr_Status QVDwnLdr_get_group(QVDwnLdr_Object* object, std::uint32_t group, QVDwnLdr_GroupInfo* info) {
  if (!dwnld::isHandle(dwnld::HandleKind::Object, object)) return QVDwnLdr_InvalidHandle;
  if (group >= QVDwnLdr_NrOfGroups) return QVDwnLdr_NotFound;
  *info = {object->groupSize[group], object->groupAlignment[group], object->groupPosition[group],
           object->groupAddress[group], object->groupImageOffset[group]};
  return QVDwnLdr_OK;
}
