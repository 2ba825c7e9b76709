/*
 * Runs a fetch as a state machine over non-blocking sockets: name lookup, a connect race between
 * two address families, an optional SOCKS5 exchange, an optional TLS handshake, the request, then
 * the reply. start() goes as far as it can; after that the driver calls ready() for descriptors
 * and due() for the timer, and phase_ picks the step that gets them. A step that must wait asks
 * the driver for a watch and one timer, at the soonest limit, and returns. Setup failures end in
 * fail(). Once reading, events merely clear waiting_, and the owner pulls bytes with read().
 */
#include "gopher/fetch/machine.h"

#include <errno.h>        // errno
#include <netinet/in.h>   // IPPROTO_TCP
#include <netinet/tcp.h>  // TCP_KEEPIDLE, TCP_KEEPINTVL
#include <poll.h>         // POLLIN, POLLOUT
#include <sys/socket.h>   // socket, connect, getsockopt

#include <new>  // std::bad_alloc

#include "gopher/base/concat.h"
#include "gopher/base/messages.h"
#include "gopher/net/context.h"
#include "gopher/net/resolve.h"
#include "gopher/net/tls.h"  // declared in every build, defined with TLS
#include "gopher/text/number.h"

namespace gopher::detail {

namespace {

// How long the first family has to itself: if an IPv6 connect hangs, an IPv4 one joins it after
// 300 ms, and the first to connect wins.
constexpr auto kFallbackDelay = std::chrono::milliseconds(300);
constexpr int kKeepAliveSeconds = 15;

// Best effort: the results are ignored, since the connection works without keep-alive. After 15
// idle seconds the kernel probes the peer, then again at 15-second intervals while it stays
// silent.
void setKeepAlive(int fd) {
  const int on = 1, secs = kKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Here and in the two helpers below, an empty optional means no limit: it yields no time, loses to
// any time in sooner(), and never counts as passed.
std::optional<Clock::time_point> after(
    std::optional<std::chrono::milliseconds> span) {
  if (!span) return std::nullopt;
  return Clock::now() + *span;
}

std::optional<Clock::time_point> sooner(std::optional<Clock::time_point> a,
                                        std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}

bool passed(std::optional<Clock::time_point> t, Clock::time_point now) {
  return t && now >= *t;
}

// The proxy's own connection failing is the proxy's failure; running out
// of descriptors or memory stays what it is.
ErrorKind proxied(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Limit:
    case ErrorKind::OutOfMemory:
    case ErrorKind::TimedOut:
    case ErrorKind::Canceled:
    case ErrorKind::Denied:
      return kind;
    default:
      return ErrorKind::Proxy;
  }
}

}  // namespace

Result<Plan> planFor(const Item& item, const FetchOptions& options) {
  if (options.TLS && GOPHER_WITH_TLS == 0)
    return Error(ErrorKind::Invalid, "tls is not supported by this build");
  if (item.Selector.find_first_of("\r\n") != std::string::npos)
    return Error(ErrorKind::Invalid, "selector holds CR or LF");
  if (options.Stop.stop_requested())
    return Error(ErrorKind::Canceled, messages::operationCanceled);
  Plan plan;
  if (!options.Proxy.empty()) {
    auto proxy = parseProxy(options.Proxy);
    if (!proxy) return std::move(proxy).error();
    plan.proxy = std::move(*proxy);
  }
  plan.host = item.Host;
  plan.port = item.Port;
  plan.selector = item.Selector;
  plan.tls = options.TLS;
  plan.connectTimeout = options.ConnectTimeout;
  plan.idleTimeout = options.IdleTimeout;
  // Fixed as a point in time here, so it spans the entire fetch. The two time-outs above stay
  // durations and start anew: with a 10 s connect time-out, a direct TLS fetch may spend up to 10
  // s each on lookup, connect and handshake, if the deadline allows.
  plan.deadline = after(options.Deadline);
  plan.approve = options.ApproveAddress;
  plan.shared = ContextAccess::of(options.Context);
  return plan;
}

Machine::Machine(Driver& driver, Plan plan)
    : driver_(driver), plan_(std::move(plan)) {}

Shared& Machine::shared() {
  if (!plan_.shared) plan_.shared = Shared::process();
  return *plan_.shared;
}

Machine::~Machine() {
  lookup_.reset();
  for (Racer& r : racers_) forget(r.pending);
  if (phase_ != Phase::reading) {
    forgetLink();
    return;
  }
  // A reply read as far as its reader wanted: TLS says goodbye.
  if (link_.fd() >= 0 && waitingFor_ != 0) driver_.closing(link_.fd());
  link_ = Link();
}

// The driver hears of it before the close: once closed, the number can go to a new socket, and a
// late notice would hit that one's watch.
void Machine::forget(Socket& socket) {
  if (socket.get() < 0) return;
  driver_.closing(socket.get());
  socket = Socket();
}

void Machine::forgetLink() {
  handshake_.reset();
  if (link_.fd() >= 0 && waitingFor_ != 0) driver_.closing(link_.fd());
  waitingFor_ = 0;
  link_.close();
}

// Ends the fetch from any phase: the driver is left with no descriptor or timer of it, and phase_
// at done makes later ready() and due() calls do nothing.
void Machine::fail(Error error) {
  lookup_.reset();  // forgets its descriptors
  for (Racer& r : racers_) forget(r.pending);
  forgetLink();
  error_ = std::move(error);
  phase_ = Phase::done;
  driver_.timer(std::nullopt);
}

void Machine::cancel() {
  abort(Error(ErrorKind::Canceled, messages::operationCanceled));
}

void Machine::abort(Error error) {
  if (phase_ != Phase::done) fail(std::move(error));
}

const std::string& Machine::dialLabel() const {
  static const std::string none;
  return phase_ == Phase::connecting && plan_.proxy ? plan_.proxy->label : none;
}

// Three shapes: the proxy's label and the reason; "dial tcp" and the reason; or the address
// between those two. dialLabel reads phase_ to pick the first, so the error must be built before
// fail() changes the phase.
Error Machine::dialError(const Address* at, std::string_view reason,
                         ErrorKind kind, int err) const {
  const std::string& label = dialLabel();
  if (!label.empty())
    return Error(proxied(kind), concat({label, ": ", reason}), err);
  if (at == nullptr) return Error(kind, concat({"dial tcp: ", reason}), err);
  return Error(
      kind, concat({"dial tcp ", formatAddress(at->get()), ": ", reason}), err);
}

void Machine::start() try {
  auto target = checkAddress(plan_.host, plan_.port);
  if (!target) return fail(std::move(target).error());
  if (!plan_.proxy) return lookUp(*target, "dial tcp", Then::race);
  const Proxy& proxy = *plan_.proxy;
  // Set once, for the lookups, the dials and the SOCKS exchanges together: with a 10 s time-out,
  // an attempt refused after 4 s leaves 6 s for the next.
  proxyBy_ = after(plan_.connectTimeout);
  // The name travels inside request_ and targets_ stays empty, which later marks this as the
  // single-attempt case. Literal addresses and an empty host take the other way, where lookUp
  // answers at once.
  if (proxy.remoteLookup && !target->name.empty() && !literalAddress(*target)) {
    auto request = socksConnectRequest(proxy, *target);
    if (!request) return fail(std::move(request).error());
    request_ = std::move(*request);
    return nextProxyAttempt();
  }
  lookUp(*target, "dial tcp", Then::proxy);
} catch (const std::bad_alloc&) {
  fail(outOfMemory(messages::outOfMemoryFetching));
}

// In the link's phases an event for another descriptor is ignored, and in reading the event merely
// clears waiting_, leaving the bytes for read().
void Machine::ready(int fd, bool readable, bool writable) try {
  switch (phase_) {
    case Phase::resolving:
      lookup_->process(fd, readable, writable);
      return lookupStep();
    case Phase::connecting:
      return raceStep(fd);
    case Phase::socks:
      if (fd == link_.fd()) socksStep();
      return;
    case Phase::tls:
      if (fd == link_.fd()) tlsStep();
      return;
    case Phase::writing:
      if (fd == link_.fd()) writeStep();
      return;
    case Phase::reading:
      if (fd == link_.fd()) waiting_ = false;
      return;
    case Phase::idle:
    case Phase::done:
      return;
  }
} catch (const std::bad_alloc&) {
  fail(outOfMemory(messages::outOfMemoryFetching));
}

// The timer may fire before a limit has passed: the handlers compare their limits with now and set
// it again if none has.
void Machine::due(Clock::time_point now) try {
  switch (phase_) {
    case Phase::resolving:
      return lookupDue(now);
    case Phase::connecting:
      return raceDue(now);
    case Phase::socks:
    case Phase::tls:
    case Phase::writing:
      return linkDue(now);
    case Phase::reading:
      // A read is due already: a resume, or bytes the TLS session holds.
      if (!waiting_) return;
      return linkDue(now);
    case Phase::idle:
    case Phase::done:
      return;
  }
} catch (const std::bad_alloc&) {
  fail(outOfMemory(messages::outOfMemoryFetching));
}

// --- The connect race

void Machine::race() {
  // Needs at least one address. Runs again for a further target through the proxy, so it drops the
  // previous racers first.
  phase_ = Phase::connecting;
  for (Racer& r : racers_) {
    forget(r.pending);
    r = Racer();
  }
  denied_.reset();
  // The first address decides which family leads: an IPv6, an IPv4 and another IPv6 address give
  // racer 0 the two IPv6 ones and racer 1 the IPv4 one. The racers hold pointers into addresses_,
  // which must not change until they are reset.
  const int firstFamily = addresses_.front().family();
  for (const Address& a : addresses_)
    racers_[a.family() == firstFamily ? 0 : 1].addresses.push_back(&a);
  fallbackAt_ = Clock::now() + kFallbackDelay;
  if (startNext(racers_[0])) return connected(racers_[0]);
  raceCheck();
}

// Tries r's addresses in order until one connects or is in progress. True means connected at once;
// false means either a pending connect or none left, which raceCheck tells apart with done().
bool Machine::startNext(Racer& r) {
  r.started = true;
  while (r.next < r.addresses.size()) {
    const Address& a = *r.addresses[r.next++];
    // Asked before a socket is opened. A denial is kept apart from firstError, so it is reported
    // only if no address failed for another reason.
    if (plan_.approve && !plan_.approve(a.get(), a.length)) {
      if (!denied_)
        denied_ = dialError(&a, "address not approved", ErrorKind::Denied);
      continue;
    }
    Socket s(
        ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.get() < 0) {
      racerFailed(r, a, "socket", errno);
      continue;
    }
    int rc;
    do rc = ::connect(s.get(), a.get(), a.length);
    while (rc < 0 && errno == EINTR);
    r.current = &a;
    if (rc == 0) {
      r.pending = std::move(s);
      return true;
    }
    if (errno == EINPROGRESS) {
      r.pending = std::move(s);
      r.watched = true;
      driver_.watch(r.pending.get(), POLLOUT);
      return false;
    }
    racerFailed(r, a, "connect", errno);
  }
  return false;
}

void Machine::racerFailed(Racer& r, const Address& a, std::string_view op,
                          int err) {
  if (r.firstError) return;
  r.firstError = dialError(&a, concat({op, ": ", errnoReason(err)}),
                           kindOf(err, ErrorKind::IO), err);
  // The kernel's own time-out of the connect.
  if (r.firstError->kind() == ErrorKind::TimedOut)
    r.firstError->withTimeout(gopher::Wait::Connect);
}

void Machine::raceCheck() {
  Racer& primary = racers_[0];
  Racer& fallback = racers_[1];
  // The fallback joins at 300 ms, or sooner if the primary has run out: with its connects refused
  // by 20 ms, the second family starts then.
  const bool fallbackDue = !fallback.addresses.empty() && !fallback.started &&
                           (primary.done() || Clock::now() >= fallbackAt_);
  if (fallbackDue && startNext(fallback)) return connected(fallback);
  // Nothing is pending or left to try. If neither racer recorded an error, the addresses were
  // denied, so denied_ is set.
  if (primary.done() && (fallback.addresses.empty() || fallback.done())) {
    if (primary.firstError) return fail(std::move(*primary.firstError));
    if (fallback.firstError) return fail(std::move(*fallback.firstError));
    return fail(std::move(*denied_));
  }
  // With a 10 s connect limit the timer is first set to 300 ms; once the fallback has started it
  // goes to 10 s, or to the deadline if sooner.
  std::optional<Clock::time_point> at = connectBy_;
  if (!fallback.addresses.empty() && !fallback.started)
    at = sooner(at, fallbackAt_);
  driver_.timer(sooner(at, plan_.deadline));
}

void Machine::raceStep(int fd) {
  for (Racer& r : racers_) {
    if (r.pending.get() != fd || fd < 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err == 0) return connected(r);
    if (err == EINPROGRESS || err == EALREADY) return;  // not yet
    racerFailed(r, *r.current, "connect", err);
    // Closed before startNext, which puts the next attempt's socket in pending.
    forget(r.pending);
    if (startNext(r)) return connected(r);
    return raceCheck();
  }
}

void Machine::raceDue(Clock::time_point now) {
  const Racer& r = racers_[0].pending.get() >= 0 ? racers_[0] : racers_[1];
  // The deadline is tested first, here and in the other due steps, so when two limits have passed
  // the error names the deadline.
  if (passed(plan_.deadline, now))
    return fail(dialError(r.current, "deadline exceeded", ErrorKind::TimedOut)
                    .withTimeout(gopher::Wait::Deadline));
  if (passed(connectBy_, now))
    return fail(dialError(r.current, "i/o timeout", ErrorKind::TimedOut)
                    .withTimeout(gopher::Wait::Connect));
  raceCheck();
}

void Machine::connected(Racer& r) {
  // Taken out of the racer first, so that the loop below closes the loser and not the winner.
  Socket s = std::move(r.pending);
  const Address& remote = *r.current;
  for (Racer& other : racers_) forget(other.pending);
  // Still watched for its connect, as far as the driver knows.
  waitingFor_ = r.watched ? POLLOUT : 0;
  r.watched = false;
  setKeepAlive(s.get());
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  std::string localText = "?";
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0)
    localText = formatAddress(reinterpret_cast<sockaddr*>(&local));
  link_ = Link(std::move(s), std::move(localText), formatAddress(remote.get()));
  afterConnect();
}

