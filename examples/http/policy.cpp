/*
 * Decides which addresses the gateway may reach and which addresses count as one client. Addresses
 * are held as 16 bytes, IPv4 in its mapped form ::ffff:a.b.c.d, so one prefix comparison serves
 * both families. Text and socket addresses are parsed into that form; classify() sorts them into
 * kinds, looking through IPv6 forms that carry an IPv4 address. The policy lets an address through
 * if an allowed range holds it or its class is public.
 */
#include "policy.h"

#include <arpa/inet.h>   // inet_pton
#include <netinet/in.h>  // sockaddr_in, sockaddr_in6

#include <cstring>  // std::memcpy

namespace gateway {
namespace {

// Writes only the last six bytes and relies on Address starting as zeros.
Address mapped(const std::uint8_t v4[4]) {
  Address a;
  a.bytes[10] = a.bytes[11] = 0xff;
  std::memcpy(&a.bytes[12], v4, 4);
  return a;
}

bool isMapped(const Address& a) {
  for (int i = 0; i < 10; ++i)
    if (a.bytes[i] != 0) return false;
  return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

// Bytes of head not given are zero, so an empty head with 96 bits asks whether the first twelve
// bytes are all zero.
bool prefix(const Address& a, std::initializer_list<std::uint8_t> head,
            int bits) {
  Address base;
  std::size_t i = 0;
  for (std::uint8_t b : head) base.bytes[i++] = b;
  return Cidr{base, bits}.contains(a);
}

AddressClass classifyIPv4(const std::uint8_t* b) {
  const std::uint8_t x = b[0], y = b[1];
  if (x == 0) return AddressClass::Unspecified;
  if (x == 127) return AddressClass::Loopback;
  // The masks pick ranges inside the second byte: 172.16 to 172.31 and 100.64 to 100.127. For
  // 172.20, 20 & 0xf0 is 16 and matches; for 172.32 it is 32 and does not.
  if (x == 10 || (x == 172 && (y & 0xf0) == 16) || (x == 192 && y == 168) ||
      (x == 100 && (y & 0xc0) == 64))
    return AddressClass::Private;
  if (x == 169 && y == 254) return AddressClass::LinkLocal;
  if ((x & 0xf0) == 224) return AddressClass::Multicast;
  if ((x & 0xf0) == 240) return AddressClass::Reserved;  // broadcast too
  // Protocol assignments, benchmarking (198.18 and 198.19, which differ only in the bit masked
  // off) and the three documentation ranges.
  if ((x == 192 && y == 0 && (b[2] == 0 || b[2] == 2)) ||
      (x == 198 && (y & 0xfe) == 18) || (x == 198 && y == 51 && b[2] == 100) ||
      (x == 203 && y == 0 && b[2] == 113))
    return AddressClass::Reserved;
  return AddressClass::Public;
}

}  // namespace

std::string_view name(AddressClass c) {
  switch (c) {
    case AddressClass::Public:
      return "public";
    case AddressClass::Unspecified:
      return "unspecified";
    case AddressClass::Loopback:
      return "loopback";
    case AddressClass::Private:
      return "private";
    case AddressClass::LinkLocal:
      return "link-local";
    case AddressClass::UniqueLocal:
      return "unique-local";
    case AddressClass::Multicast:
      return "multicast";
    case AddressClass::Reserved:
      return "reserved";
  }
  return "reserved";
}

std::optional<Address> fromSockaddr(const sockaddr* sa, socklen_t length) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET &&
      length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    // Copied out rather than read through a cast pointer, which could break alignment and aliasing
    // rules. The length was checked first, so the copy stays inside the caller's buffer.
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::uint8_t v4[4];
    std::memcpy(v4, &in.sin_addr, 4);
    return mapped(v4);
  }
  if (sa->sa_family == AF_INET6 &&
      length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    Address a;
    std::memcpy(a.bytes.data(), &in6.sin6_addr, 16);
    return a;
  }
  // Other families, and lengths too short for their family, have no address here.
  return std::nullopt;
}

std::optional<Address> parseAddress(std::string_view text) {
  // inet_pton() stops at a NUL, so without this check text with anything after one would pass as
  // the address before it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  std::uint8_t buf[16];
  // Takes four decimal parts only; short forms such as 127.1 are refused.
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return mapped(buf);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    Address a;
    std::memcpy(a.bytes.data(), buf, 16);
    return a;
  }
  return std::nullopt;
}

// The result is in mapped form whatever the form it came in, so callers find the IPv4 bytes at 12
// to 15.
std::optional<Address> embeddedIPv4(const Address& a) {
  if (isMapped(a)) return a;
  const auto& b = a.bytes;
  // ::a.b.c.d, the old compatible form; :: and ::1 are not among them.
  if (prefix(a, {}, 96) && !(b[12] == 0 && b[13] == 0 && b[14] == 0))
    return mapped(&b[12]);
  // NAT64 keeps the IPv4 address in the last four bytes, 6to4 right after its 16-bit prefix:
  // 64:ff9b::7f00:1 and 2002:7f00:1:: both give 127.0.0.1.
  if (prefix(a, {0x00, 0x64, 0xff, 0x9b}, 96)) return mapped(&b[12]);
  if (prefix(a, {0x20, 0x02}, 16)) return mapped(&b[2]);
  return std::nullopt;
}

