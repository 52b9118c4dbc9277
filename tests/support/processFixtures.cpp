/*
 * Process-level gtest helpers. StdoutCapture redirects descriptor 1 into a temporary file until it
 * is destroyed, and reads the text back without moving the shared offset. TemporaryFolder creates
 * a unique directory and removes it with everything inside. RunInFreshProcess runs a body in a
 * re-executed child and requires it to exit cleanly. ReadFile and SplitLines are small text
 * helpers.
 */
#include "support/processFixtures.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace pelno::test {

StdoutCapture::StdoutCapture() : savedStdout(-1), file(std::tmpfile()) {
  if (file == nullptr) throw std::runtime_error("no temporary file for standard output");
  // Both buffers are flushed before the switch, so earlier output stays on the real stdout.
  std::cout.flush();
  std::fflush(stdout);
  // The saved copy is what the destructor restores with dup2.
  savedStdout = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(file), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
  std::cout.flush();
  // Flushes first, so buffered output still reaches the file before stdout is restored.
  std::fflush(stdout);
  ::dup2(savedStdout, STDOUT_FILENO);
  ::close(savedStdout);
  std::fclose(file);
}

std::string StdoutCapture::Text() const {
  std::cout.flush();
  std::fflush(stdout);
  // pread leaves the offset that descriptor 1 shares with the file alone.
  int const fd = ::fileno(file);
  struct stat info {};
  ::fstat(fd, &info);
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    auto const n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  // Strips ANSI colour sequences such as ESC[0;32m, so tests compare plain text.
  static std::regex const colour("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, colour, "");
}

std::vector<std::string> StdoutCapture::Lines() const { return SplitLines(Text()); }

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pelno_test_XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the directory, so pattern then holds the real
  // path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // The error_code overload does not throw, which keeps the destructor from throwing.
  std::filesystem::remove_all(path, ignored);
}

void RunInFreshProcess(std::function<void()> const& body) {
  // "threadsafe" re-executes the program instead of forking this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An empty message matcher accepts any stderr; only the exit code decides.
  EXPECT_EXIT(
      {
        // The child forwards no gtest events, so its failures are printed here.
        ::testing::TestPartResultArray results;
        {
          ::testing::ScopedFakeTestPartResultReporter reporter(
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
          body();
        }
        bool failed = false;
        for (int i = 0; i < results.size(); ++i) {
          auto const& result = results.GetTestPartResult(i);
          // Failures from any thread are collected, including fatal ones, which end only the body.
          // Each is printed as file:line: message.
          if (!result.failed()) continue;
          failed = true;
          std::fprintf(stderr, "%s:%d: %s\n", result.file_name() != nullptr ? result.file_name() : "?",
                       result.line_number(), result.message());
        }
        std::exit(failed ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

std::string ReadFile(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> SplitLines(std::string const& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each newline, so a final newline adds no empty line, and empty text gives no
  // lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace pelno::test
