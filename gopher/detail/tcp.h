// The TCP client: resolve, connect (both address families raced), write a
// whole buffer, read until the peer closes. Messages take the forms
//   dial tcp 127.0.0.1:1: connect: connection refused
//   dial tcp: lookup no-such-host.invalid: <resolver's reason>
//   dial tcp: address 65536: invalid port
//   read tcp 127.0.0.1:40000->127.0.0.1:7070: connection reset by peer
//   write tcp 127.0.0.1:40000->127.0.0.1:7070: broken pipe
#pragma once

#include <chrono>       // std::chrono::milliseconds
#include <cstddef>      // std::size_t
#include <cstdint>      // std::int64_t
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "gopher/result.h"
#include "gopher/source.h"

namespace gopher::detail {

// A connection to read from and write to: plain TCP, or TLS over it.
class Transport : public Source {
 public:
  // Sends every byte or fails; never raises SIGPIPE.
  virtual Result<void> writeAll(std::string_view data) = 0;
};

// No time-out unless one is set.
struct DialOptions {
  std::optional<std::chrono::milliseconds> connectTimeout;
  std::optional<std::chrono::milliseconds> idleTimeout;  // per read or write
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

// An open TCP connection.
class Conn final : public Transport {
 public:
  Conn(Socket socket, std::string local, std::string remote,
       std::optional<std::chrono::milliseconds> idleTimeout);

  Result<std::size_t> Read(char* buf, std::size_t n) override;
  Result<void> writeAll(std::string_view data) override;

  // Waits until the socket is ready for `events` (poll's), within the idle
  // time-out; false when it strikes.
  bool await(short events) const;
  // "<op> tcp <local>-><remote>: <reason>"
  Error failure(std::string_view op, std::string_view reason) const;

  int fd() const noexcept { return socket_.get(); }
  const std::string& localAddress() const noexcept { return local_; }
  const std::string& remoteAddress() const noexcept { return remote_; }

 private:
  Socket socket_;
  std::string local_, remote_;
  std::optional<std::chrono::milliseconds> idleTimeout_;
};

// Connects to host and port. A host with a ':' is an IPv6 literal, in
// brackets or not; messages write the address as "host:port", such a host
// in brackets. A name with several addresses is tried address by address
// within the first address's family, with the other family started
// alongside after 300 ms, or at once when the first has failed; the first
// connection made wins.
Result<Conn> dial(std::string_view host, std::int64_t port,
                  const DialOptions& options = {});

// Waits until fd is ready for poll's `events`, at most `timeout` when one is
// set; false when it strikes.
bool await(int fd, short events,
           std::optional<std::chrono::milliseconds> timeout);

// An OS error number as a lower-case reason: "connection refused".
std::string errnoReason(int err);

}  // namespace gopher::detail
