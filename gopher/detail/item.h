// Item facts the library needs inside but does not publish.
#pragma once

#include <string_view>  // std::string_view

#include "gopher/gopher.h"

namespace gopher::detail {

// The host of a menu line that has no host field. The reserved top-level
// domain guarantees it never resolves.
inline constexpr std::string_view kPlaceholderHost = "x.invalid";

// A menu line without the CR and LF bytes at either end, in any number.
constexpr std::string_view trimLineEnds(std::string_view s) noexcept {
  auto lineEnd = [](char c) { return c == '\r' || c == '\n'; };
  while (!s.empty() && lineEnd(s.front())) s.remove_prefix(1);
  while (!s.empty() && lineEnd(s.back())) s.remove_suffix(1);
  return s;
}

// Whether an item is read as a menu rather than handed back as a stream.
constexpr bool isDirectoryLike(const Item& item) noexcept {
  return item.Type == DIRECTORY || item.Type == INDEXSEARCH;
}

}  // namespace gopher::detail