void Machine::afterConnect() {
  // A proxied fetch comes here twice: once connected to the proxy, in phase connecting, and again
  // from socksStage in phase socks, when the tunnel stands and the link goes on as a direct one
  // would.
  if (plan_.proxy && phase_ == Phase::connecting) {
    phase_ = Phase::socks;
    link_.label(plan_.proxy->label);
    socks_ = Socks::method;
    out_ = socksGreeting(*plan_.proxy);
    outAt_ = 0;
    inHave_ = 0;
    inWant_ = 2;
    return socksStep();
  }
  link_.label({});
  if (plan_.tls) return startTls();
  startWrite();
}

// --- Waits of the link

void Machine::awaitLink(short events, const char* op,
                        std::optional<Clock::time_point> phaseBy) {
  // waitingFor_ mirrors the driver's watch, sparing a call when nothing changes. The idle limit
  // restarts at each wait: with 30 s idle, waits begun at 0 s and 20 s end at 30 s and 50 s.
  if (events != waitingFor_) {
    driver_.watch(link_.fd(), events);
    waitingFor_ = events;
  }
  waitOp_ = op;
  phaseBy_ = phaseBy;
  idleBy_ = after(plan_.idleTimeout);
  driver_.timer(sooner(sooner(phaseBy_, idleBy_), plan_.deadline));
}

