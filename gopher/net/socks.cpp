/*
 * Builds the bytes a client sends in a SOCKS5 handshake, and reads a proxy URI into the Proxy that
 * they and the error messages draw on. Nothing here touches a socket or keeps state. parseProxy
 * bounds the credentials that socksAuthRequest packs behind one-byte lengths, so a Proxy filled in
 * another way must keep those limits. Parsing and masking share findUserInfo's split, so the
 * password taken is the very part that messages hide.
 */
#include "gopher/net/socks.h"

#include <netinet/in.h>  // sockaddr_in, sockaddr_in6

#include <algorithm>  // std::min

#include "gopher/base/concat.h"
#include "gopher/text/number.h"
#include "gopher/text/quote.h"
#include "gopher/uri/parse.h"

namespace gopher::detail {

namespace {

constexpr unsigned char kConnect = 1;
constexpr unsigned char kAuthVersion = 1;

// A letter, then letters, digits, '+', '-' or '.'.
bool isScheme(std::string_view s) {
  const auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (s.empty() || !letter(s[0])) return false;
  for (char c : s)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' &&
        c != '.')
      return false;
  return true;
}

}  // namespace

std::string socksReplyReason(unsigned char code) {
  static constexpr std::string_view kReasons[] = {
      "succeeded",
      "general socks server failure",
      "connection not allowed by ruleset",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "ttl expired",
      "command not supported",
      "address type not supported",
  };
  // The code is the index, so the table's order carries the meaning: 5 gives "connection refused",
  // and 9 gives "unknown reply code 9".
  if (code < std::size(kReasons)) return std::string(kReasons[code]);
  std::string out = "unknown reply code ";
  appendInteger(out, code);
  return out;
}

Error proxyError(const Proxy& proxy, std::string_view reason, ErrorKind kind) {
  return Error(kind, concat({proxy.label, ": ", reason}));
}

std::string socksGreeting(const Proxy& proxy) {
  // The braces list single bytes, so a zero counts as part of the greeting: 5, 1, 0 here, and 5,
  // 2, 0, 2 with credentials.
  if (proxy.user.empty())
    return {static_cast<char>(kSocksVersion), 1,
            static_cast<char>(kNoAuthentication)};
  return {static_cast<char>(kSocksVersion), 2,
          static_cast<char>(kNoAuthentication),
          static_cast<char>(kUserPassword)};
}

std::string socksAuthRequest(const Proxy& proxy) {
  std::string out;
  out.reserve(3 + proxy.user.size() + proxy.password.size());
  out += static_cast<char>(kAuthVersion);
  // One byte holds the length, so 255 is the most it can state; parseProxy refuses a longer user
  // or password.
  out += static_cast<char>(proxy.user.size());
  out += proxy.user;
  out += static_cast<char>(proxy.password.size());
  out += proxy.password;
  return out;
}

std::string socksConnectRequest(const Address& a) {
  std::string out = {static_cast<char>(kSocksVersion),
                     static_cast<char>(kConnect), 0};
  std::uint16_t port;
  // Any family but AF_INET is read as IPv6, so callers must pass one of the two. The request takes
  // 10 bytes for IPv4 (4 + 4 + 2) and 22 for IPv6 (4 + 16 + 2).
  if (a.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a.get());
    out += static_cast<char>(kSocksIPv4);
    out.append(reinterpret_cast<const char*>(&in->sin_addr), 4);
    port = in->sin_port;
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.get());
    out += static_cast<char>(kSocksIPv6);
    out.append(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
    port = in6->sin6_port;
  }
  out.append(reinterpret_cast<const char*>(&port), 2);  // network order
  return out;
}

Result<std::string> socksConnectRequest(const Proxy& proxy,
                                        const Target& target) {
  // The length travels in one byte: 256 would go out as 0, and the name's bytes would be read as
  // the port.
  if (target.name.size() > 255)
    return proxyError(
        proxy,
        concat({"host name ", quote(target.name), " is longer than 255 bytes"}),
        ErrorKind::Invalid);
  std::string out = {
      static_cast<char>(kSocksVersion), static_cast<char>(kConnect), 0,
      static_cast<char>(kSocksDomain), static_cast<char>(target.name.size())};
  out += target.name;
  // Unlike a sockaddr's port, this one is in host order, so the high byte is put first by hand:
  // 8080 (0x1F90) goes as 0x1F, 0x90.
  out += static_cast<char>(target.port >> 8);
  out += static_cast<char>(target.port & 0xFF);
  return out;
}

