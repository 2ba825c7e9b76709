// Which upstream targets the gateway may reach: public addresses only,
// unless -allow opens a range, and only the ports it was given.
#pragma once

#include <sys/socket.h>  // sockaddr, socklen_t

#include <array>        // std::array, an address's bytes
#include <cstdint>      // std::uint8_t, std::int64_t
#include <optional>     // std::optional
#include <set>          // std::set, the ports
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

namespace gateway {

// What kind of address a peer is; everything but Public is refused unless
// an -allow range holds it.
enum class AddressClass {
  Public,
  Unspecified,  // 0.0.0.0/8, ::
  Loopback,     // 127.0.0.0/8, ::1
  Private,      // 10/8, 172.16/12, 192.168/16, 100.64/10, fec0::/10
  LinkLocal,    // 169.254/16, fe80::/10
  UniqueLocal,  // fc00::/7
  Multicast,    // 224/4, ff00::/8
  Reserved,     // 240/4 and broadcast, 192.0.0/24, 198.18/15, test nets,
                // Teredo, IPv6 outside 2000::/3
};
std::string_view name(AddressClass c);

// An address as 16 bytes: IPv4 in its mapped form (::ffff:a.b.c.d), so
// that one comparison serves both families and a mapped IPv6 address is
// judged as the IPv4 address it carries.
struct Address {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const Address&) const = default;
};
std::optional<Address> fromSockaddr(const sockaddr* sa, socklen_t length);
std::optional<Address> parseAddress(std::string_view text);
// The IPv4 address that an IPv6 form carries (mapped, compatible, NAT64
// 64:ff9b::/96, 6to4 2002::/16), itself for a mapped one, else nullopt.
std::optional<Address> embeddedIPv4(const Address& a);
AddressClass classify(const Address& a);

// What the per-client limits count a browser as: an IPv4 address (also one
// an IPv6 form carries), or an IPv6 address's /64, which one host or one
// home holds whole: "192.0.2.1", "2001:db8:1:2::/64".
std::string clientKey(const Address& a);
// The address as text: dotted IPv4 for an IPv4 or mapped one, else IPv6.
std::string addressText(const Address& a);

// A range such as 127.0.0.0/8 or fc00::/7; an address alone is a /32 or
// /128.
struct Cidr {
  Address base;
  int bits = 0;  // over the 16-byte form
  bool contains(const Address& a) const;
};
std::optional<Cidr> parseCidr(std::string_view text);

// The client a reverse proxy speaks for: of an X-Forwarded-For value
// ("a, b, c", each hop appending the address it heard from), the rightmost
// address that no trusted range holds, since hops to the left of it are
// the client's own word. nullopt when an entry does not read as an address
// before one is found, or the header is empty; every hop trusted: the
// leftmost.
std::optional<Address> forwardedClient(std::string_view forwardedFor,
                                       const std::vector<Cidr>& trusted);

class Policy {
 public:
  Policy() { ports_.insert(70); }
  void allow(const Cidr& range) { allowed_.push_back(range); }
  void allowPort(std::int64_t port) { ports_.insert(port); }

  bool portAllowed(std::int64_t port) const { return ports_.count(port) != 0; }
  // Whether the gateway may connect to this address.
  bool addressAllowed(const Address& a) const;
  bool addressAllowed(const sockaddr* sa, socklen_t length) const;

 private:
  std::vector<Cidr> allowed_;
  std::set<std::int64_t> ports_;
};

}  // namespace gateway
