// SOCKS5 (RFC 1928, with RFC 1929's user name and password), named by a URI:
//   socks5h://[user:password@]host[:port]  the proxy resolves the server's
//                          name, as onion services need
//   socks5://[user:password@]host[:port]   the name is resolved here and the
//                          proxy is sent an address; each address is tried in
//                          turn while the proxy's reply is a failure
// The port defaults to 1080; IP literals go as addresses either way, an
// IPv6 one in brackets in the URI. Failures on the way name the proxy by
// its host and port as the URI writes them:
//   socks5 proxy 127.0.0.1:1080: connect: connection refused
//   socks5 proxy 127.0.0.1:1080: read: i/o timeout
//   socks5 proxy 127.0.0.1:1080: host unreachable      (the reply's code)
// The connection handed back is the one to the proxy, and its later
// messages say so: the far end is the proxy's address, where the TCP
// connection goes ("read tcp 127.0.0.1:40000->127.0.0.1:1080: ..."), not
// the server behind it. The handshake itself is the fetch machine's
// (fetch.h); here are its bytes.
#pragma once

#include <cstdint>      // std::int64_t
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "gopher/net/tcp.h"
#include "gopher/result.h"

namespace gopher::detail {

struct Proxy {
  std::string host;  // an IPv6 literal without brackets
  std::int64_t port = 1080;
  bool remoteLookup = false;  // socks5h
  std::string label;          // "socks5 proxy host:port", for messages
  // RFC 1929's credentials, decoded; offered when the user is not empty.
  std::string user, password;
};

// Where a URI's user information lies: after the scheme's "//" (from the
// start when there is none) up to the last '@', not the first '/', '?' or
// '#', since a password may hold those unescaped and must stay hidden all
// the same. `end` is npos when there is no '@'; `colon` is the first ':'
// in it (npos: a user without a password). `authority` says whether "//"
// came before it, as a proxy URI's must.
struct UserInfo {
  std::size_t begin = 0, end = std::string_view::npos;
  std::size_t colon = std::string_view::npos;
  bool authority = false;
};
UserInfo findUserInfo(std::string_view uri);

// The URI with the password of its user information as "xxxxx".
std::string maskPassword(std::string_view uri);

// Reads a proxy URI. Refusals read
//   proxy "<uri>": <reason>
// (a scheme that is neither socks5 nor socks5h, no host, user information
// that does not read, a port outside 1 to 65535, a path or a query), or
// "proxy: " and the URI parser's message; the password is "xxxxx" in both.
// The password may hold any byte but a bad escape, '/', '?', '#' and '@'
// included.
Result<Proxy> parseProxy(std::string_view uri);

inline constexpr unsigned char kSocksVersion = 5;
inline constexpr unsigned char kNoAuthentication = 0;
inline constexpr unsigned char kUserPassword = 2;
inline constexpr unsigned char kNoAcceptableMethod = 0xFF;
inline constexpr unsigned char kSocksIPv4 = 1, kSocksDomain = 3, kSocksIPv6 = 4;

// The methods offered: no authentication, and RFC 1929's when the proxy has
// credentials.
std::string socksGreeting(const Proxy& proxy);
// RFC 1929's request: version 1, the user name and the password.
std::string socksAuthRequest(const Proxy& proxy);
// The CONNECT request for an address: its type, its bytes, the port.
std::string socksConnectRequest(const Address& a);
// The CONNECT request for a name the proxy resolves.
Result<std::string> socksConnectRequest(const Proxy& proxy,
                                        const Target& target);
// The meaning of a reply code that is not success (RFC 1928, section 6).
std::string socksReplyReason(unsigned char code);
// "<label>: <reason>"
Error proxyError(const Proxy& proxy, std::string_view reason,
                 ErrorKind kind = ErrorKind::Proxy);

}  // namespace gopher::detail
