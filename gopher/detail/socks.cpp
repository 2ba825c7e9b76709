/*
 * Opens a connection to a server by way of a SOCKS5 proxy. parseProxy turns a URI into a Proxy,
 * whose label starts the error messages made here. dialThrough then chooses between sending the
 * proxy a name and sending it addresses resolved here, and has the request bytes built before
 * connectOnce dials. Each attempt uses a fresh connection, while a single deadline, fixed at the
 * start, spans them all. The replied flag carries back whether the proxy itself refused, which
 * decides if another address is tried.
 */
#include "gopher/detail/socks.h"

#include <netinet/in.h>  // sockaddr_in, sockaddr_in6

#include <cstring>  // std::memcpy
#include <vector>   // std::vector

#include "gopher/detail/concat.h"
#include "gopher/detail/number.h"
#include "gopher/detail/quote.h"
#include "gopher/detail/uri.h"

namespace gopher::detail {

namespace {

constexpr char kVersion = 5;
constexpr char kNoAuthentication = 0;
// Unsigned to match the answer buffer: held in a signed char it would be -1 and never equal a
// received 255.
constexpr unsigned char kNoAcceptableMethod = 0xFF;
constexpr char kConnect = 1;
constexpr unsigned char kIPv4 = 1, kDomain = 3, kIPv6 = 4;

// The meaning of a reply code that is not success (RFC 1928, section 6).
std::string replyReason(unsigned char code) {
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
  // The code is the index, so the order of the table matters: 5 gives "connection refused", and 9,
  // one past the end, gives "unknown reply code 9".
  if (code < std::size(kReasons)) return std::string(kReasons[code]);
  std::string out = "unknown reply code ";
  appendInteger(out, code);
  return out;
}

Error proxyError(const Proxy& proxy, std::string_view reason) {
  return Error(concat({proxy.label, ": ", reason}));
}

// The CONNECT request for an address: its type, its bytes, the port.
std::string connectRequest(const Address& a) {
  std::string out = {kVersion, kConnect, 0};
  std::uint16_t port;
  // Any family other than AF_INET is read as sockaddr_in6, so callers must pass only IPv4 or IPv6
  // addresses.
  if (a.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a.get());
    out += static_cast<char>(kIPv4);
    out.append(reinterpret_cast<const char*>(&in->sin_addr), 4);
    port = in->sin_port;
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.get());
    out += static_cast<char>(kIPv6);
    out.append(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
    port = in6->sin6_port;
  }
  out.append(reinterpret_cast<const char*>(&port), 2);  // network order
  return out;
}

// The CONNECT request for a name the proxy resolves.
Result<std::string> connectRequest(const Proxy& proxy, const Target& target) {
  // The length travels in one byte: 256 would wrap to 0 and the proxy would take the name's first
  // bytes for the port.
  if (target.name.size() > 255)
    return proxyError(proxy, concat({"host name ", quote(target.name),
                                     " is longer than 255 bytes"}));
  std::string out = {kVersion, kConnect, 0, static_cast<char>(kDomain),
                     static_cast<char>(target.name.size())};
  out += target.name;
  // Unlike sin_port, this port is a plain number, so the high byte is written first by hand: 443
  // goes out as 1, then 187.
  out += static_cast<char>(target.port >> 8);
  out += static_cast<char>(target.port & 0xFF);
  return out;
}

// Reads exactly n bytes of the proxy's answer.
Result<void> readFull(Conn& conn, const Proxy& proxy, unsigned char* buf,
                      std::size_t n) {
  // One Read may return only part of what was asked for, so the loop advances until n bytes are
  // in.
  while (n > 0) {
    auto got = conn.Read(reinterpret_cast<char*>(buf), n);
    if (!got) return std::move(got).error();
    if (*got == 0)
      return proxyError(proxy, "connection closed before its reply");
    buf += *got;
    n -= *got;
  }
  return {};
}

// One connection to the proxy, greeted and asked to connect with `request`.
// `replied` tells a failure the proxy reports from one on the way to it.
Result<Conn> connectOnce(const Proxy& proxy, std::string_view request,
                         const DialOptions& options,
                         std::optional<Clock::time_point> deadline,
                         bool& replied) {
  DialOptions toProxy = options;
  toProxy.label = proxy.label;
  if (deadline) {
    // Rounding up keeps a remainder such as 0.3 ms as 1 ms; truncated to 0 it would count as
    // expired.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return proxyError(proxy, "i/o timeout");
    toProxy.connectTimeout = left;
  }
  auto conn = dial(proxy.host, proxy.port, toProxy);
  if (!conn) return std::move(conn).error();
  // Takes the same absolute deadline, so time spent dialing is not granted again to the handshake.
  conn->handshake(proxy.label, deadline);

  constexpr char kGreeting[] = {kVersion, 1, kNoAuthentication};
  if (auto sent = conn->writeAll({kGreeting, sizeof kGreeting}); !sent)
    return std::move(sent).error();
  unsigned char answer[2 + 255 + 2];  // the longest bound address and port
  if (auto got = readFull(*conn, proxy, answer, 2); !got)
    return std::move(got).error();
  if (answer[0] != kVersion) return proxyError(proxy, "not a socks5 server");
  if (answer[1] == kNoAcceptableMethod)
    return proxyError(proxy, "no acceptable authentication method");
  if (answer[1] != kNoAuthentication) {
    std::string reason = "unexpected authentication method ";
    appendInteger(reason, answer[1]);
    return proxyError(proxy, reason);
  }

  if (auto sent = conn->writeAll(request); !sent)
    return std::move(sent).error();
  if (auto got = readFull(*conn, proxy, answer, 4); !got)
    return std::move(got).error();
  if (answer[0] != kVersion) return proxyError(proxy, "not a socks5 server");
  if (answer[1] != 0) {
    // Set for a refusing reply code alone; every other failure leaves it false, which stops
    // dialThrough from trying further addresses.
    replied = true;
    return proxyError(proxy, replyReason(answer[1]));
  }
  // The address the proxy connected from, which nothing here needs.
  std::size_t bound;
  // The bound address must still be read off, or its bytes would reach the caller as the server's
  // first data.
  switch (answer[3]) {
    case kIPv4:
      bound = 4;
      break;
    case kIPv6:
      bound = 16;
      break;
    case kDomain:
      // Overwrites the start of the buffer with the name's length, which is fine as the four
      // header bytes have been used by now.
      if (auto got = readFull(*conn, proxy, answer, 1); !got)
        return std::move(got).error();
      bound = answer[0];
      break;
    default: {
      std::string reason = "unexpected address type ";
      appendInteger(reason, answer[3]);
      return proxyError(proxy, reason);
    }
  }
  // The 2 is the port: 6 bytes for IPv4, and at most 257 for a name, which fits the buffer.
  if (auto got = readFull(*conn, proxy, answer, bound + 2); !got)
    return std::move(got).error();
  conn->handshakeDone();
  return conn;
}

}  // namespace

