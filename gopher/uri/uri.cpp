/*
 * Turns a gopher URI into a request and an item back into a URI, and wraps the percent codec.
 * Reading lets parseUri split and decode the text, then cuts the path into a type byte and a
 * selector. Writing appends scheme, host, port and path to one string in that order.
 * std::bad_alloc is caught here and comes back as an error Result.
 */
#include <array>        // std::array, the bytes PercentEncode keeps
#include <new>          // std::bad_alloc
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "gopher/base/concat.h"
#include "gopher/gopher.h"
#include "gopher/text/items.h"
#include "gopher/text/number.h"
#include "gopher/text/quote.h"
#include "gopher/uri/parse.h"

namespace gopher {

namespace {

constexpr std::int64_t kDefaultPort = 70;

}  // namespace

Result<Request> ParseURI(std::string_view uri) try {
  auto parsed = detail::parseUri(uri);
  if (!parsed) return std::move(parsed).error();
  // The scheme arrives lower-cased, so exact comparison is enough. Without TLS support "gophers"
  // gets the same error as an unknown scheme.
  const bool tls = parsed->scheme == "gophers" && SupportsTLS();
  if (parsed->scheme != "gopher" && !tls)
    return Error(ErrorKind::Invalid, "invalid scheme for uri");

  Request request;
  request.TLS = tls;
  Item& item = request.Target;
  item.Host = std::move(parsed->host);
  item.Port = kDefaultPort;
  if (parsed->port) {
    auto port = detail::parseInteger(*parsed->port, 32);
    if (!port) return std::move(port).error();
    item.Port = *port;
  }
  // A view into parsed->path, so that string must stay unmoved until the selector is copied. Only
  // one leading '/' goes: "//x" becomes type '/' and selector "x".
  std::string_view path = parsed->path;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  if (path.empty()) {
    item.Type = DIRECTORY;
    return request;
  }
  // As RFC 4266 reads it: "/0x" is type 0 and selector "x", so that every
  // item, one-byte selectors included, has a URI.
  item.Type = ItemType{static_cast<std::uint8_t>(path[0])};
  item.Selector.assign(path.substr(1));
  // The query follows a tab, still escaped: path "/7/find" with query "a%20b" gives selector
  // "/find", tab, "a%20b".
  if (!parsed->rawQuery.empty()) {
    item.Selector += TAB;
    item.Selector += parsed->rawQuery;
  }
  return request;
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryReadingAURI);
}

namespace {

// One writer for owned items and views alike.
template <typename Any>
Result<std::string> toURI(const Any& item) try {
  const std::string_view selector = item.Selector;
  // The menu convention for links to the web and elsewhere.
  if (selector.starts_with("URL:")) return std::string(selector.substr(4));

  // A terminal item's selector is at most a hint for logging in, and is left
  // out; its port is always written.
  const bool terminal = item.Type == TELNET || item.Type == TN3270;
  std::string uri = item.Type == TELNET   ? "telnet://"
                    : item.Type == TN3270 ? "tn3270://"
                                          : "gopher://";
  if (!detail::appendHost(uri, item.Host))
    return Error(ErrorKind::Invalid,
                 detail::concat({"cannot write a uri for host ",
                                 detail::quote(item.Host)}));
  if (item.Port < 0 || item.Port > 65535) {
    std::string message = "cannot write a uri for port ";
    detail::appendInteger(message, item.Port);
    return Error(ErrorKind::Invalid, std::move(message));
  }
  // Port 70 is left out for gopher because ParseURI fills it in again; 7070 is written as ":7070".
  if (terminal || item.Port != kDefaultPort) {
    uri += ':';
    detail::appendInteger(uri, item.Port);
  }
  if (terminal) return uri;

  uri += '/';
  // The type byte is escaped like the selector: a type '?' is written as %3F, where a bare one
  // would start the query.
  const char type = static_cast<char>(item.Type);
  // Marks the byte after the '/', so the type belongs to the first segment checked for dots: type
  // '0' with selector "/a/../b c" ends as "0/a/%2E%2E/b%20c".
  const std::size_t path = uri.size();
  detail::appendPath(uri, std::string_view(&type, 1));
  detail::appendPath(uri, selector);
  detail::escapeDotSegments(uri, path);
  return uri;
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryWritingAURI);
}

}  // namespace

Result<std::string> ToURI(const Item& item) { return toURI(item); }
Result<std::string> ToURI(const ItemView& item) { return toURI(item); }

// ASCII letters and digits are kept whatever `keep` holds; it can only add bytes. With keep "-",
// "a-b c" becomes "a-b%20c".
Result<std::string> PercentEncode(std::string_view text,
                                  std::string_view keep) try {
  std::array<bool, 256> kept{};
  for (int c = 0; c < 256; ++c)
    kept[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9');
  // Where char is signed, a byte from 0x80 would be a negative index without the cast.
  for (const char c : keep) kept[static_cast<unsigned char>(c)] = true;
  std::string out;
  out.reserve(text.size());
  detail::percentEncode(out, text, kept);
  return out;
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryWritingAURI);
}

Result<std::string> PercentDecode(std::string_view text) try {
  return detail::percentDecode(text);
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryReadingAURI);
}

}  // namespace gopher