void Machine::linkDue(Clock::time_point now) {
  const bool deadline = passed(plan_.deadline, now);
  if (!deadline && !passed(phaseBy_, now) && !passed(idleBy_, now)) {
    driver_.timer(sooner(sooner(phaseBy_, idleBy_), plan_.deadline));
    return;
  }
  // Writing and reading have no phase limit, so what expires there besides the deadline is the
  // idle time.
  const gopher::Wait wait =
      deadline ? gopher::Wait::Deadline
      : phase_ == Phase::writing || phase_ == Phase::reading
          ? gopher::Wait::Idle
          : gopher::Wait::Handshake;
  if (phase_ == Phase::reading) {
    // Reported by the next read; the link stays for another try.
    expired_ = link_.timedOut(waitOp_, deadline);
    waiting_ = false;
    return;
  }
#if GOPHER_WITH_TLS
  if (phase_ == Phase::tls)
    return fail(
        tlsHandshakeError(link_, deadline ? "deadline exceeded" : "i/o timeout",
                          ErrorKind::TimedOut)
            .withTimeout(wait));
#endif
  fail(link_.timedOut(waitOp_, deadline).withTimeout(wait));
}

// --- SOCKS5

void Machine::nextProxyAttempt() {
  const Proxy& proxy = *plan_.proxy;
  // targets_ holds the target's addresses when they were looked up here; the proxy gets one
  // request per address. The list runs out just after a refusal, so firstReply_ is set by then.
  if (!targets_.empty()) {
    if (nextTarget_ >= targets_.size()) return fail(std::move(*firstReply_));
    request_ = socksConnectRequest(targets_[nextTarget_++]);
  }
  if (passed(proxyBy_, Clock::now()))
    return fail(proxyError(proxy, "i/o timeout", ErrorKind::TimedOut)
                    .withTimeout(gopher::Wait::Connect));
  // The proxy's own addresses are looked up once and kept for later attempts.
  if (proxyAddresses_.empty()) {
    auto target = checkAddress(proxy.host, proxy.port);
    if (!target) return fail(std::move(target).error());
    return lookUp(*target, proxy.label, Then::proxyDial);
  }
  proxyDial();
}

