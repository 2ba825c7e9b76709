/*
 * Runs small TCP servers on loopback for tests, and test bodies in forked children with network or
 * mount namespaces of their own. Each server has a background thread that polls its listener
 * together with a stop pipe; the destructor writes to that pipe and joins before any descriptor is
 * closed. What the threads share with the test, such as requests and counts, is kept under a
 * mutex, with a condition variable where someone waits for it. The namespace helpers are layered:
 * the black hole on the loopback namespace, and that one, like the private tmpfs, on
 * inChildProcess, which brings the body's string back through a pipe.
 */
#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures.h"

#if GOPHER_TEST_TLS
#include <openssl/ssl.h>
#endif

namespace testing_support {

namespace {

std::string formatPeer(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
  return "[" + std::string(ip) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// Wakes a server thread through its stop pipe, waits for it, and closes
// what it listened on.
void stopServing(int stop[2], int listener, std::thread& thread) {
  if (stop[1] >= 0) {
    char c = 0;
    (void)!write(stop[1], &c, 1);
  }
  // The join comes before the closing: the thread still polls these descriptors, and a closed
  // number could be reused for something else under it. Negative ones were never opened and are
  // skipped.
  if (thread.joinable()) thread.join();
  for (int fd : {listener, stop[0], stop[1]})
    if (fd >= 0) close(fd);
}

}  // namespace

// On failure the reason is in `why` and no socket is left open. Any family but AF_INET6 gets the
// IPv4 loopback address.
Listener listenOnLoopback(int family, int backlog) {
  Listener l;
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    l.why = std::string("socket: ") + strerror(errno);
    return l;
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *in;
  }
  // The zeroed address asks for port 0, so the kernel picks a free one; getsockname then
  // overwrites `ss` with the port really bound, which is read below.
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 ||
      listen(fd, backlog) < 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
    l.why = std::string("listen on loopback: ") + strerror(errno);
    close(fd);
    return l;
  }
  l.fd = fd;
  l.port =
      ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                               : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return l;
}

// The thread starts last, because serve() reads the listener and the stop pipe without a lock. On
// an early return no thread runs, and why_ tells what failed.
ScriptedServer::ScriptedServer(Script script, int family)
    : script_(std::move(script)), family_(family) {
  Listener l = listenOnLoopback(family);
  if (l.fd < 0) {
    why_ = l.why;
    return;
  }
  if (pipe2(stop_, O_CLOEXEC) < 0) {
    why_ = std::string("pipe: ") + strerror(errno);
    close(l.fd);
    return;
  }
  port_ = l.port;
  listener_ = l.fd;
  thread_ = std::thread([this] { serve(); });
}

// release() has to come first: a thread holding its connection waits on the condition variable,
// which the stop pipe does not wake, and the join would never return.
ScriptedServer::~ScriptedServer() {
  release();
  stopServing(stop_, listener_, thread_);
}

std::string ScriptedServer::address() const {
  return (family_ == AF_INET6 ? "[::1]:" : "127.0.0.1:") +
         std::to_string(port_);
}

// Serves a single connection and ends: accept, an optional TLS handshake, read the request,
// publish it, send the reply, then close, reset or hold. The listener stays open until the
// destructor, so a later client may still connect but gets no answer.
void ScriptedServer::serve() {
  pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  if (poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int conn =
      accept4(listener_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  if (conn < 0) return;
  {
    // Recorded before anything is read, so contacted() and peer() also tell of a client that never
    // sends a line.
    std::lock_guard<std::mutex> lock(mu_);
    contacted_ = true;
    peer_ = formatPeer(ss);
  }
#if GOPHER_TEST_TLS
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // Naming a certificate file is what turns TLS on; otherwise `ssl` stays null and the two lambdas
  // below use the plain socket.
  if (!script_.certFile.empty()) {
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, script_.certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, script_.keyFile.c_str(), SSL_FILETYPE_PEM);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, conn);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      {
        // A failed handshake also counts as a finished request, so that request() returns at once
        // instead of waiting out its time. The connection then stays open until release() or the
        // destructor.
        std::lock_guard<std::mutex> lock(mu_);
        requestDone_ = true;
      }
      cv_.notify_all();
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return released_; });
      close(conn);
      return;
    }
  }
  auto receive = [&](char* b, std::size_t n) -> ssize_t {
    return ssl ? SSL_read(ssl, b, static_cast<int>(n)) : recv(conn, b, n, 0);
  };
  auto transmit = [&](const char* b, std::size_t n) -> ssize_t {
    return ssl ? SSL_write(ssl, b, static_cast<int>(n))
               : send(conn, b, n, MSG_NOSIGNAL);
  };
