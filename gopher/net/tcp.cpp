/*
 * Checks and words addresses, and moves bytes over a connected socket, directly or through its TLS
 * session. A host and port pass checkAddress first; the Target it returns goes to literalAddress,
 * which tells whether a name lookup is needed at all. Link makes one transfer per call and reports
 * it as an Io, leaving the waiting and the retry to the caller. That works only on a non-blocking
 * descriptor, since no flag here asks recv or send not to wait.
 */
#include "gopher/net/tcp.h"

#include <arpa/inet.h>   // inet_ntop
#include <errno.h>       // errno
#include <net/if.h>      // if_indextoname
#include <netinet/in.h>  // sockaddr_in, sockaddr_in6
#include <sys/socket.h>  // send, recv

#include "gopher/base/concat.h"
#include "gopher/base/messages.h"
#include "gopher/net/resolve.h"  // numericAddress
#include "gopher/text/number.h"

namespace gopher::detail {

namespace {

// The name to resolve: the host without its brackets. Brackets anywhere
// else, or unclosed, are refused as in an address that does not split.
Result<std::string_view> hostName(std::string_view host,
                                  std::string_view address) {
  auto bad = [&](std::string_view why) {
    return Error(ErrorKind::Invalid,
                 concat({"dial tcp: address ", address, ": ", why}));
  };
  std::string_view name = host;
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    // Text after the bracket means a port was left in the host: "[::1]:70" has too many colons.
    // The index is in range because the bracket is not the last character.
    if (close + 1 != host.size())
      return bad(host[close + 1] == ':' ? "too many colons in address"
                                        : "missing port in address");
    name = host.substr(1, close - 1);
  }
  // Checked on the stripped name, so a second bracket is caught too: "[[::1]" leaves "[::1", which
  // is refused.
  if (name.find('[') != std::string_view::npos)
    return bad("unexpected '[' in address");
  if (name.find(']') != std::string_view::npos)
    return bad("unexpected ']' in address");
  // A view into the caller's host, valid only as long as that is; checkAddress copies it into the
  // Target.
  return name;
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
    // Scope 0 means no zone. An index without an interface name is written as its number, as in
    // "[fe80::1%7]:70".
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
  // 23 is two brackets, a colon and the 20 characters of the longest 64-bit number, sign included.
  out.reserve(host.size() + 23);
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  appendInteger(out, port);
  return out;
}

Result<Target> checkAddress(std::string_view host, std::int64_t port) {
  // The host is checked before the port, so when both are bad the message is about the host.
  auto name = hostName(host, addressText(host, port));
  if (!name) return std::move(name).error();
  // Tested at 64 bits, before the narrowing to int, so that a huge port cannot wrap into range.
  // Port 0 passes.
  if (port < 0 || port > 65535) {
    std::string text;
    appendInteger(text, port);
    return Error(ErrorKind::Invalid,
                 concat({"dial tcp: address ", text, ": invalid port"}));
  }
  return Target{std::string(*name), static_cast<int>(port)};
}

std::optional<Address> literalAddress(const Target& target) {
  // The name is empty for the host "" and for "[]" alike; both take the unspecified IPv4 address
  // below.
  if (!target.name.empty()) return numericAddress(target.name, target.port);
  Address a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<std::uint16_t>(target.port));
  in->sin_addr.s_addr = htonl(INADDR_ANY);
  a.length = sizeof(sockaddr_in);
  return a;
}

Link::Link(Socket socket, std::string local, std::string remote)
    : socket_(std::move(socket)),
      local_(std::move(local)),
      remote_(std::move(remote)) {}

Io Link::read(char* buf, std::size_t n, Error& failure) {
  if (tls_) return tls_->read(*this, buf, n, failure);
  // Only a call interrupted by a signal goes round again; every other outcome returns.
  for (;;) {
    const ssize_t got = ::recv(socket_.get(), buf, n, 0);
    if (got > 0) return {Io::done, static_cast<std::size_t>(got)};
    // recv also gives 0 for a buffer of no size, so n must be above 0 for this to mean the peer's
    // end.
    if (got == 0) return {Io::closed, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::wantRead, 0};
    // Saved first, because building the message may allocate and change errno.
    const int err = errno;
    failure = this->failure("read", errnoReason(err),
                            kindOf(err, ErrorKind::IO), err);
    return {Io::failed, 0};
  }
}

Io Link::write(std::string_view data, Error& failure) {
  if (tls_) return tls_->write(*this, data, failure);
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, which is reported below,
    // instead of a SIGPIPE that would end the process by default.
    const ssize_t sent =
        ::send(socket_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    // The count may be less than data.size(); the caller must send the rest.
    if (sent >= 0) return {Io::done, static_cast<std::size_t>(sent)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::wantWrite, 0};
    const int err = errno;
    failure = this->failure("write", errnoReason(err),
                            kindOf(err, ErrorKind::IO), err);
    return {Io::failed, 0};
  }
}

Error Link::failure(std::string_view op, std::string_view reason,
                    ErrorKind kind, int err) const {
  if (!label_.empty())
    return Error(kind, concat({label_, ": ", op, ": ", reason}), err);
  return Error(kind, concat({op, " tcp ", local_, "->", remote_, ": ", reason}),
               err);
}

Error Link::timedOut(std::string_view op, bool deadline) const {
  const std::string_view reason =
      deadline ? "deadline exceeded" : "i/o timeout";
  const gopher::Wait wait =
      deadline ? gopher::Wait::Deadline : gopher::Wait::Idle;
  // A label wins over the "tls" wording, so a wait on a proxy names the proxy. The Wait value
  // tells a deadline from an idle time-out, as the kind is TimedOut for both.
  if (!label_.empty() || !tls_)
    return failure(op, reason, ErrorKind::TimedOut).withTimeout(wait);
  return Error(ErrorKind::TimedOut,
               concat({op, " tls ", local_, "->", remote_, ": ", reason}))
      .withTimeout(wait);
}

// Afterwards fd() is -1 and secure() is false, but the address texts stay, so failure() can still
// name both ends. A second call changes nothing.
void Link::close() noexcept {
  // No goodbye on a socket closed under it.
  socket_ = Socket();
  tls_.reset();
}

}  // namespace gopher::detail
