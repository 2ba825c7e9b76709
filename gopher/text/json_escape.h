// The JSON of items from any bytes: printable ASCII and well-formed UTF-8
// copied, everything else escaped (the quotation mark, the backslash,
// control bytes, <>& for HTML, U+2028 and U+2029 for JavaScript, and each
// ill-formed byte as U+FFFD). One writer, built over each scan of simd.h
// with the same bytes out; the AVX2 scan also checks UTF-8 a block at a
// time instead of a character at a time.
#pragma once

#include <cstddef>  // std::size_t
#include <string>   // std::string

#include "gopher/gopher.h"
#include "gopher/text/simd.h"

namespace gopher::detail {

// The writer built over one scan. Append an item's JSON object; the exact
// length of one.
struct JsonKernel {
  void (*appendItem)(std::string& out, const Item& item);
  void (*appendView)(std::string& out, const ItemView& item);
  // A menu's next view, after the menu's opening (the first) or a comma;
  // false, with `out` as it was, when out of memory. Caught here, so that
  // the writer's call is all its work for a line.
  bool (*appendMenuView)(std::string& out, const ItemView& item,
                         bool first) noexcept;
  std::size_t (*size)(const Item& item);
};
// The writers by Simd's value, and the one over the scan in use: inline,
// as a menu's every line asks.
extern const JsonKernel* const kJsonKernels[3];
inline const JsonKernel& jsonKernel() noexcept {
  return *kJsonKernels[static_cast<std::size_t>(simdInUse())];
}

}  // namespace gopher::detail