#else
  auto receive = [&](char* b, std::size_t n) -> ssize_t {
    return recv(conn, b, n, 0);
  };
  auto transmit = [&](const char* b, std::size_t n) -> ssize_t {
    return send(conn, b, n, MSG_NOSIGNAL);
  };
#endif
  std::string got;
  char buf[4096];
  // Reads up to the first CRLF, the client's end, an error or a stop. With replyAtOnce nothing is
  // read, and the request is published as an empty string.
  while (!script_.replyAtOnce && got.find("\r\n") == std::string::npos) {
    pollfd p[2] = {{conn, POLLIN, 0}, {stop_[0], POLLIN, 0}};
#if GOPHER_TEST_TLS
    // OpenSSL may already hold decrypted bytes that poll cannot see on the socket; waiting in poll
    // for them could block for good.
    const bool buffered = ssl != nullptr && SSL_pending(ssl) > 0;
#else
    const bool buffered = false;
#endif
    if (!buffered && (poll(p, 2, -1) <= 0 || p[1].revents != 0)) break;
    const ssize_t n = receive(buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  {
    // Published before the reply goes out, so a test can look at the request while a slow reply is
    // still being sent. The text keeps its CRLF and whatever came in with it.
    std::lock_guard<std::mutex> lock(mu_);
    request_ = got;
    requestDone_ = true;
  }
  cv_.notify_all();

  std::string_view rest = script_.reply;
  while (!rest.empty()) {
    // With a chunk of 4, a reply of 10 bytes goes out as 4, 4 and 2; a chunk of 0 tries the whole
    // rest at once. Only what was really sent is dropped from `rest`, and there is no pause after
    // the last piece.
    const std::size_t piece =
        script_.chunk ? std::min(script_.chunk, rest.size()) : rest.size();
    const ssize_t n = transmit(rest.data(), piece);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
    if (script_.pause.count() > 0 && !rest.empty())
      std::this_thread::sleep_for(script_.pause);
  }
#if GOPHER_TEST_TLS
  // Only an ordinary close sends TLS's closing alert; with reset or hold the client sees none.
  // Freeing the session leaves `conn` open, since SSL_set_fd does not hand over the descriptor,
  // and freeing null does nothing.
  if (ssl != nullptr && script_.then == Then::close) SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
#endif
  if (script_.then == Then::reset) {
    // Lingering with a time of zero makes close() send a TCP reset instead of an orderly end.
    linger l{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else if (script_.then == Then::hold) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return released_; });
  }
  close(conn);
}

// nullopt means that the time ran out; an empty string means that the reading ended with nothing
// received. A request finished before the call is returned without waiting.
std::optional<std::string> ScriptedServer::request(
    std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, wait, [this] { return requestDone_; }))
    return std::nullopt;
  return request_;
}

bool ScriptedServer::contacted() {
  std::lock_guard<std::mutex> lock(mu_);
  return contacted_;
}

std::string ScriptedServer::peer() {
  std::lock_guard<std::mutex> lock(mu_);
  return peer_;
}

// The flag is never cleared here, so a release given before the server reaches its hold ends that
// hold at once.
void ScriptedServer::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

// Gives the same reply on every connection, one connection after another; clients arriving
// meanwhile wait in the listener's queue of 128.
RepeatServer::RepeatServer(std::string reply) : reply_(std::move(reply)) {
  Listener l = listenOnLoopback(AF_INET, 128);
  if (l.fd < 0) return;
  if (pipe2(stop_, O_CLOEXEC) < 0) {
    close(l.fd);
    return;
  }
  port_ = l.port;
  listener_ = l.fd;
  thread_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return;
      const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      char buf[4096];
      std::string got;
      // A bare LF is enough to end the request here, and what was asked is not looked at.
      while (got.find('\n') == std::string::npos) {
        const ssize_t n = recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      for (std::string_view rest = reply_; !rest.empty();) {
        const ssize_t n = send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      close(conn);
      // Counted after the close, so a client that has just seen the end may find served() still
      // one lower. A connection whose client left early counts too.
      std::lock_guard<std::mutex> lock(mu_);
      ++served_;
    }
  });
}

RepeatServer::~RepeatServer() { stopServing(stop_, listener_, thread_); }

std::size_t RepeatServer::served() {
  std::lock_guard<std::mutex> lock(mu_);
  return served_;
}

// One thread accepts, and each connection gets a thread of its own, so a held or slow one does not
// keep the others waiting.
SiteServer::SiteServer() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&in), len) < 0 ||
      listen(fd, 128) < 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) < 0 ||
      pipe2(stop_, O_CLOEXEC) < 0) {
    // pipe2 is the last call in the chain, so whichever of them failed, the socket is the only
    // descriptor that can be open.
    if (fd >= 0) close(fd);
    return;
  }
  port_ = ntohs(in.sin_port);
  listener_ = fd;
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return;
      const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // The new thread is only added here and joined in the destructor, so the list grows with
      // each connection.
      std::lock_guard<std::mutex> lock(mu_);
      connections_.emplace_back([this, conn] { serve(conn); });
    }
  });
}

