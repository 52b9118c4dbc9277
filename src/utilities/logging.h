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

#define PELNO_LOG(severity, message) \
  ::pelno::utilities::Logging::GetInstance()->Log((severity), (message), PELNO_LOG_SOURCE, __LINE__, __func__)

// For the few lines whose reported line number is fixed by the log format contract.
#define PELNO_LOG_AT_LINE(severity, message, line) \
  ::pelno::utilities::Logging::GetInstance()->Log((severity), (message), PELNO_LOG_SOURCE, (line), __func__)
