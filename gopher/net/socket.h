// What the name lookup and the TCP layer both speak: the clock of every
// wait, a socket descriptor that closes itself, a socket address, and the
// kind of a failed system call.
#pragma once

#include <errno.h>       // the errno values of kindOf
#include <sys/socket.h>  // sockaddr, sockaddr_storage, socklen_t
#include <unistd.h>      // close

#include <chrono>  // std::chrono::steady_clock

#include "gopher/result.h"  // ErrorKind

namespace gopher::detail {

using Clock = std::chrono::steady_clock;

// A socket descriptor that closes itself.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) noexcept : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.release();
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const noexcept { return fd_; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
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

// The kind an errno gives a failure: refused, unreachable, out of
// descriptors or memory, or `otherwise`.
inline ErrorKind kindOf(int err, ErrorKind otherwise) {
  switch (err) {
    case ECONNREFUSED:
      return ErrorKind::Refused;
    case EHOSTUNREACH:
      return ErrorKind::HostUnreachable;
    case ENETUNREACH:
      return ErrorKind::NetworkUnreachable;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case EADDRNOTAVAIL:
      return ErrorKind::Limit;
    case ENOMEM:
      return ErrorKind::OutOfMemory;
    default:
      return otherwise;
  }
}

}  // namespace gopher::detail
