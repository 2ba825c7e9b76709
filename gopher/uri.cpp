/*
 * Turns a gopher or gophers URI into a Request. parseUri splits the text, then the scheme decides
 * TLS, a given port replaces the default, and path and query supply the item type and selector.
 */
#include "gopher/detail/uri.h"

#include <new>          // std::bad_alloc
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "gopher/detail/number.h"
#include "gopher/gopher.h"

namespace gopher {

namespace {

constexpr std::int64_t kDefaultPort = 70;

}  // namespace

Result<Request> ParseURI(std::string_view uri) try {
  auto parsed = detail::parseUri(uri);
  if (!parsed) return std::move(parsed).error();
  // Where SupportsTLS() is false, gophers is refused below as an invalid scheme. parseUri has
  // lowercased the scheme, so GOPHER matches too.
  const bool tls = parsed->scheme == "gophers" && SupportsTLS();
  if (parsed->scheme != "gopher" && !tls)
    return Error("invalid scheme for uri");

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
  std::string_view path = parsed->path;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  if (path.size() > 2) {
    item.Type = ItemType{static_cast<std::uint8_t>(path[0])};
    item.Selector.assign(path.substr(1));
    // The query joins undecoded, unlike the path: /7/find?a%20b gives type 7 and selector /find,
    // TAB, a%20b.
    if (!parsed->rawQuery.empty()) {
      item.Selector += TAB;
      item.Selector += parsed->rawQuery;
    }
  } else if (path.size() == 1) {
    item.Type = ItemType{static_cast<std::uint8_t>(path[0])};
  } else {
    item.Type = DIRECTORY;
  }
  return request;
} catch (const std::bad_alloc&) {
  return Error("out of memory reading a uri");
}

}  // namespace gopher
