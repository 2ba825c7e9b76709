#include "gopher/detail/tcp.h"

#include <arpa/inet.h>    // inet_ntop
#include <errno.h>        // errno
#include <net/if.h>       // if_indextoname
#include <netdb.h>        // getaddrinfo
#include <netinet/in.h>   // sockaddr_in, sockaddr_in6
#include <netinet/tcp.h>  // TCP_KEEPIDLE, TCP_KEEPINTVL
#include <poll.h>         // poll
#include <sys/socket.h>   // socket, connect, send, recv
#include <unistd.h>       // close

#include <cstring>  // std::strerror
#include <vector>   // std::vector

#include "gopher/detail/concat.h"
#include "gopher/detail/number.h"

namespace gopher::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFallbackDelay = std::chrono::milliseconds(300);
constexpr int kKeepAliveSeconds = 15;

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const {
    return reinterpret_cast<const sockaddr*>(&storage);
  }
};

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

// "dial tcp" and the rest: " <address>: <reason>" once an address is
// chosen, else ": <reason>".
Error dialError(std::string_view rest) {
  return Error(concat({"dial tcp", rest}));
}

// The address as messages write it, "host:port", a host with a ':' in
// brackets unless it has them already.
std::string addressText(std::string_view host, std::int64_t port) {
  const bool bracket = host.find(':') != std::string_view::npos &&
                       !(host.size() >= 2 && host.front() == '[');
  std::string out;
  out.reserve(host.size() + 23);
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  appendInteger(out, port);
  return out;
}

// The name to resolve: the host without its brackets. Brackets anywhere
// else, or unclosed, are refused as in an address that does not split.
Result<std::string_view> hostName(std::string_view host,
                                  std::string_view address) {
  auto bad = [&](std::string_view why) {
    return dialError(concat({": address ", address, ": ", why}));
  };
  std::string_view name = host;
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 != host.size())
      return bad(host[close + 1] == ':' ? "too many colons in address"
                                        : "missing port in address");
    name = host.substr(1, close - 1);
  }
  if (name.find('[') != std::string_view::npos)
    return bad("unexpected '[' in address");
  if (name.find(']') != std::string_view::npos)
    return bad("unexpected ']' in address");
  return name;
}

Result<std::vector<Address>> resolve(const std::string& host, int port) {
  std::vector<Address> out;
  if (host.empty()) {
    // No host: the unspecified address, which reaches the local machine.
    Address a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    a.length = sizeof(sockaddr_in);
    out.push_back(a);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    const std::string reason =
        rc == EAI_SYSTEM ? errnoReason(errno) : lowerFirst(::gai_strerror(rc));
    return dialError(concat({": lookup ", host, ": ", reason}));
  }
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = static_cast<socklen_t>(ai->ai_addrlen);
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  if (out.empty())
    return dialError(concat({": lookup ", host, ": no such host"}));
  return out;
}

// One family's addresses, tried one after another.
struct Racer {
  std::vector<const Address*> addresses;
  std::size_t next = 0;
  bool started = false;
  Socket pending;  // the attempt in flight
  const Address* current = nullptr;
  std::optional<Error> firstError;

  bool done() const {
    return started && pending.get() < 0 && next >= addresses.size();
  }

  void fail(const Address& a, std::string_view op, int err) {
    if (!firstError)
      firstError = dialError(concat(
          {" ", formatAddress(a.get()), ": ", op, ": ", errnoReason(err)}));
  }

  // Starts attempts until one is in flight or has connected at once; returns
  // true for a connection made at once (left in `pending`).
  bool startNext() {
    started = true;
    while (next < addresses.size()) {
      const Address& a = *addresses[next++];
      Socket s(
          ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (s.get() < 0) {
        fail(a, "socket", errno);
        continue;
      }
      int rc;
      do rc = ::connect(s.get(), a.get(), a.length);
      while (rc < 0 && errno == EINTR);
      current = &a;
      if (rc == 0) {
        pending = std::move(s);
        return true;
      }
      if (errno == EINPROGRESS) {
        pending = std::move(s);
        return false;
      }
      fail(a, "connect", errno);
    }
    return false;
  }
};

void setKeepAlive(int fd) {
  const int on = 1, secs = kKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

Result<Conn> connected(Socket s, const Address& remote,
                       const DialOptions& options) {
  setKeepAlive(s.get());
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  std::string localText = "?";
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0)
    localText = formatAddress(reinterpret_cast<sockaddr*>(&local));
  return Conn(std::move(s), std::move(localText), formatAddress(remote.get()),
              options.idleTimeout);
}

// Milliseconds until `t` for poll, at least 0.
int msUntil(Clock::time_point t) {
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now());
  return ms.count() < 0 ? 0 : static_cast<int>(ms.count());
}

