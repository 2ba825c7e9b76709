/*
 * Drives OpenSSL server connections over sockets the caller opened, turning each result into a
 * byte count or -1 with errno. A context is loaded once with its certificate and key, and each
 * connection makes its own SSL object from it. Callers check ok() first, since handshake, read and
 * write use the SSL pointer unchecked, then repeat handshake() until it gives 1. Those three pass
 * failures through State::outcome, which relies on errno zeroed before the OpenSSL call and on no
 * stale entries in the thread's error queue. Without GOPHER_SERVE_TLS, stubs that refuse take
 * their place.
 */
#include "tls.h"

#include <cerrno>

#if GOPHER_SERVE_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>

#include "../common/text.h"
#endif

namespace serve {

#if GOPHER_SERVE_TLS

namespace {

SSL_CTX* ctxOf(void* p) { return static_cast<SSL_CTX*>(p); }

// OpenSSL's reason for the last failure; the system's, when a system call
// failed on the way ("no such file or directory", not "system lib").
std::string lastReason() {
  // Peeked at, not taken, so that the loop below still finds the whole queue.
  const unsigned long last = ERR_peek_last_error();
  const char* text = last != 0 ? ERR_reason_error_string(last) : nullptr;
  std::string reason = text != nullptr ? text : "unknown error";
  // Empties the queue, oldest entry first; of several system errors the last one read replaces the
  // text chosen above.
  for (unsigned long e; (e = ERR_get_error()) != 0;)
    if (ERR_SYSTEM_ERROR(e)) reason = common::reason(ERR_GET_REASON(e));
  return reason;
}

}  // namespace

bool SupportsTls() { return true; }

struct TlsConn::State {
  SSL* ssl = nullptr;
  bool established = false;

  // Maps OpenSSL's outcome to that of a socket call.
  ssize_t outcome(int rc) {
    switch (SSL_get_error(ssl, rc)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        errno = EAGAIN;
        return -1;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        if (errno == 0) return 0;  // closed without close_notify
        // A dead connection must not look like one to retry: with EAGAIN the caller would go on
        // waiting for readiness.
        if (errno == EAGAIN || errno == EINTR) errno = EPROTO;
        return -1;
      default:
        ERR_clear_error();
        errno = EPROTO;
        return -1;
    }
  }
};

TlsConn::TlsConn(const TlsContext& context, int fd) : state_(new State) {
  state_->ssl = SSL_new(ctxOf(context.ctx_));
  // The descriptor stays the caller's to close; SSL_free leaves it open.
  if (state_->ssl != nullptr && SSL_set_fd(state_->ssl, fd) != 1) {
    SSL_free(state_->ssl);
    state_->ssl = nullptr;
  }
  if (state_->ssl != nullptr) SSL_set_accept_state(state_->ssl);
  // The queue belongs to the thread, so an error left here could be taken for another connection's
  // at its next SSL_get_error.
  ERR_clear_error();
}

TlsConn::~TlsConn() {
  if (state_->ssl != nullptr) SSL_free(state_->ssl);
}

bool TlsConn::ok() const { return state_->ssl != nullptr; }

int TlsConn::handshake() {
  if (state_->established) return 1;
  errno = 0;
  const int rc = SSL_do_handshake(state_->ssl);
  if (rc == 1) {
    state_->established = true;
    return 1;
  }
  const ssize_t r = state_->outcome(rc);
  if (r == 0) errno = ECONNRESET;  // ended before the handshake did
  return -1;
}

ssize_t TlsConn::read(char* buf, std::size_t n) {
  errno = 0;
  // SSL_read counts in int, so a larger n is capped at INT_MAX and the caller simply gets a short
  // read.
  const int got = SSL_read(state_->ssl, buf,
                           static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
  return got > 0 ? got : state_->outcome(got);
}

ssize_t TlsConn::write(const char* data, std::size_t n) {
  errno = 0;
  const int put = SSL_write(
      state_->ssl, data, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
  return put > 0 ? put : state_->outcome(put);
}

void TlsConn::close() {
  // Called once, it sends close_notify without waiting for the peer's; before the handshake is
  // done it would only fail.
  if (state_->established) SSL_shutdown(state_->ssl);
  ERR_clear_error();
}

std::unique_ptr<TlsContext> TlsContext::Load(const std::string& certFile,
                                             const std::string& keyFile,
                                             std::string& why) {
  std::unique_ptr<TlsContext> context(new TlsContext);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // Stored before any check, so that each early return below frees it through the destructor;
  // SSL_CTX_free accepts null.
  context->ctx_ = ctx;
  if (ctx == nullptr) {
    why = "cannot make a TLS context: " + lastReason();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A write may take part of the buffer and be called again with the rest
  // from elsewhere; idle connections give their buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  // Resumption both ways: tickets (on by default), and the cache for
  // clients that offer a session id instead.
  static const unsigned char kId[] = "gopher-serve";
  // The id leaves out the string's final NUL: 12 bytes, within OpenSSL's limit of 32.
  SSL_CTX_set_session_id_context(ctx, kId, sizeof kId - 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(ctx, 1 << 16);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    why = "cannot load certificate " + certFile + ": " + lastReason();
    return nullptr;
  }
  // Comes after the certificate, because the check compares the key with the one already loaded; a
  // mismatch is reported against the key file.
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) !=
          1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    why = "cannot load key " + keyFile + ": " + lastReason();
    return nullptr;
  }
  return context;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctxOf(ctx_)); }

#else  // a build without OpenSSL

bool SupportsTls() { return false; }

struct TlsConn::State {};
TlsConn::TlsConn(const TlsContext&, int) {}
TlsConn::~TlsConn() = default;
bool TlsConn::ok() const { return false; }
int TlsConn::handshake() {
  // EPROTO and not EAGAIN, so that the caller gives up instead of waiting.
  errno = EPROTO;
  return -1;
}
ssize_t TlsConn::read(char*, std::size_t) {
  errno = EPROTO;
  return -1;
}
ssize_t TlsConn::write(const char*, std::size_t) {
  errno = EPROTO;
  return -1;
}
void TlsConn::close() {}

std::unique_ptr<TlsContext> TlsContext::Load(const std::string&,
                                             const std::string&,
                                             std::string& why) {
  why = "this build speaks no TLS";
  return nullptr;
}
TlsContext::~TlsContext() = default;

#endif

}  // namespace serve
