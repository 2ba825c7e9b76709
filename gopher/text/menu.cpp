#include <cstring>      // std::memchr
#include <new>          // std::bad_alloc
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "gopher/base/concat.h"
#include "gopher/gopher.h"
#include "gopher/text/items.h"
#include "gopher/text/lines.h"
#include "gopher/text/number.h"

namespace gopher {

namespace {

// At least the length of the item's line: the port counted at its longest.
template <typename Any>
std::size_t textSize(const Any& item) {
  std::size_t n = 1 + item.Description.size() + item.Selector.size() +
                  item.Host.size() + 3 + 20 + 2;
  for (const auto& extra : item.Extras) n += 1 + extra.size();
  return n;
}

// One writer for owned items and views alike.
template <typename Any>
void appendText(std::string& out, const Any& item) {
  out.reserve(out.size() + textSize(item));
  out += static_cast<char>(item.Type);
  out.append(item.Description.data(), item.Description.size());
  out += TAB;
  out.append(item.Selector.data(), item.Selector.size());
  out += TAB;
  out.append(item.Host.data(), item.Host.size());
  out += TAB;
  detail::appendInteger(out, item.Port);
  for (const auto& extra : item.Extras) {
    out += TAB;
    out.append(extra.data(), extra.size());
  }
  out.append("\r\n", 2);
}

}  // namespace

namespace detail {

namespace {

// The TABs of a text, found by memchr: for single lines, where no reader
// has marked them.
class SearchTabs {
 public:
  explicit SearchTabs(std::string_view text) : text_(text) {}
  std::size_t next() {
    const void* tab =
        std::memchr(text_.data() + pos_, TAB, text_.size() - pos_);
    if (tab == nullptr) return static_cast<std::size_t>(-1);
    const auto at =
        static_cast<std::size_t>(static_cast<const char*>(tab) - text_.data());
    pos_ = at + 1;
    return at;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<void> parseLine(std::string_view line, ItemView& out,
                       std::vector<std::string_view>& extras) {
  const std::string_view text = trimLineEnds(line);
  return parseFields(text, line, SearchTabs(text), out, extras);
}

}  // namespace detail

Result<Item> ItemView::ToItem() const try {
  Item item;
  item.Type = Type;
  item.Description.assign(Description);
  item.Selector.assign(Selector);
  item.Host.assign(Host);
  item.Port = Port;
  item.Extras.reserve(Extras.size());
  for (std::string_view extra : Extras) item.Extras.emplace_back(extra);
  return item;
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryCopyingAnItem);
}

Result<Item> ParseItem(std::string_view line) try {
  ItemView view;
  std::vector<std::string_view> extras;
  auto parsed = detail::parseLine(line, view, extras);
  if (!parsed) return std::move(parsed).error();
  auto item = view.ToItem();
  if (!item)
    return detail::outOfMemory(detail::messages::outOfMemoryParsingAMenuLine);
  return item;
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryParsingAMenuLine);
}

namespace detail {

void appendText(std::string& out, const Item& item) {
  gopher::appendText(out, item);
}
void appendText(std::string& out, const ItemView& item) {
  if (!ViewAccess::cached(item)) return gopher::appendText(out, item);
  const std::string_view line = ViewAccess::line(item);
  out.reserve(out.size() + line.size() + 2);
  out.append(line.data(), line.size());
  out.append("\r\n", 2);
}

}  // namespace detail

Result<std::string> MarshalText(const Item& item) try {
  std::string out;
  appendText(out, item);
  return out;
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryWritingAMenuLine);
}

Result<std::string> ToText(const Directory& dir) try {
  std::size_t size = 0;
  for (const Item& item : dir.Items) size += textSize(item);
  std::string out;
  out.reserve(size);
  // Lines are appended in place: MarshalText cannot fail, so there is no
  // error to stop at and no need for a copy per item.
  for (const Item& item : dir.Items) appendText(out, item);
  return out;
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryWritingMenuText);
}

}  // namespace gopher
