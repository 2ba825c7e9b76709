// TLS over a TCP connection, as a client: TLS 1.2 or later, the server's
// certificate verified against the system's trust store (OpenSSL's default
// paths, so SSL_CERT_FILE and SSL_CERT_DIR apply), the host name or IP
// literal checked against it, SNI sent for names. Messages:
//   tls handshake with 127.0.0.1:7443: certificate verify failed: <why>
//   read tls 127.0.0.1:40000->127.0.0.1:7443: <reason>
#pragma once

#include <chrono>       // std::chrono::milliseconds
#include <memory>       // std::unique_ptr
#include <optional>     // std::optional
#include <string_view>  // std::string_view

#include "gopher/detail/tcp.h"

namespace gopher::detail {

// Performs the handshake on conn as a client of `host`, within `timeout`
// when one is set. The connection's idle time-out carries over.
Result<std::unique_ptr<Transport>> startTls(
    Conn conn, std::string_view host,
    std::optional<std::chrono::milliseconds> timeout);

}  // namespace gopher::detail
