// The JSON of items from any bytes: printable ASCII and well-formed UTF-8
// copied, everything else escaped (the quotation mark, the backslash,
// control bytes, <>& for HTML, U+2028 and U+2029 for JavaScript, and each
// ill-formed byte as U+FFFD). One writer for every machine, built three
// times over three scans with the same bytes out: a byte at a time, 16 at a
// time with SSE2 (the x86-64 baseline), and 32 at a time with AVX2, which
// also checks UTF-8 a block at a time instead of a character at a time.
// The widest the processor runs is chosen at the first call.
#pragma once

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint8_t
#include <string>   // std::string

#include "gopher/gopher.h"

namespace gopher::detail {

enum class Simd : std::uint8_t { portable, sse2, avx2 };

// Whether this processor runs the scan, and this build has it.
bool simdRuns(Simd simd) noexcept;
// The widest scan that runs here.
Simd bestSimd() noexcept;
// Makes the writer use one scan from now on (for the differential tests);
// one that does not run here is ignored. Not while other threads write.
void useSimd(Simd simd) noexcept;

// The writer built over one scan. Append an item's JSON object; the exact
// length of one.
struct JsonKernel {
  void (*appendItem)(std::string& out, const Item& item);
  void (*appendView)(std::string& out, const ItemView& item);
  std::size_t (*size)(const Item& item);
};
// The writer in use.
const JsonKernel& jsonKernel() noexcept;

}  // namespace gopher::detail
