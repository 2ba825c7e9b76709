#include "gopher/text/simd.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>  // __get_cpuid_count
#endif

namespace gopher::detail {

std::atomic<std::uint8_t> simdChosen{kSimdUnknown};

namespace {

#if defined(__x86_64__) || defined(__i386__)
// AVX2 and BMI1 (the bit scans that the AVX2 builds use, in every processor
// with AVX2 so far) in the processor, and the wide registers saved by the
// system. Asked of the processor here, with three instructions, rather
// than through the compiler's run-time library, whose start-up asks it for
// every feature: each question leaves a virtual machine, and a small fetch
// pays for all.
bool hasAVX2() noexcept {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  constexpr unsigned osxsave = 1u << 27, avx = 1u << 28;
  if ((c & (osxsave | avx)) != (osxsave | avx)) return false;
  unsigned lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6) != 6) return false;  // the XMM and YMM state
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  constexpr unsigned bmi1 = 1u << 3, avx2 = 1u << 5;
  return (b & (bmi1 | avx2)) == (bmi1 | avx2);
}
#endif

}  // namespace

bool simdRuns(Simd simd) noexcept {
  switch (simd) {
    case Simd::portable:
      return true;
#if defined(__x86_64__) || defined(__i386__)
    case Simd::sse2:
      return true;
    case Simd::avx2: {
      static const bool avx2 = hasAVX2();
      return avx2;
    }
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

Simd chooseBestSimd() noexcept {
  const Simd simd = bestSimd();
  simdChosen.store(static_cast<std::uint8_t>(simd), std::memory_order_relaxed);
  return simd;
}

void useSimd(Simd simd) noexcept {
  if (simdRuns(simd))
    simdChosen.store(static_cast<std::uint8_t>(simd),
                     std::memory_order_relaxed);
}

}  // namespace gopher::detail
