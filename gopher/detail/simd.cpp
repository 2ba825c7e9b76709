#include "gopher/detail/simd.h"

#include <atomic>  // std::atomic, the scan in use

namespace gopher::detail {

namespace {

// bestSimd() once it is known; a byte past the values of Simd before.
constexpr std::uint8_t kUnknown = 0xFF;
std::atomic<std::uint8_t> inUse{kUnknown};

}  // namespace

bool simdRuns(Simd simd) noexcept {
  switch (simd) {
    case Simd::portable:
      return true;
#if defined(__x86_64__) || defined(__i386__)
    case Simd::sse2:
      return true;
    case Simd::avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#endif
    default:
      return false;
  }
}

Simd bestSimd() noexcept {
  for (Simd simd : {Simd::avx2, Simd::sse2})
    if (simdRuns(simd)) return simd;
  return Simd::portable;
}

Simd simdInUse() noexcept {
  std::uint8_t simd = inUse.load(std::memory_order_relaxed);
  if (simd == kUnknown) {
    simd = static_cast<std::uint8_t>(bestSimd());
    inUse.store(simd, std::memory_order_relaxed);
  }
  return static_cast<Simd>(simd);
}

void useSimd(Simd simd) noexcept {
  if (simdRuns(simd))
    inUse.store(static_cast<std::uint8_t>(simd), std::memory_order_relaxed);
}

}  // namespace gopher::detail
