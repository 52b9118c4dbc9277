#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pelno/sdk/logging.h"

namespace pelno::utilities {

// Process-wide logger. The first of GetInstance/CreateInstanceFile that succeeds
// decides the output (console or rolling files) for the rest of the process.
class Logging {
 public:
  using Callback = std::function<void(pelno::sdk::Severity const&, std::wstring const&)>;

  static Logging* GetInstance();
  static void CreateInstanceConsole();
  static void CreateInstanceFile(std::wstring const& folder);

  bool Init(std::wstring const& folder, pelno::sdk::Severity severity);
  bool InitConsole(pelno::sdk::Severity severity);

  void Log(pelno::sdk::Severity const& severity, std::wstring const& message, std::wstring const& details,
           char const* file, unsigned long const& line, char const* function);
  void Log(pelno::sdk::Severity const& severity, std::wstring const& message, char const* file,
           unsigned long const& line, char const* function);

  // Whether a line of this severity reaches an output or the callback; the log
  // macros build no text for a line that reaches neither.
  bool Takes(pelno::sdk::Severity const& lineSeverity) const;

  void SetSeverity(pelno::sdk::Severity const& severity);
  pelno::sdk::Severity GetSeverity();
  std::wstring GetLogTypeString(pelno::sdk::Severity const& severity);
  void SetLogCallBack(Callback const& callback);
  std::wstring GetLogFileName();
  void PrintVersionToLog();

  Logging(Logging const&) = delete;
  Logging& operator=(Logging const&) = delete;
  ~Logging();

  static std::map<pelno::sdk::Severity, std::wstring> const severityMap;

 private:
  Logging() = default;
  static void Create(std::function<void(Logging&)> const& attachOutput);

  // Guards the callback slot only; never held while a callback runs or while
  // SetLogCallBack writes its own line. A running call keeps its copy alive.
  std::mutex callbackMutex;
  std::shared_ptr<Callback const> callback;
  std::atomic<bool> initialized{false};
  std::wstring logFileName;
  std::atomic<pelno::sdk::Severity> severity{pelno::sdk::INFO};

  static std::unique_ptr<Logging> instance;
};

}  // namespace pelno::utilities

// Every SDK source is compiled with PELNO_LOG_SOURCE set to its path below the
// repository root without extension, e.g. "src/sensor/sensor".
#ifndef PELNO_LOG_SOURCE
#define PELNO_LOG_SOURCE ""
#endif

// The message is evaluated only when the line is taken: a filtered DEBUG line
// on the receive thread costs no allocation.
#define PELNO_LOG_AT_LINE(severity, message, line)                                                \
  do {                                                                                            \
    ::pelno::utilities::Logging* const pelnoLogging = ::pelno::utilities::Logging::GetInstance(); \
    if (pelnoLogging->Takes(severity)) {                                                          \
      pelnoLogging->Log((severity), (message), PELNO_LOG_SOURCE, (line), __func__);               \
    }                                                                                             \
  } while (false)

#define PELNO_LOG(severity, message) PELNO_LOG_AT_LINE(severity, message, __LINE__)
