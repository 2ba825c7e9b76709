// The TCP client: resolve, connect (both address families raced), write a
// whole buffer, read until the peer closes. Messages take the forms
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
#include <memory>       // std::shared_ptr
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "gopher/detail/cancel.h"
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

// No time-out unless one is set; no stop without a Cancel.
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

// An open TCP connection, non-blocking underneath: a read or write makes
// its system call first and waits in poll only when it would block.
class Conn final : public Transport {
 public:
  Conn(Socket socket, std::string local, std::string remote,
       std::optional<std::chrono::milliseconds> idleTimeout,
       std::shared_ptr<Cancel> cancel);

  Result<std::size_t> Read(char* buf, std::size_t n) override;
  Result<void> writeAll(std::string_view data) override;

  // Waits until the socket is ready for `events`, within the idle time-out
  // (or the handshake's deadline, below), or until a stop.
  Wait await(short events) const;
  // The same until a deadline of the caller's, as a TLS handshake has.
  Wait await(short events, std::optional<Clock::time_point> deadline) const;

  // While a proxy is greeted, messages read "<label>: <op>: <reason>" and
  // every wait ends at `deadline` (the connect time-out) rather than after
  // the idle time-out; handshakeDone() goes back to the usual.
  void handshake(std::string label, std::optional<Clock::time_point> deadline);
  void handshakeDone();

  // "<op> tcp <local>-><remote>: <reason>"
  Error failure(std::string_view op, std::string_view reason) const;
  // Whether a stop has been requested for this connection's fetch.
  bool stopRequested() const noexcept {
    return cancel_ && cancel_->requested();
  }
  // Closes the connection for a stop, and gives the error of every call
  // from now on.
  Error stop();

  int fd() const noexcept { return socket_.get(); }
  const std::string& localAddress() const noexcept { return local_; }
  const std::string& remoteAddress() const noexcept { return remote_; }

 private:
  Socket socket_;
  std::string local_, remote_;
  std::optional<std::chrono::milliseconds> idleTimeout_;
  std::shared_ptr<Cancel> cancel_;
  std::string label_;  // set during a proxy's handshake
  std::optional<Clock::time_point> handshakeDeadline_;
  bool handshaking_ = false;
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

// Connects to host and port; messages write the address as "host:port",
// an IPv6 host in brackets. A name with several addresses is tried address
// by address within the first address's family, with the other family
// started alongside after 300 ms, or at once when the first has failed; the
// first connection made wins.
Result<Conn> dial(std::string_view host, std::int64_t port,
                  const DialOptions& options = {});

// "host:port", a host with a ':' in brackets unless it has them already.
std::string addressText(std::string_view host, std::int64_t port);
// "127.0.0.1:70", "[::1]:70".
std::string formatAddress(const sockaddr* sa);

// An OS error number as a lower-case reason: "connection refused".
std::string errnoReason(int err);

}  // namespace gopher::detail
