#include "loop.h"

#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace serve {
namespace {

constexpr std::int64_t kRequestMs = 5000;  // to send the selector line
// With TLS, to finish the handshake too: a client on one thread with
// hundreds of handshakes in flight, each checked against a big trust
// store, comes back to each one late.
constexpr std::int64_t kTlsRequestMs = 60000;
constexpr std::size_t kRequestMax = 4096;
constexpr std::size_t kChunk = 256 * 1024;

struct Conn {
  explicit Conn(int socket) : fd(socket) {}
  int fd;
  std::unique_ptr<TlsConn> tls;  // null on a plain server
  bool answered = false, registered = false;
  std::string request;
  Reply reply;
  std::string_view pending;  // of the reply's bytes, not yet sent
  std::string scratch;       // where sendfile cannot: the file read here
  std::int64_t deadline = 0;
  Conn *prev = nullptr, *next = nullptr;  // in the list of those reading
};

enum class Step { Again, Wait, Done, Failed };

// recv and send, through the connection's TLS when it has one.
ssize_t receive(Conn& c, char* buf, std::size_t n) {
  return c.tls ? c.tls->read(buf, n) : recv(c.fd, buf, n, 0);
}
ssize_t transmit(Conn& c, const char* data, std::size_t n) {
  return c.tls ? c.tls->write(data, n) : send(c.fd, data, n, MSG_NOSIGNAL);
}

// The file's bytes from `from` up to `to` (or its end, when `to` is -1),
// by sendfile; where the file system cannot, or the bytes must be
// encrypted first, by a read into the scratch.
Step sendFile(Conn& c, int file, off_t& from, off_t to) {
  const std::size_t want =
      to < 0 ? std::size_t{1} << 30 : static_cast<std::size_t>(to - from);
  if (!c.tls) {
    const ssize_t n = sendfile(c.fd, file, &from, want);
    if (n > 0) return Step::Again;
    if (n == 0) return Step::Done;
    if (errno == EINTR) return Step::Again;
    if (errno == EAGAIN) return Step::Wait;
    if (errno != EINVAL && errno != ENOSYS) return Step::Failed;
  }
  c.scratch.resize(kChunk);
  for (;;) {
    const ssize_t got =
        pread(file, c.scratch.data(), std::min(want, kChunk), from);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Step::Failed;
    if (got == 0) return Step::Done;
    from += got;
    c.pending =
        std::string_view(c.scratch.data(), static_cast<std::size_t>(got));
    return Step::Again;
  }
}

// Sends what it can of the reply: Done once all of it is out.
Step pump(Conn& c) {
  Reply& r = c.reply;
  for (;;) {
    if (!c.pending.empty()) {
      const ssize_t n = transmit(c, c.pending.data(), c.pending.size());
      if (n > 0) {
        c.pending.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return Step::Wait;
      return Step::Failed;
    }
    if (r.file >= 0) {
      const Step s = sendFile(c, r.file, r.from, -1);
      if (s == Step::Done) {
        close(r.file);
        r.file = -1;
      } else if (s != Step::Again) {
        return s;
      }
    } else if (r.menu && r.from < r.to) {
      const Step s = sendFile(c, r.menu->fd(), r.from, r.to);
      if (s == Step::Done)
        r.to = r.from;  // the file shrank under us
      else if (s != Step::Again)
        return s;
    } else if (r.menu) {
      if (!r.menu->Next(r.own, r.from, r.to)) r.menu.reset();
      c.pending = r.own;
    } else {
      return Step::Done;
    }
  }
}

class Loop {
 public:
  Loop(std::vector<int> listeners, Site& site, Idle& idle,
       const TlsContext* tls)
      : listeners_(std::move(listeners)), site_(site), idle_(idle), tls_(tls) {}
  bool Start();
  void Run();

 private:
  void accept(int listener);
  // Turns the listeners' events on or off (out of descriptors); gives
  // whether they are on.
  bool listen(bool on);
  void ready(Conn& c);
  void read(Conn& c);
  void wait(Conn& c);
  void finish(Conn& c);
  void link(Conn& c);
  void unlink(Conn& c);
  int timeout();

  // An event's data is a listener's entry here, or else a Conn.
  std::vector<int> listeners_;
  int ep_ = -1;
  Site& site_;
  Idle& idle_;
  const TlsContext* tls_;
  bool accepting_ = true;
  Conn *first_ = nullptr, *last_ = nullptr;  // reading, oldest first
};

bool Loop::Start() {
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) return false;
  for (int& fd : listeners_) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &fd;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  }
  return true;
}

bool Loop::listen(bool on) {
  bool all = true;
  for (int& fd : listeners_) {
    epoll_event ev{};
    ev.events = on ? std::uint32_t{EPOLLIN} : 0;
    ev.data.ptr = &fd;
    all = epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev) == 0 && all;
  }
  return all == on;
}

