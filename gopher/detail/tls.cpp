/*
 * Runs the client side of TLS through OpenSSL on a socket that the link owns. TlsHandshake::begin
 * prepares a context and a session without any network traffic; step() is then repeated until it
 * is done, and finish() moves both objects into a Session for reading and writing. Nothing here
 * waits: wantRead and wantWrite tell the caller what to wait for before making the same call
 * again. OpenSSL keeps its errors in a queue per thread, so each operation clears that queue first
 * and reads it right after a failure.
 */
#include "gopher/detail/tls.h"

#include <arpa/inet.h>  // inet_pton
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>  // send, MSG_NOSIGNAL

#include <cerrno>   // errno
#include <climits>  // INT_MAX
#include <string>   // std::string

#include "gopher/detail/concat.h"
#include "gopher/detail/messages.h"

namespace gopher::detail {

namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The reason OpenSSL gives for the last failure on this thread, and
// whether one of its allocations failed on the way: then the failure is the
// want of memory, whatever else its queue says.
struct SslFailure {
  const char* reason;  // OpenSSL's own static text
  bool outOfMemory;
};
SslFailure sslFailure() {
  // Peeked before the loop below empties the queue. The newest entry supplies the text, while the
  // loop looks at all of them for a failed allocation.
  const unsigned long last = ERR_peek_last_error();
  const char* reason = last != 0 ? ERR_reason_error_string(last) : nullptr;
  bool outOfMemory = false;
  for (unsigned long e; (e = ERR_get_error()) != 0;)
    if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) outOfMemory = true;
  return {reason != nullptr ? reason : "unknown error", outOfMemory};
}

Error outOfMemory() {
  // The detail:: prefix reaches the function that takes a message; without it the name would find
  // this one, which takes none.
  return detail::outOfMemory(messages::outOfMemorySpeakingTLS);
}

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a
// connection the server has closed; this one sends with MSG_NOSIGNAL and is
// otherwise the socket BIO.
int sendQuietly(BIO* bio, const char* data, int n) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  // A retry flag left from an earlier write would make OpenSSL report a real failure as a mere
  // wish to try again.
  BIO_clear_retry_flags(bio);
  const ssize_t sent =
      ::send(fd, data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
  // An interrupted send counts as a retry too, so it surfaces as wantWrite instead of an error.
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

const BIO_METHOD* quietSocket() {
  // Built once, on first use, and shared by all sessions. It is never freed, since live BIOs point
  // to it.
  static BIO_METHOD* const method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, sendQuietly);
    BIO_meth_set_read(m, BIO_meth_get_read(base));
    BIO_meth_set_puts(m, BIO_meth_get_puts(base));
    // The borrowed ctrl function is what makes BIO_set_fd and BIO_get_fd work on this BIO, and
    // sendQuietly relies on it to find the descriptor.
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

// Puts the socket under the session, through the quiet BIO.
bool attach(SSL* ssl, int fd) {
  const BIO_METHOD* method = quietSocket();
  if (method == nullptr) return false;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return false;
  // BIO_NOCLOSE leaves the descriptor to its owner, so freeing the session does not close it.
  // SSL_set_bio takes over the BIO for both directions, and it must not be freed here.
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl, bio, bio);
  return true;
}

