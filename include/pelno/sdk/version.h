/*
 * Declares exported functions returning version text, and in the version namespace four integers
 * named major, minor, patch and tweak.
 */
#pragma once

#include <string>

#include "pelno/sdk/export.h"

namespace pelno::sdk {

PELNO_SDK_API std::string GetVersion();

namespace version {
PELNO_SDK_API std::string GetSDKVersion();
PELNO_SDK_API int GetVersionMajor();
PELNO_SDK_API int GetVersionMinor();
PELNO_SDK_API int GetVersionPatch();
PELNO_SDK_API int GetVersionTweak();
}  // namespace version

}  // namespace pelno::sdk
