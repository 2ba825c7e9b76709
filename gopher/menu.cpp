/*
 * Turns menu lines into items and back. A line loses its line ends and is cut at each TAB into
 * views of the caller's bytes, which ParseItem then copies, through ToItem, into an item that owns
 * its strings. Writing runs through one template that reserves an upper bound before it appends.
 * ParseItem, MarshalText and ToText catch std::bad_alloc and return an Error; the detail functions
 * let it through.
 */
#include <cstring>      // std::memchr
#include <new>          // std::bad_alloc
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "gopher/detail/concat.h"
#include "gopher/detail/number.h"
#include "gopher/gopher.h"
#include "gopher/internal.h"

namespace gopher {

namespace {

// Takes the field up to the next TAB off `rest`; false once no TAB is left,
// with the last field in `field`.
inline bool nextField(std::string_view& rest, std::string_view& field) {
  const void* tab = std::memchr(rest.data(), TAB, rest.size());
  if (tab == nullptr) {
    // `rest` stays as it is, so a caller must stop on false or read this field again. A text that
    // ends in a TAB yields an empty last field.
    field = rest;
    return false;
  }
  const auto at =
      static_cast<std::size_t>(static_cast<const char*>(tab) - rest.data());
  field = rest.substr(0, at);
  rest.remove_prefix(at + 1);
  return true;
}

// Most ports are short and plain: read them here, and leave signs, long
// texts and failures (with their messages) to the number reader.
inline Result<std::int64_t> readPort(std::string_view field) {
  // Eighteen digits reach at most 999999999999999999, below the 64-bit limit of
  // 9223372036854775807, so the sum cannot overflow.
  if (!field.empty() && field.size() <= 18) {
    std::int64_t v = 0;
    bool plain = true;
    for (char c : field) {
      if (c < '0' || c > '9') {
        plain = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (plain) return v;
  }
  return detail::parseInteger(field, 64);
}

template <typename Extras>
std::size_t textSize(const ItemType&, std::string_view description,
                     std::string_view selector, std::string_view host,
                     const Extras& extras) {
  // An upper bound: the type byte, three TABs, 20 bytes for the longest port
  // (-9223372036854775808) and CR LF. Port 70 uses 2 of the 20.
  std::size_t n =
      1 + description.size() + selector.size() + host.size() + 3 + 20 + 2;
  for (const auto& extra : extras) n += 1 + extra.size();
  return n;
}

template <typename Any>
std::size_t textSize(const Any& item) {
  return textSize(item.Type, item.Description, item.Selector, item.Host,
                  item.Extras);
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

Error outOfMemory(std::string_view doing) {
  return Error(detail::concat({"out of memory ", doing}));
}

}  // namespace

namespace detail {

// On success `out` refers to the bytes of `text` and to `extras`, so both must outlive its use.
Result<void> parseTrimmed(std::string_view text, std::string_view asGiven,
                          ItemView& out,
                          std::vector<std::string_view>& extras) {
  std::string_view rest = text, field;
  bool more = nextField(rest, field);
  // Catches an empty line and one that starts with a TAB, before field[0] is read.
  if (field.empty()) return Error(concat({"no item type: ", asGiven}));

  out.Type = ItemType{static_cast<std::uint8_t>(field[0])};
  out.Description = field.substr(1);
  // Defaults come first: the line may end after any field, and a reused `out` still holds the
  // previous line's values.
  out.Selector = {};
  out.Host = kPlaceholderHost;
  out.Port = 0;
  out.Extras = {};
  if (!more) return {};
  more = nextField(rest, out.Selector);
  if (!more) return {};
  more = nextField(rest, out.Host);
  if (!more) return {};

  more = nextField(rest, field);
  Result<std::int64_t> port = readPort(field);
  // An INFO line with an unreadable port keeps port 0 and still gets its extras.
  if (port)
    out.Port = *port;
  else if (out.Type != INFO)
    return std::move(port).error();
  if (!more) return {};
  extras.clear();
  while (more) {
    more = nextField(rest, field);
    extras.push_back(field);
  }
  // Set only after the loop, since push_back may move the storage this refers to.
  out.Extras = extras;
  return {};
}

}  // namespace detail

Item ItemView::ToItem() const {
  Item item;
  item.Type = Type;
  item.Description.assign(Description);
  item.Selector.assign(Selector);
  item.Host.assign(Host);
  item.Port = Port;
  item.Extras.reserve(Extras.size());
  for (std::string_view extra : Extras) item.Extras.emplace_back(extra);
  return item;
}

Result<Item> ParseItem(std::string_view line) try {
  ItemView view;
  std::vector<std::string_view> extras;
  auto parsed =
      detail::parseTrimmed(detail::trimLineEnds(line), line, view, extras);
  if (!parsed) return std::move(parsed).error();
  return view.ToItem();
} catch (const std::bad_alloc&) {
  return outOfMemory("parsing a menu line");
}

namespace detail {

void appendText(std::string& out, const Item& item) {
  // Qualified to reach the template above: a plain call would pick this very overload and recurse
  // without end.
  gopher::appendText(out, item);
}
void appendText(std::string& out, const ItemView& item) {
  gopher::appendText(out, item);
}

}  // namespace detail

Result<std::string> MarshalText(const Item& item) try {
  std::string out;
  appendText(out, item);
  return out;
} catch (const std::bad_alloc&) {
  return outOfMemory("writing a menu line");
}

Result<std::string> ToText(const Directory& dir) try {
  std::size_t size = 0;
  for (const Item& item : dir.Items) size += textSize(item);
  std::string out;
  // The summed bounds cover every reserve that appendText makes, so the text is not regrown. No
  // closing "." line is added.
  out.reserve(size);
  // Lines are appended in place: MarshalText cannot fail, so there is no
  // error to stop at and no need for a copy per item.
  for (const Item& item : dir.Items) appendText(out, item);
  return out;
} catch (const std::bad_alloc&) {
  return outOfMemory("writing menu text");
}

}  // namespace gopher
