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
#include <cstdint>      // std::uint64_t
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

namespace mirror {

inline constexpr std::string_view kRobotsSelector = "robots.txt";
inline constexpr std::string_view kUserAgent = "gopher-mirror";

// A rule's path made ready to match selectors: "*" is any run of bytes, a
// final "$" the end of the selector; without it the path need only match
// a prefix. Matching compares at most twice as many bytes as the pattern
// and the selector hold together, whatever they hold: a robots.txt is the
// server's to write.
class Pattern {
 public:
  explicit Pattern(std::string_view path);
  // Whether the pattern matches `selector`. `compared`, when given, has
  // the number of bytes compared added to it: a test bounds the work.
  bool matches(std::string_view selector,
               std::uint64_t* compared = nullptr) const;
  // The path as written.
  const std::string& text() const { return text_; }

 private:
  // The bytes between two '*', and the search table of each: the length
  // of the longest proper prefix of its first n+1 bytes that also ends
  // them.
  struct Piece {
    std::string bytes;
    std::vector<std::uint32_t> border;
  };
  static std::size_t find(const Piece& piece, std::string_view s,
                          std::size_t from, std::uint64_t& compared);

  std::string text_;
  std::vector<Piece> pieces_;  // one more than the '*'s
  std::size_t least_ = 0;      // bytes a selector needs: the pieces' own
  bool anchored_ = false;      // a final "$"
};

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
    Pattern path;
  };
  const Rule* decide(std::string_view selector) const;

  std::vector<Rule> rules_;
  std::optional<std::chrono::milliseconds> delay_;
  bool none_ = false;
};

}  // namespace mirror
