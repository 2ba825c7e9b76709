#include "route.h"

#include <algorithm>  // std::min

#include "text.h"

namespace gateway {
namespace {

constexpr std::string_view kTLS = "/-tls";

Route bad(std::string why) {
  Route r;
  r.why = std::move(why);
  return r;
}

// Browsers resolve "." and ".." segments (also spelt %2E) before they send
// a path, which would change the selector. Such a segment is glued to the
// one before it by writing its '/' as %2F, which ParseURI decodes back.
bool dotSegment(std::string_view seg) {
  auto dot = [&](std::size_t& i) {
    if (i < seg.size() && seg[i] == '.') return ++i, true;
    if (i + 2 < seg.size() && seg.compare(i, 2, "%2") == 0 &&
        (seg[i + 2] == 'e' || seg[i + 2] == 'E'))
      return i += 3, true;
    return false;
  };
  std::size_t i = 0;
  if (!dot(i)) return false;
  if (i == seg.size()) return true;
  return dot(i) && i == seg.size();
}

// Or nullopt when the dot segment cannot be glued: the host's, or the
// type's with no selector after it ("/h/." for type '.' and "").
std::optional<std::string> guardDotSegments(std::string path) {
  // Most paths have no dot segment to guard: they go as they are.
  if (path.find("/.") == std::string::npos &&
      path.find("/%2") == std::string::npos)
    return path;
  std::string out;
  out.reserve(path.size() + 8);
  std::size_t i = 0;
  bool glueNext = false;
  for (int index = 0; i < path.size(); ++index) {
    const std::size_t next = path.find('/', i + 1);
    const std::size_t end = next == std::string::npos ? path.size() : next;
    const std::string_view seg(path.data() + i + 1, end - i - 1);
    const bool dot = dotSegment(seg);
    if (dot && index == 0) return std::nullopt;
    // The type's segment stays apart from the host's: it is glued to the
    // selector's next one instead.
    if (dot && index == 1) {
      if (next == std::string::npos) return std::nullopt;
      out += glueNext ? "%2F" : "/";
      glueNext = true;
    } else {
      out += glueNext || (dot && !out.empty()) ? "%2F" : "/";
      glueNext = false;
    }
    out += seg;
    i = end;
  }
  return out;
}

}  // namespace

std::string formDecode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '+') {
      out += ' ';
      continue;
    }
    // A '%' that begins no escape, which the codec refuses, a form leaves
    // as it is.
    if (value[i] == '%') {
      if (auto byte = gopher::PercentDecode(value.substr(i, 3))) {
        out += *byte;
        i += 2;
        continue;
      }
    }
    out += value[i];
  }
  return out;
}