Result<Proxy> parseProxy(std::string_view uri) {
  auto fail = [&](std::string_view reason) {
    return Error(concat({"proxy ", quote(uri), ": ", reason}));
  };
  auto parsed = parseUri(uri);
  if (!parsed) return Error(concat({"proxy: ", parsed.error().message()}));
  Proxy proxy;
  if (parsed->scheme == "socks5h")
    proxy.remoteLookup = true;
  else if (parsed->scheme != "socks5")
    return fail("scheme is not socks5 or socks5h");
  if (parsed->host.empty()) return fail("no host");
  // The parser drops user information; credentials would go unused.
  const std::string_view authority = uri.substr(uri.find("//") + 2);
  // Only the part before the first slash, question mark or hash is searched, so an @ in a path is
  // refused as a path instead.
  if (authority.substr(0, authority.find_first_of("/?#")).find('@') !=
      std::string_view::npos)
    return fail("user information is not supported");
  if (parsed->port) {
    auto port = parseInteger(*parsed->port, 64);
    if (!port || *port < 1 || *port > 65535) return fail("invalid port");
    proxy.port = *port;
  }
  if (!(parsed->path.empty() || parsed->path == "/") ||
      !parsed->rawQuery.empty())
    return fail("a proxy takes no path or query");
  proxy.host = std::move(parsed->host);
  // Built from proxy.host because parsed->host has just been moved from.
  proxy.label = concat({"socks5 proxy ", addressText(proxy.host, proxy.port)});
  return proxy;
}

Result<Conn> dialThrough(const Proxy& proxy, std::string_view host,
                         std::int64_t port, const DialOptions& options) {
  auto target = checkAddress(host, port);
  if (!target) return std::move(target).error();
  std::optional<Clock::time_point> deadline;
  // Fixed before the lookup, so time spent resolving also counts against the attempts.
  if (options.connectTimeout) deadline = Clock::now() + *options.connectTimeout;
  bool replied = false;
  // IP literals and an empty name take the address route below even for socks5h.
  if (proxy.remoteLookup && !target->name.empty() && !literalAddress(*target)) {
    auto request = connectRequest(proxy, *target);
    if (!request) return std::move(request).error();
    return connectOnce(proxy, *request, options, deadline, replied);
  }
  auto addresses = resolve(*target, options);
  if (!addresses) return std::move(addresses).error();
  std::optional<Error> first;
  for (const Address& a : *addresses) {
    replied = false;
    auto conn =
        connectOnce(proxy, connectRequest(a), options, deadline, replied);
    // Success ends the loop, and so does a failure on the way to the proxy: if the first address
    // is refused and the second times out, the time-out is returned.
    if (conn || !replied) return conn;
    if (!first) first = std::move(conn).error();
  }
  // Reached when the proxy refused every address; the first refusal is reported. This relies on
  // resolve() yielding at least one address when it succeeds.
  return std::move(*first);
}

}  // namespace gopher::detail
