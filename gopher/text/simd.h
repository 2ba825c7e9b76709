// Which block scans the processor runs: the JSON writer and the line index
// of menu replies each come in three builds with the same results, a byte
// at a time, 16 bytes at a time with SSE2 (the x86-64 baseline) and 32 at
// a time with AVX2. The widest the processor runs is used unless a test
// chooses another.
#pragma once

#include <atomic>   // std::atomic
#include <cstdint>  // std::uint8_t

namespace gopher::detail {

enum class Simd : std::uint8_t { portable, sse2, avx2 };

// Whether this processor runs the scan, and this build has it.
bool simdRuns(Simd simd) noexcept;
// The widest scan that runs here.
Simd bestSimd() noexcept;
// The scan in use, a Simd, or kSimdUnknown before the first use; inline in
// simdInUse(), which every line of a JSON menu asks.
inline constexpr std::uint8_t kSimdUnknown = 0xFF;
extern std::atomic<std::uint8_t> simdChosen;
// Sets simdChosen to bestSimd() and gives it.
Simd chooseBestSimd() noexcept;
// The scan in use: bestSimd() unless useSimd() chose another.
inline Simd simdInUse() noexcept {
  const std::uint8_t simd = simdChosen.load(std::memory_order_relaxed);
  return simd != kSimdUnknown ? static_cast<Simd>(simd) : chooseBestSimd();
}
// Makes every scan of the library the one given from now on (for the
// differential tests); one that does not run here is ignored. Not while
// other threads read menus or write JSON.
void useSimd(Simd simd) noexcept;

}  // namespace gopher::detail