void Loop::link(Conn& c) {
  c.deadline = nowMs() + (c.tls ? kTlsRequestMs : kRequestMs);
  c.prev = last_;
  c.next = nullptr;
  (last_ ? last_->next : first_) = &c;
  last_ = &c;
}

void Loop::unlink(Conn& c) {
  (c.prev ? c.prev->next : first_) = c.next;
  (c.next ? c.next->prev : last_) = c.prev;
  c.prev = c.next = nullptr;
}

void Loop::finish(Conn& c) {
  if (!c.answered && c.deadline != 0) unlink(c);
  if (c.tls) c.tls->close();
  close(c.fd);
  delete &c;
  idle_.Since.store(nowMs(), std::memory_order_relaxed);
  idle_.Open.fetch_sub(1, std::memory_order_relaxed);
  // A descriptor is free again: take the connections that waited.
  if (!accepting_) accepting_ = listen(true);
}

// Edge-triggered for both directions from the start: one epoll_ctl a
// connection at most, and none for one answered at once.
void Loop::wait(Conn& c) {
  if (c.registered) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &c;
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev) < 0) return finish(c);
  c.registered = true;
}

void Loop::read(Conn& c) {
  // The handshake shares the deadline for the selector.
  if (c.tls && c.tls->handshake() != 1) {
    if (errno != EAGAIN) return finish(c);
    if (c.deadline == 0) link(c);
    return wait(c);
  }
  char buf[kRequestMax];
  for (;;) {
    const ssize_t n = receive(c, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (c.deadline == 0) link(c);
      return wait(c);
    }
    if (n <= 0) return finish(c);
    c.request.append(buf, static_cast<std::size_t>(n));
    // CR LF ends the selector, and so does LF alone, as many clients send.
    std::size_t end = c.request.find('\n');
    if (end != std::string::npos) {
      if (end > 0 && c.request[end - 1] == '\r') --end;
      if (c.deadline != 0) unlink(c);
      c.answered = true;
      c.reply = site_.Answer(std::string_view(c.request).substr(0, end));
      c.pending = c.reply.prepared ? std::string_view(*c.reply.prepared)
                                   : std::string_view(c.reply.own);
      return ready(c);
    }
    if (c.request.size() >= kRequestMax) return finish(c);
  }
}

void Loop::ready(Conn& c) {
  if (!c.answered) return read(c);
  switch (pump(c)) {
    case Step::Wait:
      return wait(c);
    default:
      return finish(c);
  }
}

void Loop::accept(int listener) {
  for (int i = 0; i < 64; ++i) {
    const int fd =
        accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: the listeners wait until one closes.
      if (errno == EMFILE || errno == ENFILE) accepting_ = listen(false);
      return;
    }
    idle_.Open.fetch_add(1, std::memory_order_relaxed);
    Conn* c = new Conn(fd);
    if (tls_) {
      c->tls = std::make_unique<TlsConn>(*tls_, fd);
      if (!c->tls->ok()) {
        finish(*c);
        continue;
      }
    }
    read(*c);  // the selector has often arrived with the connection
  }
}

int Loop::timeout() {
  const std::int64_t now = nowMs();
  std::int64_t wait = idle_.Seconds * std::int64_t{1000};
  if (idle_.Open.load(std::memory_order_relaxed) == 0)
    wait = idle_.Since.load(std::memory_order_relaxed) + wait - now;
  if (first_) wait = std::min(wait, first_->deadline - now);
  return static_cast<int>(std::max<std::int64_t>(wait, 0));
}

void Loop::Run() {
  epoll_event events[256];
  for (;;) {
    const int n = epoll_wait(ep_, events, 256, timeout());
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      void* data = events[i].data.ptr;
      const auto listener =
          std::find_if(listeners_.begin(), listeners_.end(),
                       [&](const int& fd) { return &fd == data; });
      if (listener != listeners_.end())
        accept(*listener);
      else
        ready(*static_cast<Conn*>(data));
    }
    const std::int64_t now = nowMs();
    while (first_ && first_->deadline <= now) finish(*first_);
    if (n == 0 && idle_.Open.load(std::memory_order_relaxed) == 0 &&
        now - idle_.Since.load(std::memory_order_relaxed) >=
            idle_.Seconds * std::int64_t{1000}) {
      std::fflush(stdout);
      _exit(0);
    }
  }
}

}  // namespace

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Serve(std::vector<int> listeners, Site& site, Idle& idle,
           const TlsContext* tls) {
  Loop loop(std::move(listeners), site, idle, tls);
  if (!loop.Start()) {
    std::perror("epoll");
    return;
  }
  loop.Run();
}

}  // namespace serve
