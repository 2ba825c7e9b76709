// A listening socket on ADDRESS:PORT ("127.0.0.1:8070", "[::1]:8070"),
// ready for non-blocking accepts, or why not.
#pragma once

#include <gopher/gopher.h>

#include <boost/asio/ip/tcp.hpp>
#include <string>  // std::string

namespace gateway {

gopher::Result<void> openListenSocket(boost::asio::ip::tcp::acceptor& acceptor,
                                      const std::string& address);

}  // namespace gateway
