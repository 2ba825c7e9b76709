// A fetch on the engine, driven from a loop the target plays, by a random
// schedule: the server's (or a SOCKS5 proxy's) bytes cut anywhere, a FIN
// or a reset anywhere, readiness that is not there, timers falling due,
// pauses, resumes, a cancel and a stop. Each fetch ends exactly once and
// nothing is delivered after; every descriptor the engine watched for it is
// forgotten; what it delivers (a menu's items, a file's bytes) is what the
// same reply read whole gives, all of it when the fetch succeeds and a
// prefix when it fails; and for a schedule that only cuts the reply, the
// outcome is that of the whole reply, which the blocking face gives too.
//
// The input: a byte of flags (bit 0 a menu, bit 1 through a SOCKS5 proxy,
// bit 2 a short idle time-out, bit 3 a text file rather than a binary
// one), two bytes of the reply's length and its bytes, then the schedule.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/inputs.h"
#include "fuzz/loopback.h"
#include "gopher/engine.h"
#include "gopher/gopher.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the proxy answers a greeting and a CONNECT with: no authentication,
// and connected from 127.0.0.1:70.
constexpr std::string_view kProxyReply(
    "\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x46", 12);

// The reply read whole, as a menu or as a file.
struct Whole {
  std::vector<gopher::Item> items;
  std::string bytes;
  std::optional<std::string> error;
};

Whole readWhole(std::string_view reply, bool menu) {
  Whole w;
  if (!menu) {
    w.bytes = reply;
    return w;
  }
  fuzzing::Bytes source(reply);
  gopher::MenuReader reader(source,
                            [](std::string_view, const gopher::Error&) {});
  for (;;) {
    auto next = reader.Next();
    if (!next) {
      w.error = next.error().message();
      return w;
    }
    if (*next == nullptr) return w;
    w.items.push_back((*next)->ToItem().value());
  }
}

template <typename T>
bool prefix(const T& part, const T& whole) {
  return part.size() <= whole.size() &&
         std::equal(part.begin(), part.end(), whole.begin());
}

