// A fetch's way to its reply as a state machine driven by readiness and
// timers: name lookup, the connect race (the second address family started
// after 300 ms, or at once when the first has failed; the addresses of a
// family tried one by one), the SOCKS5 handshake, TLS, and the request's
// write. The engine drives many of them from epoll or a foreign loop; the
// blocking calls drive one from poll (runBlocking). Then the link reads the
// reply, with the messages of tcp.h.
#pragma once

#include <sys/socket.h>  // sockaddr, socklen_t

#include <chrono>      // std::chrono::milliseconds
#include <cstdint>     // std::int64_t
#include <functional>  // std::function
#include <memory>      // std::unique_ptr, std::shared_ptr
#include <optional>    // std::optional
#include <string>      // std::string
#include <vector>      // std::vector

#include "gopher/base/cancel.h"
#include "gopher/gopher.h"
#include "gopher/net/resolve.h"
#include "gopher/net/socks.h"
#include "gopher/net/tcp.h"
#include "gopher/result.h"

namespace gopher::detail {

class TlsHandshake;
struct Shared;

// What a machine asks of whoever drives it: which descriptors to wait on
// (poll's POLLIN and POLLOUT; 0 forgets one, before it is closed), and the
// one time at which to call due().
class Driver {
 public:
  virtual void watch(int fd, short events) = 0;
  // The machine is about to close fd: forget it (an epoll set drops a
  // closed descriptor by itself).
  virtual void closing(int fd) { watch(fd, 0); }
  virtual void timer(std::optional<Clock::time_point> at) = 0;
  // How a shared lookup whose answer another fetch's call found asks to be
  // stepped (due()) soon, from the thread that holds the resolver; empty,
  // the lookup gives the driver a descriptor to watch instead.
  virtual std::function<void()> waker() { return {}; }

 protected:
  ~Driver() = default;
};

// A fetch's request and the settings of FetchOptions it needs.
struct Plan {
  std::string host, selector;
  std::int64_t port = 0;
  bool tls = false;
  std::optional<Proxy> proxy;
  std::optional<std::chrono::milliseconds> connectTimeout, idleTimeout;
  std::optional<Clock::time_point> deadline;  // of the whole fetch
  std::function<bool(const sockaddr*, socklen_t)> approve;
  // For the blocking lookup's stop; the engine stops a machine itself.
  std::shared_ptr<Cancel> cancel;
  // dial(): connected is all, no request.
  bool connectOnly = false;
  // The resolver and TLS sessions the fetch shares.
  std::shared_ptr<Shared> shared;
};

// The time to give a wait: the earlier of `at` and the deadline, and
// whether it is the deadline.
struct Until {
  std::optional<Clock::time_point> at;
  bool deadline = false;
};
Until earlier(std::optional<Clock::time_point> at,
              std::optional<Clock::time_point> deadline);

// The plan of a fetch of `item` with `options`, or what they refuse before
// any I/O: TLS in a build without it, a selector with CR or LF, a stop
// already requested, a proxy URI that does not read. The deadline starts
// now. No Cancel is made: the blocking calls add theirs.
Result<Plan> planFor(const Item& item, const FetchOptions& options);

class Machine {
 public:
  Machine(Driver& driver, Plan plan);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Starts: the lookup, then the first connect. From here on the machine
  // moves on ready() and due() alone, until finished().
  void start();
  void ready(int fd, bool readable, bool writable);
  void due(Clock::time_point now);
  // Ends the machine with "operation canceled", closing what it opened.
  void cancel();
  // Ends it with an error of the driver's.
  void abort(Error error);

  bool finished() const noexcept { return phase_ == Phase::done; }
  // Once finished: the error, or nullptr when the link is there.
  const Error* error() const noexcept { return error_ ? &*error_ : nullptr; }
  Error takeError() { return std::move(*error_); }
  // Once finished without an error: the link, request sent, for the reply.
  Link takeLink();
  // What the link's socket is watched for as the machine leaves it.
  short watching() const noexcept { return waitingFor_; }
  const Plan& plan() const noexcept { return plan_; }
  // The context the plan names, or the process's own.
  Shared& shared();
  // When the fetch as a whole must end, if ever.
  std::optional<Clock::time_point> deadline() const noexcept {
    return plan_.deadline;
  }

