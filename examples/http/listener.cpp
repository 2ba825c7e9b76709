// The listener: accepts in bursts, admits a connection under the limits
// (closing the longest idle ones to make room, or answering 503), and
// closes every session at the end.
#include "listener.h"

#include <vector>  // std::vector

#include "listen_socket.h"
#include "server.h"

namespace gateway {

gopher::Result<void> Listener::listen(const std::string& address) {
  if (auto ok = openListenSocket(acceptor_, address); !ok) return ok;
  accept();
  return {};
}

void Listener::close() {
  beast::error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
  // Held while they close: a close can let go of a session's last owner.
  std::vector<std::shared_ptr<Session>> open;
  for (Session* s : sessions_) open.push_back(s->shared_from_this());
  for (auto& s : open) s->close();
}

void Listener::accept() {
  acceptor_.async_accept(loop_, [this](beast::error_code ec, tcp::socket s) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors: wait for some to be given back.
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    admit(std::move(s));
    // A burst of connections is taken at once, not one a turn of the
    // loop, which would keep the last of a thousand waiting for seconds.
    for (int more = 0; more < 256; ++more) {
      tcp::socket next(loop_);
      acceptor_.accept(next, ec);
      if (ec) break;
      admit(std::move(next));
    }
    accept();
  });
}

void Listener::admit(tcp::socket s) {
  beast::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  const auto peer = s.remote_endpoint(ec);
  std::string client = ec ? "-" : peer.address().to_string();
  if (!ec && peer.address().is_v6() && peer.address().to_v6().is_v4_mapped())
    client =
        net::ip::make_address_v4(net::ip::v4_mapped, peer.address().to_v6())
            .to_string();
  // One host with a /64 has more addresses than any limit: it is counted
  // once.
  const auto address =
      ec ? std::nullopt
         : fromSockaddr(peer.data(), static_cast<socklen_t>(peer.size()));
  std::string key = address ? clientKey(*address) : client;
  bool proxy = false;
  for (const Cidr& range : config_.trustedProxies)
    proxy = proxy || (address && range.contains(*address));
  if (!clients_.admit(key, proxy)) {
    // Best effort, without waiting: the socket's buffer takes it. It goes
    // out with the headers of every other reply.
    static const std::string kBusy =
        "HTTP/1.1 503 Service Unavailable\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Content-Security-Policy: " +
        std::string(kPagePolicy) +
        "\r\nX-Content-Type-Options: nosniff\r\n"
        "Referrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n"
        "Content-Length: 20\r\nConnection: close\r\nRetry-After: 1\r\n\r\n"
        "too many connections";
    LogEntry e;
    e.client = client;
    e.status = 503;
    e.bytes = 20;
    logReply(e);
    s.non_blocking(true, ec);
    s.send(net::buffer(kBusy), 0, ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
    s.close(ec);
    return;
  }
  std::make_shared<Session>(*this, std::move(s), std::move(client),
                            std::move(key), proxy)
      ->start();
}

gopher::Result<std::unique_ptr<Server>> Server::Listen(
    net::io_context& loop, const std::string& address, Config config,
    Fetcher& fetcher, AccessLog& log) {
  auto server =
      std::make_unique<Listener>(loop, std::move(config), fetcher, log);
  if (auto ok = server->listen(address); !ok) return std::move(ok).error();
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace gateway
