// Checks on text that several tests, and the JSON fuzz target, share.
#pragma once

#include <cstddef>      // std::size_t
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "gopher/text/utf8.h"

namespace testing_support {

// The diagnostic log's time stamp, "YYYY/MM/DD HH:MM:SS ", as a pattern.
inline const std::string kStamp =
    "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Where the first ill-formed UTF-8 sequence of `s` starts, or npos when
// there is none.
inline std::size_t utf8ErrorAt(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = gopher::detail::utf8Length(p + i, s.size() - i);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

}  // namespace testing_support