void Machine::proxyDial() {
  // Copied, not moved: the next attempt dials them again.
  addresses_ = proxyAddresses_;
  connectBy_ = proxyBy_;
  race();
}

// --- Name lookup

void Machine::lookUp(const Target& target, std::string_view context,
                     Then then) {
  then_ = then;
  phase_ = Phase::resolving;
  // Literals and no host at all need no lookup: nothing to allocate, no
  // descriptor to open.
  if (auto literal = literalAddress(target))
    return looked(std::vector<Address>{*literal});
  lookupBy_ = after(plan_.connectTimeout);
  // The callback holds this, so the machine must stay where it is while the lookup runs. Neither
  // read nor write gives 0, which ends the watch.
  auto lookup = Lookup::start(
      shared().resolver, target.name, target.port, context,
      [this](int fd, bool read, bool write) {
        driver_.watch(fd, static_cast<short>((read ? POLLIN : 0) |
                                             (write ? POLLOUT : 0)));
      },
      driver_.waker());
  if (!lookup) return fail(std::move(lookup).error());
  lookup_.emplace(std::move(*lookup));
  lookupStep();
}

void Machine::lookupStep() {
  if (lookup_->done()) {
    auto addresses = lookup_->take();
    lookup_.reset();
    if (!addresses) return fail(std::move(addresses).error());
    return looked(std::move(*addresses));
  }
  std::optional<Clock::time_point> at = sooner(lookupBy_, plan_.deadline);
  if (then_ != Then::race) at = sooner(at, proxyBy_);
  if (auto in = lookup_->timeout()) at = sooner(at, Clock::now() + *in);
  driver_.timer(at);
}

