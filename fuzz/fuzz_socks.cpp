// Any SOCKS5 proxy's replies, cut anywhere, ended by a FIN or a reset or a
// time-out at any point: the fetch machine ends exactly once, closing and
// forgetting every descriptor but its link's; it succeeds only for replies
// that a plain reading of RFC 1928 and RFC 1929 accepts, and then has sent
// the greeting, the credentials, the CONNECT and the selector's line, in
// that order; else it fails with the proxy's name and, for a whole reply,
// the reason that reading gives.
//
// The input: a byte of flags (bit 0 socks5h, bit 1 credentials), the
// reply's length and bytes, then the schedule, a byte a step.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/loopback.h"
#include "gopher/fetch/machine.h"

namespace {

using gopher::detail::Clock;

class Recorder final : public gopher::detail::Driver {
 public:
  void watch(int fd, short events) override {
    if (events == 0)
      watched.erase(fd);
    else
      watched[fd] = events;
  }
  void timer(std::optional<Clock::time_point> at) override { this->at = at; }

  std::map<int, short> watched;
  std::optional<Clock::time_point> at;
};

// What the proxy's reply means, read whole: nullopt for a success, else
// the reason, and whether the proxy refused by its reply code.
struct Verdict {
  std::optional<std::string> reason;
  bool replyCode = false;
  bool cut = false;  // the reply ends before it is whole
};

Verdict judge(std::string_view r, bool credentials) {
  std::size_t at = 0;
  auto take = [&](std::size_t n, std::string_view& out) {
    if (r.size() - at < n) return false;
    out = r.substr(at, n);
    at += n;
    return true;
  };
  const Verdict cut{"connection closed before its reply", false, true};
  auto code = [](char c) { return static_cast<unsigned char>(c); };
  std::string_view m;
  if (!take(2, m)) return cut;
  if (code(m[0]) != 5) return {"not a socks5 server"};
  if (code(m[1]) == 2 && credentials) {
    std::string_view a;
    if (!take(2, a)) return cut;
    if (a[1] != 0) return {"authentication failed"};
  } else if (code(m[1]) == 0xFF) {
    return {"no acceptable authentication method"};
  } else if (code(m[1]) != 0) {
    return {"unexpected authentication method " + std::to_string(code(m[1]))};
  }
  std::string_view c;
  if (!take(4, c)) return cut;
  if (code(c[0]) != 5) return {"not a socks5 server"};
  if (c[1] != 0) return {gopher::detail::socksReplyReason(code(c[1])), true};
  std::size_t rest = 0;
  if (code(c[3]) == 1) {
    rest = 6;
  } else if (code(c[3]) == 4) {
    rest = 18;
  } else if (code(c[3]) == 3) {
    std::string_view n;
    if (!take(1, n)) return cut;
    rest = code(n[0]) + 2u;
  } else {
    return {"unexpected address type " + std::to_string(code(c[3]))};
  }
  std::string_view bound;
  if (!take(rest, bound)) return cut;
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const fuzzing::Listener proxy;
  if (size < 2) return 0;
  const bool remote = (data[0] & 1) != 0, credentials = (data[0] & 2) != 0;
  const std::size_t n = std::min<std::size_t>(data[1], size - 2);
  const std::string reply(reinterpret_cast<const char*>(data) + 2, n);
  std::string_view schedule(reinterpret_cast<const char*>(data) + 2 + n,
                            size - 2 - n);

  gopher::FetchOptions options;
  options.Proxy = std::string(remote ? "socks5h://" : "socks5://") +
                  (credentials ? "user:secret@" : "") +
                  "127.0.0.1:" + std::to_string(proxy.port());
  options.ConnectTimeout = std::chrono::seconds(10);
  gopher::Item item;
  item.Type = gopher::DIRECTORY;
  item.Selector = "/sel";
  item.Host = "127.0.0.1";
  item.Port = 70;
  auto plan = gopher::detail::planFor(item, options);
  if (!plan) std::abort();
  const gopher::detail::Proxy settings = *plan->proxy;
  Recorder driver;
  std::string sent;
  std::size_t given = 0;
  // Anything but a plain run of the bytes then a FIN: a reset, a timer
  // that the schedule fires.
  bool rough = false;
  {
    gopher::detail::Machine machine(driver, std::move(*plan));
    machine.start();
    const int peer = proxy.accept();
    if (peer < 0) std::abort();
    bool open = true;   // the proxy may send
    bool gone = false;  // its socket reset and closed
    // What is ready, as the loop would see it, waiting up to `ms` for it;
    // whether anything was.
    const auto deliver = [&](int ms) {
      std::vector<pollfd> ready;
      for (auto [fd, events] : driver.watched) ready.push_back({fd, events, 0});
      if (ready.empty() || ::poll(ready.data(), ready.size(), ms) <= 0)
        return false;
      for (const pollfd& p : ready) {
        if (machine.finished() || machine.replying()) break;
        if (p.revents != 0 && driver.watched.count(p.fd) != 0)
          machine.ready(p.fd, (p.revents & ~POLLOUT) != 0,
                        (p.revents & POLLOUT) != 0);
      }
      return true;
    };
    for (int step = 0; !machine.finished() && !machine.replying(); ++step) {
      if (step > 100000) std::abort();  // it would wait for ever
      unsigned char op = 0;
      // Once the schedule is out, the loop waits as a real one would, so
      // that bytes on their way come before the timer.
      int wait = 0;
      if (!schedule.empty()) {
        op = static_cast<unsigned char>(schedule[0]);
        schedule.remove_prefix(1);
      } else {
        op = given < reply.size() ? 0xFC : open ? 2 : 3;
        wait = 1000;
        if (op == 3 && deliver(wait)) continue;
      }
      switch (op & 3) {
        case 0: {  // the next bytes of the reply
          const std::size_t k =
              std::min<std::size_t>((op >> 2) + 1, reply.size() - given);
          if (open && k > 0 &&
              ::send(peer, reply.data() + given, k, MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(k))
            given += k;
          break;
        }
        case 1:  // a readiness that is not there
          if (!driver.watched.empty()) {
            auto it = driver.watched.begin();
            std::advance(it, (op >> 4) % driver.watched.size());
            machine.ready(it->first, (op & 4) != 0, (op & 8) != 0);
          }
          break;
        case 2:  // the proxy goes
          if (open) {
            if (op & 4) {
              fuzzing::drain(peer, sent);
              fuzzing::reset(peer);
              gone = rough = true;
            } else {
              ::shutdown(peer, SHUT_WR);
            }
            open = false;
          }
          break;
        case 3:  // the machine's timer
          if (driver.at) {
            // Early unless the loop has waited in vain.
            if (wait == 0) rough = true;
            machine.due(*driver.at);
          }
          break;
      }
      if (!gone) fuzzing::drain(peer, sent);
      deliver(wait);
    }
    if (!gone) fuzzing::drain(peer, sent);
    // Nothing watched but the link, waiting for the reply.
    if (driver.watched.size() > (machine.error() == nullptr ? 1u : 0u))
      std::abort();
    const Verdict v = judge(reply.substr(0, given), credentials);
    if (const gopher::Error* e = machine.error()) {
      if (!e->message().starts_with(settings.label + ": ")) std::abort();
      if (!rough && v.reason &&
          e->message() != settings.label + ": " + *v.reason)
        std::abort();
      if (!rough && !v.reason) std::abort();
      if (v.replyCode && !rough && e->kind() != gopher::ErrorKind::ProxyReply)
        std::abort();
    } else {
      if (v.reason) std::abort();
      // The greeting, the credentials when the proxy chose them, the
      // CONNECT with the server's address, the selector's line.
      std::string want = gopher::detail::socksGreeting(settings);
      if (credentials && reply[1] == 2)
        want += gopher::detail::socksAuthRequest(settings);
      want += gopher::detail::socksConnectRequest(
          *gopher::detail::numericAddress("127.0.0.1", 70));
      want += "/sel\r\n";
      // Loopback may hand the bytes over a little later.
      for (int i = 0; !gone && i < 100 && sent.size() < want.size(); ++i) {
        pollfd p{peer, POLLIN, 0};
        if (::poll(&p, 1, 100) == 1 && !fuzzing::drain(peer, sent)) break;
      }
      if (sent != want) std::abort();
    }
    if (!gone) ::close(peer);
  }
  return 0;
}
