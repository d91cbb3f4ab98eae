// Status texts: the text of a StatusCode for messages.
//
// A status of the table in status.h gives its name ("statusSuccess", …). The statuses 113 to 143
// carry a downloader error and give the downloader's own text for it: the pending fatal report of
// the loader libraries when there is one, else the error's fixed text. Anything else gives
// "statusUnknownErrorCode". The texts are constants of the program: never null, never freed.
#pragma once

#include <cstdint>

#include "qvman32/status.h"

// The text for status (taken as unsigned).
const char* errorGetErrorString(std::uint32_t status);

// The same as errorGetErrorString.
const char* qvmanGetErrorString(std::uint32_t status);