void Machine::lookupDue(Clock::time_point now) {
  if (passed(plan_.deadline, now))
    return fail(lookup_->failure(ErrorKind::TimedOut, "deadline exceeded")
                    .withTimeout(gopher::Wait::Deadline));
  if (passed(lookupBy_, now) || (then_ != Then::race && passed(proxyBy_, now)))
    return fail(lookup_->failure(ErrorKind::TimedOut, "i/o timeout")
                    .withTimeout(gopher::Wait::Lookup));
  // The channel's timers, or news from a shared query.
  lookup_->expire();
  lookupStep();
}

void Machine::looked(std::vector<Address> addresses) {
  switch (then_) {
    case Then::race:
      addresses_ = std::move(addresses);
      connectBy_ = after(plan_.connectTimeout);
      return race();
    case Then::proxy:
      targets_ = std::move(addresses);
      return nextProxyAttempt();
    case Then::proxyDial:
      proxyAddresses_ = std::move(addresses);
      return proxyDial();
  }
}

// Alternates between sending out_ whole and reading exactly inWant_ bytes, then lets socksStage
// judge them and set up the next pair. It returns at a wait; ready() calls it again, and outAt_
// and inHave_ say where to go on.
void Machine::socksStep() {
  Error failure(ErrorKind::Proxy, std::string());
  for (;;) {
    while (outAt_ < out_.size()) {
      const Io io = link_.write(std::string_view(out_).substr(outAt_), failure);
      if (io.status == Io::done) {
        outAt_ += io.n;
        continue;
      }
      if (io.status == Io::wantRead || io.status == Io::wantWrite)
        return awaitLink(POLLOUT, "write", proxyBy_);
      return fail(
          Error(proxied(failure.kind()), failure.message(), failure.osError()));
    }
    while (inHave_ < inWant_) {
      const Io io = link_.read(reinterpret_cast<char*>(in_) + inHave_,
                               inWant_ - inHave_, failure);
      if (io.status == Io::done) {
        inHave_ += io.n;
        continue;
      }
      if (io.status == Io::wantRead || io.status == Io::wantWrite)
        return awaitLink(POLLIN, "read", proxyBy_);
      if (io.status == Io::closed)
        return fail(
            proxyError(*plan_.proxy, "connection closed before its reply"));
      return fail(
          Error(proxied(failure.kind()), failure.message(), failure.osError()));
    }
    // False means the exchange is over, by success, failure or a new attempt; link_ may be another
    // connection by now, so nothing more is done with it here.
    if (!socksStage()) return;
  }
}

