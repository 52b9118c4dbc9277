/*
 * The SDK's fixed version, given both as text and as numeric parts. GetVersion returns the text
 * that the logger prints in its banner.
 */
#include "pelno/sdk/version.h"

namespace pelno::sdk {

namespace version {
std::string GetSDKVersion() { return "2.1.0"; }
int GetVersionMajor() { return 2; }
int GetVersionMinor() { return 1; }
int GetVersionPatch() { return 0; }
int GetVersionTweak() { return 0; }
}  // namespace version

std::string GetVersion() { return version::GetSDKVersion(); }

}  // namespace pelno::sdk
