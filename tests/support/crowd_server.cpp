/*
 * Serves its connections from one epoll thread, with non-blocking sockets and a Peer of state for
 * each. The constructor listens and starts the thread; serve() accepts, and for a ready or due
 * peer calls step(), which shakes hands, reads a line, lets plan() choose the reply, waits out a
 * delay, writes and closes. When step() can't go on, it sets the events to wait for and returns,
 * and the next call resumes from the Peer's fields. The destructor wakes the loop through an
 * eventfd and joins the thread before it closes the descriptors.
 */
#include "crowd_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#if GOPHER_TEST_TLS
#include <openssl/ssl.h>
#endif

#include "server.h"

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

struct Peer {
  int fd = -1;
#if GOPHER_TEST_TLS
  SSL* ssl = nullptr;
#endif
  bool handshaken = false;
  std::string in, out;
  // How much of out has been sent; a write that stopped halfway resumes here.
  std::size_t at = 0;
  std::size_t chunk = 0;  // 0: all at once
  std::chrono::milliseconds pause{0};
  std::optional<Clock::time_point> next;  // a drip's or a delay's time
  std::string later;                      // the selector a delay answers
  // answered means that the request line was read and planned, not that the reply has gone out.
  bool silent = false, reset = false, answered = false;
  // The mask last given to epoll, which lets setEvents() skip a call that changes nothing.
  std::uint32_t events = 0;
};

// Splits "/a/b/c" after its first `n` fields: the fields, and the rest.
bool field(std::string_view& s, std::string_view& out) {
  // Takes one field per call: "/drip/100/5" gives "drip" and leaves "/100/5". The rest keeps its
  // slash, so calls can be chained. Without a leading slash, both arguments stay as they were.
  if (s.empty() || s[0] != '/') return false;
  s.remove_prefix(1);
  const std::size_t slash = s.find('/');
  out = s.substr(0, slash);
  s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  return true;
}

// Skips what is not a digit, so "1x2" gives 12 and an empty field 0. The value must fit an int.
int number(std::string_view s) {
  int v = 0;
  for (char c : s)
    if (c >= '0' && c <= '9') v = v * 10 + (c - '0');
  return v;
}

// What a selector gets, set in the peer.
void plan(Peer& p, std::string_view selector) {
  std::string_view rest = selector, kind, arg;
  field(rest, kind);
  field(rest, arg);
  const int n = number(arg);
  if (kind == "menu") {
    p.out = menuReply(n);
  } else if (kind == "cut") {
    p.out = menuReply(n, false);
  } else if (kind == "file") {
    p.out = fileReply(n);
  } else if (kind == "drip" || kind == "dripmenu") {
    std::string_view ms, chunk;
    field(rest, ms);
    p.out = kind == "drip" ? fileReply(n) : menuReply(n);
    // At least 1, because a chunk of 0 means all at once. "/drip/10/5/4" sends 4, 4 and 2 bytes, 5
    // ms apart.
    p.chunk = field(rest, chunk) ? std::max(1, number(chunk)) : 1;
    p.pause = std::chrono::milliseconds(number(ms));
  } else if (kind == "delay") {
    // "/delay/50/file/3" keeps "/file/3" for a second plan() after 50 ms. With nothing left to
    // keep, the peer is closed without a reply.
    p.later = std::string(rest);
    p.next = Clock::now() + std::chrono::milliseconds(n);
  } else if (kind == "longline") {
    p.out = "i" + std::string(static_cast<std::size_t>(n), 'x') + "\r\n.\r\n";
  } else if (kind == "silent") {
    p.silent = true;
  } else if (kind == "reset") {
    p.out = fileReply(n);
    p.reset = true;
  } else {
    p.out = "3unknown selector\r\n";
  }
}

}  // namespace

std::string menuReply(int lines, bool withDot) {
  std::string out;
  for (int i = 0; i < lines; ++i)
    out += "0Item " + std::to_string(i) + "\t/item/" + std::to_string(i) +
           "\texample.org\t70\r\n";
  if (withDot) out += ".\r\n";
  return out;
}

// The i / 26 moves each run of 26 letters on by one: byte 0 is 'a' but byte 26 is 'b'. Without it
// the text would repeat every 26 bytes, and a lost run of that length would be harder to notice.
std::string fileReply(int bytes) {
  std::string out;
  out.reserve(static_cast<std::size_t>(bytes));
  for (int i = 0; i < bytes; ++i)
    out += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return out;
}