bool Machine::socksStage() {
  const Proxy& proxy = *plan_.proxy;
  auto next = [&](Socks stage, std::string out, std::size_t want) {
    socks_ = stage;
    out_ = std::move(out);
    outAt_ = 0;
    inHave_ = 0;
    inWant_ = want;
    return true;
  };
  switch (socks_) {
    case Socks::method:
      if (in_[0] != kSocksVersion) break;
      if (in_[1] == kNoAuthentication) return next(Socks::reply, request_, 4);
      if (in_[1] == kUserPassword && !proxy.user.empty())
        return next(Socks::auth, socksAuthRequest(proxy), 2);
      if (in_[1] == kNoAcceptableMethod) {
        fail(proxyError(proxy, "no acceptable authentication method"));
      } else {
        std::string reason = "unexpected authentication method ";
        appendInteger(reason, in_[1]);
        fail(proxyError(proxy, reason));
      }
      return false;
    case Socks::auth:
      if (in_[1] != 0) {
        fail(proxyError(proxy, "authentication failed"));
        return false;
      }
      return next(Socks::reply, request_, 4);
    case Socks::reply:
      if (in_[0] != kSocksVersion) break;
      if (in_[1] != 0) {
        Error refused(ErrorKind::ProxyReply,
                      concat({proxy.label, ": ", socksReplyReason(in_[1])}));
        refused.withProxyReply(in_[1]);
        // No targets_ means the request has no other address to try, and the refusal is final.
        // Otherwise the first refusal is kept and the next address gets a new connection.
        if (targets_.empty()) {
          fail(std::move(refused));
        } else {
          if (!firstReply_) firstReply_ = std::move(refused);
          forgetLink();
          nextProxyAttempt();
        }
        return false;
      }
      // An address and a 2-byte port follow, and must be read so that they don't pass for the
      // reply of the server behind: 6 bytes for IPv4, 18 for IPv6, and for a name its length byte
      // first.
      switch (in_[3]) {
        case kSocksIPv4:
          return next(Socks::bound, {}, 4 + 2);
        case kSocksIPv6:
          return next(Socks::bound, {}, 16 + 2);
        case kSocksDomain:
          return next(Socks::boundName, {}, 1);
        default: {
          std::string reason = "unexpected address type ";
          appendInteger(reason, in_[3]);
          fail(proxyError(proxy, reason));
          return false;
        }
      }
    case Socks::boundName:
      // A length byte of 11 asks for 13 bytes; the largest, 255, for 257.
      return next(Socks::bound, {}, std::size_t{in_[0]} + 2);
    case Socks::bound:
      // The address the proxy connected from, which nothing here needs.
      afterConnect();
      return false;
  }
  fail(proxyError(proxy, "not a socks5 server"));
  return false;
}

// --- TLS and the request

void Machine::startTls() {
#if GOPHER_WITH_TLS
  phase_ = Phase::tls;
  tlsBy_ = after(plan_.connectTimeout);
  // The handshake is given the target's host, also when the link runs through a proxy.
  auto handshake = TlsHandshake::begin(link_, plan_.host, plan_.port, shared());
  if (!handshake) return fail(std::move(handshake).error());
  handshake_ = std::move(*handshake);
  tlsStep();
#else
  fail(Error(ErrorKind::Invalid, "tls is not supported by this build"));
#endif
}

