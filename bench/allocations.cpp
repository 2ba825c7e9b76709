#include "allocations.h"

#include <cstdlib>  // std::malloc, std::free
#include <new>      // std::bad_alloc

namespace {
// Per thread: a benchmark counts its own work, not a helper thread's.
thread_local std::uint64_t count = 0;
}  // namespace

std::uint64_t bench::allocations() noexcept { return count; }

// The array and nothrow forms of the standard library call these.
void* operator new(std::size_t n) {
  ++count;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
