// Small text helpers the programs share.
#pragma once

#include <gopher/gopher.h>  // PercentEncode

#include <cstring>      // std::strerror
#include <new>          // std::bad_alloc
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::move

namespace common {

// Equal but for the case of ASCII letters, as host names and robots.txt
// keys compare.
inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// A host without the brackets an IPv6 literal has in a URI.
constexpr std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// A port as the programs read one from a flag: ASCII digits only, 0 to
// 65535 (a caller that needs a real port refuses 0), else nullopt.
constexpr std::optional<int> parsePort(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  int port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
    if (port > 65535) return std::nullopt;
  }
  return port;
}

// gopher::PercentEncode for the programs, whose out of memory is
// std::bad_alloc, caught where each program ends with a message.
inline std::string percentEncoded(std::string_view text,
                                  std::string_view keep = "-._~") {
  auto out = gopher::PercentEncode(text, keep);
  if (!out) throw std::bad_alloc();
  return std::move(*out);
}

// The operating system's reason, lower case as every message here is:
// "no space left on device".
inline std::string reason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace common
