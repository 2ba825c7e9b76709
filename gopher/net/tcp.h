// The TCP layer: addresses, name lookup, and the connected link that every
// fetch reads and writes through, blocking or not. Messages take the forms
//   dial tcp 127.0.0.1:1: connect: connection refused
//   dial tcp: lookup no-such-host.invalid: <resolver's reason>
//   dial tcp: address 65536: invalid port
//   read tcp 127.0.0.1:40000->127.0.0.1:7070: connection reset by peer
//   write tcp 127.0.0.1:40000->127.0.0.1:7070: broken pipe
// and, once a stop is requested, "operation canceled" for every wait.
#pragma once

#include <sys/socket.h>  // sockaddr_storage, socklen_t

#include <chrono>       // std::chrono::milliseconds, steady_clock
#include <cstddef>      // std::size_t
#include <cstdint>      // std::int64_t
#include <memory>       // std::shared_ptr, std::unique_ptr
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "gopher/base/cancel.h"
#include "gopher/result.h"
#include "gopher/source.h"

namespace gopher::detail {

using Clock = std::chrono::steady_clock;

// A connection to read from and write to: plain TCP, or TLS over it.
class Transport : public Source {
 public:
  // Sends every byte or fails; never raises SIGPIPE.
  virtual Result<void> writeAll(std::string_view data) = 0;
};

// What dial's blocking lookups and messages need. No stop without a Cancel.
struct DialOptions {
  std::optional<std::chrono::milliseconds> connectTimeout;
  std::optional<std::chrono::milliseconds> idleTimeout;  // per read or write
  std::shared_ptr<Cancel> cancel;  // the connection keeps it
  // What the dial's messages call the connection in place of "dial tcp
  // <address>": "socks5 proxy 127.0.0.1:1080" gives
  //   socks5 proxy 127.0.0.1:1080: connect: connection refused
  std::string label;
};

// A socket descriptor that closes itself.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) noexcept : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int get() const noexcept { return fd_; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// How a wait for a descriptor ended.
enum class Wait { ready, timedOut, canceled };

// Waits until fd is ready for poll's `events`, until `deadline` when one is
// set, or until a stop is requested when `cancel` is given.
Wait await(int fd, short events, std::optional<Clock::time_point> deadline,
           const Cancel* cancel);

// What one non-blocking step of I/O gave.
struct Io {
  enum Status { done, wantRead, wantWrite, closed, failed };
  Status status = done;
  std::size_t n = 0;  // bytes moved, for done
};

class Link;

// The TLS session of a link, made by the handshake in tls.h.
class TlsLayer {
 public:
  virtual ~TlsLayer() = default;  // says goodbye when the socket takes it
  virtual Io read(const Link& link, char* buf, std::size_t n,
                  Error& failure) = 0;
  virtual Io write(const Link& link, std::string_view data, Error& failure) = 0;
  // Whether bytes already read from the socket wait in the session: no
  // readiness of the socket will announce them.
  virtual bool buffered() const noexcept = 0;
};

// The kind an errno gives a failure: refused, unreachable, out of
// descriptors or memory, or `otherwise`.
ErrorKind kindOf(int err, ErrorKind otherwise);

// A connected socket, with TLS over it once the handshake is done, and the
// text of both its ends for messages. Its steps never block.
class Link {
 public:
  Link() = default;
  Link(Socket socket, std::string local, std::string remote);

  int fd() const noexcept { return socket_.get(); }
  const std::string& localAddress() const noexcept { return local_; }
  const std::string& remoteAddress() const noexcept { return remote_; }
  bool secure() const noexcept { return tls_ != nullptr; }
  // Reply bytes that wait in the TLS session rather than in the socket.
  bool buffered() const noexcept { return tls_ && tls_->buffered(); }
  void secure(std::unique_ptr<TlsLayer> tls) { tls_ = std::move(tls); }

  // One recv or SSL_read; a failure leaves its message in `failure`.
  Io read(char* buf, std::size_t n, Error& failure);
  // One send or SSL_write of as much as the socket takes.
  Io write(std::string_view data, Error& failure);

  // While a proxy is greeted, messages read "<label>: <op>: <reason>";
  // an empty label goes back to the usual.
  void label(std::string label) { label_ = std::move(label); }
  // "<op> tcp <local>-><remote>: <reason>" (or "<label>: <op>: <reason>").
  Error failure(std::string_view op, std::string_view reason, ErrorKind kind,
                int err = 0) const;
  // A wait for the link that ran out: the idle time-out ("read tcp ...: i/o
  // timeout", "read tls ..." over TLS) or the fetch's deadline ("...:
  // deadline exceeded").
  Error timedOut(std::string_view op, bool deadline) const;
  // Closes the socket (a stop), without TLS's goodbye.
  void close() noexcept;

 private:
  std::unique_ptr<TlsLayer> tls_;  // before the socket: its goodbye uses it
  Socket socket_;
  std::string local_, remote_, label_;
};

// A blocking connection over a link: each read or write makes its system
// call first and waits in poll only when it would block, within the idle
// time-out and the deadline, or until a stop.
class Conn final : public Transport {
 public:
  Conn(Link link, std::optional<std::chrono::milliseconds> idleTimeout,
       std::optional<Clock::time_point> deadline,
       std::shared_ptr<Cancel> cancel);
  Conn(Conn&&) noexcept = default;
  ~Conn() override;

  Result<std::size_t> Read(char* buf, std::size_t n) override;
  Result<void> writeAll(std::string_view data) override;

  int fd() const noexcept { return link_.fd(); }
  const std::string& localAddress() const noexcept {
    return link_.localAddress();
  }
  const std::string& remoteAddress() const noexcept {
    return link_.remoteAddress();
  }

 private:
  // Waits as the step asked; an error when the wait ends otherwise.
  std::optional<Error> wait(Io::Status want, std::string_view op);

  Link link_;
  std::optional<std::chrono::milliseconds> idleTimeout_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<Cancel> cancel_;
};

// An IPv4 or IPv6 socket address.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const {
    return reinterpret_cast<const sockaddr*>(&storage);
  }
};

// Host and port once they have passed the checks of an address.
struct Target {
  std::string name;  // to resolve: the host without brackets
  int port = 0;
};

// Checks host and port as dial does. A host with a ':' is an IPv6 literal,
// in brackets or not.
Result<Target> checkAddress(std::string_view host, std::int64_t port);

// The address of an IP literal; nullopt for a name.
std::optional<Address> literalAddress(const Target& target);

// The addresses of a name, or of a literal, in the resolver's order, with
// the dial's messages ("dial tcp: lookup <name>: <reason>", or under the
// options' label). The lookup (detail/resolve.h) ends at the connect
// time-out, and at once on a stop.
Result<std::vector<Address>> resolve(const Target& target,
                                     const DialOptions& options);

// Connects to host and port, blocking, as a fetch does (fetch.h's machine
// underneath); messages write the address as "host:port", an IPv6 host in
// brackets. A name with several addresses is tried address by address
// within the first address's family, with the other family started
// alongside after 300 ms, or at once when the first has failed; the first
// connection made wins.
Result<Conn> dial(std::string_view host, std::int64_t port,
                  const DialOptions& options = {});

// "host:port", a host with a ':' in brackets unless it has them already.
std::string addressText(std::string_view host, std::int64_t port);
// "127.0.0.1:70", "[::1]:70".
std::string formatAddress(const sockaddr* sa);

}  // namespace gopher::detail