UserInfo findUserInfo(std::string_view uri) {
  UserInfo info;
  info.end = uri.rfind('@');
  if (info.end == std::string_view::npos) return info;
  const std::size_t colon = uri.find(':');
  const std::size_t slashes =
      colon != std::string_view::npos && isScheme(uri.substr(0, colon))
          ? colon + 1
          : 0;
  // The second test keeps begin from passing end when the last '@' comes before the slashes, so
  // lengths taken from them cannot wrap.
  if (uri.substr(slashes, 2) == "//" && slashes + 2 <= info.end) {
    info.begin = slashes + 2;
    info.authority = true;
  }
  // A colon after the '@' belongs to the port and is not taken. Without "//" the search starts at
  // 0, so "socks5:u@h" is masked as "socks5:xxxxx@h".
  if (const std::size_t c = uri.find(':', info.begin); c < info.end)
    info.colon = c;
  return info;
}

std::string maskPassword(std::string_view uri) {
  const UserInfo info = findUserInfo(uri);
  if (info.colon == std::string_view::npos) return std::string(uri);
  return concat({uri.substr(0, info.colon + 1), "xxxxx", uri.substr(info.end)});
}

Result<Proxy> parseProxy(std::string_view uri) {
  // The password stays out of every message: they quote the URI with it
  // written as "xxxxx".
  const UserInfo info = findUserInfo(uri);
  const std::string shown = maskPassword(uri);
  const bool credentials = info.authority && info.end != std::string_view::npos;
  std::string_view user, password;
  if (credentials) {
    user = uri.substr(info.begin, std::min(info.colon, info.end) - info.begin);
    if (info.colon != std::string_view::npos)
      password = uri.substr(info.colon + 1, info.end - info.colon - 1);
  }
  const bool hasPassword = info.colon != std::string_view::npos;
  auto fail = [&](std::string_view reason) {
    return Error(ErrorKind::Invalid,
                 concat({"proxy ", quote(shown), ": ", reason}));
  };
  // The masked text is parsed because a '/', '?' or '#' in the real password would end the
  // authority early, and the parser's message might quote it.
  auto parsed = parseUri(shown);
  if (!parsed)
    return Error(ErrorKind::Invalid,
                 concat({"proxy: ", parsed.error().message()}));
  Proxy proxy;
  if (parsed->scheme == "socks5h")
    proxy.remoteLookup = true;
  else if (parsed->scheme != "socks5")
    return fail("scheme is not socks5 or socks5h");
  if (parsed->host.empty()) return fail("no host");
  if (credentials) {
    // Decoding comes after the split, so an escaped separator stays in its field: the user "a%3Ab"
    // becomes "a:b".
    auto decodedUser = percentDecode(user);
    auto decodedPassword = percentDecode(password);
    if (!decodedUser || !decodedPassword)
      return fail("invalid escape in user information");
    proxy.user = std::move(*decodedUser);
    proxy.password = std::move(*decodedPassword);
    // The limits count decoded bytes, as sent. An empty user would make socksGreeting offer no
    // authentication alone.
    if (proxy.user.empty() || proxy.user.size() > 255)
      return fail("user name must be 1 to 255 bytes");
    if (!hasPassword || proxy.password.empty() || proxy.password.size() > 255)
      return fail("password must be 1 to 255 bytes");
  }
  if (parsed->port) {
    auto port = parseInteger(*parsed->port, 64);
    if (!port || *port < 1 || *port > 65535) return fail("invalid port");
    proxy.port = *port;
  }
  if (!(parsed->path.empty() || parsed->path == "/") ||
      !parsed->rawQuery.empty())
    return fail("a proxy takes no path or query");
  proxy.host = std::move(parsed->host);
  // Built last, from the final host and port; without a port in the URI that is still 1080.
  proxy.label = concat({"socks5 proxy ", addressText(proxy.host, proxy.port)});
  return proxy;
}

}  // namespace gopher::detail