CrowdServer::CrowdServer(std::string certFile, std::string keyFile)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {
  Listener l = listenOnLoopback(AF_INET, 4096);
  if (l.fd < 0) {
    why_ = l.why;
    return;
  }
  // serve() accepts until accept4 fails; on a blocking listener that loop would hang the thread
  // once the queue is empty.
  fcntl(l.fd, F_SETFL, fcntl(l.fd, F_GETFL) | O_NONBLOCK);
  listener_ = l.fd;
  port_ = l.port;
  stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, since serve() uses the listener and the eventfd from its first lines.
  thread_ = std::thread([this] { serve(); });
}

CrowdServer::~CrowdServer() {
  // serve() uses both descriptors until it returns, so the order is wake, join, close. After a
  // failed listen there is no thread and both are still -1.
  if (stop_ >= 0) (void)eventfd_write(stop_, 1);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
  if (stop_ >= 0) close(stop_);
}

void CrowdServer::serve() {
  // TLS writes to a client that has gone would raise SIGPIPE: on this
  // thread it stays pending, and the write fails instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener_;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener_, &ev);
  ev.data.fd = stop_;
  epoll_ctl(ep, EPOLL_CTL_ADD, stop_, &ev);
#if GOPHER_TEST_TLS
  SSL_CTX* ctx = nullptr;
  if (!certFile_.empty()) {
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, certFile_.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, keyFile_.c_str(), SSL_FILETYPE_PEM);
  }
