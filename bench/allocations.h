// Counts the allocations of the program it is linked into: it replaces the
// global operator new and delete (not inlined into callers, so that the
// compiler sees malloc and free only here).
#pragma once

#include <cstdint>  // std::uint64_t

namespace bench {

// Calls of operator new (single and array) made so far by this thread.
std::uint64_t allocations() noexcept;

}  // namespace bench
