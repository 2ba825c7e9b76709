/*
 * Parses a listen address and brings the caller's acceptor up on it, ready for non-blocking
 * accepts, or returns an error that names the address.
 */
#include "listen_socket.h"

#include <optional>  // std::optional

#include "../common/text.h"

namespace gateway {

namespace net = boost::asio;
using tcp = net::ip::tcp;

gopher::Result<void> openListenSocket(tcp::acceptor& acceptor,
                                      const std::string& address) {
  const gopher::Error bad(
      "listen " + gopher::Quote(address) +
      ": not ADDRESS:PORT, such as 127.0.0.1:8070 or [::1]:8070");
  std::string host, port;
  if (!address.empty() && address[0] == '[') {
    const std::size_t end = address.find(']');
    // compare sees an empty string when nothing follows the bracket, so "[::1]" without a port is
    // refused here.
    if (end == std::string::npos || address.compare(end + 1, 1, ":") != 0)
      return bad;
    host = address.substr(1, end - 1);
    port = address.substr(end + 2);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return bad;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  boost::system::error_code ec;
  // Takes numeric addresses only and looks up no names, so "localhost:8070" is refused as badly
  // formed.
  const auto ip = net::ip::make_address(host, ec);
  const std::optional<int> p = common::parsePort(port);
  if (ec || !p) return bad;
  const tcp::endpoint at(ip, static_cast<unsigned short>(*p));
  acceptor.open(at.protocol(), ec);
  // Must come before bind to have effect. Each step runs only if those before it succeeded, so
  // `ec` keeps the first failure for the message.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return gopher::Error("listen " + address + ": " + ec.message());
  return {};
}

}  // namespace gateway
