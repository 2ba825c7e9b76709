/*
 * Writes the gateway's HTML by appending to a string the caller owns, so a long menu or text can
 * be sent piece by piece. The begin functions leave main and pre open, the lines go inside, and
 * the matching end function closes them, adding a notice if the fetch broke off. beginMenu and
 * beginTextReply leave the same tags open, which is why endMenu closes both; beginTextPage pairs
 * with endTextPage. The start, search and error pages are short and come back whole. No state is
 * kept between calls, so the order is up to the caller.
 */
#include "html.h"

#include "../common/text.h"  // percentEncoded
#include "route.h"
#include "text.h"

namespace gateway {
namespace {

// `name` goes out unescaped, so pass only fixed words or the library's name for a type, not text
// from a server.
void label(std::string& out, std::string_view name, bool error = false) {
  out += error ? "<span class=\"t e\">" : "<span class=t>";
  out += name;
  out += "</span> ";
}

// Text standing for an item that no link can take: its description and,
// dimmed, what names it.
void asText(std::string& out, const gopher::ItemView& item,
            std::string_view where) {
  appendHtml(out, item.Description);
  if (!where.empty()) {
    out += " <span class=u>";
    appendHtml(out, where);
    out += "</span>";
  }
  out += '\n';
}

// A line without the host field: the grammar puts a placeholder there.
bool noHost(const gopher::ItemView& item) {
  // Both parts must match: the same host with a port other than 0 counts as a given host.
  return item.Host == "x.invalid" && item.Port == 0;
}

// Copies the view's fields into an item that owns its strings, as gatewayPath and ToURI are given
// an Item. The description is left out, since it is no part of the address.
gopher::Item target(const gopher::ItemView& item) {
  gopher::Item t;
  t.Type = item.Type;
  t.Selector = std::string(item.Selector);
  t.Host = std::string(item.Host);
  t.Port = item.Port;
  return t;
}

}  // namespace

// Leaves body open for endPage. `uri` lands inside a quoted attribute, so the escaping has to
// cover double quotes as well as angle brackets.
void beginPage(std::string& out, std::string_view title, std::string_view uri) {
  out +=
      "<!doctype html>\n<html lang=en><head><meta charset=utf-8>"
      "<meta name=viewport content=\"width=device-width\">"
      "<meta name=referrer content=no-referrer><title>";
  appendHtml(out, title);
  out +=
      "</title><link rel=stylesheet href=\"/-/style.css\"></head>\n<body>"
      "<header><form class=go action=\"/-/go\" method=get>"
      "<a href=\"/\">gopher</a> "
      "<input name=uri size=20 aria-label=\"gopher URI\" value=\"";
  appendHtml(out, uri.empty() ? std::string_view("gopher://") : uri);
  out += "\"> <button>Go</button></form></header>\n";
}

void endPage(std::string& out) { out += "</body></html>\n"; }

namespace {

// Writes nothing at all when both links are empty, rather than an empty nav.
void nav(std::string& out, const ItemLinks& links) {
  if (links.up.empty() && links.raw.empty()) return;
  out += "<nav class=item>";
  // Stays empty until a link has been written, so the dot appears only between two links: "Up a
  // menu · Raw", but plain "Raw" when there is no menu above.
  const char* sep = "";
  for (const auto& [path, name] :
       {std::pair{&links.up, "Up a menu"}, std::pair{&links.raw, "Raw"}}) {
    if (path->empty()) continue;
    out += sep;
    out += "<a href=\"";
    appendHtml(out, *path);
    out += "\">";
    out += name;
    out += "</a>";
    sep = " · ";
  }
  out += "</nav>\n";
}

// The page's heading, for those who read by headings; the address box
// shows it already.
void heading(std::string& out, std::string_view title) {
  out += "<h1 class=vh>";
  appendHtml(out, title);
  out += "</h1>\n";
}

// Does nothing on null, which stands for a complete reply. `what` is written unescaped and is a
// fixed word from the callers below, as in "The menu was cut short: ...".
void cutNotice(std::string& out, const gopher::Error* cutShort,
               std::string_view what) {
  if (cutShort == nullptr) return;
  // This case is known only by the library's exact message. Should that wording change, the reader
  // still gets the general notice below.
  if (cutShort->kind() == gopher::ErrorKind::Protocol &&
      cutShort->message() == "menu line too long") {
    out +=
        "<p class=e>The rest of the menu was cut: a line of it is longer "
        "than 65535 bytes.</p>\n";
    return;
  }
  out += "<p class=e>The ";
  out += what;
  out += " was cut short: ";
  appendHtml(out, cutShort->message());
  out += "</p>\n";
}

}  // namespace

void beginMenu(std::string& out, std::string_view title, std::string_view uri,
               const ItemLinks& links) {
  beginPage(out, title, uri);
  nav(out, links);
  out += "<main>";
  heading(out, title);
  // HTML drops a newline right after an opening pre tag, so this one adds no blank line above the
  // first item.
  out += "<pre class=menu>\n";
}

void beginTextPage(std::string& out, std::string_view uri,
                   const ItemLinks& links) {
  beginPage(out, uri, uri);
  nav(out, links);
  out += "<main>";
  heading(out, uri);
  out += "<pre class=text>";
}

void endTextPage(std::string& out, const gopher::Error* cutShort) {
  // The pre is closed first so that the notice is a paragraph of its own below the text.
  out += "</pre>\n";
  cutNotice(out, cutShort, "file");
  out += "</main>\n";
  endPage(out);
}

// Writes one line of the menu's pre, ended by a newline in each branch. The order of the tests
// matters: info and error lines are text whatever their selector holds, a "URL:" selector then
// overrides the type, and only what is left needs a gateway path.
void menuItem(std::string& out, const gopher::ItemView& item,
              const MenuContext& context) {
  const auto type = item.Type;
  if (type == gopher::INFO) {
    // Three blanks, as wide as labels such as ERR and QRY, keep the descriptions in one column.
    out += "<span class=t>   </span> ";
    appendHtml(out, item.Description);
    out += '\n';
    return;
  }
  if (type == gopher::ERROR) {
    label(out, "ERR", true);
    out += "<span class=e>";
    appendHtml(out, item.Description);
    out += "</span>\n";
    return;
  }
  if (item.Selector.substr(0, 4) == "URL:") {
    const std::string_view address = item.Selector.substr(4);
    // Only an address that webAddress accepts becomes a link; others are shown as text. The
    // address as the server gave it stands beside the link, so the reader sees where it leads.
    if (auto web = webAddress(address)) {
      label(out, "WWW");
      out += "<a class=w rel=\"noreferrer noopener\" href=\"";
      appendHtml(out, *web);
      out += "\">";
      appendHtml(out, item.Description);
      out += "</a> <span class=u>";
      appendHtml(out, address);
      out += "</span>\n";
    } else {
      label(out, "URL");
      asText(out, item, address);
    }
    return;
  }
  // A browser cannot open these sessions through the gateway, so the URI is shown for use
  // elsewhere, or nothing when none can be formed.
  if (type == gopher::TELNET || type == gopher::TN3270) {
    label(out, gopher::String(type));
    auto uri = gopher::ToURI(target(item));
    asText(out, item, uri ? std::string_view(*uri) : std::string_view());
    return;
  }
  // A menu line cannot say whether its server speaks TLS, so TLS is kept only for the server the
  // menu came from. With a menu from example.org port 70 over TLS, a link to example.org port 7070
  // goes out as plain gopher.
  const bool sameServer =
      item.Host == context.host && item.Port == context.port;
  auto path = gatewayPath(target(item), context.tls && sameServer);
  // The placeholder host would otherwise give a link that looks real.
  if (noHost(item)) path.reset();  // nowhere to go
  // A phone book is shown without a link even when it has a path; the words "no path names it" are
  // only for items that have none.
  if (type == gopher::PHONEBOOK || !path) {
    label(out, gopher::String(type));
    asText(out, item,
           path ? std::string_view() : std::string_view("(no path names it)"));
    return;
  }
  if (type == gopher::INDEXSEARCH) {
    // The description leads to the search's own page, which names it too.
    label(out, "QRY");
    // A GET form puts its fields in the action's query, so the terms arrive at this same path as
    // ?q=.
    out += "<form class=s action=\"";
    appendHtml(out, *path);
    out += "\" method=get>";
    // A link without text would be one no reader could name.
    if (!item.Description.empty()) {
      out += "<a href=\"";
      // Encoded twice for two readers: percent-encoding keeps & or # in the description from
      // ending the query value, then appendHtml fits the result into the attribute.
      appendHtml(out, *path + "?d=" + common::percentEncoded(item.Description));
      out += "\">";
      appendHtml(out, item.Description);
      out += "</a> ";
    }
    out += "<input name=q size=20 aria-label=\"";
    appendHtml(out, item.Description.empty() ? std::string_view("Search")
                                             : item.Description);
    out += "\"> <button>Search</button></form>\n";
    return;
  }
  label(out, gopher::String(type));
  out += "<a href=\"";
  appendHtml(out, *path);
  out += "\">";
  appendHtml(out, item.Description);
  out += "</a>\n";
}

void endMenu(std::string& out, const gopher::Error* cutShort) {
  out += "</pre>\n";
  cutNotice(out, cutShort, "menu");
  out += "</main>\n";
  endPage(out);
}

// Ask this of the first item before writing the page, since beginMenu and beginTextReply open it
// differently. Info and error lines are exempt because servers often send them without a host.
bool looksLikeText(const gopher::ItemView& first) {
  return first.Type != gopher::INFO && first.Type != gopher::ERROR &&
         noHost(first);
}

void beginTextReply(std::string& out, std::string_view title,
                    std::string_view uri) {
  beginPage(out, title, uri);
  out += "<main>";
  heading(out, title);
  out +=
      "<p class=e>This reply is no menu: it is shown as text.</p>\n"
      "<pre class=text>";
}

void textLine(std::string& out, std::string_view line) {
  appendHtml(out, line);
  out += '\n';
}

// Rebuilds the line with its type character in front and TABs between the fields.
void textLine(std::string& out, const gopher::ItemView& item) {
  std::string line(1, static_cast<char>(item.Type));
  line += item.Description;
  // Worked out from the last field back, since a later field needs the earlier ones before it to
  // keep its column: extras force a port, even 0, and a port forces a host. A line of type 0
  // reading "Hello" without other fields gives "0Hello"; with selector /a, host h and port 70 it
  // gives "0Hello", "/a", "h" and "70" joined by TABs.
  const bool port = item.Port != 0 || !item.Extras.empty();
  const bool host = port || !noHost(item);
  if (host || !item.Selector.empty()) (line += '\t') += item.Selector;
  if (host) (line += '\t') += item.Host;
  if (port) (line += '\t') += std::to_string(item.Port);
  for (std::string_view extra : item.Extras) (line += '\t') += extra;
  textLine(out, line);
}

std::string startPage() {
  std::string out;
  beginPage(out, "gopher", {});
  out +=
      "<main><h1>Gopherspace in the browser</h1>\n"
      "<p>Type a gopher URI in the box above, such as "
      "<code>gopher://example.org/1/</code>, or a gateway path: "
      "<code>/HOST[:PORT]/TYPE/SELECTOR</code> (gophers:// under "
      "<code>/-tls/</code>).</p></main>\n";
  endPage(out);
  return out;
}

std::string searchPage(std::string_view path, std::string_view uri,
                       std::string_view name) {
  std::string out;
  // An empty name falls back to "Search" here and in the heading, so neither is ever blank.
  beginPage(out, name.empty() ? std::string_view("Search") : name, uri);
  out += "<main><h1>";
  appendHtml(out, name.empty() ? std::string_view("Search") : name);
  out += "</h1>\n<form class=s action=\"";
  appendHtml(out, path);
  out +=
      "\" method=get><label>Search <input name=q size=20 autofocus></label> "
      "<button>Search</button></form></main>\n";
  endPage(out);
  return out;
}

std::string errorPage(int status, std::string_view reason,
                      std::string_view message, std::string_view uri) {
  std::string out;
  // Serves as both title and heading, such as "403 Forbidden".
  std::string title = std::to_string(status) + " " + std::string(reason);
  beginPage(out, title, uri);
  out += "<main class=error><h1>";
  appendHtml(out, title);
  out += "</h1>\n<p class=e>";
  appendHtml(out, message);
  out += "</p></main>\n";
  endPage(out);
  return out;
}

// The class names must match those written above: t for type labels, e for errors, u for dimmed
// addresses, vh for the heading that is hidden from view but still read aloud.
std::string_view styleSheet() {
  // Fits a phone's 390 px without zooming out: the address box shrinks,
  // a menu's long lines scroll inside their block, a text file's wrap.
  // Colours follow the system's light or dark scheme; greys keep 4.5:1.
  return ":root{color-scheme:light dark}\n"
         "body{font-family:sans-serif;margin:0 auto;max-width:64em;"
         "padding:.5em 1em;background:#fdfdf8;color:#222}\n"
         "form.go{display:flex;gap:.5em;align-items:center;margin:0 0 .5em}\n"
         "form.go input{flex:1;min-width:0;width:100%;font:1rem monospace}\n"
         "nav.item{margin:0 0 .5em}\n"
         "pre{font-family:monospace;font-size:.9rem;line-height:1.35;"
         "max-width:100%;overflow-x:auto}\n"
         "pre.menu{white-space:pre}\n"
         "pre.text{white-space:pre-wrap;overflow-wrap:anywhere}\n"
         ".t{color:#6b6b6b;user-select:none}\n"
         ".e{color:#b00020}\n"
         ".u{color:#6b6b6b}\n"
         "form.s{display:inline;margin:0}\n"
         "input,button{font-size:1rem}\n"
         "a{color:#0645ad}\n"
         "a:visited{color:#5a3696}\n"
         "h1{font-size:1.4rem}\n"
         ".vh{position:absolute;width:1px;height:1px;overflow:hidden;"
         "clip:rect(0 0 0 0);white-space:nowrap}\n"
         "@media (prefers-color-scheme:dark){"
         "body{background:#17171b;color:#e2e2e2}"
         "a{color:#8ab4f8}a:visited{color:#c6a4f9}"
         ".t,.u{color:#a0a0a0}.e{color:#ff8a8a}"
         "input,button{background:#26262c;color:#e2e2e2;"
         "border:1px solid #6a6a72}}\n";
}

}  // namespace gateway
