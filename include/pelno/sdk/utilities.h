#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pelno/sdk/exception.h"
#include "pelno/sdk/export.h"
#include "pelno/sdk/sensorState.h"

namespace pelno::utilities {

// Every caller passes 0: narrow text is always UTF-8, wide text one wchar_t per code point.
enum OrdinaryEncoding : int { ORDINARY_UTF8 = 0 };
enum WideEncoding : int { WIDE_UTF32 = 0 };

PELNO_SDK_API std::wstring ConvertOrdinaryToWide(std::string_view const& text, OrdinaryEncoding, WideEncoding);
PELNO_SDK_API std::string ConvertWideToOrdinary(std::wstring_view const& text, WideEncoding, OrdinaryEncoding);

PELNO_SDK_API void SetThreadName(std::string const& name);
PELNO_SDK_API std::string CurrentDateTime();

// dst[i] = src[n - i] for i in [0, n): src needs n + 1 readable bytes; src[0] is skipped.
PELNO_SDK_API void InverseMemcpy(uint8_t* dst, uint8_t const* src, size_t n);

PELNO_SDK_API std::wstring ToString(pelno::sdk::SensorError const& error);
PELNO_SDK_API std::wstring ToString(pelno::sdk::SensorState const& state);

// Calls task over and over on its own thread until the task returns false or the
// object is destroyed; exceptions from the task are logged and the loop goes on.
class PELNO_SDK_API RaiiThread {
 public:
  RaiiThread(std::string name, std::function<bool()> task);
  ~RaiiThread();
  RaiiThread(RaiiThread const&) = delete;
  RaiiThread& operator=(RaiiThread const&) = delete;

  bool WorkDone() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace pelno::utilities
