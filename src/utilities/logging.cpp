#include "utilities/logging.h"

#include <algorithm>
#include <filesystem>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "pelno/sdk/utilities.h"
#include "pelno/sdk/version.h"
#include "utilities/lenientText.h"

namespace pelno::utilities {

using pelno::sdk::Severity;

std::unique_ptr<Logging> Logging::instance;

std::map<Severity, std::wstring> const Logging::severityMap = {
    {Severity::ERROR, L"ERROR"},
    {Severity::WARNING, L"WARNING"},
    {Severity::INFO, L"INFO"},
    {Severity::DEBUG, L"DEBUG"},
};

namespace {

constexpr std::size_t LOG_FILE_MAX_BYTES = 1000000;
// The rotating sink counts the rolled files besides the live one.
constexpr std::size_t LOG_FILE_COUNT = 25;

// Creation has to be retried after a throw. std::call_once does not reliably
// allow that (it hangs under ThreadSanitizer), so a mutex and a flag do it.
std::mutex creationMutex;
std::atomic<bool> created{false};

// Sinks are attached only while the instance is created; lines read the
// published logger without a lock.
std::mutex setupMutex;
std::atomic<spdlog::logger*> backend{nullptr};

bool IsKnownSeverity(Severity s) { return s >= Severity::ERROR && s <= Severity::DEBUG; }

spdlog::level::level_enum ToBackendLevel(Severity s) {
  switch (s) {
    case Severity::ERROR: return spdlog::level::err;
    case Severity::WARNING: return spdlog::level::warn;
    case Severity::INFO: return spdlog::level::info;
    default: return spdlog::level::debug;
  }
}

void Append(spdlog::memory_buf_t& dest, std::string_view text) { dest.append(text.data(), text.data() + text.size()); }

// The severity tag of the classic text line: left-aligned in five characters.
class SeverityTagFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(spdlog::details::log_msg const& msg, std::tm const&, spdlog::memory_buf_t& dest) override {
    switch (msg.level) {
      case spdlog::level::err: Append(dest, "ERROR"); break;
      case spdlog::level::warn: Append(dest, "WARN "); break;
      case spdlog::level::info: Append(dest, "INFO "); break;
      default: Append(dest, "DEBUG"); break;
    }
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<SeverityTagFlag>(); }
};

// "[function@line]", printed even for an empty function and line 0 (the banner).
class LocationFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(spdlog::details::log_msg const& msg, std::tm const&, spdlog::memory_buf_t& dest) override {
    Append(dest, "[");
    if (msg.source.funcname != nullptr) Append(dest, msg.source.funcname);
    Append(dest, "@");
    Append(dest, std::to_string(msg.source.line));
    Append(dest, "]");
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

std::shared_ptr<spdlog::sinks::sink> const& ConsoleSink() {
  static std::shared_ptr<spdlog::sinks::sink> const sink = [] {
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    console->set_formatter(MakeLineFormatter());
    return console;
  }();
  return sink;
}

// Created once with the first name. A file that cannot be opened is not an
// error of the SDK: its lines then go nowhere but to the callback.
std::shared_ptr<spdlog::sinks::sink> const& FileSink(std::string const& fileName) {
  static std::shared_ptr<spdlog::sinks::sink> const sink = [&fileName]() -> std::shared_ptr<spdlog::sinks::sink> {
    std::shared_ptr<spdlog::sinks::sink> file;
    try {
      file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(fileName, LOG_FILE_MAX_BYTES, LOG_FILE_COUNT - 1);
    } catch (spdlog::spdlog_ex const&) {
      file = std::make_shared<spdlog::sinks::null_sink_mt>();
    }
    file->set_formatter(MakeLineFormatter());
    return file;
  }();
  return sink;
}

// Caller holds setupMutex. The logger is made by the first set-up and kept.
void AttachSink(std::shared_ptr<spdlog::sinks::sink> const& sink, spdlog::level::level_enum firstThreshold) {
  static std::shared_ptr<spdlog::logger> const logger = [firstThreshold] {
    auto made = std::make_shared<spdlog::logger>("pelno");
    made->set_level(firstThreshold);
    made->flush_on(spdlog::level::trace);  // every line reaches the file at once
    return made;
  }();
  auto& sinks = logger->sinks();
  // Attaching the console twice would print every line twice.
  if (std::find(sinks.begin(), sinks.end(), sink) == sinks.end()) sinks.push_back(sink);
  backend.store(logger.get());
}

}  // namespace

Logging::~Logging() = default;

void Logging::Create(std::function<void(Logging&)> const& attachOutput) {
  if (created.load()) return;
  std::lock_guard<std::mutex> lock(creationMutex);
  if (created.load()) return;
  instance.reset(new Logging());
  attachOutput(*instance);  // a throw leaves `created` unset, so the next call starts afresh
  created.store(true);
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
    Log(Severity::ERROR, L"Logger already initialized. Cannot change output location.", PELNO_LOG_SOURCE, __LINE__,
        "Init");
    return false;
  }
  // The UTF-8 form names the folder: the wide form would go through the C
  // locale and fail for any non-ASCII folder.
  std::string const folderText = ConvertWideToOrdinary(folder, WideEncoding{}, OrdinaryEncoding{});
  std::filesystem::path const folderPath(folderText);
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

