// Executable loading: a coprocessor executable relocated straight into the device's SDRAM.
#pragma once

#include <cstdint>

#include "qvman32/status.h"

constexpr std::uint32_t kQvLoadAtSdramBase = 0xFFFFFFFF;

// Loads the executable at path for the device: relocated for the load address (or the start of
// SDRAM when it is kQvLoadAtSdramBase, rounded up to the image alignment), announced to the driver
// and written into the mapped SDRAM. A failed downloader step gives 112 + its error code.
StatusCode qvmanDSPLoad(std::uint32_t deviceHandle, std::uint32_t loadAddress, const char* path);

// The same, with the clock at its default and the caller's patches of data words and download
// parameters applied before relocation (failures of those are ignored).
StatusCode qvmanDSPLoadEx(std::uint32_t deviceHandle, std::uint32_t loadAddress, const char* path,
                          const char* const* patchNames, const std::uint32_t* patchValues, std::uint32_t patchCount,
                          const char* const* parameterNames, const std::uint32_t* parameterValues,
                          std::uint32_t parameterCount);

// Reads the executable's header: 1 and the module type and code byte order (bytes 0 and 2), or 0
// when the 152-byte header cannot be read.
int qvmanGetImageInfo(const char* path, std::int32_t* moduleType, std::int32_t* codeEndian);
