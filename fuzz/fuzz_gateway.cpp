// Any request target and any menu, through the gateway's pages. A route
// to an item names it by a selector without CR, LF or NUL, and the path
// the item's host, port, type and selector give routes back to the same
// item. The page of the menu, read by a strict HTML tokenizer here, holds
// only the elements and attributes the gateway writes, every text and
// attribute value escaped; each link routes to an item whose path it is,
// or is an http(s) address.
//
// The input: the request target up to the first LF, a byte of flags (bit 0
// the menu came over TLS), then the menu's reply.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "examples/http/html.h"
#include "examples/http/route.h"
#include "fuzz/inputs.h"
#include "gopher/gopher.h"

namespace {

bool same(const gopher::Item& a, const gopher::Item& b) {
  return a.Type == b.Type && a.Selector == b.Selector && a.Host == b.Host &&
         a.Port == b.Port;
}

void checkRoute(std::string_view target) {
  const gateway::Route r = gateway::route(target);
  if (r.kind == gateway::Route::Kind::Bad && r.why.empty()) std::abort();
  if (r.kind != gateway::Route::Kind::Item) return;
  const std::string& s = r.item.Selector;
  if (s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    std::abort();
  if (r.search) return;  // the terms are not in the path
  // Not gopher items: the pages show them as text, with no path.
  if (r.item.Type == gopher::TELNET || r.item.Type == gopher::TN3270 ||
      s.starts_with("URL:"))
    return;
  auto path = gateway::gatewayPath(r.item, r.tls);
  if (!path) std::abort();
  const gateway::Route back = gateway::route(*path);
  if (back.kind != gateway::Route::Kind::Item || back.tls != r.tls ||
      back.search || !same(back.item, r.item))
    std::abort();
  if (gateway::gatewayPath(back.item, back.tls) != path) std::abort();
}

// The HTML entities the pages may use.
std::string unescaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const std::size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) std::abort();
    const std::string_view name = s.substr(i + 1, semi - i - 1);
    if (name == "amp")
      out += '&';
    else if (name == "lt")
      out += '<';
    else if (name == "gt")
      out += '>';
    else if (name == "quot")
      out += '"';
    else if (name == "#39")
      out += '\'';
    else
      std::abort();
    i = semi;
  }
  return out;
}

struct Tag {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
};

