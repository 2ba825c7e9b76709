// Connecting through a SOCKS5 proxy (RFC 1928, without authentication),
// named by a URI:
//   socks5h://host[:port]  the proxy resolves the server's name, as onion
//                          services need
//   socks5://host[:port]   the name is resolved here and the proxy is sent
//                          an address; each address is tried in turn while
//                          the proxy's reply is a failure
// The port defaults to 1080; IP literals go as addresses either way, an
// IPv6 one in brackets in the URI. Failures on the way name the proxy by
// its host and port as the URI writes them:
//   socks5 proxy 127.0.0.1:1080: connect: connection refused
//   socks5 proxy 127.0.0.1:1080: read: i/o timeout
//   socks5 proxy 127.0.0.1:1080: host unreachable      (the reply's code)
// The connection handed back is the one to the proxy, and its later
// messages say so: the far end is the proxy's address, where the TCP
// connection goes ("read tcp 127.0.0.1:40000->127.0.0.1:1080: ..."), not
// the server behind it.
#pragma once

#include <cstdint>      // std::int64_t
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "gopher/detail/tcp.h"
#include "gopher/result.h"

namespace gopher::detail {

struct Proxy {
  std::string host;  // an IPv6 literal without brackets
  std::int64_t port = 1080;
  bool remoteLookup = false;  // socks5h
  std::string label;          // "socks5 proxy host:port", for messages
};

// Reads a proxy URI. Refusals read
//   proxy "<uri>": <reason>
// (a scheme that is neither socks5 nor socks5h, no host, user information,
// a port outside 1 to 65535, a path or a query), or "proxy: " and the URI
// parser's message.
Result<Proxy> parseProxy(std::string_view uri);

// Connects to host and port through the proxy: dials the proxy with the
// options (their connect time-out bounds the proxy's handshake too, and a
// stop ends any of it), greets it and asks it to connect. Errors about the
// address itself are dial's ("dial tcp: address 65536: invalid port").
Result<Conn> dialThrough(const Proxy& proxy, std::string_view host,
                         std::int64_t port, const DialOptions& options);

}  // namespace gopher::detail
