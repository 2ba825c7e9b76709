// What the library's own files share about items and menus but do not
// publish: item facts, and the one line parser and the item writers that
// whole-menu operations and the streaming reader and writer have in common.
#pragma once

#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "gopher/gopher.h"

namespace gopher::detail {

// The host of a menu line that has no host field. The reserved top-level
// domain guarantees it never resolves.
inline constexpr std::string_view kPlaceholderHost = "x.invalid";

// A menu line without the CR and LF bytes at either end, in any number.
constexpr std::string_view trimLineEnds(std::string_view s) noexcept {
  auto lineEnd = [](char c) { return c == '\r' || c == '\n'; };
  // Most lines have neither end to trim.
  if (!s.empty() && !lineEnd(s.front()) && !lineEnd(s.back())) return s;
  while (!s.empty() && lineEnd(s.front())) s.remove_prefix(1);
  while (!s.empty() && lineEnd(s.back())) s.remove_suffix(1);
  return s;
}

// Whether an item is read as a menu rather than handed back as a stream.
constexpr bool isDirectoryLike(const Item& item) noexcept {
  return item.Type == DIRECTORY || item.Type == INDEXSEARCH;
}

// The exact length of an item's JSON object, as MarshalJSON sizes it.
std::size_t jsonSize(const Item& item);

// Append an item's menu line (CR LF included) or its JSON object.
void appendText(std::string& out, const Item& item);
void appendText(std::string& out, const ItemView& item);
void appendJSON(std::string& out, const Item& item);
void appendJSON(std::string& out, const ItemView& item);

// Parses a menu line whose line ends are already trimmed into `out`, whose
// extra fields are kept in `extras` (reused from line to line). `tabs`
// hands out the offsets of the text's TABs in order (next(), then
// size_t(-1)); the menu reader's are marked as the line is found.
// `asGiven` is the line for the "no item type: " message.
template <typename Tabs>
Result<void> parseFields(std::string_view text, std::string_view asGiven,
                         Tabs tabs, ItemView& out,
                         std::vector<std::string_view>& extras);

// Trims and parses one menu line, as ParseItem does, into storage the
// caller reuses.
Result<void> parseLine(std::string_view line, ItemView& out,
                       std::vector<std::string_view>& extras);

}  // namespace gopher::detail
