/*
 * Small POSIX helpers: one names the calling thread, another formats the local date and time as
 * "YYYY-MM-DD_HH-MM-SS" for log file names.
 */
#include <pthread.h>

#include <ctime>

#include "pelno/sdk/utilities.h"

namespace pelno::utilities {

void SetThreadName(std::string const& name) {
  // The kernel keeps 15 characters plus the terminating NUL.
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string CurrentDateTime() {
  std::time_t const now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The stamp is 19 characters long, so 20 bytes hold it with its NUL. localtime_r writes into the
  // local tm rather than into shared static storage.
  char buffer[20] = {};
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d_%H-%M-%S", &local);
  return buffer;
}

void InverseMemcpy(uint8_t* dst, uint8_t const* src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = src[n - i];
}

}  // namespace pelno::utilities