#endif
  // Belongs to this thread alone and needs no lock; other threads see the counts through the
  // atomics.
  std::map<int, std::unique_ptr<Peer>> peers;

  // A mask of 0 pauses a peer while it waits for its time; epoll still reports EPOLLHUP and
  // EPOLLERR.
  auto setEvents = [&](Peer& p, std::uint32_t events) {
    if (p.events == events) return;
    epoll_event e{};
    e.events = events;
    e.data.fd = p.fd;
    epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &e);
    p.events = events;
  };
  // Destroys the Peer, so a caller's reference to it is dead afterwards. That is why step()
  // returns false right after each call.
  auto drop = [&](int fd, bool reset) {
    Peer& p = *peers[fd];
    if (p.silent) --silent_;
    if (reset) {
      // Lingering for zero seconds makes close() send a reset instead of a normal end.
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
#if GOPHER_TEST_TLS
    if (p.ssl != nullptr) {
      if (!reset) SSL_shutdown(p.ssl);
      SSL_free(p.ssl);
    }
#endif
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    peers.erase(fd);
  };
  // Reads, writes and decides for one peer; false once it is gone.
  auto step = [&](Peer& p) {
    char buf[4096];
    const int fd = p.fd;
#if GOPHER_TEST_TLS
    if (p.ssl != nullptr && !p.handshaken) {
      const int rc = SSL_accept(p.ssl);
      if (rc != 1) {
        const int err = SSL_get_error(p.ssl, rc);
        // The comma sets the events, then returns true: the peer lives on, and the next event
        // resumes the handshake.
        if (err == SSL_ERROR_WANT_READ) return setEvents(p, EPOLLIN), true;
        if (err == SSL_ERROR_WANT_WRITE) return setEvents(p, EPOLLOUT), true;
        drop(fd, false);
        return false;
      }
      p.handshaken = true;
    }
#endif
    if (!p.answered) {
      // SSL may hold decrypted bytes that epoll knows nothing of, so this reads on until a line is
      // complete or a read would block.
      for (;;) {
        ssize_t got;
#if GOPHER_TEST_TLS
        if (p.ssl != nullptr) {
          const int r = SSL_read(p.ssl, buf, sizeof buf);
          // TLS and plain reads share one code from here: -2 is "try later", 0 is an end or an
          // error.
          got = r > 0                                            ? r
                : SSL_get_error(p.ssl, r) == SSL_ERROR_WANT_READ ? -2
                                                                 : 0;
        } else
#endif
        {
          got = recv(fd, buf, sizeof buf, 0);
          if (got < 0) got = errno == EAGAIN ? -2 : 0;
        }
        if (got == -2) break;
        if (got <= 0) {
          drop(fd, false);
          return false;
        }
        p.in.append(buf, static_cast<std::size_t>(got));
        if (p.in.find('\n') != std::string::npos) break;
      }
      const std::size_t lf = p.in.find('\n');
      // A request may come in pieces; p.in keeps what has arrived until its line feed does.
      if (lf == std::string::npos) return setEvents(p, EPOLLIN), true;
      std::string_view selector(p.in.data(), lf);
      if (!selector.empty() && selector.back() == '\r')
        selector.remove_suffix(1);
      p.answered = true;
      plan(p, selector);
      if (p.silent) {
        ++silent_;
        setEvents(p, EPOLLIN);  // only to see the client go
        return true;
      }
    }
    if (p.silent) {
      // The client has gone when the socket reads its end.
      const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN)) {
        drop(fd, false);
        return false;
      }
      return true;
    }
    if (p.next) {
      // A delay gets here straight from plan(), before its time. The main loop's timeout brings
      // the peer back.
      if (Clock::now() < *p.next) return setEvents(p, 0), true;
      p.next.reset();
      if (!p.later.empty()) {
        // Moved out first, because plan() reads its argument through a view and may itself write
        // p.later.
        const std::string later = std::move(p.later);
        p.later.clear();
        plan(p, later);
        if (p.silent) {
          ++silent_;
          setEvents(p, EPOLLIN);
          return true;
        }
      }
    }
    while (p.at < p.out.size()) {
      const std::size_t n = p.chunk != 0
                                ? std::min(p.chunk, p.out.size() - p.at)
                                : p.out.size() - p.at;
      ssize_t sent;
#if GOPHER_TEST_TLS
      if (p.ssl != nullptr) {
        const int r =
            SSL_write(p.ssl, p.out.data() + p.at, static_cast<int>(n));
        sent = r > 0                                             ? r
               : SSL_get_error(p.ssl, r) == SSL_ERROR_WANT_WRITE ? -2
                                                                 : -1;
      } else
#endif
      {
        sent = send(fd, p.out.data() + p.at, n, MSG_NOSIGNAL);
        if (sent < 0) sent = errno == EAGAIN ? -2 : -1;
      }
      // p.at has not moved, so the retry offers the same bytes again, as SSL_write expects.
      if (sent == -2) return setEvents(p, EPOLLOUT), true;
      if (sent < 0) {
        drop(fd, false);
        return false;
      }
      p.at += static_cast<std::size_t>(sent);
      // No pause follows the last piece: the loop ends and the connection closes at once.
      if (p.chunk != 0 && p.at < p.out.size()) {
        p.next = Clock::now() + p.pause;
        return setEvents(p, 0), true;
      }
    }
    drop(fd, p.reset);
    return false;
  };

  for (;;) {
    // Stays -1, a wait without limit, unless some peer has a time set; then the nearest one
    // counts.
    int timeout = -1;
    const Clock::time_point now = Clock::now();
    for (auto& [fd, p] : peers)
      if (p->next) {
        // Rounded up: 0.4 ms cut down to 0 would make epoll_wait return at once, again and again,
        // until the time came.
        const auto ms =
            std::chrono::ceil<std::chrono::milliseconds>(*p->next - now)
                .count();
        const int t = ms < 0 ? 0 : static_cast<int>(ms);
        if (timeout < 0 || t < timeout) timeout = t;
      }
    epoll_event events[128];
    const int n = epoll_wait(ep, events, 128, timeout);
    bool stopping = false;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stop_) {
        stopping = true;
      } else if (fd == listener_) {
        for (;;) {
          const int c = accept4(listener_, nullptr, nullptr,
                                SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          ++accepted_;
          auto p = std::make_unique<Peer>();
          p->fd = c;
          p->events = EPOLLIN;
#if GOPHER_TEST_TLS
          if (ctx != nullptr) {
            p->ssl = SSL_new(ctx);
            SSL_set_fd(p->ssl, c);
          }
#endif
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
          peers[c] = std::move(p);
        }
      } else {
        auto it = peers.find(fd);
        if (it == peers.end()) continue;
        // A client that has only shut its sending side raises no EPOLLHUP and still goes to
        // step().
        if ((events[i].events & (EPOLLHUP | EPOLLERR)) != 0)
          drop(fd, false);
        else
          step(*it->second);
      }
    }
    if (stopping) break;
    const Clock::time_point later = Clock::now();
    // Collected first, because step() may erase its peer, which would break a loop over the map.
    std::vector<int> due;
    for (auto& [fd, p] : peers)
      if (p->next && later >= *p->next) due.push_back(fd);
    for (int fd : due) {
      auto it = peers.find(fd);
      if (it != peers.end()) step(*it->second);
    }
  }
  while (!peers.empty()) drop(peers.begin()->first, false);
#if GOPHER_TEST_TLS
  // Null for a plain server, which SSL_CTX_free accepts.
  SSL_CTX_free(ctx);
#endif
  close(ep);
}

}  // namespace testing_support