// Tokenises a page, aborting on anything but the gateway's own markup.
void tokenize(std::string_view page) {
  static const std::set<std::string_view> kElements = {
      "html",   "head", "meta", "title", "link", "body",  "header",
      "nav",    "main", "h1",   "p",     "form", "label", "input",
      "button", "a",    "pre",  "span",  "code"};
  static const std::set<std::string_view> kAttributes = {
      "lang",   "charset", "name", "content",    "rel",       "href", "class",
      "action", "method",  "size", "aria-label", "autofocus", "value"};
  constexpr std::string_view kDoctype = "<!doctype html>";
  if (!page.starts_with(kDoctype)) std::abort();
  page.remove_prefix(kDoctype.size());
  std::vector<std::string> open;
  while (!page.empty()) {
    const std::size_t lt = page.find('<');
    unescaped(page.substr(0, lt));  // text: only entities
    if (page.substr(0, lt).find('>') != std::string_view::npos) std::abort();
    if (lt == std::string_view::npos) break;
    page.remove_prefix(lt + 1);
    const bool end = !page.empty() && page[0] == '/';
    if (end) page.remove_prefix(1);
    std::size_t i = 0;
    while (i < page.size() && ((page[i] >= 'a' && page[i] <= 'z') ||
                               (page[i] >= '0' && page[i] <= '9')))
      ++i;
    Tag tag{std::string(page.substr(0, i)), {}};
    if (kElements.count(tag.name) == 0) std::abort();
    page.remove_prefix(i);
    for (;;) {
      if (page.empty()) std::abort();
      if (page[0] == '>') {
        page.remove_prefix(1);
        break;
      }
      if (page[0] != ' ' || end) std::abort();
      page.remove_prefix(1);
      std::size_t j = 0;
      while (j < page.size() &&
             ((page[j] >= 'a' && page[j] <= 'z') || page[j] == '-'))
        ++j;
      std::string name(page.substr(0, j));
      if (kAttributes.count(name) == 0) std::abort();
      page.remove_prefix(j);
      std::string value;
      if (!page.empty() && page[0] == '=') {
        page.remove_prefix(1);
        if (!page.empty() && page[0] == '"') {
          const std::size_t q = page.find('"', 1);
          if (q == std::string_view::npos) std::abort();
          const std::string_view raw = page.substr(1, q - 1);
          if (raw.find('<') != std::string_view::npos) std::abort();
          value = unescaped(raw);
          page.remove_prefix(q + 1);
        } else {
          std::size_t k = 0;
          while (k < page.size() && ((page[k] >= 'a' && page[k] <= 'z') ||
                                     (page[k] >= '0' && page[k] <= '9') ||
                                     page[k] == '-' || page[k] == '_'))
            ++k;
          if (k == 0) std::abort();
          value = page.substr(0, k);
          page.remove_prefix(k);
        }
      }
      tag.attributes.emplace_back(std::move(name), std::move(value));
    }
    for (const auto& [name, value] : tag.attributes) {
      if (name != "href" && name != "action") continue;
      std::string scheme = value.substr(0, 8);
      for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      // A scheme's case is the server's to choose.
      if (scheme.starts_with("http://") || scheme.starts_with("https://")) {
        if (value.find_first_of(std::string_view("\r\n\0 ", 4)) !=
            std::string::npos)
          std::abort();
        continue;
      }
      const gateway::Route r = gateway::route(value);
      // A menu line's selector may hold a CR or a NUL, which no fetch
      // sends: its link leads to the page that says so.
      if (r.why.starts_with("the selector holds")) continue;
      if (r.kind == gateway::Route::Kind::Item) {
        // The item's own path, but for a host in brackets that are not an
        // IPv6 literal's, which the route reads without them.
        auto own = gateway::gatewayPath(r.item, r.tls);
        if (!own) std::abort();
        const gateway::Route again = gateway::route(*own);
        // A search's link may name its page by the menu's description.
        std::string_view link = value;
        if (r.description) link = link.substr(0, link.find("?d="));
        // A host written whole, with its final dot, is read without it.
        std::string_view host = link.substr(link.starts_with("/-tls/") ? 6 : 1);
        host = host.substr(0, host.find('/'));
        if (!host.starts_with('[')) host = host.substr(0, host.rfind(':'));
        const bool written = link.starts_with("/[") ||
                             link.starts_with("/-tls/[") || host.ends_with('.');
        if (*own != link &&
            (!written || again.kind != gateway::Route::Kind::Item ||
             !same(again.item, r.item)))
          std::abort();
      } else if (r.kind != gateway::Route::Kind::Style &&
                 r.kind != gateway::Route::Kind::Go &&
                 r.kind != gateway::Route::Kind::Start && value != "/-/go") {
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t lf = in.find('\n');
  const std::string_view target = in.substr(0, lf);
  in.remove_prefix(lf == std::string_view::npos ? in.size() : lf + 1);
  checkRoute(target);
  // A menu that came over TLS, where the gateway speaks it.
  const bool tls = gopher::SupportsTLS() && !in.empty() && (in[0] & 1) != 0;
  if (!in.empty()) in.remove_prefix(1);

  std::string page;
  gateway::beginMenu(page, target, target);
  fuzzing::Bytes source(in);
  gopher::MenuReader reader(source,
                            [](std::string_view, const gopher::Error&) {});
  std::optional<gopher::Error> cut;
  for (;;) {
    auto next = reader.Next();
    if (!next) {
      cut = next.error();
      break;
    }
    if (*next == nullptr) break;
    gateway::menuItem(page, **next, {"127.0.0.1", 70, tls});
  }
  gateway::endMenu(page, cut ? &*cut : nullptr);
  tokenize(page);
  return 0;
}
