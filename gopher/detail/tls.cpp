#include "gopher/detail/tls.h"

#include <arpa/inet.h>  // inet_pton
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>  // POLLIN, POLLOUT

#include <climits>  // INT_MAX
#include <string>   // std::string

#include "gopher/detail/concat.h"

namespace gopher::detail {

namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The reason OpenSSL gives for the last failure on this thread.
std::string sslReason() {
  const unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

bool isIpLiteral(std::string_view host) {
  const std::string h(host.substr(0, host.find('%')));
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

class TlsConn final : public Transport {
 public:
  TlsConn(Conn conn, std::unique_ptr<SSL_CTX, CtxFree> ctx,
          std::unique_ptr<SSL, SslFree> ssl)
      : conn_(std::move(conn)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

  ~TlsConn() override {
    // Say goodbye if the socket takes it at once; never wait for it. A stop
    // has closed the socket already.
    if (conn_.fd() >= 0) SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (conn_.stopRequested()) return conn_.stop();
    for (;;) {
      ERR_clear_error();
      const int got = SSL_read(
          ssl_.get(), buf, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
      if (got > 0) return static_cast<std::size_t>(got);
      switch (SSL_get_error(ssl_.get(), got)) {
        case SSL_ERROR_ZERO_RETURN:
          return std::size_t{0};  // close_notify
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
          if (auto failed = wait(got, "read")) return std::move(*failed);
          continue;
        case SSL_ERROR_SYSCALL:
          if (errno == 0) return std::size_t{0};
          return conn_.failure("read", errnoReason(errno));
        default:
          return failure("read", sslReason());
      }
    }
  }

  Result<void> writeAll(std::string_view data) override {
    if (conn_.stopRequested()) return conn_.stop();
    while (!data.empty()) {
      ERR_clear_error();
      const int n = SSL_write(
          ssl_.get(), data.data(),
          static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)));
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      switch (SSL_get_error(ssl_.get(), n)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
          if (auto failed = wait(n, "write")) return std::move(*failed);
          continue;
        case SSL_ERROR_SYSCALL:
          return conn_.failure("write",
                               errnoReason(errno != 0 ? errno : EPIPE));
        default:
          return failure("write", sslReason());
      }
    }
    return {};
  }

 private:
  // Waits for the socket as OpenSSL asks after a call that returned rc;
  // the error to give when the wait ends otherwise.
  std::optional<Error> wait(int rc, std::string_view op) {
    const short events =
        SSL_get_error(ssl_.get(), rc) == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    switch (conn_.await(events)) {
      case Wait::ready:
        return std::nullopt;
      case Wait::timedOut:
        return failure(op, "i/o timeout");
      case Wait::canceled:
        break;
    }
    return conn_.stop();
  }

  Error failure(std::string_view op, std::string_view reason) const {
    return Error(concat({op, " tls ", conn_.localAddress(), "->",
                         conn_.remoteAddress(), ": ", reason}));
  }

  Conn conn_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace

Result<std::unique_ptr<Transport>> startTls(
    Conn conn, std::string_view host,
    std::optional<std::chrono::milliseconds> timeout) {
  auto fail = [&](std::string_view reason) {
    return Error(
        concat({"tls handshake with ", conn.remoteAddress(), ": ", reason}));
  };
  ERR_clear_error();
  // A context per connection, so that the trust store is read as the
  // environment (SSL_CERT_FILE, SSL_CERT_DIR) says at the time of the fetch.
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(sslReason());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A server that closes the TCP connection after its reply ends the reply.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
    return fail(sslReason());

  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), conn.fd()) != 1) return fail(sslReason());
  // An IPv6 literal may come in brackets, as a URI writes it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string name(host);
  if (isIpLiteral(host)) {
    const std::string ip = name.substr(0, name.find('%'));
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), ip.c_str()) !=
        1)
      return fail(sslReason());
  } else {
    if (SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1 ||
        SSL_set1_host(ssl.get(), name.c_str()) != 1)
      return fail(sslReason());
  }

  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  for (;;) {
    if (conn.stopRequested()) return conn.stop();
    ERR_clear_error();
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      switch (
          conn.await(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        case Wait::ready:
          continue;
        case Wait::timedOut:
          return fail("i/o timeout");
        case Wait::canceled:
          return conn.stop();
      }
    }
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK)
      return fail(concat({"certificate verify failed: ",
                          lowerFirst(X509_verify_cert_error_string(verify))}));
    if (err == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0)
      return fail(errno != 0 ? errnoReason(errno)
                             : "connection closed by peer");
    return fail(sslReason());
  }
  return std::unique_ptr<Transport>(
      new TlsConn(std::move(conn), std::move(ctx), std::move(ssl)));
}

}  // namespace gopher::detail