void Machine::tlsStep() {
#if GOPHER_WITH_TLS
  Error failure(ErrorKind::TLS, std::string());
  const Io io = handshake_->step(link_, failure);
  switch (io.status) {
    case Io::done:
      link_.secure(handshake_->finish());
      handshake_.reset();
      return startWrite();
    case Io::wantRead:
      return awaitLink(POLLIN, "read", tlsBy_);
    case Io::wantWrite:
      return awaitLink(POLLOUT, "write", tlsBy_);
    case Io::closed:
    case Io::failed:
      return fail(std::move(failure));
  }
#endif
}

void Machine::startWrite() {
  phase_ = Phase::writing;
  out_.clear();
  out_.reserve(plan_.selector.size() + 2);
  out_ += plan_.selector;
  out_ += "\r\n";
  outAt_ = 0;
  writeStep();
}

void Machine::writeStep() {
  Error failure(ErrorKind::IO, std::string());
  while (outAt_ < out_.size()) {
    const Io io = link_.write(std::string_view(out_).substr(outAt_), failure);
    switch (io.status) {
      case Io::done:
        outAt_ += io.n;
        break;
      // Over TLS a write may first need bytes from the peer, so the wait can be for reading.
      case Io::wantRead:
        return awaitLink(POLLIN, "write", std::nullopt);
      case Io::wantWrite:
        return awaitLink(POLLOUT, "write", std::nullopt);
      case Io::closed:
      case Io::failed:
        return fail(std::move(failure));
    }
  }
  out_ = std::string();
  startReply();
}

// --- The reply

void Machine::startReply() {
  phase_ = Phase::reading;
  // What only the setup needed.
  for (Racer& r : racers_) r = Racer();
  // Cleared after the racers, whose pointers led into addresses_.
  addresses_ = {};
  proxyAddresses_ = {};
  targets_ = {};
  request_ = std::string();
  // The server answers after the request: wait for it rather than try.
  if (paused_) return pauseReply();
  awaitReply(Io::wantRead);
}

void Machine::awaitReply(Io::Status want) {
  if (want == Io::wantRead && link_.buffered()) {
    // The socket may never say so: a read is due at the next due().
    waiting_ = false;
    driver_.timer(Clock::now());
    return;
  }
  waiting_ = true;
  awaitLink(want == Io::wantWrite ? POLLOUT : POLLIN, "read", std::nullopt);
}

// Tries the link before any wait. When it returns wait, a watch or a timer is already set, and the
// owner reads again once waiting_ clears, as BlockingFetch::Read does.
Machine::Got Machine::read(char* buf, std::size_t n, Error& failure) {
  if (phase_ == Phase::done) {
    failure = *error_;
    return {Got::failed};
  }
  // Left by linkDue, when a limit passed during the last wait.
  if (expired_) {
    failure = takeExpiry();
    return {Got::failed};
  }
  waiting_ = false;
  const Io io = link_.read(buf, n, failure);
  switch (io.status) {
    case Io::done:
      return {Got::data, io.n};
    case Io::closed:
      return {Got::end};
    case Io::failed:
      return {Got::failed};
    case Io::wantRead:
    case Io::wantWrite:
      break;
  }
  awaitReply(io.status);
  return {Got::wait};
}

// During setup this just sets the flag; the setup runs on, and startReply applies it.
void Machine::pause() {
  paused_ = true;
  if (phase_ == Phase::reading) pauseReply();
}

void Machine::pauseReply() {
  if (waitingFor_ != 0) driver_.watch(link_.fd(), 0);
  waitingFor_ = 0;
  // Still waiting, so that due() goes on to check the deadline. The idle limit is off, since a
  // pause is not the server's silence.
  waiting_ = true;
  phaseBy_.reset();
  idleBy_.reset();
  driver_.timer(plan_.deadline);
}

// The timer set to now brings the driver to due(), with waiting_ clear so that a read can follow;
// the idle limit starts afresh if that read has to wait.
void Machine::resume() {
  paused_ = false;
  if (phase_ != Phase::reading) return;
  // Goes on at the next turn, with what the pause left first.
  waiting_ = false;
  driver_.timer(Clock::now());
}

}  // namespace gopher::detail
