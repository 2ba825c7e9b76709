#include "gopher/net/tls.h"

#include <arpa/inet.h>   // inet_pton
#include <stdlib.h>      // getenv
#include <sys/socket.h>  // send, MSG_NOSIGNAL
#include <sys/stat.h>    // stat, the trust store's time of change

#include <atomic>         // std::atomic, the quiet BIO
#include <cerrno>         // errno
#include <climits>        // INT_MAX
#include <iterator>       // std::prev
#include <list>           // std::list, the sessions' order
#include <mutex>          // std::mutex
#include <string>         // std::string
#include <unordered_map>  // the sessions by server
#include <vector>         // std::vector

#include "gopher/base/concat.h"
#include "gopher/base/messages.h"
#include "gopher/net/context.h"
#include "gopher/net/openssl.h"  // OpenSSL, loaded at the first handshake
#include "gopher/text/number.h"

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
  const unsigned long last = ERR_peek_last_error();
  const char* reason = last != 0 ? ERR_reason_error_string(last) : nullptr;
  bool outOfMemory = false;
  // The library's own tables of ciphers, left empty by a failed
  // allocation, are the want of memory too.
  for (unsigned long e; (e = ERR_get_error()) != 0;)
    if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE ||
        (ERR_GET_LIB(e) == ERR_LIB_SSL &&
         ERR_GET_REASON(e) == SSL_R_LIBRARY_HAS_NO_CIPHERS))
      outOfMemory = true;
  return {reason != nullptr ? reason : "unknown error", outOfMemory};
}

Error outOfMemory() {
  return detail::outOfMemory(messages::outOfMemorySpeakingTLS);
}

// What SSL_CTX_new sets up first, and would report a failure of as
// nothing in particular.
constexpr std::uint64_t kOpenSSLSetup = OPENSSL_INIT_LOAD_SSL_STRINGS;

bool errorQueueWorks();

// OpenSSL's one-time setup, as SSL_CTX_new would do it first, and the
// error queue that it does not check. Each fails only for want of memory;
// a part that OpenSSL runs once and that failed stays failed for the
// process, which each handshake then reports as out of memory rather than
// as "unknown error".
bool openSSLReady() {
  return OPENSSL_init_ssl(kOpenSSLSetup, nullptr) == 1 && errorQueueWorks();
}

