#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "pelno/sdk/logging.h"

// PELNO_BENCH_LOG_FOLDER sends the SDK's log lines to files there, so they do
// not run through the table on the console.
int main(int argc, char** argv) {
  if (char const* folder = std::getenv("PELNO_BENCH_LOG_FOLDER"); folder != nullptr && *folder != '\0') {
    std::string const text(folder);
    pelno::sdk::SetLogOutputFolder(std::wstring(text.begin(), text.end()));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
