/*
 * Counts replies and failed fetches, and serves the counts as Prometheus text on a small HTTP
 * listener. The gateway adds to Metrics as replies go out and fetches fail; render() turns the
 * totals, and the gauges read at that moment, into text. The listener makes one Exchange for each
 * connection, which reads a request, answers it and ends. Listener and exchanges hold only a
 * reference to Metrics, which must outlive their handlers. The counts have no lock, so adding and
 * rendering belong on the same thread.
 */
#include "metrics.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <string_view>  // std::string_view

#include "listen_socket.h"

namespace gateway {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Prometheus's label values for the library's kinds.
const char* kindLabel(gopher::ErrorKind kind) {
  using gopher::ErrorKind;
  // There is no default case, so a compiler that warns about unhandled enumerators will point at a
  // kind added later.
  switch (kind) {
    case ErrorKind::Invalid:
      return "invalid";
    case ErrorKind::NotFound:
      return "not_found";
    case ErrorKind::Lookup:
      return "lookup";
    case ErrorKind::Refused:
      return "refused";
    case ErrorKind::HostUnreachable:
      return "host_unreachable";
    case ErrorKind::NetworkUnreachable:
      return "network_unreachable";
    case ErrorKind::TimedOut:
      return "timed_out";
    case ErrorKind::Canceled:
      return "canceled";
    case ErrorKind::Denied:
      return "denied";
    case ErrorKind::TLS:
      return "tls";
    case ErrorKind::Proxy:
      return "proxy";
    case ErrorKind::ProxyReply:
      return "proxy_reply";
    case ErrorKind::Protocol:
      return "protocol";
    case ErrorKind::IO:
      return "io";
    case ErrorKind::Limit:
      return "limit";
    case ErrorKind::OutOfMemory:
      return "out_of_memory";
    case ErrorKind::Other:
      return "other";
  }
  // Reached for a value that has no enumerator, which render()'s cast from an array index could
  // produce.
  return "other";
}

// One request and its reply. Nothing but the pending handler owns the object: each holds a
// shared_ptr, so when a read fails or the write is done the last owner goes and the socket closes
// with it.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(tcp::socket socket, const Metrics& metrics)
      : stream_(std::move(socket)), metrics_(metrics) {}
  void start() {
    // Set once and not renewed, so reading and writing share these ten seconds. A client that
    // connects and sends nothing is dropped when they are over.
    stream_.expires_after(std::chrono::seconds(10));
    bhttp::async_read(
        stream_, buffer_, request_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) {
          // Any read error, the timeout included, ends the exchange without a reply. A request
          // with a body is such an error, since empty_body takes none.
          if (!ec) self->answer();
        });
  }

 private:
  void answer() {
    const std::string_view target = request_.target();
    reply_.version(11);
    // Each connection carries one request, and the reply tells the client so.
    reply_.keep_alive(false);
    reply_.set(bhttp::field::cache_control, "no-store");
    if (request_.method() != bhttp::verb::get &&
        request_.method() != bhttp::verb::head) {
      reply_.result(bhttp::status::method_not_allowed);
      reply_.body() = "GET or HEAD\n";
    } else if (target == "/health") {
      reply_.result(bhttp::status::ok);
      reply_.body() = "ok\n";
    } else if (target == "/metrics") {
      reply_.result(bhttp::status::ok);
      reply_.set(bhttp::field::content_type,
                 "text/plain; version=0.0.4; charset=utf-8");
      reply_.body() = metrics_.render();
    } else {
      // The target is compared whole, query included, so /metrics?a=1 ends here too.
      reply_.result(bhttp::status::not_found);
      reply_.body() = "/health or /metrics\n";
    }
    // Only /metrics has set a type by now, with the format's version in it.
    if (!reply_.count(bhttp::field::content_type))
      reply_.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    // Sets Content-Length from the body, so it has to follow the last change to the body.
    reply_.prepare_payload();
    // async_write() refers to the reply without copying it, which is why the reply is a member
    // kept alive by self.
    bhttp::async_write(
        stream_, reply_,
        [self = shared_from_this()](beast::error_code, std::size_t) {
          beast::error_code ignored;
          self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        });
  }

  beast::tcp_stream stream_;
  // The cap bounds the input held for one client; a read that would need more fails.
  beast::flat_buffer buffer_{8192};
  bhttp::request<bhttp::empty_body> request_;
  bhttp::response<bhttp::string_body> reply_;
  const Metrics& metrics_;
};

