#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace pelno::test {

// Sends everything written to standard output (file descriptor 1) into a
// temporary file until destroyed. Colour escapes are dropped from what it returns.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(StdoutCapture const&) = delete;
  StdoutCapture& operator=(StdoutCapture const&) = delete;

  std::string Text() const;
  std::vector<std::string> Lines() const;

 private:
  int savedStdout;
  std::FILE* file;
};

// A fresh folder under the system's temporary folder, removed with its content.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(TemporaryFolder const&) = delete;
  TemporaryFolder& operator=(TemporaryFolder const&) = delete;

  std::filesystem::path const& Path() const { return path; }

 private:
  std::filesystem::path path;
};

// Runs body in a new run of the test program, so that it is the first code of
// its process to touch the process-wide logger, also when the whole program
// runs at once. Failures inside are printed on the child's standard error,
// which the parent shows.
void RunInFreshProcess(std::function<void()> const& body);

std::string ReadFile(std::filesystem::path const& path);
std::vector<std::string> SplitLines(std::string const& text);

}  // namespace pelno::test
