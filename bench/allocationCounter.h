#pragma once

#include <atomic>
#include <cstdint>

namespace pelno::bench {

// The benchmark program replaces the global operator new to count, per thread,
// how often it is called (allocationCounter.cpp). Returns the calling thread's
// count, which other threads may read while this thread lives.
std::atomic<uint64_t> const& AllocationsOfThisThread();

}  // namespace pelno::bench
