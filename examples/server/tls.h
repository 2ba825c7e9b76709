// gopher-serve's TLS mode (-tls-cert, -tls-key): one server context that
// every thread shares, so that a session ticket issued by one thread is
// taken by another, and a connection's handshake and records driven
// without blocking on the thread's epoll loop.
#pragma once

#include <sys/types.h>  // ssize_t

#include <cstddef>
#include <memory>
#include <string>

namespace serve {

// Whether this build speaks TLS; without it the flags are refused.
bool SupportsTls();

class TlsContext;

// One connection's TLS state. Its reads and writes keep the contract of
// recv(2) and send(2) on a non-blocking socket, so that the loop drives
// both kinds of connection alike: a byte count, 0 at the end of the
// stream, or -1 with errno EAGAIN when the socket must become ready (in
// either direction: the loop waits for both) and another errno when the
// connection has failed.
class TlsConn {
 public:
  TlsConn(const TlsContext& context, int fd);
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;
  ~TlsConn();

  // False when the connection could not be set up (out of memory).
  bool ok() const;
  // Goes on with the handshake: 1 once it is done, -1 with errno as above.
  int handshake();
  ssize_t read(char* buf, std::size_t n);
  ssize_t write(const char* data, std::size_t n);
  // Sends close_notify if the socket takes it at once; never waits.
  void close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The certificate chain and key that the server presents, with session
// resumption on both ways (tickets, and a cache of sessions by id).
class TlsContext {
 public:
  // Null, with `why` set ("cannot load certificate FILE: <reason>"), when
  // the files do not make a server's identity.
  static std::unique_ptr<TlsContext> Load(const std::string& certFile,
                                          const std::string& keyFile,
                                          std::string& why);
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext();

 private:
  friend class TlsConn;
  TlsContext() = default;
  void* ctx_ = nullptr;  // SSL_CTX, shared by every thread
};

}  // namespace serve
