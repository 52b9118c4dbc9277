#pragma once

#include <functional>
#include <string>

#include "pelno/sdk/export.h"

namespace pelno::sdk {

// A smaller value is more severe.
enum Severity : int {
  ERROR = 0,
  WARNING = 1,
  INFO = 2,
  DEBUG = 3,
};

using LogCallback = std::function<void(Severity const&, std::wstring const&)>;

// Must be the first logging call of the process to get file output.
PELNO_SDK_API void SetLogOutputFolder(std::wstring const& folder);
PELNO_SDK_API void SetLogSeverity(Severity const& severity);
PELNO_SDK_API Severity GetLogSeverity();
PELNO_SDK_API std::wstring GetLogTypeString(Severity const& severity);
PELNO_SDK_API void SetLogCallBack(LogCallback const& callback);
PELNO_SDK_API void Log(Severity severity, std::wstring message, char const* file, unsigned long const& line,
                       char const* function);
PELNO_SDK_API void Log(Severity severity, std::wstring message);

}  // namespace pelno::sdk
