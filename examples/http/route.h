// The gateway's paths: which gopher item a request names, and the path
// that names an item.
//
//   /                               the start page
//   /-/style.css                    the pages' style sheet
//   /favicon.ico                    none (404), without a fetch
//   /-/go?uri=gopher://host/1/x     the address box: a redirect to ...
//   /HOST[:PORT]/TYPE/SELECTOR      ... an item, percent-encoded as ToURI
//   /-tls/HOST[:PORT]/TYPE/SELECTOR the same over gophers://
//   ...?q=TERMS                     a search (type 7) with these terms
//
// No host name begins with '-', so the gateway's own paths cannot be
// taken for a host.
#pragma once

#include <gopher/gopher.h>

#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace gateway {

struct Route {
  enum class Kind { Start, Style, Icon, Go, Item, Bad };
  Kind kind = Kind::Bad;
  gopher::Item item;     // Kind::Item: the target (Type, Selector, Host, Port)
  bool tls = false;      // Kind::Item: over gophers://
  bool search = false;   // Kind::Item: a type 7 request with its terms
                         // (already after a TAB in item.Selector)
  std::string redirect;  // Kind::Go: the gateway path to send the browser to
  std::string why;       // Kind::Bad: what is wrong, for the error page
};

// Reads a request target (path and query, as the request line has them).
Route route(std::string_view target);

// The gateway path of an item (Type, Selector, Host, Port), or nullopt when
// no path can name it: ToURI refuses it, the host is empty, "[]", "." or "..",
// or begins with '-', the port is outside 1 to 65535. Items whose selector is
// "URL:..." are not gopher items; see html.h.
std::optional<std::string> gatewayPath(const gopher::Item& item, bool tls);

// application/x-www-form-urlencoded decoding of one value: '+' is a blank,
// %XX a byte; a '%' without two hex digits stands as it is.
std::string formDecode(std::string_view value);
// The value of `name` in a query string, decoded, or nullopt.
std::optional<std::string> queryValue(std::string_view query,
                                      std::string_view name);

}  // namespace gateway
