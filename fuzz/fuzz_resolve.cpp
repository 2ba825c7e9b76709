// Any resolv.conf and hosts lines: the retry its "options" lines give is
// the one a plain reading of their words gives, within the bounds the
// system's resolver keeps; an address field (or any text) reads as an IP
// literal exactly when the system's own parsers read the whole of it as
// one, to the same address, with the port given; and a hosts line gives
// its address to exactly the names after it.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gopher/net/resolve.h"

namespace {

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !blank(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// "name:N" with N all digits: N within [low, high], or 0 for anything else.
int option(std::string_view word, std::string_view name, int low, int high) {
  if (!word.starts_with(name)) return 0;
  word.remove_prefix(name.size());
  if (word.empty()) return 0;
  unsigned long long n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return 0;
    n = std::min<unsigned long long>(n * 10 + static_cast<unsigned>(c - '0'),
                                     1u << 20);
  }
  return static_cast<int>(std::clamp<unsigned long long>(
      n, static_cast<unsigned>(low), static_cast<unsigned>(high)));
}

void literal(std::string_view text, int port) {
  const auto a = gopher::detail::numericAddress(text, port);
  const bool nul = text.find('\0') != std::string_view::npos;
  const std::string c(text);
  if (!a) {
    // Refused: nothing the system's parsers read whole, within the size a
    // literal with a zone can have.
    if (nul || text.size() >= 64 || text.empty()) return;
    in6_addr six;
    if (text.find('%') == std::string_view::npos &&
        ::inet_pton(AF_INET6, c.c_str(), &six) == 1)
      std::abort();
    in_addr four;
    if (text.find_first_not_of("0123456789abcdefABCDEFxX.") ==
            std::string_view::npos &&
        ::inet_aton(c.c_str(), &four) != 0)
      std::abort();
    return;
  }
  // Accepted: the whole text, no byte of it left unread.
  if (nul || text.find_first_of(" \t\r\n") != std::string_view::npos)
    std::abort();
  if (a->family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->get());
    in_addr four;
    if (a->length != sizeof(sockaddr_in) || ntohs(in->sin_port) != port ||
        ::inet_aton(c.c_str(), &four) == 0 ||
        four.s_addr != in->sin_addr.s_addr)
      std::abort();
    return;
  }
  if (a->family() != AF_INET6 || a->length != sizeof(sockaddr_in6))
    std::abort();
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->get());
  const std::string address = c.substr(0, c.find('%'));
  in6_addr six;
  if (ntohs(in6->sin6_port) != port ||
      ::inet_pton(AF_INET6, address.c_str(), &six) != 1 ||
      std::memcmp(&six, &in6->sin6_addr, sizeof six) != 0)
    std::abort();
  if (address.size() == c.size() && in6->sin6_scope_id != 0) std::abort();
}

// A hosts line adds its address, when its first word reads whole as one,
// under each name after it, in lower case and without a final dot, and
// adds nothing else; nothing after a '#' counts.
void hostsLine(std::string_view line) {
  gopher::detail::HostsTable table;
  gopher::detail::readHostsLine(line, table);
  const std::vector<std::string_view> w = words(line.substr(0, line.find('#')));
  std::optional<gopher::detail::Address> address;
  if (!w.empty()) address = gopher::detail::numericAddress(w[0], 0);
  if (!address) {
    if (!table.empty()) std::abort();
    return;
  }
  std::size_t added = 0;
  std::map<std::string, std::size_t> want;
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string name(w[i]);
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (!name.empty() && name.back() == '.') name.pop_back();
    ++want[name];
    ++added;
  }
  std::size_t got = 0;
  for (const auto& [name, addresses] : table) {
    if (want[name] != addresses.size()) std::abort();
    for (const gopher::detail::Address& a : addresses)
      if (a.length != address->length ||
          std::memcmp(&a.storage, &address->storage, a.length) != 0)
        std::abort();
    got += addresses.size();
  }
  if (got != added) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const int port = size > 0 ? data[0] * 257 : 70;
  gopher::detail::Retry retry, want;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.size() > 7 && line.starts_with("options") &&
        (line[7] == ' ' || line[7] == '\t')) {
      gopher::detail::readOptions(line.substr(7), retry);
      for (std::string_view w : words(line.substr(7))) {
        if (int n = option(w, "timeout:", 1, 30)) want.timeoutMs = n * 1000;
        if (int n = option(w, "attempts:", 1, 5)) want.tries = n;
      }
      if (retry.timeoutMs != want.timeoutMs || retry.tries != want.tries)
        std::abort();
    }
    // A hosts line's address, its names, and the line whole.
    literal(line, port);
    for (std::string_view w : words(line)) literal(w, port);
    hostsLine(line);
  }
  return 0;
}
