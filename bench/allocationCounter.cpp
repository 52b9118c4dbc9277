#include "allocationCounter.h"

#include <cstdlib>
#include <new>

namespace pelno::bench {

namespace {
// Constant-initialised and trivially destructible: counting needs no allocation of its own.
thread_local std::atomic<uint64_t> allocations{0};
}  // namespace

std::atomic<uint64_t> const& AllocationsOfThisThread() { return allocations; }

}  // namespace pelno::bench

// Only this thread writes its count, so a plain load and store will do.
void* operator new(std::size_t size) {
  auto& count = pelno::bench::allocations;
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
