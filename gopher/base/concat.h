// Small text helpers: building messages, and hosts as URIs write them.
#pragma once

#include <cstring>           // std::strerror
#include <initializer_list>  // std::initializer_list
#include <string>            // std::string
#include <string_view>       // std::string_view

namespace gopher::detail {

// Joins pieces of text into one string with a single allocation.
inline std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : parts) out += p;
  return out;
}

// A reason from the system as messages write it: "Connection refused"
// becomes "connection refused".
inline std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z')
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The same, but for a first word that is an acronym, which stays as it is:
// "IP address mismatch", "CA certificate key too weak". (Not by a move into
// lowerFirst, which g++ -O3 takes for a read of an uninitialized string.)
inline std::string lowerFirstWord(std::string s) {
  if (s.size() >= 2 && s[1] >= 'A' && s[1] <= 'Z') return s;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z')
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// An OS error number as a lower-case reason: "connection refused".
inline std::string errnoReason(int err) {
  return lowerFirst(std::strerror(err));
}

// A host without the brackets an IPv6 literal has in a URI.
constexpr std::string_view unbracketed(std::string_view host) noexcept {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace gopher::detail
