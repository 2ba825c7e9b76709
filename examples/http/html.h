// The gateway's pages: the start page, menus written as their items come,
// search forms and error pages. Every byte from a server goes through
// appendHtml (text.h); every link is a gateway path or a checked http(s)
// address.
#pragma once

#include <gopher/gopher.h>

#include <string>       // std::string
#include <string_view>  // std::string_view

namespace gateway {

// The head of a page up to its content: the title (escaped here) and the
// address box, holding `uri` when there is one.
void beginPage(std::string& out, std::string_view title, std::string_view uri);
void endPage(std::string& out);

// A menu page is beginMenu, one menuItem per item, endMenu. `tls` and the
// menu's host and port decide which links stay on gophers://: those to the
// same server.
struct MenuContext {
  std::string_view host;
  std::int64_t port = 70;
  bool tls = false;
};
// Links about the item a page shows, as gateway paths; empty for none.
struct ItemLinks {
  std::string up;   // the menu above
  std::string raw;  // the item's bytes alone
};
void beginMenu(std::string& out, std::string_view title, std::string_view uri,
               const ItemLinks& links = {});
void menuItem(std::string& out, const gopher::ItemView& item,
              const MenuContext& context);
// `cutShort`: the menu ended by this error after some items (or none);
// what was cut is said below them.
void endMenu(std::string& out, const gopher::Error* cutShort = nullptr);

// A reply asked for as a menu that is none (its first line has no TAB and
// is no info or error line, or does not read at all) is shown as text:
// beginTextReply, one textLine per line, endMenu.
bool looksLikeText(const gopher::ItemView& first);

// A text file in the gateway's page (for a browser that asks for HTML):
// beginTextPage, its text through appendHtml as it comes, endTextPage.
void beginTextPage(std::string& out, std::string_view uri,
                   const ItemLinks& links);
void endTextPage(std::string& out, const gopher::Error* cutShort = nullptr);
void beginTextReply(std::string& out, std::string_view title,
                    std::string_view uri);
// The item's line as the server sent it, near enough: its fields up to
// the last one given.
void textLine(std::string& out, const gopher::ItemView& item);
void textLine(std::string& out, std::string_view line);

std::string startPage();
// The page of a search item fetched without terms: its form, under `name`
// (its description, or else its selector).
std::string searchPage(std::string_view path, std::string_view uri,
                       std::string_view name);
// An error page: the status line's words and the message, escaped.
std::string errorPage(int status, std::string_view reason,
                      std::string_view message, std::string_view uri = {});

// The style sheet at /-/style.css, the pages' only style (the policy
// forbids inline styles and scripts).
std::string_view styleSheet();

}  // namespace gateway