Result<Conn> race(const std::vector<Address>& all, const DialOptions& options) {
  Racer racers[2];
  const int firstFamily = all.front().family();
  for (const Address& a : all)
    racers[a.family() == firstFamily ? 0 : 1].addresses.push_back(&a);
  Racer& primary = racers[0];
  Racer& fallback = racers[1];

  const Clock::time_point start = Clock::now();
  const Clock::time_point fallbackAt = start + kFallbackDelay;
  std::optional<Clock::time_point> deadline;
  if (options.connectTimeout) deadline = start + *options.connectTimeout;

  if (primary.startNext())
    return connected(std::move(primary.pending), *primary.current, options);
  for (;;) {
    const bool fallbackDue = !fallback.addresses.empty() && !fallback.started &&
                             (primary.done() || Clock::now() >= fallbackAt);
    if (fallbackDue && fallback.startNext())
      return connected(std::move(fallback.pending), *fallback.current, options);
    if (primary.done() && (fallback.addresses.empty() || fallback.done()))
      return std::move(primary.firstError ? *primary.firstError
                                          : *fallback.firstError);

    pollfd fds[2];
    Racer* owners[2];
    nfds_t n = 0;
    for (Racer& r : racers) {
      if (r.pending.get() < 0) continue;
      fds[n] = pollfd{r.pending.get(), POLLOUT, 0};
      owners[n++] = &r;
    }
    int timeout = -1;
    if (!fallback.addresses.empty() && !fallback.started)
      timeout = msUntil(fallbackAt);
    if (deadline) {
      const int left = msUntil(*deadline);
      if (left == 0) {
        const Racer& r = primary.pending.get() >= 0 ? primary : fallback;
        return dialError(
            concat({" ", formatAddress(r.current->get()), ": i/o timeout"}));
      }
      if (timeout < 0 || left < timeout) timeout = left;
    }
    const int ready = ::poll(fds, n, timeout);
    if (ready < 0 && errno != EINTR)
      return dialError(concat({": poll: ", errnoReason(errno)}));
    for (nfds_t i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      Racer& r = *owners[i];
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(r.pending.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        err = errno;
      if (err == 0) return connected(std::move(r.pending), *r.current, options);
      r.fail(*r.current, "connect", err);
      r.pending = Socket();
      if (r.startNext())
        return connected(std::move(r.pending), *r.current, options);
    }
  }
}

}  // namespace

// Waits until fd is ready for `events`; false on a time-out.
bool await(int fd, short events,
           std::optional<std::chrono::milliseconds> timeout) {
  pollfd p{fd, events, 0};
  const auto until =
      timeout ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    const int rc = ::poll(&p, 1, timeout ? msUntil(until) : -1);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let the next call report the error
  }
}

std::string errnoReason(int err) { return lowerFirst(std::strerror(err)); }

Socket& Socket::operator=(Socket&& o) noexcept {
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
           std::optional<std::chrono::milliseconds> idleTimeout)
    : socket_(std::move(socket)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      idleTimeout_(idleTimeout) {}

Error Conn::failure(std::string_view op, std::string_view reason) const {
  return Error(concat({op, " tcp ", local_, "->", remote_, ": ", reason}));
}

bool Conn::await(short events) const {
  return gopher::detail::await(socket_.get(), events, idleTimeout_);
}

Result<std::size_t> Conn::Read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::recv(socket_.get(), buf, n, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return failure("read", errnoReason(errno));
    if (!await(POLLIN)) return failure("read", "i/o timeout");
  }
}

Result<void> Conn::writeAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent =
        ::send(socket_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return failure("write", errnoReason(errno));
    if (!await(POLLOUT)) return failure("write", "i/o timeout");
  }
  return {};
}

Result<Conn> dial(std::string_view host, std::int64_t port,
                  const DialOptions& options) {
  const std::string address = addressText(host, port);
  auto name = hostName(host, address);
  if (!name) return std::move(name).error();
  if (port < 0 || port > 65535) {
    std::string text;
    appendInteger(text, port);
    return dialError(concat({": address ", text, ": invalid port"}));
  }
  auto addresses = resolve(std::string(*name), static_cast<int>(port));
  if (!addresses) return std::move(addresses).error();
  return race(*addresses, options);
}

}  // namespace gopher::detail
