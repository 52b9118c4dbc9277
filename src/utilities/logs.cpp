/*
 * Public SDK logging functions, each passing on to the process-wide Logging instance. Every
 * function except SetLogOutputFolder goes through GetInstance, which sets up console output if no
 * instance exists yet. The output folder therefore only takes effect if SetLogOutputFolder runs
 * before any other of these calls.
 */
#include <cstdio>
#include <iostream>

#include "pelno/sdk/logging.h"
#include "utilities/logging.h"

namespace pelno::sdk {

using pelno::utilities::Logging;

void SetLogOutputFolder(std::wstring const& folder) {
  std::cout << "creating logging instance" << std::endl;
  // An empty folder selects the console. Once either creation route has succeeded, both branches
  // return without changing anything, so the two console lines are printed even when the call had
  // no effect.
  if (!folder.empty()) {
    Logging::CreateInstanceFile(folder);
  } else {
    Logging::CreateInstanceConsole();
  }
  std::cout << "logging instance created" << std::endl;
}

void SetLogSeverity(Severity const& severity) { Logging::GetInstance()->SetSeverity(severity); }

Severity GetLogSeverity() { return Logging::GetInstance()->GetSeverity(); }

std::wstring GetLogTypeString(Severity const& severity) { return Logging::GetInstance()->GetLogTypeString(severity); }

void SetLogCallBack(LogCallback const& callback) { Logging::GetInstance()->SetLogCallBack(callback); }

void Log(Severity severity, std::wstring message, char const* file, unsigned long const& line,
         char const* function) {
  Logging::GetInstance()->Log(severity, message, file, line, function);
}

// Only the four known severities reach PELNO_LOG, which logs the line under this file's source
// name and with "Log" as the function. Any other value neither writes a line nor calls the
// callback, unlike the five-argument overload above.
void Log(Severity severity, std::wstring message) {
  switch (severity) {
    case Severity::ERROR:
    case Severity::WARNING:
    case Severity::INFO:
    case Severity::DEBUG:
      PELNO_LOG(severity, message);
      break;
    default:
      break;  // unknown severities write nothing and reach no callback
  }
}

}  // namespace pelno::sdk
