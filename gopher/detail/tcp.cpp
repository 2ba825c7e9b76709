/*
 * Dials TCP by host and port, then reads and writes the connection under time-outs and a stop. A
 * dial checks the address, turns it into a list of socket addresses, races them by family and
 * moves the winning descriptor into a Conn. Sockets are opened non-blocking, so connects, reads
 * and writes wait in poll, with the cancel descriptor beside the socket. Deadlines are points in
 * time, converted to milliseconds again before each poll, so an interrupted wait does not start
 * its time over. Socket owns the descriptor throughout, which is how attempts that lose the race
 * get closed.
 */
#include "gopher/detail/tcp.h"

#include <arpa/inet.h>    // inet_ntop
#include <errno.h>        // errno
#include <net/if.h>       // if_indextoname
#include <netinet/in.h>   // sockaddr_in, sockaddr_in6
#include <netinet/tcp.h>  // TCP_KEEPIDLE, TCP_KEEPINTVL
#include <poll.h>         // poll
#include <sys/socket.h>   // socket, connect, send, recv
#include <unistd.h>       // close

#include <cstring>  // std::strerror

#include "gopher/detail/concat.h"
#include "gopher/detail/number.h"
#include "gopher/detail/resolve.h"

namespace gopher::detail {

namespace {

constexpr auto kFallbackDelay = std::chrono::milliseconds(300);
constexpr int kKeepAliveSeconds = 15;

// A failure of a dial: "dial tcp[ <address>]: <reason>", or "<label>:
// <reason>" when the options name the connection.
Error dialError(const DialOptions& options, const Address* at,
                std::string_view reason) {
  // The label wins over the address: a labelled dial leaves the address out even when `at` is
  // given.
  if (!options.label.empty())
    return Error(concat({options.label, ": ", reason}));
  if (at == nullptr) return Error(concat({"dial tcp: ", reason}));
  return Error(concat({"dial tcp ", formatAddress(at->get()), ": ", reason}));
}

// The name to resolve: the host without its brackets. Brackets anywhere
// else, or unclosed, are refused as in an address that does not split.
Result<std::string_view> hostName(std::string_view host,
                                  std::string_view address) {
  auto bad = [&](std::string_view why) {
    return Error(concat({"dial tcp: address ", address, ": ", why}));
  };
  std::string_view name = host;
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    // Nothing may follow the closing bracket: "[::1]:70" has a ':' at index 5 and gets "too many
    // colons", while "[::1]x" gets "missing port".
    if (close + 1 != host.size())
      return bad(host[close + 1] == ':' ? "too many colons in address"
                                        : "missing port in address");
    // For "[::1]" close is 4, so three characters from index 1 give "::1". "[]" passes with an
    // empty name, which resolve() turns into the unspecified address.
    name = host.substr(1, close - 1);
  }
  if (name.find('[') != std::string_view::npos)
    return bad("unexpected '[' in address");
  if (name.find(']') != std::string_view::npos)
    return bad("unexpected ']' in address");
  return name;
}

// Milliseconds until `t` for poll, at least 0.
int msUntil(Clock::time_point t) {
  // Rounding up keeps poll from being called with 0 while time remains, which would spin: 0.2 ms
  // left becomes 1. Callers may therefore take 0 to mean that the time has come.
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now());
  return ms.count() < 0 ? 0 : static_cast<int>(ms.count());
}

// One family's addresses, tried one after another.
struct Racer {
  std::vector<const Address*> addresses;
  std::size_t next = 0;
  bool started = false;
  Socket pending;  // the attempt in flight
  const Address* current = nullptr;
  std::optional<Error> firstError;

  // A racer that was never started is not done, even with no addresses, so race() has to test for
  // an empty fallback separately.
  bool done() const {
    return started && pending.get() < 0 && next >= addresses.size();
  }

  void fail(const DialOptions& options, const Address& a, std::string_view op,
            int err) {
    // Only the family's first failure is kept; later addresses that fail as well do not replace
    // it.
    if (!firstError)
      firstError = dialError(options, &a, concat({op, ": ", errnoReason(err)}));
  }