  std::string const fileName = folderText + "/qv_" + CurrentDateTime() + ".log";
  {
    std::lock_guard<std::mutex> lock(setupMutex);
    AttachSink(FileSink(fileName), spdlog::level::info);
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
    std::lock_guard<std::mutex> lock(setupMutex);
    AttachSink(ConsoleSink(), spdlog::level::debug);
  }
  SetSeverity(severityToSet);
  initialized = true;
  PrintVersionToLog();
  return true;
}

void Logging::Log(Severity const& lineSeverity, std::wstring const& message, std::wstring const& details,
                  char const* file, unsigned long const& line, char const* function) {
  if (!initialized) InitConsole(Severity::INFO);

  // A log call never fails on its text: what UTF-8 cannot carry is shown as U+FFFD.
  std::string text = NarrowLeniently(message);
  std::string const detailText = NarrowLeniently(details);
  if (IsKnownSeverity(lineSeverity)) {
    if (!detailText.empty()) text += " | Detailed information: " + detailText;
    if (auto* logger = backend.load()) {
      logger->log(spdlog::source_loc{file, static_cast<int>(line), function}, ToBackendLevel(lineSeverity),
                  spdlog::string_view_t(text));
    }
  }

  if (lineSeverity > severity.load()) return;
  std::shared_ptr<Callback const> current;
  {
    std::lock_guard<std::mutex> lock(callbackMutex);
    current = callback;
  }
  if (current) (*current)(lineSeverity, message);
}

void Logging::Log(Severity const& lineSeverity, std::wstring const& message, char const* file,
                  unsigned long const& line, char const* function) {
  Log(lineSeverity, message, std::wstring(), file, line, function);
}

bool Logging::Takes(Severity const& lineSeverity) const {
  // Mirrors Log: the callback takes what passes the minimal severity, the back
  // end what passes its own level; Log also sets up the console when needed.
  if (!initialized || lineSeverity <= severity.load()) return true;
  if (!IsKnownSeverity(lineSeverity)) return false;
  auto const* logger = backend.load();
  return logger != nullptr && logger->should_log(ToBackendLevel(lineSeverity));
}

void Logging::SetSeverity(Severity const& newSeverity) {
  severity = newSeverity;
  if (IsKnownSeverity(newSeverity)) {
    if (auto* logger = backend.load()) logger->set_level(ToBackendLevel(newSeverity));
  }
  if (initialized) {
    Log(Severity::INFO, L"Minimal log severity set to: " + GetLogTypeString(newSeverity), PELNO_LOG_SOURCE, __LINE__,
        "SetSeverity");
  }
}

Severity Logging::GetSeverity() { return severity.load(); }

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
  // previous is released here, outside the guard.
}

std::wstring Logging::GetLogFileName() { return logFileName; }

void Logging::PrintVersionToLog() {
  Log(Severity::INFO, L"Quorvanta C++ SDK - " + ConvertOrdinaryToWide(pelno::sdk::GetVersion(), {}, {}), "", 0, "");
}

}  // namespace pelno::utilities