SiteServer::~SiteServer() {
  // The stop pipe, once written, stays readable: it ends the accepting
  // and every connection's wait.
  if (stop_[1] >= 0) {
    char c = 0;
    (void)!write(stop_[1], &c, 1);
  }
  // The acceptor is joined first: after that nothing adds to connections_, and it can be walked
  // without the lock.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : connections_) t.join();
  for (int fd : {listener_, stop_[0], stop_[1]})
    if (fd >= 0) close(fd);
}

// Replaces the selector's reply for requests handled from now on; a connection that has already
// copied the old one still sends that.
void SiteServer::set(const std::string& selector, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[selector] = std::move(reply);
}

std::vector<std::string> SiteServer::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Looks through all requests so far, so one that came before the call satisfies it at once.
bool SiteServer::awaitRequest(const std::string& selector,
                              std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, wait, [&] {
    for (const std::string& r : requests_)
      if (r == selector) return true;
    return false;
  });
}

void SiteServer::serve(int conn) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos) {
    pollfd p[2] = {{conn, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(p, 2, -1) <= 0 || p[1].revents != 0) break;
    const ssize_t n = recv(conn, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t end = got.find("\r\n");
  // Without a full line there is no request: nothing is recorded, nobody is woken and no reply is
  // sent.
  if (end == std::string::npos) {
    close(conn);
    return;
  }
  const std::string selector = got.substr(0, end);
  Reply reply{"3no such selector\t\terror.host\t1\r\n.\r\n"};
  {
    // The reply is copied under the lock and sent outside it, so a slow client blocks neither
    // set() nor the other connections. The request is recorded before its reply goes out.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(selector);
    if (auto it = replies_.find(selector); it != replies_.end())
      reply = it->second;
  }
  cv_.notify_all();
  for (std::string_view rest = reply.bytes; !rest.empty();) {
    const ssize_t n = send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (reply.then == ScriptedServer::Then::reset) {
    linger l{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else if (reply.then == ScriptedServer::Then::hold) {
    // A held connection waits for the stop pipe alone, so it lasts as long as the server.
    pollfd p = {stop_[0], POLLIN, 0};
    poll(&p, 1, -1);
  }
  close(conn);
}

StderrCapture::StderrCapture() {
  // Text already buffered is flushed to the old standard error, so that it does not end up in the
  // capture.
  fflush(stderr);
  char name[] = "/tmp/gopher-stderr-XXXXXX";
  file_ = mkstemp(name);
  // The file lives on through its descriptor, and no name is left behind whichever way the test
  // ends.
  unlink(name);
  saved_ = dup(2);
  dup2(file_, 2);
}

StderrCapture::~StderrCapture() { finish(); }

// Puts the old standard error back and returns the captured text. Setting saved_ to -1 makes a
// second call, such as the destructor's, return an empty string and change nothing.
std::string StderrCapture::finish() {
  if (saved_ < 0) return {};
  // Flushed while descriptor 2 still points at the file; later, the buffered text would go to the
  // restored one.
  fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  saved_ = -1;
  return drain(file_);
}

namespace {

// Puts `hosts` over /etc/hosts for this process and its children only.
std::string mountHosts(const std::string& hosts) {
  if (unshare(CLONE_NEWNS) < 0)
    return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
  // A new mount namespace may still share mount events with the old one; without making every
  // mount private, the bind mount below could show up outside.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
    return std::string("making / private: ") + strerror(errno);
  char name[] = "/tmp/gopher-hosts-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return "mkstemp failed";
  const bool written = write(fd, hosts.data(), hosts.size()) ==
                       static_cast<ssize_t>(hosts.size());
  close(fd);
  const bool mounted =
      written && mount(name, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  // Saved before unlink, which may change errno. The bind mount refers to the file itself, so the
  // name can go.
  const int err = errno;
  unlink(name);
  return mounted ? ""
                 : std::string("bind-mounting /etc/hosts: ") + strerror(err);
}

}  // namespace

// Forks, runs `body` in the child and returns its string. A result beginning with \x01 is a
// failure instead: "\x01mkstemp failed" gives nullopt with "mkstemp failed" in `why`, so a body's
// ordinary result must not begin with that byte.
std::optional<std::string> inChildProcess(
    const std::function<std::string()>& body, std::string& why) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) < 0) {
    why = "pipe failed";
    return std::nullopt;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    std::string result;
    try {
      result = body();
    } catch (...) {
      // The child must end here, never go back into the caller's code.
      result = "<the body threw>";
    }
    for (std::string_view rest = result; !rest.empty();) {
      const ssize_t n = write(out[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(0);
  }
  // The parent's copy of the writing end must be closed, or the read loop below would never see
  // the end of the pipe.
  close(out[1]);
  std::string result;
  char buf[4096];
  // Read to the end before waitpid: a child with more to write than the pipe holds finishes only
  // if someone is reading.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    result.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (pid < 0) {
    why = "fork failed";
    return std::nullopt;
  }
  if (!result.empty() && result[0] == '\x01') {
    why = result.substr(1);
    return std::nullopt;
  }
  return result;
}

// Runs `body` in a child whose network is a fresh namespace with nothing but loopback, so it
// reaches no outside host. Non-empty `hosts` also replaces /etc/hosts there.
std::optional<std::string> inLoopbackNamespace(
    const std::function<std::string()>& body, std::string& why,
    const std::string& hosts) {
  return inChildProcess(
      [&] {
        if (unshare(CLONE_NEWNET) < 0)
          return std::string("\x01unshare(CLONE_NEWNET): ") + strerror(errno);
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        std::string result;
        // Loopback starts out down in a new namespace. Its flags are read first and written back
        // with IFF_UP added, so the others stay as they were.
        if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) < 0 ||
            (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) < 0)) {
          result = std::string("\x01bringing up lo: ") + strerror(errno);
        } else if (const std::string failed =
                       hosts.empty() ? "" : mountHosts(hosts);
                   !failed.empty()) {
          result = "\x01" + failed;
        } else {
          result = body();
        }
        if (s >= 0) close(s);
        return result;
      },
      why);
}

// The directory is made before the fork and removed after it by the parent. The tmpfs exists only
// in the child's mount namespace and goes away with it, so the parent finds an empty directory to
// remove.
std::optional<std::string> inPrivateTmpfs(
    const std::string& options, bool readOnly,
    const std::function<std::string(const std::string& dir)>& body,
    std::string& why) {
  char dir[] = "/tmp/gopher-tmpfs-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    why = std::string("mkdtemp: ") + strerror(errno);
    return std::nullopt;
  }
  auto result = inChildProcess(
      [&] {
        if (unshare(CLONE_NEWNS) < 0)
          return std::string("\x01unshare(CLONE_NEWNS): ") + strerror(errno);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
          return std::string("\x01making / private: ") + strerror(errno);
        // With readOnly the file system is read-only from the start, so `body` finds it empty. The
        // options are tmpfs's own, such as "size=64k".
        if (mount("tmpfs", dir, "tmpfs", readOnly ? MS_RDONLY : 0,
                  options.c_str()) < 0)
          return std::string("\x01mounting a tmpfs: ") + strerror(errno);
        return body(dir);
      },
      why);
  rmdir(dir);
  return result;
}

namespace {

// Runs the commands that make the black hole; "" or what went wrong.
std::string makeBlackHole() {
  // The permanent neighbour entries make the kernel send packets for these addresses without first
  // asking who has them. Without the entries the unanswered lookup would fail a connect with an
  // unreachable host, where the tests' black hole has to stay silent. "nodad" makes the IPv6
  // address usable at once, without the check for duplicates.
  const std::string v4 = kBlackHole4, v6 = kBlackHole6;
  const std::string script =
      "set -e\n"
      "ip link add gbh0 type veth peer name gbh1\n"
      "ip link set gbh0 up\n"
      "ip link set gbh1 up\n"
      "ip addr add 10.99.0.1/24 dev gbh0\n"
      "ip -6 addr add fd00:99::1/64 dev gbh0 nodad\n"
      "ip neigh add " +
      v4 +
      " lladdr 02:00:00:00:00:99 dev gbh0 nud permanent\n"
      "ip -6 neigh add " +
      v6 +
      " lladdr 02:00:00:00:00:99 dev gbh0 nud permanent\n"
      // One retry of the handshake, where this namespace's settings allow.
      "echo 1 > /proc/sys/net/ipv4/tcp_syn_retries 2>/dev/null || true\n";
  // The parentheses send every command's error output into the pipe, and "set -e" ends the script
  // at the first command that fails, so its message is what gets reported.
  FILE* p = popen(("(" + script + ") 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[512];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
    out.append(buf, n);
  const int status = pclose(p);
  if (status == 0) return "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return "making the black hole: " + (out.empty() ? "failed" : out);
}

}  // namespace

// The interfaces are made inside the child's own network namespace, so they vanish with it and
// need no cleaning up. If making them fails, `body` is not run and the reason arrives in `why`.
std::optional<std::string> inBlackHoleNamespace(
    const std::function<std::string()>& body, std::string& why,
    const std::string& hosts) {
  return inLoopbackNamespace(
      [&] {
        const std::string failed = makeBlackHole();
        return failed.empty() ? body() : "\x01" + failed;
      },
      why, hosts);
}

}  // namespace testing_support