AddressClass classify(const Address& a) {
  // Must come first: 2002:7f00:1:: lies in 2000::/3 and would end as public below, though it leads
  // to 127.0.0.1.
  if (auto v4 = embeddedIPv4(a)) return classifyIPv4(&v4->bytes[12]);
  const auto& b = a.bytes;
  if (prefix(a, {}, 128)) return AddressClass::Unspecified;
  if (prefix(a, {}, 127) && b[15] == 1) return AddressClass::Loopback;
  if (b[0] == 0xff) return AddressClass::Multicast;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressClass::LinkLocal;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return AddressClass::Private;
  if ((b[0] & 0xfe) == 0xfc) return AddressClass::UniqueLocal;
  if (prefix(a, {0x20, 0x01, 0x0d, 0xb8}, 32)) return AddressClass::Reserved;
  // Teredo (2001::/32) hides its IPv4 client, obfuscated, behind a relay;
  // benchmarking, ORCHID and the newer documentation range reach no host.
  if (prefix(a, {0x20, 0x01, 0x00, 0x00}, 32) ||
      prefix(a, {0x20, 0x01, 0x00, 0x02, 0x00, 0x00}, 48) ||
      prefix(a, {0x20, 0x01, 0x00, 0x10}, 28) ||
      prefix(a, {0x20, 0x01, 0x00, 0x20}, 28) || prefix(a, {0x3f, 0xff}, 20))
    return AddressClass::Reserved;
  // Only 2000::/3 is handed out; the rest has no public hosts.
  if ((b[0] & 0xe0) != 0x20) return AddressClass::Reserved;
  return AddressClass::Public;
}

std::string clientKey(const Address& a) {
  char text[INET6_ADDRSTRLEN];
  if (auto v4 = embeddedIPv4(a)) {
    inet_ntop(AF_INET, &v4->bytes[12], text, sizeof text);
    return text;
  }
  std::uint8_t net[16] = {};
  std::memcpy(net, a.bytes.data(), 8);
  inet_ntop(AF_INET6, net, text, sizeof text);
  return std::string(text) + "/64";
}

// Unlike clientKey(), only the mapped form is shown as IPv4; a 6to4 or NAT64 address stays as it
// is.
std::string addressText(const Address& a) {
  char text[INET6_ADDRSTRLEN];
  if (isMapped(a))
    inet_ntop(AF_INET, &a.bytes[12], text, sizeof text);
  else
    inet_ntop(AF_INET6, a.bytes.data(), text, sizeof text);
  return text;
}

bool Cidr::contains(const Address& a) const {
  // With 12 bits the first byte is compared whole, the second under the mask 0xf0, and then left
  // is -4 and the loop ends. With 0 bits nothing is compared and every address matches.
  int left = bits;
  for (std::size_t i = 0; i < 16 && left > 0; ++i, left -= 8) {
    const std::uint8_t mask =
        left >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - left));
    if ((a.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<Cidr> parseCidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  auto base = parseAddress(text.substr(0, slash));
  if (!base) return std::nullopt;
  const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  // Without a slash the range is the single address.
  int bits = v4 ? 32 : 128;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    // Three digits at most keep bits below 1000, so the sum can't overflow before its check.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    bits = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + (c - '0');
    }
    if (bits > (v4 ? 32 : 128)) return std::nullopt;
  }
  // ::ffff:127.0.0.0/8 would be ::/8 once its host bits are cleared: every
  // IPv4 address and ::1 with it, not what anyone writing it means.
  if (!v4 && isMapped(*base) && bits < 96) return std::nullopt;
  if (v4) bits += 96;
  Cidr range{*base, bits};
  // Host bits cleared, so that two spellings of a range compare equal.
  for (int i = 0; i < 16; ++i) {
    const int left = bits - i * 8;
    const std::uint8_t mask =
        left >= 8   ? 0xff
        : left <= 0 ? 0
                    : static_cast<std::uint8_t>(0xff << (8 - left));
    range.base.bytes[i] &= mask;
  }
  return range;
}

bool Policy::addressAllowed(const Address& a) const {
  // A mapped or embedded IPv4 address is matched as the IPv4 address, so
  // that -allow 127.0.0.0/8 also covers ::ffff:127.0.0.1.
  const Address judged = embeddedIPv4(a).value_or(a);
  // Both forms are tried, so a range given for the IPv6 form itself, such as 2002::/16, matches as
  // well. An allowed range wins over the class.
  for (const Cidr& range : allowed_)
    if (range.contains(judged) || range.contains(a)) return true;
  return classify(a) == AddressClass::Public;
}

bool Policy::addressAllowed(const sockaddr* sa, socklen_t length) const {
  auto a = fromSockaddr(sa, length);
  // A socket address that can't be read is refused.
  return a && addressAllowed(*a);
}

std::optional<Address> forwardedClient(std::string_view forwardedFor,
                                       const std::vector<Cidr>& trusted) {
  std::optional<Address> leftmost;
  std::string_view rest = forwardedFor;
  while (!rest.empty()) {
    const std::size_t comma = rest.rfind(',');
    std::string_view hop =
        comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    rest = comma == std::string_view::npos ? std::string_view{}
                                           : rest.substr(0, comma);
    while (!hop.empty() && (hop.front() == ' ' || hop.front() == '\t'))
      hop.remove_prefix(1);
    while (!hop.empty() && (hop.back() == ' ' || hop.back() == '\t'))
      hop.remove_suffix(1);
    if (hop.empty()) continue;
    // Some proxies write IPv6 hops in brackets.
    if (hop.size() > 2 && hop.front() == '[' && hop.back() == ']')
      hop = hop.substr(1, hop.size() - 2);
    auto address = parseAddress(hop);
    // A hop that is no plain address, such as one with a port, ends the search with no result,
    // since nothing left of it can be relied on.
    if (!address) return std::nullopt;
    bool inside = false;
    for (const Cidr& range : trusted)
      inside = inside || range.contains(*address);
    if (!inside) return address;
    leftmost = address;
  }
  // Every hop was inside the ranges, so the farthest one counts; an empty list gives nothing.
  return leftmost;
}

}  // namespace gateway