class MetricsServerImpl final : public MetricsServer {
 public:
  MetricsServerImpl(net::io_context& loop, const Metrics& metrics)
      : loop_(loop), acceptor_(loop), metrics_(metrics) {}
  gopher::Result<void> listen(const std::string& address) {
    if (auto ok = openListenSocket(acceptor_, address); !ok) return ok;
    accept();
    return {};
  }
  // Tells which port the system chose when the address asked for port 0. Once the acceptor is
  // closed the error is dropped and the result is 0.
  unsigned short port() const override {
    beast::error_code ec;
    return acceptor_.local_endpoint(ec).port();
  }
  void close() override {
    beast::error_code ec;
    acceptor_.close(ec);
  }

 private:
  // Keeps one accept pending, each handler starting the next. The handler holds a bare this, so
  // after close() the loop must run the cancelled accept before the object is destroyed, as main's
  // poll() does.
  void accept() {
    acceptor_.async_accept(loop_, [this](beast::error_code ec, tcp::socket s) {
      // close() leads here: the cancelled accept finds the acceptor closed and does not start
      // another.
      if (!acceptor_.is_open()) return;
      if (!ec) std::make_shared<Exchange>(std::move(s), metrics_)->start();
      accept();
    });
  }

  net::io_context& loop_;
  tcp::acceptor acceptor_;
  const Metrics& metrics_;
};

}  // namespace

void Metrics::replied(int status, std::uint64_t bytes) {
  // A status seen for the first time starts from 0 in the map.
  ++byStatus_[status];
  bytes_ += bytes;
}

void Metrics::upstreamError(gopher::ErrorKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  // The array has 32 places; a kind numbered 32 or more is not counted rather than written past
  // the end.
  if (i < errors_.size()) ++errors_[i];
}

std::string Metrics::render() const {
  std::string o;
  o += "# HELP gopher_http_replies_total Replies to browsers, by status.\n"
       "# TYPE gopher_http_replies_total counter\n";
  // A status has a line once it has been sent. Two replies of 200 and one of 503 give two lines,
  // with 2 and 1, in the map's order.
  for (const auto& [status, n] : byStatus_)
    o += "gopher_http_replies_total{status=\"" + std::to_string(status) +
         "\"} " + std::to_string(n) + "\n";
  o += "# HELP gopher_http_sent_bytes_total Bytes of reply bodies that left "
       "the gateway.\n"
       "# TYPE gopher_http_sent_bytes_total counter\n"
       "gopher_http_sent_bytes_total " +
       std::to_string(bytes_) + "\n";
  // A gauge nobody has set reads as 0; calling an empty std::function would throw.
  const auto gauge = [&o](std::string_view name, std::string_view help,
                          const std::function<std::size_t()>& read) {
    o.append("# HELP ").append(name).append(" ").append(help).append("\n");
    o.append("# TYPE ").append(name).append(" gauge\n");
    o.append(name).append(" ").append(std::to_string(read ? read() : 0));
    o += '\n';
  };
  // The listener reports active minus waiting here, so 10 fetches of which 3 wait show as 7 in
  // flight and 3 waiting.
  gauge("gopher_http_fetches_in_flight", "Upstream fetches running now.",
        fetchesInFlight);
  gauge("gopher_http_fetches_waiting",
        "Upstream fetches waiting for room under -max-fetches or "
        "-max-fetches-per-server.",
        fetchesWaiting);
  gauge("gopher_http_connections", "Browser connections open now.",
        connections);
  o += "# HELP gopher_http_upstream_errors_total Failed upstream fetches, by "
       "kind.\n"
       "# TYPE gopher_http_upstream_errors_total counter\n";
  // Kinds that never failed are left out, so a label first appears with its first error.
  for (std::size_t i = 0; i < errors_.size(); ++i)
    if (errors_[i] != 0)
      o += std::string("gopher_http_upstream_errors_total{kind=\"") +
           kindLabel(static_cast<gopher::ErrorKind>(i)) + "\"} " +
           std::to_string(errors_[i]) + "\n";
  return o;
}

gopher::Result<std::unique_ptr<MetricsServer>> MetricsServer::Listen(
    net::io_context& loop, const std::string& address, const Metrics& metrics) {
  auto server = std::make_unique<MetricsServerImpl>(loop, metrics);
  if (auto ok = server->listen(address); !ok) return std::move(ok).error();
  return std::unique_ptr<MetricsServer>(std::move(server));
}

}  // namespace gateway
