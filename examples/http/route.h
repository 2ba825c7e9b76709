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
//   ...?d=DESCRIPTION               a search's form, named as its menu does
//   ...?raw                         the item's bytes alone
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
  gopher::Item item;    // Kind::Item: the target (Type, Selector, Host, Port)
  bool tls = false;     // Kind::Item: over gophers://
  bool search = false;  // Kind::Item: a type 7 request with its terms
                        // (already after a TAB in item.Selector)
  bool raw = false;     // Kind::Item: ?raw, the bytes alone (a menu's lines
                        // as text, a text file without the page)
  // Kind::Item: a search without terms, the item's description that the
  // menu linking to it gave (?d=), if any.
  std::optional<std::string> description;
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

// The menu above an item, as far as its selector shows one: the part
// before its last '/' (for "/a/b/c.txt", the menu "/a/b"), else the
// server's root menu; nullopt for the root itself.
std::optional<gopher::Item> menuAbove(const gopher::Item& item);

// application/x-www-form-urlencoded decoding of one value: '+' is a blank,
// %XX a byte (gopher::PercentDecode); a '%' without two hex digits stands
// as it is. The gateway's own links encode with gopher::PercentEncode.
std::string formDecode(std::string_view value);
// The value of `name` in a query string, decoded, or nullopt.
std::optional<std::string> queryValue(std::string_view query,
                                      std::string_view name);

}  // namespace gateway
