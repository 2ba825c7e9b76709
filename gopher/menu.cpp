#include <string>       // std::string
#include <string_view>  // std::string_view

#include "gopher/detail/concat.h"
#include "gopher/detail/item.h"
#include "gopher/detail/number.h"
#include "gopher/gopher.h"

namespace gopher {

namespace {

// Takes the field up to the next TAB off `rest`; false once no TAB is left,
// with the last field in `field`.
bool nextField(std::string_view& rest, std::string_view& field) {
  const std::size_t tab = rest.find(TAB);
  field = rest.substr(0, tab);
  if (tab == std::string_view::npos) return false;
  rest.remove_prefix(tab + 1);
  return true;
}

std::size_t textSize(const Item& item) {
  std::size_t n = 1 + item.Description.size() + item.Selector.size() +
                  item.Host.size() + 3 + 20 + 2;
  for (const std::string& extra : item.Extras) n += 1 + extra.size();
  return n;
}

void appendText(std::string& out, const Item& item) {
  out += static_cast<char>(item.Type);
  out += item.Description;
  out += TAB;
  out += item.Selector;
  out += TAB;
  out += item.Host;
  out += TAB;
  detail::appendInteger(out, item.Port);
  for (const std::string& extra : item.Extras) {
    out += TAB;
    out += extra;
  }
  out += "\r\n";
}

}  // namespace

Result<Item> ParseItem(std::string_view line) {
  std::string_view rest = detail::trimLineEnds(line);
  std::string_view field;
  bool more = nextField(rest, field);
  if (field.empty()) return Error(detail::concat({"no item type: ", line}));

  Item item;
  item.Type = ItemType{static_cast<std::uint8_t>(field[0])};
  item.Description.assign(field.substr(1));
  if (!more) {
    item.Host = detail::kPlaceholderHost;
    return item;
  }
  more = nextField(rest, field);
  item.Selector.assign(field);
  if (!more) {
    item.Host = detail::kPlaceholderHost;
    return item;
  }
  more = nextField(rest, field);
  item.Host.assign(field);
  if (!more) return item;

  more = nextField(rest, field);
  Result<std::int64_t> port = detail::parseInteger(field, 64);
  if (port) {
    item.Port = *port;
  } else if (item.Type != INFO) {
    return std::move(port).error();
  }
  while (more) {
    more = nextField(rest, field);
    item.Extras.emplace_back(field);
  }
  return item;
}

Result<std::string> MarshalText(const Item& item) {
  std::string out;
  out.reserve(textSize(item));
  appendText(out, item);
  return out;
}

Result<std::string> ToText(const Directory& dir) {
  std::size_t size = 0;
  for (const Item& item : dir.Items) size += textSize(item);
  std::string out;
  out.reserve(size);
  // Lines are appended in place: MarshalText cannot fail, so there is no
  // error to stop at and no need for a copy per item.
  for (const Item& item : dir.Items) appendText(out, item);
  return out;
}

}  // namespace gopher
