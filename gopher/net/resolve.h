// Name lookup as the system's resolver does it (/etc/hosts, then the name
// servers of /etc/resolv.conf, in the order of nsswitch.conf), without a
// thread: the queries go out on descriptors that the lookup's owner polls,
// so that a time-out or a stop ends a lookup at once. The lookups of one
// Resolver share its channel, its cache of answers and its queries in
// flight; the owner of one of the waiting lookups (the pilot) watches the
// channel's descriptors and runs its timers for all of them. The addresses come
// in the order getaddrinfo gives (RFC 6724), both families. Messages:
//   dial tcp: lookup no-such.test: name or service not known
//   dial tcp: lookup empty.test: no address associated with hostname
//   dial tcp: lookup failing.test: temporary failure in name resolution
//   dial tcp: lookup silent.test: i/o timeout
// with "dial tcp" replaced by the caller's context.
#pragma once

#include <chrono>         // std::chrono::milliseconds
#include <functional>     // std::function
#include <memory>         // std::unique_ptr, std::shared_ptr
#include <optional>       // std::optional
#include <string>         // std::string
#include <string_view>    // std::string_view
#include <unordered_map>  // std::unordered_map, the hosts table
#include <vector>         // std::vector

#include "gopher/net/socket.h"  // Address, Clock
#include "gopher/result.h"

namespace gopher::detail {

// The address of an IP literal, with `port`: IPv4 in any form inet_aton
// reads ("127.0.0.1", "127.1"), or IPv6 with an optional zone
// ("fe80::1%lo"); nullopt for anything else. Asks nobody, allocates
// nothing.
std::optional<Address> numericAddress(std::string_view host, int port) noexcept;

class Lookup;
struct LookupState;

// One channel, one cache, the queries in flight; thread-safe. Contexts
// hold one each (context.h).
class Resolver {
 public:
  Resolver();
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  struct Impl;

 private:
  friend class Lookup;
  friend struct LookupState;
  void leave(LookupState& state) noexcept;
  std::unique_ptr<Impl> impl_;
};

// The addresses of each name in /etc/hosts (in lower case, without a final
// dot), in the file's order, with port 0.
using HostsTable = std::unordered_map<std::string, std::vector<Address>>;
// Adds a line of /etc/hosts to `table`: when its first word is an IP
// literal, that address under each name after it; a '#' begins a comment.
void readHostsLine(std::string_view line, HostsTable& table);

// How often and how long to ask, as the system's resolver reads it from
// resolv.conf's options and RES_OPTIONS (c-ares would read neither, and
// would retry for over a minute where the system gives up after 15 s).
struct Retry {
  int timeoutMs = 5000;
  int tries = 2;
};
// Applies the words of an "options" line (or of RES_OPTIONS) to `retry`:
// "timeout:N" (1 to 30 s) and "attempts:N" (1 to 5); the last of each wins,
// others are passed over.
void readOptions(std::string_view options, Retry& retry);

// One name lookup, driven by its owner's loop: it says which descriptors
// it waits on (as they change, through `watch`, and in sockets()) and when
// its next timer falls due (timeout()); the owner hands it what became
// ready (process()) and tells it when the timer fell due (expire()). After
// each of start(), process() and expire(), done() says whether the lookup
// has ended; take() then gives its addresses or its Error. Destroying it
// ends the lookup at once, closing its descriptors; nothing of it is left
// behind.
//
//   auto lookup = Lookup::start(resolver, "example.test", 70, "dial tcp",
//                               watch, {});
//   ... on a descriptor's readiness:  lookup->process(fd, true, false);
//   ... when its timer falls due:     lookup->expire();
//   if (lookup->done()) use(lookup->take());
class Lookup {
 public:
  struct Interest {
    int fd;
    bool read, write;
  };
  // Called from inside start(), process(), expire() and the destructor as
  // the lookup opens, changes or closes a descriptor; read and write both
  // false: forget the descriptor (it is about to be closed). It must not
  // destroy the lookup. By the time done() is true every descriptor has
  // been closed and forgotten, and the lookup holds nothing but its result.
  using Watch = std::function<void(int fd, bool read, bool write)>;
  // Called, from whatever thread holds the resolver, when the lookup has
  // news that no descriptor of its owner's shows (its answer, found by
  // another's call; the channel's descriptors to watch): expire() should
  // be called soon on the owner's thread. Empty, the lookup makes a
  // descriptor of its own, among its sockets(), that turns readable then.
  using Wake = std::function<void()>;

  // Starts looking up `name` for `port`; `context` begins the messages
  // ("dial tcp", "socks5 proxy 127.0.0.1:1080"). A literal, a name of
  // /etc/hosts or a name whose answer the resolver keeps needs no query
  // and is done when start returns; a name already asked for waits for
  // that query's answer. Fails only for want of memory
  // (ErrorKind::OutOfMemory).
  static Result<Lookup> start(std::shared_ptr<Resolver> resolver,
                              std::string_view name, int port,
                              std::string_view context, Watch watch, Wake wake);

  Lookup(Lookup&&) noexcept;
  Lookup& operator=(Lookup&&) noexcept;
  ~Lookup();

  bool done() const noexcept;
  // Once done, and once only: the addresses in the order to try them, or
  // why there are none: ErrorKind::NotFound (an answer that says so),
  // ErrorKind::Lookup, ErrorKind::TimedOut (no answer to any try),
  // ErrorKind::Limit (no descriptor for a query) or
  // ErrorKind::OutOfMemory.
  Result<std::vector<Address>> take();

  // A failure of the lookup's owner in the lookup's words, as when its
  // own timer ends it: "<context>: lookup <name>: <reason>".
  Error failure(ErrorKind kind, std::string_view reason) const;

  // The descriptors the lookup waits on now.
  const std::vector<Interest>& sockets() const noexcept;
  // Time until the next of the channel's timers (a retry, its giving up)
  // for the pilot; nullopt for the others and once done.
  std::optional<std::chrono::milliseconds> timeout() const noexcept;
  // `fd` is readable and/or writable.
  void process(int fd, bool readable, bool writable) noexcept;
  // The time of timeout() has come, or a Wake asked for it.
  void expire() noexcept;

  using State = LookupState;

 private:
  explicit Lookup(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace gopher::detail
