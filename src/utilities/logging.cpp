#include "utilities/logging.h"

#include <filesystem>
#include <system_error>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "pelno/sdk/utilities.h"
#include "pelno/sdk/version.h"

namespace pelno::utilities {

using pelno::sdk::Severity;

std::once_flag initFlag;
std::unique_ptr<Logging> Logging::instance;

std::map<Severity, std::wstring> const Logging::severityMap = {
    {Severity::ERROR, L"ERROR"},
    {Severity::WARNING, L"WARNING"},
    {Severity::INFO, L"INFO"},
    {Severity::DEBUG, L"DEBUG"},
};

namespace {

constexpr std::size_t LOG_FILE_MAX_BYTES = 1000000;
constexpr std::size_t LOG_FILE_COUNT = 25;  // the live file included

bool IsKnownSeverity(int s) { return s >= Severity::ERROR && s <= Severity::DEBUG; }

spdlog::level::level_enum ToBackendLevel(Severity s) {
  switch (s) {
    case Severity::ERROR: return spdlog::level::err;
    case Severity::WARNING: return spdlog::level::warn;
    case Severity::INFO: return spdlog::level::info;
    default: return spdlog::level::debug;
  }
}

// The severity tag of the classic text line: left-aligned in five characters.
class SeverityTagFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(spdlog::details::log_msg const& msg, std::tm const&, spdlog::memory_buf_t& dest) override {
    std::string_view tag;
    switch (msg.level) {
      case spdlog::level::err: tag = "ERROR"; break;
      case spdlog::level::warn: tag = "WARN "; break;
      case spdlog::level::info: tag = "INFO "; break;
      default: tag = "DEBUG"; break;
    }
    dest.append(tag.data(), tag.data() + tag.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<SeverityTagFlag>(); }
};

// "[function@line]", printed even for an empty function and line 0 (the banner).
class LocationFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(spdlog::details::log_msg const& msg, std::tm const&, spdlog::memory_buf_t& dest) override {
    std::string text = "[";
    if (msg.source.funcname != nullptr) text += msg.source.funcname;
    text += "@";
    text += std::to_string(msg.source.line);
    text += "]";
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LocationFlag>(); }
};

std::unique_ptr<spdlog::formatter> MakeLineFormatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<SeverityTagFlag>('*');
  formatter->add_flag<LocationFlag>('&');
  formatter->set_pattern("%^%Y-%m-%d %H:%M:%S.%e %* [%t] %& %v%$");
  return formatter;
}

// The back end: one logger whose sinks are only added during set-up.
std::mutex backendMutex;
std::shared_ptr<spdlog::logger> backend;
std::shared_ptr<spdlog::sinks::sink> consoleSink;
std::shared_ptr<spdlog::sinks::sink> fileSink;

std::shared_ptr<spdlog::logger> Backend() {
  std::lock_guard<std::mutex> lock(backendMutex);
  return backend;
}

void EnsureBackend(spdlog::level::level_enum firstThreshold) {
  if (!backend) {
    backend = std::make_shared<spdlog::logger>("pelno");
    backend->set_level(firstThreshold);
    backend->flush_on(spdlog::level::trace);
  }
}

}  // namespace

Logging::~Logging() = default;

void Logging::Create(std::function<void(Logging&)> const& attachOutput) {
  std::call_once(initFlag, [&attachOutput] {
    instance.reset(new Logging());
    attachOutput(*instance);
  });
}

Logging* Logging::GetInstance() {
  Create([](Logging& logging) { logging.InitConsole(Severity::INFO); });
  return instance.get();
}

void Logging::CreateInstanceConsole() { GetInstance(); }

void Logging::CreateInstanceFile(std::wstring const& folder) {
  Create([&folder](Logging& logging) { logging.Init(folder, Severity::INFO); });
}