  // Starts attempts until one is in flight or has connected at once; returns
  // true for a connection made at once (left in `pending`).
  bool startNext(const DialOptions& options) {
    started = true;
    while (next < addresses.size()) {
      // The index moves on before the attempt, so a failed address is not tried twice and the next
      // call resumes with the one after it.
      const Address& a = *addresses[next++];
      Socket s(
          ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (s.get() < 0) {
        fail(options, a, "socket", errno);
        continue;
      }
      int rc;
      do rc = ::connect(s.get(), a.get(), a.length);
      while (rc < 0 && errno == EINTR);
      // Set before the result is looked at, because a connection made at once and one still in
      // flight both need their address later, for messages and for the Conn.
      current = &a;
      if (rc == 0) {
        pending = std::move(s);
        return true;
      }
      // The normal answer of a non-blocking connect: the outcome comes later, when poll finds the
      // socket writable and SO_ERROR is read.
      if (errno == EINPROGRESS) {
        pending = std::move(s);
        return false;
      }
      fail(options, a, "connect", errno);
    }
    return false;
  }
};

// An idle connection is first probed after 15 seconds, then every 15 seconds while no answer
// comes. The results are ignored, so a refused option does not fail the dial.
void setKeepAlive(int fd) {
  const int on = 1, secs = kKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Takes over the winning descriptor. The local address is only used in messages, so a failing
// getsockname leaves "?" rather than ending the connection.
Result<Conn> connected(Socket s, const Address& remote,
                       const DialOptions& options) {
  setKeepAlive(s.get());
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  std::string localText = "?";
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0)
    localText = formatAddress(reinterpret_cast<sockaddr*>(&local));
  return Conn(std::move(s), std::move(localText), formatAddress(remote.get()),
              options.idleTimeout, options.cancel);
}

// Needs at least one address, since it looks at the front one. The racers keep pointers into
// `all`, which must stay unchanged until the race returns. On every return their destructors close
// whatever attempt is still pending.
Result<Conn> race(const std::vector<Address>& all, const DialOptions& options) {
  Racer racers[2];
  const int firstFamily = all.front().family();
  // Order within a family is preserved: with v6 A, v4 B, v6 C the primary gets A and C, and the
  // fallback gets B.
  for (const Address& a : all)
    racers[a.family() == firstFamily ? 0 : 1].addresses.push_back(&a);
  Racer& primary = racers[0];
  Racer& fallback = racers[1];

  const Clock::time_point start = Clock::now();
  const Clock::time_point fallbackAt = start + kFallbackDelay;
  std::optional<Clock::time_point> deadline;
  if (options.connectTimeout) deadline = start + *options.connectTimeout;

  if (primary.startNext(options))
    return connected(std::move(primary.pending), *primary.current, options);
  for (;;) {
    // The fallback starts once, either when its delay has passed or as soon as the primary has run
    // out of addresses. From then on both racers may have an attempt in flight.
    const bool fallbackDue = !fallback.addresses.empty() && !fallback.started &&
                             (primary.done() || Clock::now() >= fallbackAt);
    if (fallbackDue && fallback.startNext(options))
      return connected(std::move(fallback.pending), *fallback.current, options);
    // Both families are exhausted. The primary's error is preferred, as it belongs to the address
    // the resolver put first.
    if (primary.done() && (fallback.addresses.empty() || fallback.done()))
      return std::move(primary.firstError ? *primary.firstError
                                          : *fallback.firstError);

    // The attempts in flight, and the stop beside them.
    pollfd fds[3];
    // Maps a poll slot back to its racer, since slot 0 belongs to the fallback once the primary
    // has nothing in flight.
    Racer* owners[2];
    nfds_t n = 0;
    for (Racer& r : racers) {
      if (r.pending.get() < 0) continue;
      fds[n] = pollfd{r.pending.get(), POLLOUT, 0};
      owners[n++] = &r;
    }
    const nfds_t attempts = n;
    if (options.cancel) fds[n++] = pollfd{options.cancel->fd(), POLLIN, 0};
    // -1 waits without limit. Otherwise poll wakes at the nearer of the two times: with the
    // fallback due in 300 ms and the deadline in 200, it waits 200.
    int timeout = -1;
    if (!fallback.addresses.empty() && !fallback.started)
      timeout = msUntil(fallbackAt);
    if (deadline) {
      const int left = msUntil(*deadline);
      if (left == 0) {
        // With two attempts in flight the time-out is reported against the primary's address.
        const Racer& r = primary.pending.get() >= 0 ? primary : fallback;
        return dialError(options, r.current, "i/o timeout");
      }
      if (timeout < 0 || left < timeout) timeout = left;
    }
    const int ready = ::poll(fds, n, timeout);
    if (ready < 0 && errno != EINTR)
      return dialError(options, nullptr,
                       concat({"poll: ", errnoReason(errno)}));
    // Tested before the attempts, so a stop wins over a connection completed in the same poll. Its
    // slot comes right after the last attempt.
    if (ready > 0 && n > attempts && fds[attempts].revents != 0)
      return Error(kCanceled);
    for (nfds_t i = 0; i < attempts && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      Racer& r = *owners[i];
      int err = 0;
      socklen_t len = sizeof err;
      // Being writable does not mean being connected: a refused attempt wakes poll too, and
      // SO_ERROR tells them apart, with 0 for success.
      if (::getsockopt(r.pending.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        err = errno;
      if (err == 0) return connected(std::move(r.pending), *r.current, options);
      r.fail(options, *r.current, "connect", err);
      // Closes the failed descriptor and marks the racer as having nothing in flight. Without
      // this, done() would stay false after the last address.
      r.pending = Socket();
      if (r.startNext(options))
        return connected(std::move(r.pending), *r.current, options);
    }
  }
}

}  // namespace

std::string formatAddress(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = "";
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return concat({ip, ":", std::to_string(ntohs(in->sin_port))});
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    std::string host = ip;
    char zone[IF_NAMESIZE];
    // A scoped address keeps its zone, as in "[fe80::1%eth0]:70"; an interface without a name is
    // written by its number.
    if (in6->sin6_scope_id != 0) {
      host += '%';
      host += ::if_indextoname(in6->sin6_scope_id, zone) != nullptr
                  ? std::string(zone)
                  : std::to_string(in6->sin6_scope_id);
    }
    return concat({"[", host, "]:", std::to_string(ntohs(in6->sin6_port))});
  }
  return "?";
}

std::string addressText(std::string_view host, std::int64_t port) {
  const bool bracket = host.find(':') != std::string_view::npos &&
                       !(host.size() >= 2 && host.front() == '[');
  std::string out;
  // 23 is the most that can be added: two brackets, a colon and the 20 characters of the lowest
  // 64-bit integer.
  out.reserve(host.size() + 23);
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  appendInteger(out, port);
  return out;
}

Result<Target> checkAddress(std::string_view host, std::int64_t port) {
  // The host is checked before the port, so when both are bad the host's error is given. The name
  // is a view into `host`, not into the temporary address text, and is copied into the Target
  // below.
  auto name = hostName(host, addressText(host, port));
  if (!name) return std::move(name).error();
  if (port < 0 || port > 65535) {
    std::string text;
    appendInteger(text, port);
    return Error(concat({"dial tcp: address ", text, ": invalid port"}));
  }
  return Target{std::string(*name), static_cast<int>(port)};
}

std::optional<Address> literalAddress(const Target& target) {
  return numericAddress(target.name, target.port);
}

Result<std::vector<Address>> resolve(const Target& target,
                                     const DialOptions& options) {
  if (target.name.empty()) {
    // No host: the unspecified address, which reaches the local machine.
    Address a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    // The cast loses nothing for a Target from checkAddress(), which has limited the port to 0
    // through 65535.
    in->sin_port = htons(static_cast<std::uint16_t>(target.port));
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    a.length = sizeof(sockaddr_in);
    return std::vector<Address>{a};
  }
  std::optional<Clock::time_point> deadline;
  if (options.connectTimeout) deadline = Clock::now() + *options.connectTimeout;
  return lookupHost(target.name, target.port,
                    options.label.empty() ? "dial tcp" : options.label,
                    deadline, options.cancel.get());
}

Wait await(int fd, short events, std::optional<Clock::time_point> deadline,
           const Cancel* cancel) {
  pollfd p[2] = {{fd, events, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
  const nfds_t n = cancel ? 2 : 1;
  for (;;) {
    // The time left is worked out again on each pass, so signals cannot stretch the wait beyond
    // the deadline.
    const int rc = ::poll(p, n, deadline ? msUntil(*deadline) : -1);
    if (rc > 0)
      return n == 2 && p[1].revents != 0 ? Wait::canceled : Wait::ready;
    if (rc == 0) return Wait::timedOut;
    if (errno != EINTR) return Wait::ready;  // the next call reports the error
  }
}

std::string errnoReason(int err) { return lowerFirst(std::strerror(err)); }

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this test, moving a socket onto itself would close the descriptor and then keep its
  // number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Conn::Conn(Socket socket, std::string local, std::string remote,
           std::optional<std::chrono::milliseconds> idleTimeout,
           std::shared_ptr<Cancel> cancel)
    : socket_(std::move(socket)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      idleTimeout_(idleTimeout),
      cancel_(std::move(cancel)) {}

Error Conn::failure(std::string_view op, std::string_view reason) const {
  if (handshaking_) return Error(concat({label_, ": ", op, ": ", reason}));
  return Error(concat({op, " tcp ", local_, "->", remote_, ": ", reason}));
}

Error Conn::stop() {
  socket_ = Socket();
  return Error(kCanceled);
}

void Conn::handshake(std::string label,
                     std::optional<Clock::time_point> deadline) {
  label_ = std::move(label);
  handshakeDeadline_ = deadline;
  handshaking_ = true;
}

void Conn::handshakeDone() {
  label_.clear();
  handshakeDeadline_.reset();
  handshaking_ = false;
}

// The idle time-out starts afresh with each wait, so it limits silence rather than the whole
// transfer: at 5 seconds, a peer sending every 4 never times out. During a handshake one fixed
// deadline covers all waits, and an unset one means no limit even when an idle time-out exists.
Wait Conn::await(short events) const {
  if (handshaking_) return await(events, handshakeDeadline_);
  if (!idleTimeout_) return await(events, std::nullopt);
  return await(events, Clock::now() + *idleTimeout_);
}

Wait Conn::await(short events,
                 std::optional<Clock::time_point> deadline) const {
  // The qualified name is needed because the member functions called await hide the free one.
  return gopher::detail::await(socket_.get(), events, deadline, cancel_.get());
}

// Returns as soon as some bytes have arrived, which may be fewer than n. For a non-zero n, 0 means
// the peer has closed its side.
Result<std::size_t> Conn::Read(char* buf, std::size_t n) {
  if (stopRequested()) return stop();
  for (;;) {
    const ssize_t got = ::recv(socket_.get(), buf, n, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return failure("read", errnoReason(errno));
    switch (await(POLLIN)) {
      case Wait::ready:
        break;
      case Wait::timedOut:
        return failure("read", "i/o timeout");
      case Wait::canceled:
        return stop();
    }
  }
}

Result<void> Conn::writeAll(std::string_view data) {
  if (stopRequested()) return stop();
  while (!data.empty()) {
    const ssize_t sent =
        ::send(socket_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      // The kernel may take only part: after 4 of 10 bytes the loop goes on with the remaining 6.
      // On failure the caller is not told how many were sent.
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return failure("write", errnoReason(errno));
    switch (await(POLLOUT)) {
      case Wait::ready:
        break;
      case Wait::timedOut:
        return failure("write", "i/o timeout");
      case Wait::canceled:
        return stop();
    }
  }
  return {};
}

Result<Conn> dial(std::string_view host, std::int64_t port,
                  const DialOptions& options) {
  auto target = checkAddress(host, port);
  if (!target) return std::move(target).error();
  auto addresses = resolve(*target, options);
  if (!addresses) return std::move(addresses).error();
  return race(*addresses, options);
}

}  // namespace gopher::detail