// Whether this thread's error queue holds what is put in it: OpenSSL makes
// it at its first use, and without memory for it none is ever made. Left
// empty.
bool errorQueueWorks() {
  ERR_clear_error();
  ERR_raise(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
  const bool works = ERR_peek_last_error() != 0;
  ERR_clear_error();
  return works;
}

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a
// connection the server has closed; this one sends with MSG_NOSIGNAL and is
// otherwise the socket BIO.
int sendQuietly(BIO* bio, const char* data, int n) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  BIO_clear_retry_flags(bio);
  const ssize_t sent =
      ::send(fd, data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

// Made at the first handshake that gets the memory for it: a failure is
// not kept, so that the next handshake tries again.
const BIO_METHOD* quietSocket() {
  static std::atomic<BIO_METHOD*> made{nullptr};
  if (BIO_METHOD* m = made.load(std::memory_order_acquire)) return m;
  const BIO_METHOD* base = BIO_s_socket();
  BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
  if (m == nullptr) return nullptr;
  BIO_meth_set_write(m, sendQuietly);
  BIO_meth_set_read(m, BIO_meth_get_read(base));
  BIO_meth_set_puts(m, BIO_meth_get_puts(base));
  BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
  BIO_meth_set_create(m, BIO_meth_get_create(base));
  BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
  BIO_METHOD* none = nullptr;
  if (!made.compare_exchange_strong(none, m, std::memory_order_acq_rel)) {
    BIO_meth_free(m);  // another thread's came first
    return none;
  }
  return m;
}

// Puts the socket under the session, through the quiet BIO.
bool attach(SSL* ssl, int fd) {
  const BIO_METHOD* method = quietSocket();
  if (method == nullptr) return false;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return false;
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl, bio, bio);
  return true;
}

bool isIpLiteral(std::string_view host) {
  const std::string h(host.substr(0, host.find('%')));
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// The sessions worth resuming, kept as the servers handed them over.
constexpr std::size_t kSessions = 256;
// Trust stores at once: a program seldom changes SSL_CERT_FILE at all.
constexpr std::size_t kStores = 4;

struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// The trust store as the environment names it at a fetch: two stores with
// the same names but a file changed in between are different stores.
struct StoreKey {
  std::string file, dir;
  struct stat stamp {};
  bool stamped = false;

  bool operator==(const StoreKey& o) const {
    return file == o.file && dir == o.dir && stamped == o.stamped &&
           (!stamped ||
            (stamp.st_ino == o.stamp.st_ino && stamp.st_dev == o.stamp.st_dev &&
             stamp.st_size == o.stamp.st_size &&
             stamp.st_mtim.tv_sec == o.stamp.st_mtim.tv_sec &&
             stamp.st_mtim.tv_nsec == o.stamp.st_mtim.tv_nsec));
  }
};

StoreKey currentStore() {
  StoreKey key;
  const char* file = ::getenv(X509_get_default_cert_file_env());
  const char* dir = ::getenv(X509_get_default_cert_dir_env());
  key.file = file != nullptr ? file : X509_get_default_cert_file();
  key.dir = dir != nullptr ? dir : X509_get_default_cert_dir();
  key.stamped = ::stat(key.file.c_str(), &key.stamp) == 0;
  return key;
}

// One client context, its trust store loaded, and the last session of
// each server it spoke to ("host" NUL "port"), the oldest dropped first.
struct Store {
  StoreKey key;
  // A handshake on it ran out of memory, which may have left OpenSSL's
  // parts of it half made: the next fetch makes another.
  std::atomic<bool> spoiled{false};
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  std::mutex mu;
  std::unordered_map<std::string,
                     std::pair<SessionPtr, std::list<std::string>::iterator>>
      sessions;
  std::list<std::string> order;

  // A session to resume with the server, if one is kept. A TLS 1.3
  // ticket is used once: the server hands over new ones on the way.
  SessionPtr take(const std::string& server) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = sessions.find(server);
    if (it == sessions.end()) return nullptr;
    SSL_SESSION* s = it->second.first.get();
    if (SSL_SESSION_get_protocol_version(s) >= TLS1_3_VERSION) {
      SessionPtr out = std::move(it->second.first);
      order.erase(it->second.second);
      sessions.erase(it);
      return out;
    }
    SSL_SESSION_up_ref(s);
    return SessionPtr(s);
  }

  void forget(const std::string& server) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = sessions.find(server);
    if (it == sessions.end()) return;
    order.erase(it->second.second);
    sessions.erase(it);
  }

  // Keeps the session; false when memory ran out.
  bool keep(const std::string& server, SessionPtr session) noexcept try {
    std::lock_guard<std::mutex> lock(mu);
    auto it = sessions.find(server);
    if (it != sessions.end()) {
      it->second.first = std::move(session);
      return true;
    }
    order.push_back(server);
    try {
      sessions.emplace(
          server, std::make_pair(std::move(session), std::prev(order.end())));
    } catch (...) {
      order.pop_back();
      throw;
    }
    while (sessions.size() > kSessions) {
      sessions.erase(order.front());
      order.pop_front();
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
};

}  // namespace

struct TlsCache {
  std::mutex mu;
  std::vector<std::shared_ptr<Store>> stores;  // the latest last
};

namespace {

// What a connection's SSL knows of its place: the store whose sessions it
// keeps and the server they are kept under.
struct Client {
  std::shared_ptr<Store> store;
  std::string server;
  // A session could not be kept for want of memory: the fetch ends so,
  // as every fetch whose allocation failed does.
  bool starved = false;
  std::unique_ptr<SSL, SslFree> ssl;  // last: its callbacks use the rest
};

// A server's new session (after the handshake, or later for TLS 1.3).
int onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* client = static_cast<Client*>(SSL_get_app_data(ssl));
  if (client == nullptr || client->starved ||
      !SSL_SESSION_is_resumable(session))
    return 0;
  if (!client->store->keep(client->server, SessionPtr(session)))
    client->starved = true;
  return 1;  // the store owns it now, or has freed it
}

// The store of the trust store that the environment names now, made and
// loaded when it is new; nullptr, with the reason in `why`, when OpenSSL
// fails.
std::shared_ptr<Store> storeFor(Shared& shared, SslFailure& why) {
  std::shared_ptr<TlsCache> cache;
  {
    std::lock_guard<std::mutex> lock(shared.tlsMu);
    if (!shared.tls) shared.tls = std::make_shared<TlsCache>();
    cache = shared.tls;
  }
  StoreKey key = currentStore();
  std::lock_guard<std::mutex> lock(cache->mu);
  std::erase_if(cache->stores, [](const std::shared_ptr<Store>& store) {
    return store->spoiled.load(std::memory_order_relaxed);
  });
  for (const auto& store : cache->stores)
    if (store->key == key) return store;
  auto fail = [&] {
    why = sslFailure();
    return nullptr;
  };
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail();
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A server that closes the TCP connection after its reply ends the reply.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Sessions are kept here, by server, not in OpenSSL's own cache, which
  // a client cannot look up by name.
  SSL_CTX_set_session_cache_mode(
      ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.get(), onNewSession);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return fail();
  // A context whose ciphers could not all be loaded is made without any,
  // and would refuse every server: not kept, and made again next time.
  if (sk_SSL_CIPHER_num(SSL_CTX_get_ciphers(ctx.get())) <= 0) {
    ERR_clear_error();
    why = {"out of memory", true};
    return nullptr;
  }
  auto store = std::make_shared<Store>();
  store->key = std::move(key);
  store->ctx = std::move(ctx);
  if (cache->stores.size() >= kStores)
    cache->stores.erase(cache->stores.begin());
  cache->stores.push_back(store);
  return store;
}

class Session final : public TlsLayer {
 public:
  explicit Session(std::unique_ptr<Client> client)
      : client_(std::move(client)) {}

  ~Session() override {
    // Say goodbye if the socket takes it at once; never wait for it. A stop
    // has closed the socket already, and takes the session away first.
    SSL_shutdown(ssl());
    ERR_clear_error();
  }

  Io read(const Link& link, char* buf, std::size_t n, Error& failure) override {
    ERR_clear_error();
    const int got = SSL_read(
        ssl(), buf, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
    if (client_->starved) {
      failure = outOfMemory();
      return {Io::failed, 0};
    }
    if (got > 0) return {Io::done, static_cast<std::size_t>(got)};
    switch (SSL_get_error(ssl(), got)) {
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

  Io write(const Link& link, std::string_view data, Error& failure) override {
    ERR_clear_error();
    const int n = SSL_write(
        ssl(), data.data(),
        static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)));
    if (n > 0) return {Io::done, static_cast<std::size_t>(n)};
    switch (SSL_get_error(ssl(), n)) {
      case SSL_ERROR_WANT_READ:
        return {Io::wantRead, 0};
      case SSL_ERROR_WANT_WRITE:
        return {Io::wantWrite, 0};
      case SSL_ERROR_SYSCALL: {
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

  bool buffered() const noexcept override { return SSL_pending(ssl()) > 0; }

 private:
  SSL* ssl() const noexcept { return client_->ssl.get(); }

  static Error failure(const Link& link, std::string_view op, SslFailure why) {
    if (why.outOfMemory) return outOfMemory();
    return Error(ErrorKind::TLS,
                 concat({op, " tls ", link.localAddress(), "->",
                         link.remoteAddress(), ": ", why.reason}));
  }

  std::unique_ptr<Client> client_;
};

class Handshake final : public TlsHandshake {
 public:
  explicit Handshake(std::unique_ptr<Client> client)
      : client_(std::move(client)) {}

  Io step(const Link& link, Error& failure) override {
    SSL* ssl = client_->ssl.get();
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (client_->starved) {
      failure = outOfMemory();
      return {Io::failed, 0};
    }
    if (rc == 1) return {Io::done, 0};
    const int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ) return {Io::wantRead, 0};
    if (err == SSL_ERROR_WANT_WRITE) return {Io::wantWrite, 0};
    // A session that led to a failure is not offered again.
    client_->store->forget(client_->server);
    // OpenSSL's own fault, which no server causes.
    const bool internal =
        ERR_GET_REASON(ERR_peek_last_error()) == ERR_R_INTERNAL_ERROR;
    const long verify = SSL_get_verify_result(ssl);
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
    // A store loaded short of memory lacks certificates without having
    // failed: one that found no issuer is loaded again by the next fetch.
    const bool noIssuer =
        verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
        verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
    if (failure.kind() == ErrorKind::OutOfMemory || internal || noIssuer)
      client_->store->spoiled.store(true, std::memory_order_relaxed);
    return {Io::failed, 0};
  }

  std::unique_ptr<TlsLayer> finish() override {
    return std::make_unique<Session>(std::move(client_));
  }

 private:
  std::unique_ptr<Client> client_;
};

}  // namespace

Error tlsHandshakeError(const Link& link, std::string_view reason,
                        ErrorKind kind, int err) {
  return Error(
      kind, concat({"tls handshake with ", link.remoteAddress(), ": ", reason}),
      err);
}

Result<std::unique_ptr<TlsHandshake>> TlsHandshake::begin(const Link& link,
                                                          std::string_view host,
                                                          std::int64_t port,
                                                          Shared& shared) {
  auto fail = [&](SslFailure why) {
    return why.outOfMemory
               ? outOfMemory()
               : tlsHandshakeError(link, why.reason, ErrorKind::TLS);
  };
  // OpenSSL itself, loaded by the first handshake of the process.
  if (const char* missing = loadOpenSSL())
    return tlsHandshakeError(link, missing, ErrorKind::TLS);
  // First of all, so that a failure of OpenSSL's own setup is not taken
  // for the server's. Tried again by each handshake.
  if (!openSSLReady()) return outOfMemory();
  SslFailure why{};
  std::shared_ptr<Store> store = storeFor(shared, why);
  if (!store) return fail(why);

  auto client = std::make_unique<Client>();
  client->store = std::move(store);
  // An IPv6 literal may come in brackets, as a URI writes it.
  host = unbracketed(host);
  const std::string name(host);
  client->server = name;
  client->server += '\0';
  appendInteger(client->server, port);
  client->ssl.reset(SSL_new(client->store->ctx.get()));
  SSL* ssl = client->ssl.get();
  // Both fail only for want of memory, whatever OpenSSL's queue says.
  if (ssl == nullptr || !attach(ssl, link.fd())) {
    ERR_clear_error();
    return outOfMemory();
  }
  SSL_set_app_data(ssl, client.get());
  if (isIpLiteral(host)) {
    const std::string ip = name.substr(0, name.find('%'));
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.c_str()) != 1)
      return fail(sslFailure());
  } else {
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 ||
        SSL_set1_host(ssl, name.c_str()) != 1)
      return fail(sslFailure());
  }
  // The server's last session, verified for this very name and port.
  if (SessionPtr session = client->store->take(client->server))
    (void)SSL_set_session(ssl, session.get());
  return std::unique_ptr<TlsHandshake>(new Handshake(std::move(client)));
}

}  // namespace gopher::detail
