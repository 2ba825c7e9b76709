// robots.txt as gopher crawlers read it: fetched with the selector
// "robots.txt" before anything else on a host, its group for the user
// agent "gopher-mirror" obeyed, or else its group for "*". A rule's path
// is a prefix of the selectors it covers, with "*" for any run of bytes and
// a final "$" for the end; the longest matching rule decides, Allow when an
// Allow and a Disallow are as long. "Crawl-delay" gives seconds between
// two requests. A selector that does not begin with '/' is matched as if
// it did: "" (the root menu) as "/".
#pragma once

#include <chrono>       // std::chrono::milliseconds
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

namespace mirror {

inline constexpr std::string_view kRobotsSelector = "robots.txt";
inline constexpr std::string_view kUserAgent = "gopher-mirror";

class Robots {
 public:
  // Every selector allowed, no delay.
  Robots() = default;
  // The rules for `agent` in the text of a robots.txt file. Lines that do
  // not read as rules (an error reply, say) are passed over.
  static Robots parse(std::string_view text,
                      std::string_view agent = kUserAgent);
  // Nothing allowed: for a host whose robots.txt could not be fetched.
  static Robots none();

  bool allowed(std::string_view selector) const;
  std::optional<std::chrono::milliseconds> delay() const { return delay_; }
  // The rule that excludes `selector`, as written ("Disallow: /a").
  std::string excludedBy(std::string_view selector) const;

 private:
  struct Rule {
    bool allow;
    std::string path;
  };
  const Rule* decide(std::string_view selector) const;

  std::vector<Rule> rules_;
  std::optional<std::chrono::milliseconds> delay_;
  bool none_ = false;
};

}  // namespace mirror
