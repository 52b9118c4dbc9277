/*
 * Checks the SDK's logging against its written output. It covers the line format, where output
 * goes, file rolling and how many files are kept, severity filtering, the log callback, text
 * conversion and logging from several threads at once. The first group runs each test through
 * RunInFreshProcess, because the first logging call in a process creates the single logging
 * instance and fixes where output goes. The LoggingRules tests work on whatever instance exists.
 * Parse splits a written line into its fields, and ExpectLine checks them against the expected
 * values, the calling thread and the current local time.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "pelno/sdk/logging.h"
#include "pelno/sdk/utilities.h"
#include "support/logCapture.h"
#include "support/processFixtures.h"
#include "utilities/logging.h"

namespace fs = std::filesystem;
using pelno::sdk::Severity;
using pelno::test::LogCapture;
using pelno::test::ReadFile;
using pelno::test::RunInFreshProcess;
using pelno::test::SplitLines;
using pelno::test::StdoutCapture;
using pelno::test::TemporaryFolder;
using pelno::utilities::Logging;

namespace {

// Fields of one parsed log line; time keeps whole seconds only, since the milliseconds are matched
// but not captured.
struct ParsedLine {
  std::time_t time;
  std::string tag;
  long threadId;
  std::string function;
  unsigned long line;
  std::string text;
};

// date, time to the millisecond, tag padded to five, [thread id], [function@line], text
std::optional<ParsedLine> Parse(std::string const& line) {
  // Built once per process. Groups 1 to 6 are the date and time and 7 is the five-character tag.
  // Then come 8 the thread id, 9 the function (no '@' or ']'), 10 the line number and 11 the rest
  // of the line. Example: "2024-01-02 03:04:05.678 WARN  [4711] [Func@42] text".
  static std::regex const format(
      R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.\d{3} (ERROR|WARN |INFO |DEBUG) \[(\d+)\] \[([^@\]]*)@(\d+)\] (.*)$)");
  std::smatch m;
  // regex_match must cover the whole line, so a plain console line such as "creating logging
  // instance" gives nullopt.
  if (!std::regex_match(line, m, format)) return std::nullopt;
  std::tm local{};
  local.tm_year = std::stoi(m[1]) - 1900;
  local.tm_mon = std::stoi(m[2]) - 1;
  local.tm_mday = std::stoi(m[3]);
  local.tm_hour = std::stoi(m[4]);
  local.tm_min = std::stoi(m[5]);
  local.tm_sec = std::stoi(m[6]);
  // -1 lets mktime work out daylight saving itself, so the stamp is read as local time under the
  // current TZ, the same zone the logger stamps in.
  local.tm_isdst = -1;
  return ParsedLine{std::mktime(&local), m[7], std::stol(m[8]), m[9], std::stoul(m[10]), m[11]};
}

// The kernel thread id from gettid, not std::thread::id, because that number is what appears
// between the first brackets of a line.
long ThisThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// The ASSERT returns only from this helper, so an unparsable line skips the field checks below but
// the calling test goes on.
void ExpectLine(std::string const& line, std::string const& tag, std::string const& function, unsigned long lineNo,
                std::string const& text) {
  auto const parsed = Parse(line);
  ASSERT_TRUE(parsed) << "not a log line: " << line;
  EXPECT_EQ(parsed->tag, tag) << line;
  EXPECT_EQ(parsed->function, function) << line;
  EXPECT_EQ(parsed->line, lineNo) << line;
  EXPECT_EQ(parsed->text, text) << line;
  EXPECT_EQ(parsed->threadId, ThisThreadId()) << line;
  // Five seconds of slack; a stamp written in UTC while TZ is set hours away would fail here.
  EXPECT_LE(std::abs(std::difftime(parsed->time, std::time(nullptr))), 5.0) << "not the local time: " << line;
}

// Gives the wide string the SDK's folder functions take.
std::wstring Wide(fs::path const& path) { return path.wstring(); }

std::string const BANNER = "Quorvanta C++ SDK - 2.1.0";
// Name of a log file: the prefix, then the date and the time to the second.
std::regex const LOG_FILE_NAME(R"(qv_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)");

// --- Tests that must be the first to touch logging in their process ---

TEST(LoggingOutput, ConsoleLinesHaveTheClassicTextFormat) {
  // Runs in a new process so that this test makes the first logging call and creates the instance.
  RunInFreshProcess([] {
    // A zone far from UTC shows whether the stamp is local time.
    ::setenv("TZ", "XST-05:30", 1);
    ::tzset();
    TemporaryFolder tmp;
    std::vector<std::string> out;
    {
      StdoutCapture console;
      // The empty folder chooses console output. This first call prints the creation line, the
      // banner line and the created line, which become out[0] to out[2].
      pelno::sdk::SetLogOutputFolder(L"");
      pelno::sdk::Log(pelno::sdk::WARNING, L"caf\u00e9", "src/some/file", 42, "Func");
      Logging::GetInstance()->Log(pelno::sdk::ERROR, L"msg", L"det", "src/some/file", 7, "Other");
      // Left out, because the default minimal severity INFO (2) passes only values up to 2 and
      // DEBUG is 3.
      pelno::sdk::Log(pelno::sdk::DEBUG, L"hidden", "src/some/file", 8, "Other");
      // The short Log gets no file, line or function from the caller. Its line names "Log" with
      // some nonzero line, so the line number is taken from the parsed result.
      pelno::sdk::Log(pelno::sdk::INFO, L"plain");
      // Too late for file output: nothing changes and no folder appears.
      pelno::sdk::SetLogOutputFolder(Wide(tmp.Path() / "late"));
      out = console.Lines();
    }
    // Eight lines: three from creation, three logged lines with DEBUG missing, and the two
    // creation lines printed again by the late SetLogOutputFolder.
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[0], "creating logging instance");
    ExpectLine(out[1], "INFO ", "", 0, BANNER);
    EXPECT_EQ(out[2], "logging instance created");
    // The wide é reaches stdout as its two UTF-8 bytes.
    ExpectLine(out[3], "WARN ", "Func", 42, "caf\xc3\xa9");
    // The details follow the message after " | Detailed information: ".
    ExpectLine(out[4], "ERROR", "Other", 7, "msg | Detailed information: det");
    auto const plain = Parse(out[5]);
    ASSERT_TRUE(plain) << out[5];
    ExpectLine(out[5], "INFO ", "Log", plain->line, "plain");
    EXPECT_GT(plain->line, 0u);
    EXPECT_EQ(out[6], "creating logging instance");
    EXPECT_EQ(out[7], "logging instance created");
    EXPECT_FALSE(fs::exists(tmp.Path() / "late"));
    // With console output only, there is no file name.
    EXPECT_EQ(Logging::GetInstance()->GetLogFileName(), L"");
  });
}

TEST(LoggingOutput, FolderSetFirstGetsTheLogFile) {
  // The folder is set before any logging, so the instance writes to a file, and the console gets
  // only the two creation lines (checked below).
  RunInFreshProcess([] {
    TemporaryFolder tmp;
    // Missing parents are created; a non-ASCII name works as UTF-8 on disk.
    fs::path const folder = tmp.Path() / "l\xc3\xb6gs" / "nested";
    std::string fileSeenByCallback;
    std::string out;
    {
      StdoutCapture console;
      // folder.string() holds UTF-8 bytes, which are widened for the SDK.
      pelno::sdk::SetLogOutputFolder(pelno::utilities::ConvertOrdinaryToWide(folder.string(), {}, {}));
      // Reads the only file in the folder at the moment the callback sees this message, to show
      // what had already been written.
      pelno::sdk::SetLogCallBack([&](Severity const&, std::wstring const& message) {
        if (message == L"to the file") fileSeenByCallback = ReadFile(fs::directory_iterator(folder)->path());
      });
      Logging::GetInstance()->Log(pelno::sdk::INFO, L"to the file", L"det", "src/some/file", 12, "Func");
      // Removing the callback keeps the lambda's references from outliving this block.
      pelno::sdk::SetLogCallBack(nullptr);
      out = console.Text();
    }
    EXPECT_EQ(out, "creating logging instance\nlogging instance created\n");

    std::vector<fs::path> files;
    for (auto const& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0].filename().string(), LOG_FILE_NAME)) << files[0];
    // The stored name is the UTF-8 path widened byte by byte.
    std::wstring byteWidened;
    // Each char becomes one wchar_t, so the two bytes of ö give two wide characters, not one.
    for (char c : files[0].string()) byteWidened.push_back(static_cast<wchar_t>(c));
    EXPECT_EQ(Logging::GetInstance()->GetLogFileName(), byteWidened);

    auto const lines = SplitLines(ReadFile(files[0]));
    // The banner, the callback-registration line and the logged line.
    ASSERT_GE(lines.size(), 3u);
    ExpectLine(lines[0], "INFO ", "", 0, BANNER);
    // SetLogCallBack logs its own line; only its function and text are checked, since its line
    // number lies outside this test.
    auto const registered = Parse(lines[1]);
    ASSERT_TRUE(registered) << lines[1];
    EXPECT_EQ(registered->function, "SetLogCallBack");
    EXPECT_EQ(registered->text, "Log callback function registered");
    ExpectLine(lines[2], "INFO ", "Func", 12, "to the file | Detailed information: det");
    // The callback runs after the line has reached the file.
    EXPECT_NE(fileSeenByCallback.find("to the file | Detailed information: det\n"), std::string::npos);
  });
}

TEST(LoggingOutput, FilesRollAtOneMillionBytesAndTwentyFiveAreKept) {
  // 26 × 9 = 234 lines of nine per file fill 26 files. Only 25 survive: the live file and the
  // rolled ones numbered .1 to .24.
  RunInFreshProcess([] {
    TemporaryFolder tmp;
    pelno::sdk::SetLogOutputFolder(Wide(tmp.Path()));
    // Lines of a little over 100,000 bytes: nine fit into 1,000,000 bytes, ten do not.
    std::wstring const big(100000, L'x');
    for (int i = 0; i < 26 * 9; ++i) pelno::sdk::Log(pelno::sdk::INFO, big, "src/some/file", 1, "Big");

    // The live file's stem is its name without ".log", four characters.
    std::string const live = fs::path(Logging::GetInstance()->GetLogFileName()).filename().string();
    std::string const stem = live.substr(0, live.size() - 4);
    // The last line's length plus its newline.
    std::size_t const lineSize = SplitLines(ReadFile(tmp.Path() / live)).back().size() + 1;
    ASSERT_GT(lineSize, 100000u);
    // At most 1,000,000 / 9 = 111,111 bytes, so nine lines fit in one file.
    ASSERT_LE(lineSize, 1000000u / 9);

    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(tmp.Path())) names.insert(entry.path().filename().string());
    EXPECT_EQ(names.size(), 25u);
    EXPECT_EQ(names.count(live), 1u);
    for (int i = 1; i <= 24; ++i) {
      std::string const name = stem + "." + std::to_string(i) + ".log";
      ASSERT_EQ(names.count(name), 1u) << name;
      auto const size = fs::file_size(tmp.Path() / name);
      EXPECT_LE(size, 1000000u) << name;
      // A file counts as full when one more line would have pushed it past 1,000,000 bytes.
      EXPECT_GT(size + lineSize, 1000000u) << name << " was rolled before it was full";
    }
  });
}

TEST(LoggingOutput, FolderThatCannotBeCreatedThrowsAndLeavesCreationOpen) {
  RunInFreshProcess([] {
    TemporaryFolder tmp;
    // A plain file where a folder is needed, so no folder can be created below it.
    std::ofstream(tmp.Path() / "blocker") << "a file, not a folder";
    std::string afterFailure;
    std::string out;
    {
      StdoutCapture console;
      // The failure throws fs::filesystem_error. Only the first creation line was printed, so no
      // instance was completed and the next call may still choose the output.
      EXPECT_THROW(pelno::sdk::SetLogOutputFolder(Wide(tmp.Path() / "blocker" / "sub")), fs::filesystem_error);
      afterFailure = console.Text();
      pelno::sdk::SetLogOutputFolder(Wide(tmp.Path() / "good"));
      out = console.Text();
    }
    EXPECT_EQ(afterFailure, "creating logging instance\n");
    // The second call prints the creation line again and then completes.
    EXPECT_EQ(out, "creating logging instance\ncreating logging instance\nlogging instance created\n");
    fs::path const file = Logging::GetInstance()->GetLogFileName();
    EXPECT_EQ(file.parent_path(), tmp.Path() / "good");
    auto const lines = SplitLines(ReadFile(file));
    ASSERT_FALSE(lines.empty());
    ExpectLine(lines[0], "INFO ", "", 0, BANNER);
  });
}

TEST(LoggingOutput, UnopenableLogFileStillFeedsTheCallback) {
  RunInFreshProcess([] {
    TemporaryFolder tmp;
    fs::path const notAFolder = tmp.Path() / "plain";
    // The path exists as a file, so a log file cannot be opened inside it.
    std::ofstream(notAFolder) << "x";
    std::string out;
    {
      StdoutCapture console;
      // No exception here, unlike the blocked folder, and creation completes.
      pelno::sdk::SetLogOutputFolder(Wide(notAFolder));
      LogCapture capture;
      pelno::sdk::Log(pelno::sdk::WARNING, L"still delivered");
      EXPECT_EQ(capture.Count(pelno::sdk::WARNING, L"still delivered"), 1u);
      out = console.Text();
    }
    EXPECT_EQ(out, "creating logging instance\nlogging instance created\n");
    // The instance still records a file name inside the unusable path.
    EXPECT_EQ(fs::path(Logging::GetInstance()->GetLogFileName()).parent_path(), notAFolder);
  });
}

// --- Tests that work whatever logging did before in the process ---

class LoggingRules : public ::testing::Test {
 protected:
  // Severity is process-wide: both steps reset it to INFO so each test starts from INFO and leaves
  // it there.
  void SetUp() override { pelno::sdk::SetLogSeverity(pelno::sdk::INFO); }
  void TearDown() override { pelno::sdk::SetLogSeverity(pelno::sdk::INFO); }
};

TEST_F(LoggingRules, CallbackGetsLinesUpToTheMinimalSeverityWithoutDetails) {
  struct Case {
    int minimal;
    int line;
    bool delivered;
    bool written;
  };
  // Rows run in order: the value 5 keeps the back end's threshold set by the row before.
  std::vector<Case> const cases{
      {2, 0, true, true},   {2, 1, true, true},  {2, 2, true, true},   {2, 3, false, false}, {2, 4, false, false},
      {2, -1, true, false}, {3, 3, true, true},  {0, 2, false, false}, {0, 1, false, false}, {0, 0, true, true},
      {5, 3, true, false},  {5, 4, true, false}, {5, 6, false, false},
  };
  // A new message per row keeps a line from an earlier row from counting.
  int row = 0;
  for (auto const& c : cases) {
    pelno::sdk::SetLogSeverity(static_cast<Severity>(c.minimal));
    std::wstring const message = L"rule row " + std::to_wstring(row++);
    LogCapture capture;
    std::string out;
    {
      StdoutCapture console;
      Logging::GetInstance()->Log(static_cast<Severity>(c.line), message, L"det", "src/some/file", 3, "Rule");
      out = console.Text();
    }
    auto const lines = capture.Lines();
    // The callback's text equals the bare message, so it gets no details.
    bool const delivered = !lines.empty() && lines.back().message == message;
    EXPECT_EQ(delivered, c.delivered) << "minimal " << c.minimal << ", line " << c.line;
    if (delivered) {
      // The callback gets the severity as logged, -1 included.
      EXPECT_EQ(static_cast<int>(lines.back().severity), c.line);
    }
    bool const written = out.find(pelno::utilities::ConvertWideToOrdinary(message, {}, {}) +
                                  " | Detailed information: det\n") != std::string::npos;
    EXPECT_EQ(written, c.written) << "minimal " << c.minimal << ", line " << c.line;
  }
}

// The receive thread logs a DEBUG line for every message; at the default
// severity such a line must cost nothing, so its text is not even built.
TEST_F(LoggingRules, LinesThatNoOneTakesAreNotBuilt) {
  struct Case {
    int minimal;
    int line;
    bool built;
  };
  // Rows run in order: the value 5 keeps the back end's threshold set by the row before.
  std::vector<Case> const cases{{2, 3, false}, {2, 2, true}, {0, 1, false}, {3, 3, true},
                                {2, -1, true}, {5, 3, true}, {5, 6, false}};
  for (auto const& c : cases) {
    pelno::sdk::SetLogSeverity(static_cast<Severity>(c.minimal));
    int builds = 0;
    auto const text = [&builds] {
      ++builds;
      return std::wstring(L"built line");
    };
    LogCapture capture;
    {
      StdoutCapture console;
      // PELNO_LOG evaluates text() only when the line passes, and builds counts the evaluations.
      PELNO_LOG(static_cast<Severity>(c.line), text());
    }
    EXPECT_EQ(builds, c.built ? 1 : 0) << "minimal " << c.minimal << ", line " << c.line;
    EXPECT_EQ(capture.Count(L"built line"), c.line <= c.minimal ? 1u : 0u) << "minimal " << c.minimal;
  }
}

TEST_F(LoggingRules, SeverityChangesAreAnnouncedWhenInfoPasses) {
  LogCapture capture;
  struct Case {
    int severity;
    std::wstring announcement;  // empty: none expected
  };
  // The announcement is an INFO line, so it appears only when the new minimal value is 2 or more.
  // At 5 the severity has no name, so the text ends after the colon.
  std::vector<Case> const cases{{3, L"Minimal log severity set to: DEBUG"},
                                {0, L""},
                                {1, L""},
                                {5, L"Minimal log severity set to: "},
                                {2, L"Minimal log severity set to: INFO"}};
  for (auto const& c : cases) {
    // Cleared per row so each row sees only its own announcement.
    capture.Clear();
    pelno::sdk::SetLogSeverity(static_cast<Severity>(c.severity));
    // The value set is returned unchanged, even 5.
    EXPECT_EQ(static_cast<int>(pelno::sdk::GetLogSeverity()), c.severity);
    auto const lines = capture.Lines();
    if (c.announcement.empty()) {
      EXPECT_TRUE(lines.empty()) << c.severity;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.severity;
      EXPECT_EQ(lines[0].message, c.announcement);
      EXPECT_EQ(lines[0].severity, pelno::sdk::INFO);
    }
  }
}

TEST_F(LoggingRules, RegistrationLineReachesTheOldCallbackOnly) {
  std::vector<std::wstring> first;
  std::vector<std::wstring> second;
  // The line about a callback change goes to the callback being replaced. first sees second's
  // registration, second sees its own removal, and "after removal" reaches neither.
  pelno::sdk::SetLogCallBack([&](Severity const&, std::wstring const& m) { first.push_back(m); });
  pelno::sdk::SetLogCallBack([&](Severity const&, std::wstring const& m) { second.push_back(m); });
  pelno::sdk::SetLogCallBack(nullptr);
  pelno::sdk::Log(pelno::sdk::ERROR, L"after removal");
  EXPECT_EQ(first, std::vector<std::wstring>{L"Log callback function registered"});
  EXPECT_EQ(second, std::vector<std::wstring>{L"Log callback function removed"});

  // With ERROR as minimal severity the removal line does not pass.
  std::vector<std::wstring> third;
  pelno::sdk::SetLogCallBack([&](Severity const&, std::wstring const& m) { third.push_back(m); });
  // The severity announcement is INFO and does not pass at ERROR, so third gets nothing at all.
  pelno::sdk::SetLogSeverity(pelno::sdk::ERROR);
  pelno::sdk::SetLogCallBack(nullptr);
  EXPECT_TRUE(third.empty());
}

// A wide text may hold what UTF-8 cannot carry (a lone surrogate from UTF-16, a
// value past U+10FFFF): the line is still written, with U+FFFD in its place, and
// the callback still gets the text as it was logged.
TEST_F(LoggingRules, TextThatUtf8CannotCarryIsWrittenWithReplacementCharacters) {
  struct Case {
    std::wstring message;
    std::wstring details;
    std::string written;
  };
  // A UTF-16 high surrogate with no partner.
  std::wstring const surrogate(1, static_cast<wchar_t>(0xD800));
  std::wstring const beyond(1, static_cast<wchar_t>(0x110000));
  // -1 cast to wchar_t, outside any Unicode value.
  std::wstring const negative(1, static_cast<wchar_t>(-1));
  std::vector<Case> const cases{
      {L"lone " + surrogate + L" surrogate", L"", "lone \xEF\xBF\xBD surrogate"},
      {L"past " + beyond + L" the range \u00e9", L"", "past \xEF\xBF\xBD the range \xC3\xA9"},
      {L"fine", L"bad " + negative + L" detail", "fine | Detailed information: bad \xEF\xBF\xBD detail"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.written);
    LogCapture capture;
    std::string out;
    {
      StdoutCapture console;
      // A bad character must not throw out of Log.
      EXPECT_NO_THROW(Logging::GetInstance()->Log(pelno::sdk::WARNING, c.message, c.details, "src/x", 1, "F"));
      out = console.Text();
    }
    EXPECT_NE(out.find(c.written + "\n"), std::string::npos) << out;
    auto const lines = capture.Lines();
    ASSERT_FALSE(lines.empty());
    // The callback gets the original wide text, bad characters included.
    EXPECT_EQ(lines.back().message, c.message);
  }
}

TEST_F(LoggingRules, UnknownSeverityValues) {
  for (int value : {0, 1, 2, 3}) {
    // Values 0 to 3 are ERROR, WARNING, INFO and DEBUG; the minimal-severity rule compares these
    // numbers.
    EXPECT_EQ(pelno::sdk::GetLogTypeString(static_cast<Severity>(value)),
              (std::vector<std::wstring>{L"ERROR", L"WARNING", L"INFO", L"DEBUG"}[value]));
  }
  // Any other value gives an empty name; 7 is repeated on purpose to show the result does not
  // change.
  for (int value : {7, 7, -1, 4}) EXPECT_EQ(pelno::sdk::GetLogTypeString(static_cast<Severity>(value)), L"");
  EXPECT_EQ(Logging::severityMap.size(), 4u);

  // The short public Log knows only the four severities, whatever the minimal one.
  pelno::sdk::SetLogSeverity(static_cast<Severity>(9));
  LogCapture capture;
  std::string out;
  {
    StdoutCapture console;
    // The long Log delivered -1 in the earlier rule test; the short one drops it.
    for (int value : {4, -1, 9}) pelno::sdk::Log(static_cast<Severity>(value), L"unknown severity");
    out = console.Text();
  }
  EXPECT_EQ(capture.Count(L"unknown severity"), 0u);
  EXPECT_EQ(out.find("unknown severity"), std::string::npos);
}

TEST_F(LoggingRules, RepeatedSetUpNeitherMovesNorDuplicatesTheOutput) {
  TemporaryFolder tmp;
  LogCapture capture;
  std::string out;
  {
    StdoutCapture console;
    // Once an instance exists, Init with a folder fails, logs an error and creates no folder.
    EXPECT_FALSE(Logging::GetInstance()->Init(Wide(tmp.Path() / "moved"), pelno::sdk::INFO));
    // InitConsole reports success but logs that console output is added, not swapped in.
    EXPECT_TRUE(Logging::GetInstance()->InitConsole(pelno::sdk::INFO));
    pelno::sdk::Log(pelno::sdk::INFO, L"once only");
    out = console.Text();
  }
  EXPECT_FALSE(fs::exists(tmp.Path() / "moved"));
  EXPECT_EQ(capture.Count(pelno::sdk::ERROR, L"Logger already initialized. Cannot change output location."), 1u);
  EXPECT_EQ(capture.Count(pelno::sdk::ERROR,
                          L"Logger already initialized. Cannot remove previous log locations. Console will be added as "
                          L"additional log location"),
            1u);
  std::size_t written = 0;
  // One "once only" line shows the added console location did not double the output.
  for (auto const& line : SplitLines(out)) written += line.find("once only") != std::string::npos ? 1 : 0;
  EXPECT_EQ(written, 1u);
}

TEST_F(LoggingRules, CallbacksAndSeverityChangeWhileOtherThreadsLog) {
  StdoutCapture console;  // keeps the flood off the test output
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    // Four threads keep logging INFO lines while the callback and severity change beneath them.
    loggers.emplace_back([&] {
      while (!stop) pelno::sdk::Log(pelno::sdk::INFO, L"busy line");
    });
  }
  for (int i = 0; i < 200; ++i) {
    // A new counter for each callback; the lambda's copy of the shared_ptr owns it.
    auto counter = std::make_shared<std::atomic<int>>(0);
    // The callback owns state that dies with it: a call that outlived its
    // removal would touch freed memory.
    pelno::sdk::SetLogCallBack([counter, &delivered](Severity const&, std::wstring const&) {
      ++*counter;
      ++delivered;
    });
    // Switching between DEBUG and INFO each round also logs the severity announcement.
    pelno::sdk::SetLogSeverity(i % 2 == 0 ? pelno::sdk::DEBUG : pelno::sdk::INFO);
    // Every third round removes the callback; in the other rounds the next registration replaces
    // it.
    if (i % 3 == 0) pelno::sdk::SetLogCallBack(nullptr);
  }
  int const before = delivered;
  // A last callback must still receive a line from the busy threads, which shows delivery works
  // after all the churn.
  pelno::sdk::SetLogCallBack([&delivered](Severity const&, std::wstring const&) { ++delivered; });
  EXPECT_TRUE(pelno::test::WaitUntil([&] { return delivered > before; }));
  // Removed before the threads stop, since the lambda refers to delivered on this stack.
  pelno::sdk::SetLogCallBack(nullptr);
  stop = true;
  for (auto& thread : loggers) thread.join();
}

}  // namespace
