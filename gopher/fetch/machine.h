// A fetch as a state machine driven by readiness and timers: name lookup,
// the connect race (the second address family started after 300 ms, or at
// once when the first has failed; the addresses of a family tried one by
// one), the SOCKS5 handshake, TLS, the request's write, and then the
// reply's reads, each wait within the one rule of the idle time-out, the
// phase's own bound and the deadline. The engine drives many of them from
// epoll or a foreign loop; the blocking calls drive one from poll
// (blocking.h). Messages are those of tcp.h.
#pragma once

#include <sys/socket.h>  // sockaddr, socklen_t

#include <chrono>      // std::chrono::milliseconds
#include <cstdint>     // std::int64_t
#include <functional>  // std::function
#include <memory>      // std::unique_ptr, std::shared_ptr
#include <optional>    // std::optional
#include <string>      // std::string
#include <vector>      // std::vector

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
  // The resolver and TLS sessions the fetch shares.
  std::shared_ptr<Shared> shared;
};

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
  // moves on ready() and due() alone, until replying() or finished().
  void start();
  void ready(int fd, bool readable, bool writable);
  void due(Clock::time_point now);
  // Ends the machine with "operation canceled", closing what it opened.
  void cancel();
  // Ends it with an error of the driver's.
  void abort(Error error);

  // Ended with an error, which the machine keeps (error()).
  bool finished() const noexcept { return phase_ == Phase::done; }
  const Error* error() const noexcept { return error_ ? &*error_ : nullptr; }
  Error takeError() { return std::move(*error_); }

  // The request is sent: the reply is read with read(), as the driver
  // pleases, for as long as it likes.
  bool replying() const noexcept { return phase_ == Phase::reading; }
  struct Got {
    enum Status { data, end, wait, failed };
    Status status = data;
    std::size_t n = 0;  // bytes, for data
  };
  // One read of the reply into buf. `wait`: nothing has come; the machine
  // waits for it through the driver, and a read is due again once
  // waiting() is false (after ready() or due()). `failed`: a read's error
  // or a wait's expiry, in `failure`; the link stays open, and the next
  // read tries again (with a new idle time-out). `end`: the server closed.
  Got read(char* buf, std::size_t n, Error& failure);
  // While replying: whether the machine waits still, rather than has
  // something for read() (bytes, an expiry, a resume).
  bool waiting() const noexcept { return waiting_; }
  // Whether a wait ran out, which the next read() reports, or takeExpiry.
  bool expired() const noexcept { return expired_.has_value(); }
  Error takeExpiry() {
    Error e = std::move(*expired_);
    expired_.reset();
    return e;
  }
  // Waits for more of the reply, the idle time-out started again (after a
  // turn's share of reads, with bytes still to come).
  void awaitReply() { awaitReply(Io::wantRead); }
  // A pause waits for nothing but the deadline; a resume goes on with the
  // reply at the next due(). Before the reply they take effect with it.
  void pause();
  void resume();

  // The connection, once there: for its ends and descriptor.
  Link& link() noexcept { return link_; }
  // The context the plan names, or the process's own.
  Shared& shared();

 private:
  enum class Phase {
    idle,
    resolving,   // a name, for the server or the proxy
    connecting,  // the race, to the server or to the proxy
    socks,       // the proxy's handshake
    tls,
    writing,  // the request
    reading,  // the reply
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
  // The one rule of a link's wait: its bounds passed, or the timer set
  // again for the first of them.
  void linkDue(Clock::time_point now);
  void startReply();
  void awaitReply(Io::Status want);
  void pauseReply();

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

  // The reply.
  bool waiting_ = false, paused_ = false;
  std::optional<Error> expired_;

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

}  // namespace gopher::detail