bool Logging::Init(std::wstring const& folder, Severity severityToSet) {
  if (initialized) {
    Log(Severity::ERROR, L"Logger already initialized. Cannot change output location.", PELNO_LOG_SOURCE,
        __LINE__, "Init");
    return false;
  }
  std::filesystem::path const folderPath(folder);
  auto const type = std::filesystem::status(folderPath).type();
  if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::none) {
    std::filesystem::create_directories(folderPath);
  }
  if (!std::filesystem::exists(folderPath)) {
    Log(Severity::ERROR,
        L"Error creating log directory \"" + folder + L"\". Check file permissions in the root directory.",
        PELNO_LOG_SOURCE, __LINE__, "Init");
    return false;
  }

  std::string const fileName =
      ConvertWideToOrdinary(folder, WideEncoding{}, OrdinaryEncoding{}) + "/qv_" + CurrentDateTime() + ".log";
  {
    std::lock_guard<std::mutex> lock(backendMutex);
    if (!fileSink) {
      fileSink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(fileName, LOG_FILE_MAX_BYTES,
                                                                        LOG_FILE_COUNT - 1);
      fileSink->set_formatter(MakeLineFormatter());
    }
    EnsureBackend(spdlog::level::info);
    backend->sinks().push_back(fileSink);
  }
  // Widened byte by byte, so the stored name equals the path only for ASCII paths.
  logFileName.clear();
  for (char c : fileName) logFileName.push_back(static_cast<wchar_t>(c));

  SetSeverity(severityToSet);
  initialized = true;
  PrintVersionToLog();
  return true;
}

bool Logging::InitConsole(Severity severityToSet) {
  if (initialized) {
    Log(Severity::ERROR,
        L"Logger already initialized. Cannot remove previous log locations. Console will be added as additional "
        L"log location",
        PELNO_LOG_SOURCE, __LINE__, "InitConsole");
  }
  {
    std::lock_guard<std::mutex> lock(backendMutex);
    if (!consoleSink) {
      consoleSink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
      consoleSink->set_formatter(MakeLineFormatter());
    }
    EnsureBackend(spdlog::level::debug);
    backend->sinks().push_back(consoleSink);
  }
  SetSeverity(severityToSet);
  initialized = true;
  PrintVersionToLog();
  return true;
}

void Logging::Log(Severity const& lineSeverity, std::wstring const& message, std::wstring const& details,
                  char const* file, unsigned long const& line, char const* function) {
  if (!initialized) InitConsole(Severity::INFO);

  std::string text = ConvertWideToOrdinary(message, WideEncoding{}, OrdinaryEncoding{});
  std::string const detailText = ConvertWideToOrdinary(details, WideEncoding{}, OrdinaryEncoding{});
  if (IsKnownSeverity(lineSeverity)) {
    if (!detailText.empty()) text += " | Detailed information: " + detailText;
    if (auto logger = Backend()) {
      logger->log(spdlog::source_loc{file, static_cast<int>(line), function}, ToBackendLevel(lineSeverity),
                  spdlog::string_view_t(text));
    }
  }

  std::shared_ptr<Callback const> current;
  {
    std::lock_guard<std::mutex> lock(callbackMutex);
    current = callback;
  }
  if (current && *current && static_cast<int>(lineSeverity) <= severity.load()) {
    (*current)(lineSeverity, message);
  }
}

void Logging::Log(Severity const& lineSeverity, std::wstring const& message, char const* file,
                  unsigned long const& line, char const* function) {
  Log(lineSeverity, message, std::wstring(), file, line, function);
}

void Logging::SetSeverity(Severity const& newSeverity) {
  severity = static_cast<int>(newSeverity);
  if (IsKnownSeverity(newSeverity)) {
    if (auto logger = Backend()) logger->set_level(ToBackendLevel(newSeverity));
  }
  if (initialized) {
    Log(Severity::INFO, L"Minimal log severity set to: " + GetLogTypeString(newSeverity), PELNO_LOG_SOURCE,
        __LINE__, "SetSeverity");
  }
}

Severity Logging::GetSeverity() { return static_cast<Severity>(severity.load()); }

std::wstring Logging::GetLogTypeString(Severity const& s) {
  auto const it = severityMap.find(s);
  return it == severityMap.end() ? std::wstring() : it->second;
}

void Logging::SetLogCallBack(Callback const& newCallback) {
  // Written before the swap and without the guard, so the line reaches the old callback only.
  Log(Severity::INFO, newCallback ? L"Log callback function registered" : L"Log callback function removed",
      PELNO_LOG_SOURCE, __LINE__, "SetLogCallBack");
  auto replacement = newCallback ? std::make_shared<Callback const>(newCallback) : nullptr;
  std::shared_ptr<Callback const> previous;
  {
    std::lock_guard<std::mutex> lock(callbackMutex);
    previous = std::move(callback);
    callback = std::move(replacement);
  }
}

std::wstring Logging::GetLogFileName() { return logFileName; }

void Logging::PrintVersionToLog() {
  Log(Severity::INFO, L"Quorvanta C++ SDK - " + ConvertOrdinaryToWide(pelno::sdk::GetVersion(), {}, {}), "", 0, "");
}

}  // namespace pelno::utilities
