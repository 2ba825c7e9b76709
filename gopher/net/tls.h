// TLS over a TCP connection, as a client: TLS 1.2 or later, the server's
// certificate verified against the system's trust store (OpenSSL's default
// paths, so SSL_CERT_FILE and SSL_CERT_DIR apply), the host name or IP
// literal checked against it, SNI sent for names. The client context of a
// trust store and the sessions to resume live in the fetch's context
// (context.h), made once and kept there. The handshake goes step
// by step on a non-blocking socket, so that a loop can drive it. Messages:
//   tls handshake with 127.0.0.1:7443: certificate verify failed: <why>
//   read tls 127.0.0.1:40000->127.0.0.1:7443: <reason>
#pragma once

#include <memory>       // std::unique_ptr
#include <string_view>  // std::string_view

#include "gopher/net/tcp.h"

namespace gopher::detail {
struct Shared;
}

namespace gopher::detail {

class TlsHandshake {
 public:
  // Prepares the handshake on link's socket as a client of `host` at
  // `port`, resuming the context's last session with that server if it
  // has one. Out of memory, OpenSSL's own setup included, it fails with
  // ErrorKind::OutOfMemory, and the next handshake tries again.
  static Result<std::unique_ptr<TlsHandshake>> begin(const Link& link,
                                                     std::string_view host,
                                                     std::int64_t port,
                                                     Shared& shared);
  virtual ~TlsHandshake() = default;

  // One SSL_connect: done (then secure the link with finish()), wantRead or
  // wantWrite, or failed with the message in `failure`.
  virtual Io step(const Link& link, Error& failure) = 0;
  // The session for the link, once step() said done.
  virtual std::unique_ptr<TlsLayer> finish() = 0;
};

// "tls handshake with <remote>: <reason>"
Error tlsHandshakeError(const Link& link, std::string_view reason,
                        ErrorKind kind, int err = 0);

}  // namespace gopher::detail
