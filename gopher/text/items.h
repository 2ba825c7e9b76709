// What the library's own files share about items and menus but do not
// publish: item facts, and the one line parser and the item writers that
// whole-menu operations and the streaming reader and writer have in common.
#pragma once

#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "gopher/base/concat.h"
#include "gopher/base/messages.h"
#include "gopher/gopher.h"
#include "gopher/text/number.h"

namespace gopher::detail {

// The host of a menu line that has no host field. The reserved top-level
// domain guarantees it never resolves.
inline constexpr std::string_view kPlaceholderHost = "x.invalid";

// A menu line without the CR and LF bytes at either end, in any number.
constexpr std::string_view trimLineEnds(std::string_view s) noexcept {
  auto lineEnd = [](char c) { return c == '\r' || c == '\n'; };
  // Most lines start with their type and end in at most the CR of CR LF.
  if (!s.empty() && !lineEnd(s.front())) {
    if (s.back() == '\r') s.remove_suffix(1);
    if (!lineEnd(s.back())) return s;
  }
  while (!s.empty() && lineEnd(s.front())) s.remove_prefix(1);
  while (!s.empty() && lineEnd(s.back())) s.remove_suffix(1);
  return s;
}

// The line cache of a reader's view, which only the reader sets.
struct ViewAccess {
  static void forget(ItemView& view) noexcept { view.Line.owner_ = nullptr; }
  static void cache(ItemView& view, std::string_view line) noexcept {
    view.Line.line_ = line;
    view.Line.owner_ = &view;
  }
  // Whether line() may be copied in place of the fields: a copy of the
  // view may hold other fields than the line.
  static bool cached(const ItemView& view) noexcept {
    return view.Line.owner_ == &view;
  }
  static std::string_view line(const ItemView& view) noexcept {
    return view.Line.line_;
  }
};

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

// Most ports are short and plain: read them here, and leave signs, long
// texts and failures (with their messages) to the number reader.
inline bool plainPort(std::string_view field, std::int64_t& port) {
  if (field.empty() || field.size() > 18) return false;
  std::int64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  port = v;
  return true;
}

// The form MarshalText writes: no sign, no leading zero, at most 18 digits
// (the fast reading above).
inline bool canonicalPort(std::string_view field) {
  return !field.empty() && field.size() <= 18 &&
         (field[0] != '0' || field.size() == 1) && field[0] >= '0' &&
         field[0] <= '9';
}

// Parses a menu line whose line ends are already trimmed into `out`, whose
// extra fields are kept in `extras` (reused from line to line). `tabs`
// hands out the offsets of the text's TABs in order (next(), then
// size_t(-1)); the menu reader's are marked as the line is found.
// `asGiven` is the line for the "no item type: " message. Defined here and
// inlined into the menu reader's loop: a call per line costs a tenth of
// the line.
template <typename Tabs>
[[gnu::always_inline]] inline Result<void> parseFields(
    std::string_view text, std::string_view asGiven, Tabs tabs, ItemView& out,
    std::vector<std::string_view>& extras) {
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  // Takes the next field off the text; false once it was the last.
  std::size_t from = 0;
  auto field = [&](std::string_view& f) {
    const std::size_t tab = tabs.next();
    // The tabs lie inside the text, so no bounds need checking.
    if (tab == none) {
      f = std::string_view(text.data() + from, text.size() - from);
      return false;
    }
    f = std::string_view(text.data() + from, tab - from);
    from = tab + 1;
    return true;
  };
  std::string_view first;
  bool more = field(first);
  if (first.empty())
    return Error(ErrorKind::Invalid, concat({"no item type: ", asGiven}));

  out.Type = ItemType{static_cast<std::uint8_t>(first[0])};
  out.Description = first.substr(1);
  out.Selector = {};
  out.Host = kPlaceholderHost;
  out.Port = 0;
  out.Extras = {};
  ViewAccess::forget(out);
  if (!more) return {};
  more = field(out.Selector);
  if (!more) return {};
  more = field(out.Host);
  if (!more) return {};

  std::string_view portField;
  more = field(portField);
  bool portRead = plainPort(portField, out.Port);
  if (!portRead) {
    Result<std::int64_t> port = detail::parseInteger(portField, 64);
    portRead = port.ok();
    if (portRead)
      out.Port = *port;
    else if (out.Type != INFO)
      return std::move(port).error();
  }
  if (more) {
    extras.clear();
    std::string_view extra;
    do {
      more = field(extra);
      extras.push_back(extra);
    } while (more);
    out.Extras = extras;
  }
  // A line whose port is written as MarshalText writes it comes back out
  // unchanged: writers may copy it whole.
  if (portRead && canonicalPort(portField)) ViewAccess::cache(out, text);
  return {};
}

// Trims and parses one menu line, as ParseItem does, into storage the
// caller reuses.
Result<void> parseLine(std::string_view line, ItemView& out,
                       std::vector<std::string_view>& extras);

}  // namespace gopher::detail