 private:
  enum class Phase {
    idle,
    resolving,   // a name, for the server or the proxy
    connecting,  // the race, to the server or to the proxy
    socks,       // the proxy's handshake
    tls,
    writing,  // the request
    done,
  };
  // One family's addresses, tried one after another.
  struct Racer {
    std::vector<const Address*> addresses;
    std::size_t next = 0;
    bool started = false;
    Socket pending;        // the attempt in flight
    bool watched = false;  // pending waits in the driver for its connect
    const Address* current = nullptr;
    std::optional<Error> firstError;
    bool done() const {
      return started && pending.get() < 0 && next >= addresses.size();
    }
  };

  void fail(Error error);
  void finish();
  void arm(short events, std::optional<Clock::time_point> until);
  void forget(Socket& socket);

  const std::string& dialLabel() const;
  Error dialError(const Address* at, std::string_view reason, ErrorKind kind,
                  int err = 0) const;
  // The connect race over addresses_.
  void race();
  bool startNext(Racer& r);  // true once connected (in r.pending)
  void racerFailed(Racer& r, const Address& a, std::string_view op, int err);
  void connected(Racer& r);
  void raceStep(int fd);
  void raceDue(Clock::time_point now);
  void raceCheck();
  void afterConnect();

  // Name lookup, and what comes after it.
  enum class Then { race, proxy, proxyDial };
  void lookUp(const Target& target, std::string_view context, Then then);
  void lookupStep();
  void lookupDue(Clock::time_point now);
  void looked(std::vector<Address> addresses);

  // The proxy: one attempt per address of the server (or one for a name).
  void nextProxyAttempt();
  void proxyDial();
  void socksStep();
  // A stage's bytes are in: what comes next, or false when it failed.
  bool socksStage();
  void forgetLink();
  // A wait of the link's for `events`, within the phase's own bound (the
  // connect time-out), the idle time-out and the deadline.
  void awaitLink(short events, const char* op,
                 std::optional<Clock::time_point> phaseBy);
  void linkDue(Clock::time_point now);

  void startTls();
  void tlsStep();
  void startWrite();
  void writeStep();

  Driver& driver_;
  Plan plan_;
  Phase phase_ = Phase::idle;
  std::optional<Error> error_;

  // The lookup.
  std::optional<Lookup> lookup_;
  Then then_ = Then::race;
  std::optional<Clock::time_point> lookupBy_;  // the connect time-out

  // The race.
  std::vector<Address> addresses_;  // what the race connects to
  Racer racers_[2];
  Clock::time_point fallbackAt_{};
  std::optional<Clock::time_point> connectBy_;  // connect time-out
  std::optional<Error> denied_;                 // ApproveAddress refused one

  Link link_;
  short waitingFor_ = 0;  // what link_'s socket is watched for
  std::optional<Clock::time_point> idleBy_, phaseBy_;  // the wait's bounds
  const char* waitOp_ = "read";                        // for its message
  std::vector<Address> proxyAddresses_;

  // SOCKS5.
  std::vector<Address> targets_;  // the server's, for socks5://
  std::size_t nextTarget_ = 0;
  std::optional<Error> firstReply_;  // the first failure the proxy replied
  std::string request_;              // the proxy's CONNECT request
  std::optional<Clock::time_point> proxyBy_;  // the connect time-out
  enum class Socks { method, auth, reply, boundName, bound };
  Socks socks_ = Socks::method;
  std::string out_;  // bytes to send, from outAt_
  std::size_t outAt_ = 0;
  unsigned char in_[2 + 255 + 2];
  std::size_t inHave_ = 0, inWant_ = 0;

  // TLS.
  std::unique_ptr<TlsHandshake> handshake_;
  std::optional<Clock::time_point> tlsBy_;
};

class PollDriver;

// Drives a machine from poll until it has finished, watching the stop's
// descriptor beside its own.
void runBlocking(Machine& machine, PollDriver& driver, const Cancel* cancel);

// What runBlocking drives a machine with, as the blocking calls use it.
class PollDriver final : public Driver {
 public:
  void watch(int fd, short events) override;
  void timer(std::optional<Clock::time_point> at) override { at_ = at; }

 private:
  friend void runBlocking(Machine& machine, PollDriver& driver,
                          const Cancel* cancel);
  struct Watch {
    int fd;
    short events;
  };
  // The race's two attempts, or a lookup's sockets.
  static constexpr int kWatches = 6;
  Watch watches_[kWatches] = {{-1, 0}, {-1, 0}, {-1, 0},
                              {-1, 0}, {-1, 0}, {-1, 0}};
  std::optional<Clock::time_point> at_;
};

}  // namespace gopher::detail