gopher::FetchOptions optionsFor(bool socks, int proxyPort, bool shortIdle) {
  gopher::FetchOptions o;
  if (socks) o.Proxy = "socks5://127.0.0.1:" + std::to_string(proxyPort);
  o.ConnectTimeout = std::chrono::seconds(10);
  o.OnRefused = [](std::string_view, const gopher::Error&) {};
  o.IdleTimeout = shortIdle ? std::chrono::milliseconds(5)
                            : std::chrono::milliseconds(10000);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 3) return 0;
  const bool menu = data[0] & 1, socks = data[0] & 2, shortIdle = data[0] & 4;
  const std::size_t n =
      std::min<std::size_t>(data[1] * 256u + data[2], size - 3);
  const std::string reply(reinterpret_cast<const char*>(data) + 3, n);
  std::string_view schedule(reinterpret_cast<const char*>(data) + 3 + n,
                            size - 3 - n);
  const std::string script = (socks ? std::string(kProxyReply) : "") + reply;
  const Whole whole = readWhole(reply, menu);

  fuzzing::Listener server;
  gopher::Item item;
  item.Type = menu            ? gopher::DIRECTORY
              : (data[0] & 8) ? gopher::FILE
                              : gopher::BINARY;
  item.Selector = "/sel";
  item.Host = "127.0.0.1";
  // Through the proxy, the server's port is never dialled.
  item.Port = socks ? 70 : server.port();
  gopher::FetchOptions options = optionsFor(socks, server.port(), shortIdle);
  std::stop_source stop;
  options.Stop = stop.get_token();

  // Before the engine, whose end still tells the loop what it forgets.
  std::map<int, gopher::Engine::Want> watched;
  std::optional<Clock::time_point> timerAt;
  auto engine = gopher::Engine::Create();
  if (!engine) std::abort();
  engine->WatchSockets([&](int fd, gopher::Engine::Want want) {
    if (want == gopher::Engine::Want::None)
      watched.erase(fd);
    else
      watched[fd] = want;
  });
  engine->WatchTimer([&](std::optional<std::chrono::milliseconds> in) {
    timerAt.reset();
    if (in) timerAt = Clock::now() + *in;
  });

  int ended = 0;
  bool afterEnd = false;
  std::optional<gopher::Result<gopher::FetchOutcome>> outcome;
  std::vector<gopher::Item> items;
  std::string bytes;
  gopher::FetchHandlers handlers;
  handlers.OnItem = [&](const gopher::ItemView& v) {
    if (ended) afterEnd = true;
    items.push_back(v.ToItem().value());
  };
  handlers.OnData = [&](std::string_view b) {
    if (ended) afterEnd = true;
    bytes += b;
  };
  handlers.OnDone = [&](gopher::Result<gopher::FetchOutcome> r) {
    ++ended;
    outcome.emplace(std::move(r));
  };
  auto id = engine->Fetch(item, options, std::move(handlers));
  if (!id) std::abort();

  int peer = -1;
  bool open = true, gone = false, paused = false;
  std::size_t given = 0;
  bool rough = shortIdle;  // a schedule that may change the outcome
  const auto deliver = [&](int ms) {
    if (peer < 0 && !gone) peer = server.accept(0);
    std::vector<pollfd> ready;
    for (auto [fd, want] : watched)
      ready.push_back({fd,
                       static_cast<short>(
                           (want == gopher::Engine::Want::Write ? 0 : POLLIN) |
                           (want == gopher::Engine::Want::Read ? 0 : POLLOUT)),
                       0});
    if (peer < 0 && !gone) ready.push_back({server.fd(), POLLIN, 0});
    if (ready.empty() || ::poll(ready.data(), ready.size(), ms) <= 0)
      return false;
    for (const pollfd& p : ready) {
      if (p.fd == server.fd()) {
        peer = server.accept(0);
        continue;
      }
      if (p.revents != 0 && watched.count(p.fd) != 0)
        engine->SocketReady(p.fd, (p.revents & ~POLLOUT) != 0,
                            (p.revents & POLLOUT) != 0);
    }
    return true;
  };
  for (int step = 0; engine->Active() > 0; ++step) {
    if (step > 100000) std::abort();  // it would wait for ever
    unsigned char op;
    int wait = 0;
    if (!schedule.empty()) {
      op = static_cast<unsigned char>(schedule[0]);
      schedule.remove_prefix(1);
    } else {
      // Out of schedule: the rest, a FIN, and a loop that waits.
      op = paused                                 ? 5
           : (peer >= 0 && given < script.size()) ? 0xF8
           : (peer >= 0 && open)                  ? 2
                                                  : 7;
      wait = 1000;
      if (op == 7) {
        // As a loop waits: for readiness, or until the timer.
        if (timerAt)
          wait = static_cast<int>(std::clamp<long long>(
              std::chrono::ceil<std::chrono::milliseconds>(*timerAt -
                                                           Clock::now())
                  .count(),
              0, wait));
        if (!deliver(wait) && timerAt && Clock::now() >= *timerAt)
          engine->TimerDue();
        continue;
      }
    }
    switch (op & 7) {
      case 0: {  // the next bytes
        const std::size_t k = std::min<std::size_t>(
            ((op >> 3) + 1) * ((op >> 3) + 1), script.size() - given);
        if (peer >= 0 && open && k > 0 &&
            ::send(peer, script.data() + given, k, MSG_NOSIGNAL) ==
                static_cast<ssize_t>(k))
          given += k;
        break;
      }
      case 1:  // a readiness that is not there
        if (!watched.empty()) {
          auto it = watched.begin();
          std::advance(it, (op >> 5) % watched.size());
          engine->SocketReady(it->first, (op & 8) != 0, (op & 16) != 0);
        }
        break;
      case 2:  // the peer goes
        if (peer >= 0 && open) {
          if (op & 8) {
            fuzzing::reset(peer);
            gone = rough = true;
          } else {
            ::shutdown(peer, SHUT_WR);
          }
          open = false;
        }
        break;
      case 3:  // the timer, when it is near
        if (timerAt &&
            *timerAt - Clock::now() < std::chrono::milliseconds(20)) {
          std::this_thread::sleep_until(*timerAt);
          rough = true;
        }
        engine->TimerDue();
        break;
      case 4:
        engine->Pause(*id);
        paused = true;
        break;
      case 5:
        engine->Resume(*id);
        paused = false;
        break;
      case 6:  // a cancel, or a stop as another thread would ask it
        if ((op & 0x18) == 0x18) {
          engine->Cancel(*id);
          rough = true;
        } else if ((op & 0x18) == 0x08) {
          stop.request_stop();
          rough = true;
        }
        break;
      case 7:
        break;
    }
    std::string ignored;
    if (peer >= 0 && !gone) fuzzing::drain(peer, ignored);
    deliver(std::min(wait, timerAt ? 0 : wait));
    if (timerAt && Clock::now() >= *timerAt) engine->TimerDue();
  }
  if (peer >= 0 && !gone) ::close(peer);

  // The server's whole reply, and nothing else that changes the outcome.
  const bool complete = !rough && given == script.size();
  // Exactly once, nothing after, nothing left watched but the engine's own.
  if (ended != 1 || afterEnd || !outcome) std::abort();
  if (watched.size() > 1) std::abort();
  // The reply as far as the server sent it.
  const std::size_t head = socks ? kProxyReply.size() : 0;
  const std::string sent =
      script.substr(std::min(head, given), given - std::min(head, given));
  const Whole seen = readWhole(sent, menu);
  if (outcome->ok()) {
    if (seen.error || items != seen.items || bytes != seen.bytes) std::abort();
    if ((*outcome)->Bytes > sent.size()) std::abort();
    if (!menu && (*outcome)->Bytes != sent.size()) std::abort();
  } else {
    if (!prefix(items, seen.items) || !prefix(bytes, seen.bytes)) std::abort();
    // What only the reply decides, it decides the same way.
    if (complete && whole.error && outcome->error().message() != *whole.error)
      std::abort();
    if (complete && !whole.error) std::abort();
  }
  if (!complete) return 0;

  // The blocking face, handed the whole reply at once.
  fuzzing::Listener blocking;
  item.Port = socks ? 70 : blocking.port();
  const gopher::FetchOptions blockingOptions =
      optionsFor(socks, blocking.port(), false);
  std::thread serve([&] {
    const int fd = blocking.accept(10000);
    if (fd < 0) return;
    std::string ignored;
    for (std::size_t at = 0; at < script.size();) {
      const ssize_t w =
          ::send(fd, script.data() + at, script.size() - at, MSG_NOSIGNAL);
      if (w > 0) at += static_cast<std::size_t>(w);
      pollfd p{fd, POLLOUT, 0};
      if (w <= 0 && ::poll(&p, 1, 1000) <= 0) break;
    }
    ::shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 1000) > 0 && fuzzing::drain(fd, ignored)) {
    }
    ::close(fd);
  });
  if (menu) {
    auto d = gopher::FetchDirectory(item, blockingOptions);
    if (d.ok() != outcome->ok()) std::abort();
    if (d && d->Items != items) std::abort();
    if (!d && d.error().message() != outcome->error().message()) std::abort();
  } else {
    auto s = gopher::FetchFile(item, blockingOptions);
    std::string got;
    std::optional<std::string> error;
    if (!s) {
      error = s.error().message();
    } else {
      char buf[4096];
      for (;;) {
        auto r = s->Read(buf, sizeof buf);
        if (!r) {
          error = r.error().message();
          break;
        }
        if (*r == 0) break;
        got.append(buf, *r);
      }
    }
    if (error.has_value() == outcome->ok()) std::abort();
    if (!error && got != bytes) std::abort();
  }
  serve.join();
  return 0;
}