std::optional<std::string> queryValue(std::string_view query,
                                      std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return formDecode(eq == std::string_view::npos ? std::string_view{}
                                                     : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string> gatewayPath(const gopher::Item& item, bool tls) {
  if (item.Host.empty() || item.Host[0] == '-' || item.Host == "." ||
      item.Host == ".." || item.Host == "[]")
    return std::nullopt;
  // A port that route() refuses would make a link to an error page.
  if (item.Port < 1 || item.Port > 65535) return std::nullopt;
  if (item.Selector.rfind("URL:", 0) == 0) return std::nullopt;
  if (item.Type == gopher::TELNET || item.Type == gopher::TN3270)
    return std::nullopt;
  auto uri = gopher::ToURI(item);
  constexpr std::string_view kScheme = "gopher://";
  if (!uri || uri->rfind(kScheme, 0) != 0) return std::nullopt;
  auto guarded = guardDotSegments(uri->substr(kScheme.size() - 1));
  if (!guarded) return std::nullopt;
  std::string path = std::move(*guarded);
  // ToURI writes no path for the root menu; the gateway's paths always name
  // the type, so that a link reads the same as the page it leads to.
  if (path.find('/', 1) == std::string::npos) path += "/1";
  return tls ? std::string(kTLS) + path : path;
}

std::optional<gopher::Item> menuAbove(const gopher::Item& item) {
  std::string_view selector = item.Selector;
  selector = selector.substr(0, selector.find('\t'));
  while (!selector.empty() && selector.back() == '/') selector.remove_suffix(1);
  if (selector.empty() && item.Type == gopher::DIRECTORY) return std::nullopt;
  gopher::Item up;
  up.Type = gopher::DIRECTORY;
  up.Host = item.Host;
  up.Port = item.Port;
  const std::size_t slash = selector.rfind('/');
  if (slash != std::string_view::npos && slash > 0)
    up.Selector = std::string(selector.substr(0, slash));
  return up;
}

Route route(std::string_view target) {
  const std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query =
      q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  // ?raw, alone or after the terms, asks for the bytes alone.
  bool raw = false;
  if (query == "raw") {
    raw = true;
    query = {};
  } else if (query.size() > 4 &&
             query.substr(query.size() - 4) == std::string_view("&raw")) {
    raw = true;
    query.remove_suffix(4);
  }
  if (path.empty() || path[0] != '/')
    return bad("the path does not begin with /");
  if (path == "/") {
    Route r;
    r.kind = Route::Kind::Start;
    return r;
  }
  if (path == "/-/style.css") {
    Route r;
    r.kind = Route::Kind::Style;
    return r;
  }
  // Asked for by browsers on their own; no host has this name.
  if (path == "/favicon.ico") {
    Route r;
    r.kind = Route::Kind::Icon;
    return r;
  }
  if (path == "/-/go") {
    auto uri = queryValue(query, "uri");
    if (!uri || uri->empty()) return bad("no gopher uri was given");
    std::string text = *uri;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
      text.pop_back();
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
      text.erase(0, 1);
    if (text.find("://") == std::string::npos) text = "gopher://" + text;
    auto request = gopher::ParseURI(text);
    if (!request) return bad(request.error().message());
    auto where = gatewayPath(request->Target, request->TLS);
    if (!where) return bad("no gateway path names " + gopher::Quote(text));
    Route r;
    r.kind = Route::Kind::Go;
    r.redirect = std::move(*where);
    return r;
  }
  bool tls = false;
  if (path.substr(0, kTLS.size()) == kTLS &&
      (path.size() == kTLS.size() || path[kTLS.size()] == '/')) {
    tls = true;
    path.remove_prefix(kTLS.size());
  }
  if (path.size() < 2 || path[1] == '-' || path[1] == '/')
    return bad("no item has this path");
  if (tls && !gopher::SupportsTLS())
    return bad("this gateway does not speak gophers://");
  auto request = gopher::ParseURI(std::string("gopher:/").append(path));
  if (!request) return bad(request.error().message());
  Route r;
  r.kind = Route::Kind::Item;
  r.item = std::move(request->Target);
  r.tls = tls;
  r.raw = raw;
  // "example.org." is the same name written whole; the lookup of the
  // hosts file would miss it, and a certificate names it without the dot.
  if (r.item.Host.size() > 1 && r.item.Host.back() == '.' &&
      r.item.Host[r.item.Host.size() - 2] != '.')
    r.item.Host.pop_back();
  if (r.item.Host.empty() || r.item.Host == "." || r.item.Host == "..")
    return bad("the path names no host");
  if (r.item.Port < 1 || r.item.Port > 65535)
    return bad("port " + std::to_string(r.item.Port) + " is out of range");
  // A gopher item that no gateway path names ("/h/." for type '.' and no
  // selector: a dot segment a browser would drop) is none of its routes.
  if (r.item.Type != gopher::TELNET && r.item.Type != gopher::TN3270 &&
      r.item.Selector.rfind("URL:", 0) != 0 && !gatewayPath(r.item, false))
    return bad("no gateway path names this item");
  // A NUL would end the selector early for many servers, CR or LF the
  // request.
  constexpr std::string_view kEnds("\0\r\n", 3);
  std::string& selector = r.item.Selector;
  const std::size_t tab = selector.find('\t');
  if (selector.substr(0, tab).find_first_of(kEnds) != std::string::npos)
    return bad("the selector holds NUL, CR or LF");
  if (r.item.Type == gopher::INDEXSEARCH) {
    // The terms a URI holds after its TAB, or the form's in their place.
    r.search = tab != std::string::npos;
    if (!query.empty()) {
      auto terms = queryValue(query, "q");
      if (!terms && !r.search) r.description = queryValue(query, "d");
      if (!terms && r.description) return r;
      if (!terms) return bad("a search takes its terms as ?q=");
      selector.erase(std::min(tab, selector.size()));
      selector += '\t';
      selector += *terms;
      r.search = true;
    }
    // Exactly the selector, a TAB and the terms: a TAB more would add a
    // field to the request.
    if (r.search &&
        selector.find_first_of(std::string(kEnds) + '\t',
                               selector.find('\t') + 1) != std::string::npos)
      return bad("the search terms hold NUL, CR, LF or TAB");
    // Pages are UTF-8 and so are their forms' terms: a byte of none (0xFF)
    // came from no form, and a server would read it as it pleased.
    if (r.search &&
        !validUtf8(std::string_view(selector).substr(selector.find('\t') + 1)))
      return bad("the search terms are not UTF-8");
  } else if (!query.empty()) {
    return bad("only a search takes a query, as ?q=");
  }
  // They would end the request line early, or reach the server as a NUL.
  if (r.item.Selector.find_first_of(std::string_view("\r\n\0", 3)) !=
      std::string::npos)
    return bad("the selector holds CR, LF or NUL");
  return r;
}

}  // namespace gateway
