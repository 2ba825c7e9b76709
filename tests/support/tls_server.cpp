/*
 * Serves TLS connections one after another on a single background thread, which reads a request
 * line, writes the fixed reply and closes. That thread sleeps in poll on the listener and a stop
 * pipe, and the destructor writes to the pipe to end it. The mutex guards the context pointer and
 * the two counters, which callers may touch while the server runs.
 */
#include "tls_server.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server.h"

namespace testing_support {

namespace {

SSL_CTX* serverContext(const std::string& certFile,
                       const std::string& keyFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) !=
          1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // Sessions are tied to this id; `- 1` drops the terminating NUL, leaving 12 bytes.
  static const unsigned char kId[] = "gopher tests";
  SSL_CTX_set_session_id_context(ctx, kId, sizeof kId - 1);
  return ctx;
}

}  // namespace

TlsRepeatServer::TlsRepeatServer(std::string reply, const std::string& certFile,
                                 const std::string& keyFile)
    : reply_(std::move(reply)) {
  // A client that gives up mid-reply leaves the server writing to a closed
  // connection: an error for it, not the end of the tests.
  signal(SIGPIPE, SIG_IGN);
  ctx_ = serverContext(certFile, keyFile);
  Listener l = listenOnLoopback(AF_INET, 128);
  if (l.fd < 0 || ctx_ == nullptr) {
    if (l.fd >= 0) close(l.fd);
    return;
  }
  if (pipe2(stop_, O_CLOEXEC) < 0) {
    close(l.fd);
    return;
  }
  port_ = l.port;
  // Set only once the context, socket and pipe exist, since ok() reads it; the early returns above
  // leave it at -1.
  listener_ = l.fd;
  thread_ = std::thread([this] { serve(); });
}

TlsRepeatServer::~TlsRepeatServer() {
  if (thread_.joinable()) {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
  }
  // Closed only after the join, because serve() polls these descriptors until it returns.
  for (int fd : {listener_, stop_[0], stop_[1]})
    if (fd >= 0) close(fd);
  SSL_CTX_free(ctx_);
}

void TlsRepeatServer::setCertificate(const std::string& certFile,
                                     const std::string& keyFile) {
  SSL_CTX* fresh = serverContext(certFile, keyFile);
  std::lock_guard<std::mutex> lock(mu_);
  SSL_CTX_free(ctx_);
  ctx_ = fresh;
}

int TlsRepeatServer::full() {
  std::lock_guard<std::mutex> lock(mu_);
  return full_;
}

int TlsRepeatServer::resumed() {
  std::lock_guard<std::mutex> lock(mu_);
  return resumed_;
}

void TlsRepeatServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // The stop pipe wins even when a client is waiting too.
    if (poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return;
    const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    SSL* ssl;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // SSL_new takes its own reference to the context, so setCertificate() may free ctx_ while
      // this connection is still being served.
      ssl = SSL_new(ctx_);
    }
    SSL_set_fd(ssl, conn);
    if (SSL_accept(ssl) == 1) {
      {
        // Counted before the reply goes out, so a client that has read the reply finds its
        // handshake in full() or resumed().
        std::lock_guard<std::mutex> lock(mu_);
        ++(SSL_session_reused(ssl) ? resumed_ : full_);
      }
      std::string got;
      char buf[4096];
      while (got.find('\n') == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      (void)SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(conn);
  }
}

}  // namespace testing_support
