// Download drivers: where the sections of a boot object go in the coprocessor's memory and how the
// load image is laid out. The downloader sorts sections into 1024 memory groups by the driver's
// sectiongroup, sums sizes and alignments per group, and then asks the driver for the image size,
// the group addresses and the extra data of the load image.
#pragma once

#include <cstdint>

#include "downloader_object.h"

struct QVDwnLdDriver {
  int (*sectiongroup)(const QVDwnLdDriver* driver, QVDwnLdr_Object* object, const ObjRepr_Section* section);
  QVDwnLdr_Status (*realign)(const QVDwnLdDriver* driver, QVDwnLdr_Object* object);
  QVDwnLdr_Status (*get_image_size)(const QVDwnLdDriver* driver, QVDwnLdr_Object* object, std::uint32_t* size,
                                    std::uint32_t* alignment);
  QVDwnLdr_Status (*map_memory_image)(const QVDwnLdDriver* driver, QVDwnLdr_Object* object, std::uint32_t base,
                                      std::uint32_t end, std::uint32_t cachingMode, std::uint32_t mmioBase);
  // image is the load image buffer of imageSize bytes (the driver writes nothing outside it).
  QVDwnLdr_Status (*map_load_image)(const QVDwnLdDriver* driver, QVDwnLdr_Object* object, std::uint8_t* image,
                                    std::uint32_t imageSize);
  QVDwnLdr_Status (*close)(const QVDwnLdDriver* driver, QVDwnLdr_Object* object);
};

extern const QVDwnLdDriver SIMPL_driver;
extern const QVDwnLdDriver MMU_driver;

// The driver for an object (defining the neutral values of the other driver's parameters).
const QVDwnLdDriver* QVDwnLdDriver_get_driver(QVDwnLdr_Object* object);
