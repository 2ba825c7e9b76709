// The TCP layer: the checks of an address, and the connected link that
// every fetch reads and writes through, whichever face drives it. Messages
// take the forms
//   dial tcp 127.0.0.1:1: connect: connection refused
//   dial tcp: lookup no-such-host.invalid: <resolver's reason>
//   dial tcp: address 65536: invalid port
//   read tcp 127.0.0.1:40000->127.0.0.1:7070: connection reset by peer
//   write tcp 127.0.0.1:40000->127.0.0.1:7070: broken pipe
// and, once a stop is requested, "operation canceled" for every wait.
#pragma once

#include <sys/socket.h>  // sockaddr

#include <cstddef>      // std::size_t
#include <cstdint>      // std::int64_t
#include <memory>       // std::unique_ptr
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "gopher/net/socket.h"  // Socket, Address, Clock
#include "gopher/result.h"

namespace gopher::detail {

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

// Host and port once they have passed the checks of an address.
struct Target {
  std::string name;  // to resolve: the host without brackets
  int port = 0;
};

// Checks host and port as a fetch does. A host with a ':' is an IPv6 literal,
// in brackets or not.
Result<Target> checkAddress(std::string_view host, std::int64_t port);

// The address of an IP literal, or the unspecified address for no host at
// all (it reaches the local machine); nullopt for a name.
std::optional<Address> literalAddress(const Target& target);

// "host:port", a host with a ':' in brackets unless it has them already.
std::string addressText(std::string_view host, std::int64_t port);
// "127.0.0.1:70", "[::1]:70".
std::string formatAddress(const sockaddr* sa);

}  // namespace gopher::detail