bool isIpLiteral(std::string_view host) {
  // inet_pton does not accept a zone, so "fe80::1%eth0" is tested as "fe80::1".
  const std::string h(host.substr(0, host.find('%')));
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

class Session final : public TlsLayer {
 public:
  Session(std::unique_ptr<SSL_CTX, CtxFree> ctx,
          std::unique_ptr<SSL, SslFree> ssl)
      : ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

  ~Session() override {
    // Say goodbye if the socket takes it at once; never wait for it. A stop
    // has closed the socket already, and takes the session away first.
    SSL_shutdown(ssl_.get());
    // Drops whatever the shutdown left in the queue, so that it is not taken for the error of
    // another session on this thread.
    ERR_clear_error();
  }

  // Reading can answer wantWrite, and writing wantRead, because TLS has messages of its own to
  // exchange. The caller waits for the direction named and then repeats the same operation.
  // `failure` is set only when the result is Io::failed.
  Io read(const Link& link, char* buf, std::size_t n, Error& failure) override {
    ERR_clear_error();
    const int got = SSL_read(
        ssl_.get(), buf, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
    if (got > 0) return {Io::done, static_cast<std::size_t>(got)};
    switch (SSL_get_error(ssl_.get(), got)) {
      case SSL_ERROR_ZERO_RETURN:
        return {Io::closed, 0};  // close_notify
      case SSL_ERROR_WANT_READ:
        return {Io::wantRead, 0};
      case SSL_ERROR_WANT_WRITE:
        return {Io::wantWrite, 0};
      case SSL_ERROR_SYSCALL:
        if (errno == 0) return {Io::closed, 0};
        failure = link.failure("read", errnoReason(errno),
                               kindOf(errno, ErrorKind::IO), errno);
        return {Io::failed, 0};
      default:
        failure = this->failure(link, "read", sslFailure());
        return {Io::failed, 0};
    }
  }

  // After wantRead or wantWrite the call must be repeated with the same data at the same place,
  // since SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER is not turned on. Io::done may cover less than
  // `data` when that exceeds INT_MAX, so the caller has to go by the count.
  Io write(const Link& link, std::string_view data, Error& failure) override {
    ERR_clear_error();
    const int n = SSL_write(
        ssl_.get(), data.data(),
        static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)));
    if (n > 0) return {Io::done, static_cast<std::size_t>(n)};
    switch (SSL_get_error(ssl_.get(), n)) {
      case SSL_ERROR_WANT_READ:
        return {Io::wantRead, 0};
      case SSL_ERROR_WANT_WRITE:
        return {Io::wantWrite, 0};
      case SSL_ERROR_SYSCALL: {
        // A failure without an error number is reported as a broken pipe, so the message always
        // has a reason.
        const int err = errno != 0 ? errno : EPIPE;
        failure = link.failure("write", errnoReason(err),
                               kindOf(err, ErrorKind::IO), err);
        return {Io::failed, 0};
      }
      default:
        failure = this->failure(link, "write", sslFailure());
        return {Io::failed, 0};
    }
  }

  // These bytes have already left the socket and been decrypted, so poll cannot see them. A caller
  // that waits without asking here first could wait for data it already has.
  bool buffered() const noexcept override {
    return SSL_pending(ssl_.get()) > 0;
  }

 private:
  static Error failure(const Link& link, std::string_view op, SslFailure why) {
    if (why.outOfMemory) return outOfMemory();
    return Error(ErrorKind::TLS,
                 concat({op, " tls ", link.localAddress(), "->",
                         link.remoteAddress(), ": ", why.reason}));
  }

  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

class Handshake final : public TlsHandshake {
 public:
  Handshake(std::unique_ptr<SSL_CTX, CtxFree> ctx,
            std::unique_ptr<SSL, SslFree> ssl)
      : ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

  // Makes one attempt to advance the handshake; after wantRead or wantWrite it is called again
  // once the socket is ready.
  Io step(const Link& link, Error& failure) override {
    ERR_clear_error();
    const int rc = SSL_connect(ssl_.get());
    if (rc == 1) return {Io::done, 0};
    const int err = SSL_get_error(ssl_.get(), rc);
    if (err == SSL_ERROR_WANT_READ) return {Io::wantRead, 0};
    if (err == SSL_ERROR_WANT_WRITE) return {Io::wantWrite, 0};
    // Looked at before the error queue, because it says why a certificate was refused where the
    // queue has only a general reason. It stays X509_V_OK when the failure came before any
    // certificate was checked, and the later branches then tell a system error, a closed
    // connection and a protocol error apart.
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify == X509_V_ERR_OUT_OF_MEM) {
      ERR_clear_error();
      failure = outOfMemory();
    } else if (verify != X509_V_OK)
      failure = tlsHandshakeError(
          link,
          concat({"certificate verify failed: ",
                  lowerFirstWord(X509_verify_cert_error_string(verify))}),
          ErrorKind::TLS);
    else if (err == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0)
      failure = errno != 0
                    ? tlsHandshakeError(link, errnoReason(errno),
                                        kindOf(errno, ErrorKind::TLS), errno)
                    : tlsHandshakeError(link, "connection closed by peer",
                                        ErrorKind::TLS);
    else if (const SslFailure why = sslFailure(); why.outOfMemory)
      failure = outOfMemory();
    else
      failure = tlsHandshakeError(link, why.reason, ErrorKind::TLS);
    return {Io::failed, 0};
  }

  // To be called once, after step() has returned Io::done: it empties this object, so no further
  // step() may follow.
  std::unique_ptr<TlsLayer> finish() override {
    return std::make_unique<Session>(std::move(ctx_), std::move(ssl_));
  }

 private:
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace

Error tlsHandshakeError(const Link& link, std::string_view reason,
                        ErrorKind kind, int err) {
  return Error(
      kind, concat({"tls handshake with ", link.remoteAddress(), ": ", reason}),
      err);
}

Result<std::unique_ptr<TlsHandshake>> TlsHandshake::begin(
    const Link& link, std::string_view host) {
  // Turns a drained error queue into the error to return, with lack of memory taking precedence
  // over OpenSSL's reason.
  auto fail = [&](SslFailure why) {
    return why.outOfMemory
               ? outOfMemory()
               : tlsHandshakeError(link, why.reason, ErrorKind::TLS);
  };
  ERR_clear_error();
  // A context per connection, so that the trust store is read as the
  // environment (SSL_CERT_FILE, SSL_CERT_DIR) says at the time of the fetch.
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(sslFailure());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // On a client this makes SSL_connect fail when the chain or the name does not verify, so no
  // Session comes from such a server.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A server that closes the TCP connection after its reply ends the reply.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
    return fail(sslFailure());

  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl || !attach(ssl.get(), link.fd())) return fail(sslFailure());
  // An IPv6 literal may come in brackets, as a URI writes it.
  host = unbracketed(host);
  // OpenSSL's calls below need a terminated string, which a view does not promise.
  const std::string name(host);
  if (isIpLiteral(host)) {
    // Certificates hold bare addresses, so "fe80::1%eth0" is matched as "fe80::1". An address goes
    // to the IP check and no server name is sent for it; a name is both sent as SNI and required
    // of the certificate.
    const std::string ip = name.substr(0, name.find('%'));
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), ip.c_str()) !=
        1)
      return fail(sslFailure());
  } else {
    if (SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1 ||
        SSL_set1_host(ssl.get(), name.c_str()) != 1)
      return fail(sslFailure());
  }
  return std::unique_ptr<TlsHandshake>(
      new Handshake(std::move(ctx), std::move(ssl)));
}

}  // namespace gopher::detail
