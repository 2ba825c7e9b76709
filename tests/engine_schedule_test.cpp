// The engine's schedule: caps on fetches in flight, in all and per server,
// and a pace per server (fetches beyond a cap wait, in order, and none is
// lost, as each server counts for itself); timers; and the engine's end
// from inside its own handlers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gopher/engine.h"
#include "support/server.h"

namespace gopher {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gopher servers on 127.0.0.1, a port each, served by one thread of their
// own (epoll). A request "/N" is answered with N's digits and a close. Each
// server holds the requests it has read until `batch` are held (or all
// that are still to come, of `each` in all), so that a client within its
// cap fills it and one beyond it shows; then it answers them together.
// Each counts its connections open at once and the order of its accepts.
// The first `resets` requests at each server get a reset instead.
class CountingServers {
 public:
  struct Seen {
    std::size_t open = 0, maxOpen = 0, accepted = 0, answered = 0;
    std::vector<std::pair<std::size_t, long>> requests;  // accept no., N
    std::vector<Clock::time_point> acceptedAt;
  };

  CountingServers(int count, std::size_t batch, std::size_t each,
                  std::size_t resets = 0)
      : batch_(batch),
        each_(each),
        resets_(resets),
        seen_(static_cast<std::size_t>(count)) {
    for (int i = 0; i < count; ++i) {
      auto l = testing_support::listenOnLoopback(AF_INET, 256);
      if (l.fd < 0) {
        why_ = l.why;
        return;
      }
      fcntl(l.fd, F_SETFL, O_NONBLOCK);  // accepted until none is left
      listeners_.push_back(l.fd);
      ports.push_back(l.port);
    }
  }
  ~CountingServers() {
    stop();
    for (int fd : listeners_) close(fd);
  }
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  // Listeners only: for a child forked before the thread starts.
  void closeListeners() {
    for (int fd : listeners_) close(fd);
    listeners_.clear();
  }
  void start() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  // Stops serving; what was seen stays.
  const std::vector<Seen>& stop() {
    if (thread_.joinable()) {
      (void)eventfd_write(stop_, 1);
      thread_.join();
    }
    return seen_;
  }

  std::vector<std::uint16_t> ports;

 private:
  struct Conn {
    int fd;
    std::size_t server, number;
    std::string in;
  };

  void answer(std::size_t s) {
    for (Conn* c : held_[s]) {
      const std::string reply = c->in.substr(1, c->in.find('\r') - 1);
      if (seen_[s].answered < resets_) {
        const linger abort{1, 0};
        setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      } else {
        (void)!write(c->fd, reply.data(), reply.size());
      }
      close(c->fd);
      --seen_[s].open;
      ++seen_[s].answered;
      live_.erase(c);
      delete c;
    }
    held_[s].clear();
  }

  void serve() {
    const int ep = ep_;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(ep, EPOLL_CTL_ADD, stop_, &ev);
    for (std::size_t i = 0; i < listeners_.size(); ++i) {
      ev.data.u64 = i + 1;
      epoll_ctl(ep, EPOLL_CTL_ADD, listeners_[i], &ev);
    }
    held_.resize(listeners_.size());
    for (;;) {
      epoll_event events[64];
      const int n = epoll_wait(ep, events, 64, 60000);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == 0) {
          close(ep);
          return dropAll();
        }
        if (tag <= listeners_.size()) {
          const std::size_t s = tag - 1;
          for (;;) {
            const int fd = accept4(listeners_[s], nullptr, nullptr,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) break;
            Seen& seen = seen_[s];
            seen.maxOpen = std::max(seen.maxOpen, ++seen.open);
            seen.acceptedAt.push_back(Clock::now());
            auto* c = new Conn{fd, s, seen.accepted++, {}};
            live_.insert(c);
            epoll_event cev{};
            cev.events = EPOLLIN;
            cev.data.ptr = c;
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
          }
          continue;
        }
        auto* c = static_cast<Conn*>(events[i].data.ptr);
        char buf[256];
        const ssize_t got = read(c->fd, buf, sizeof buf);
        if (got > 0) c->in.append(buf, static_cast<std::size_t>(got));
        if (c->in.find("\r\n") == std::string::npos && got != 0) continue;
        epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
        Seen& seen = seen_[c->server];
        seen.requests.emplace_back(c->number, std::atol(c->in.c_str() + 1));
        held_[c->server].push_back(c);
        const std::size_t held = held_[c->server].size();
        if (held >= batch_ || held == each_ - seen.answered) answer(c->server);
      }
    }
    close(ep);
    dropAll();
  }

  void dropAll() {
    for (Conn* c : live_) {
      close(c->fd);
      delete c;
    }
    live_.clear();
  }

  std::size_t batch_, each_, resets_;
  std::string why_;
  std::vector<int> listeners_;
  std::vector<Seen> seen_;
  std::vector<std::vector<Conn*>> held_;
  std::set<Conn*> live_;
  int stop_ = eventfd(0, EFD_CLOEXEC), ep_ = -1;
  std::thread thread_;
};

// A bound on a test's waiting: a minute from its making.
struct Bound {
  Clock::time_point end = Clock::now() + 60s;
  bool over() const { return Clock::now() > end; }
};

std::string uri(std::uint16_t port, std::size_t n) {
  return "gopher://127.0.0.1:" + std::to_string(port) + "/0/" +
         std::to_string(n);
}

// 10,000 fetches over 25 servers, 200 in flight and 8 at a server, in a
// child allowed 256 descriptors: all succeed, no server ever has more than
// 8 at once, and each sees its fetches in the order they were made.
TEST(EngineAdmission, TenThousandUnderCapsAndADescriptorLimit) {
  constexpr int kServers = 25;
  constexpr std::size_t kFetches = 10000, kPerServer = 8, kInFlight = 200;
  CountingServers servers(kServers, kPerServer, kFetches / kServers);
  ASSERT_TRUE(servers.ok()) << servers.why();
  int result[2];
  ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
  // Forked before the servers' thread starts: the child runs the engine
  // alone.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(result[0]);
    servers.closeListeners();
    std::string said;
    const rlimit cap{256, 256};
    if (setrlimit(RLIMIT_NOFILE, &cap) != 0) said = "setrlimit failed";
    auto engine = Engine::Create();
    if (said.empty() && !engine) said = engine.error().message();
    std::size_t ok = 0, ended = 0;
    if (said.empty()) {
      engine->SetLimits({.InFlight = kInFlight, .PerServer = kPerServer});
      for (std::size_t i = 0; i < kFetches && said.empty(); ++i) {
        const std::string want = std::to_string(i);
        auto body = std::make_shared<std::string>();
        auto id = engine->Fetch(
            uri(servers.ports[i % kServers], i), {},
            {.OnData = [body](std::string_view b) { body->append(b); },
             .OnDone =
                 [&, body, want](Result<FetchOutcome> outcome) {
                   ++ended;
                   if (outcome && *body == want)
                     ++ok;
                   else if (said.empty())
                     said = outcome ? "fetch " + want + " gave " + *body
                                    : outcome.error().message();
                 }});
        if (!id) said = id.error().message();
      }
      if (engine->Waiting() != kFetches - kInFlight)
        said = "waiting: " + std::to_string(engine->Waiting());
      if (auto run = engine->Run(); !run) said = run.error().message();
    }
    if (said.empty() && (ok != kFetches || ended != kFetches))
      said = std::to_string(ok) + " of " + std::to_string(ended) + " ok";
    if (said.empty()) said = "ok";
    (void)!write(result[1], said.data(), said.size());
    _exit(0);
  }
  close(result[1]);
  servers.start();
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(result[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<std::size_t>(n));
  close(result[0]);
  int status = 0;
  waitpid(child, &status, 0);
  const auto& seen = servers.stop();
  EXPECT_EQ(said, "ok");
  for (std::size_t s = 0; s < seen.size(); ++s) {
    EXPECT_EQ(seen[s].maxOpen, kPerServer) << "server " << s;
    ASSERT_EQ(seen[s].requests.size(), kFetches / kServers) << "server " << s;
    std::vector<std::pair<std::size_t, long>> byAccept = seen[s].requests;
    std::sort(byAccept.begin(), byAccept.end());
    for (std::size_t i = 0; i < byAccept.size(); ++i)
      ASSERT_EQ(byAccept[i].second, static_cast<long>(i * kServers + s))
          << "server " << s << "'s accept " << i;
  }
}

// Per server, a fetch starts no sooner than the pace after the one before;
// another server is not held back by it, and the cap in all binds too.
TEST(EngineAdmission, PacePerServer) {
  CountingServers servers(2, 1, 0);
  ASSERT_TRUE(servers.ok()) << servers.why();
  servers.start();
  auto engine = Engine::Create();
  ASSERT_TRUE(engine) << engine.error().message();
  engine->SetLimits({.ServerInterval = 150ms});
  int ok = 0;
  auto count = [&](Result<FetchOutcome> r) { ok += r.ok(); };
  for (std::size_t i = 0; i < 4; ++i)
    ASSERT_TRUE(engine->Fetch(uri(servers.ports[0], i), {}, {.OnDone = count}));
  ASSERT_TRUE(engine->Fetch(uri(servers.ports[1], 9), {}, {.OnDone = count}));
  EXPECT_EQ(engine->Waiting(), 3u);
  ASSERT_TRUE(engine->Run());
  const auto& seen = servers.stop();
  EXPECT_EQ(ok, 5);
  ASSERT_EQ(seen[0].acceptedAt.size(), 4u);
  // The server sees each start a little after it: unpaced, the four would
  // come within a millisecond.
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_GE(seen[0].acceptedAt[i] - seen[0].acceptedAt[i - 1], 100ms) << i;
  ASSERT_EQ(seen[1].acceptedAt.size(), 1u);
  EXPECT_LT(seen[1].acceptedAt[0], seen[0].acceptedAt[1])
      << "the other server waited for the first's pace";
}

// A spread interval varies from start to start, never below its least:
// of eleven gaps drawn from 30 to 90 ms, some come under 60 and some over.
TEST(EngineAdmission, PaceSpreadVariesTheGaps) {
  CountingServers servers(1, 1, 0);
  ASSERT_TRUE(servers.ok()) << servers.why();
  servers.start();
  auto engine = Engine::Create();
  ASSERT_TRUE(engine) << engine.error().message();
  engine->SetLimits({.ServerInterval = 60ms, .IntervalSpread = 0.5});
  for (std::size_t i = 0; i < 12; ++i)
    ASSERT_TRUE(engine->Fetch(uri(servers.ports[0], i), {}, {}));
  ASSERT_TRUE(engine->Run());
  const auto& seen = servers.stop();
  ASSERT_EQ(seen[0].acceptedAt.size(), 12u);
  std::size_t shorter = 0, longer = 0;
  for (std::size_t i = 1; i < 12; ++i) {
    const auto gap = seen[0].acceptedAt[i] - seen[0].acceptedAt[i - 1];
    EXPECT_GE(gap, 25ms) << i;
    shorter += gap < 55ms;
    longer += gap > 65ms;
  }
  EXPECT_GT(shorter, 0u);
  EXPECT_GT(longer, 0u);
}

// A waiting fetch ends when cancelled or stopped, without starting, and
// lets the ones behind it by; raising a cap starts those it now admits.
TEST(EngineAdmission, WaitingFetchesCancelStopAndRaisedCaps) {
  CountingServers servers(1, 1, 0);
  ASSERT_TRUE(servers.ok()) << servers.why();
  servers.start();
  auto engine = Engine::Create();
  ASSERT_TRUE(engine) << engine.error().message();
  engine->SetLimits({.InFlight = 1});
  std::vector<std::string> ended(5);
  std::stop_source stop;
  std::vector<Engine::FetchId> ids;
  for (std::size_t i = 0; i < ended.size(); ++i) {
    FetchOptions options;
    if (i == 2) options.Stop = stop.get_token();
    auto id = engine->Fetch(uri(servers.ports[0], i), options,
                            {.OnDone = [&, i](Result<FetchOutcome> r) {
                              ended[i] = r ? "ok" : r.error().message();
                            }});
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  EXPECT_EQ(engine->Waiting(), 4u);
  // Refused before any I/O: not queued behind the others.
  std::string refused;
  ASSERT_TRUE(
      engine->Fetch("http://x/", {}, {.OnDone = [&](Result<FetchOutcome> r) {
                      refused = r ? "ok" : r.error().message();
                    }}));
  EXPECT_EQ(engine->Waiting(), 4u);
  engine->Cancel(ids[1]);
  EXPECT_EQ(ended[1], "operation canceled");
  stop.request_stop();
  ASSERT_TRUE(engine->RunOnce(1s));  // the stop's wake-up
  EXPECT_EQ(ended[2], "operation canceled");
  EXPECT_EQ(refused, "invalid scheme for uri");
  EXPECT_EQ(engine->Waiting(), 2u);
  engine->SetLimits({});
  EXPECT_EQ(engine->Waiting(), 0u);
  ASSERT_TRUE(engine->Run());
  EXPECT_EQ(ended,
            (std::vector<std::string>{"ok", "operation canceled",
                                      "operation canceled", "ok", "ok"}));
  const auto& seen = servers.stop();
  std::vector<long> asked;
  for (const auto& [accept, n] : seen[0].requests) asked.push_back(n);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<long>{0, 3, 4}));
}

// A crawl that backs off on the engine's own timers: each fetch that fails
// in a way worth retrying is tried again after a doubling wait, and Run
// goes on while only timers wait, with no loop but the engine's.
TEST(EngineTimers, BackOffCrawlRetriesOnATimer) {
  constexpr std::size_t kResets = 3;
  CountingServers servers(3, 1, 0, kResets);
  ASSERT_TRUE(servers.ok()) << servers.why();
  servers.start();
  auto engine = Engine::Create();
  ASSERT_TRUE(engine) << engine.error().message();
  struct Crawl {
    std::string uri, body;
    int tries = 0;
    std::vector<std::string> failures;
    bool ok = false;
  };
  std::vector<Crawl> crawls;
  for (std::size_t i = 0; i < servers.ports.size(); ++i)
    crawls.push_back({uri(servers.ports[i], 40 + i), "", 0, {}, false});
  std::function<void(Engine&, Crawl&)> fetch = [&](Engine& e, Crawl& c) {
    ++c.tries;
    c.body.clear();
    auto id = e.Fetch(c.uri, {},
                      {.OnData = [&c](std::string_view b) { c.body.append(b); },
                       .OnDone =
                           [&](Result<FetchOutcome> r) {
                             if (r) {
                               c.ok = true;
                               return;
                             }
                             c.failures.push_back(r.error().message());
                             if (!r.error().retryable() || c.tries > 5) return;
                             const auto wait =
                                 std::chrono::milliseconds(10 << c.tries);
                             auto set = e.After(
                                 wait, [&](Engine& again) { fetch(again, c); });
                             ASSERT_TRUE(set) << set.error().message();
                           }});
    ASSERT_TRUE(id) << id.error().message();
  };
  for (Crawl& c : crawls) fetch(*engine, c);
  ASSERT_TRUE(engine->Run());
  EXPECT_TRUE(engine->Idle());
  servers.stop();
  for (std::size_t i = 0; i < crawls.size(); ++i) {
    const Crawl& c = crawls[i];
    EXPECT_TRUE(c.ok) << c.uri;
    EXPECT_EQ(c.body, std::to_string(40 + i));
    EXPECT_EQ(c.tries, static_cast<int>(kResets) + 1) << c.uri;
    ASSERT_EQ(c.failures.size(), kResets);
    for (const std::string& f : c.failures)
      EXPECT_NE(f.find("connection reset by peer"), std::string::npos) << f;
  }
}

// Timers run in the order they fall due, those of one time in the order
// set; a cancelled one never runs; none runs inside After.
TEST(EngineTimers, OrderAndCancel) {
  auto engine = Engine::Create();
  ASSERT_TRUE(engine) << engine.error().message();
  std::string ran;
  auto mark = [&](char c) { return [&ran, c](Engine&) { ran += c; }; };
  auto later = engine->After(30ms, mark('d'));
  auto first = engine->After(0ms, mark('a'));
  auto gone = engine->After(0ms, mark('x'));
  auto second = engine->After(-5ms, mark('b'));
  ASSERT_TRUE(later && first && gone && second);
  EXPECT_EQ(ran, "") << "ran inside After";
  EXPECT_TRUE(engine->CancelTimer(*gone));
  EXPECT_FALSE(engine->CancelTimer(*gone));
  EXPECT_NE(*first, *second);
  // One cancels another from inside its task; a timer sets another.
  auto victim = engine->After(20ms, mark('y'));
  ASSERT_TRUE(victim);
  ASSERT_TRUE(engine->After(10ms, [&](Engine& e) {
    ran += 'c';
    EXPECT_TRUE(e.CancelTimer(*victim));
    ASSERT_TRUE(e.After(40ms, mark('e')));
  }));
  EXPECT_FALSE(engine->Idle());
  ASSERT_TRUE(engine->Run());
  EXPECT_EQ(ran, "abcde");
  EXPECT_FALSE(engine->CancelTimer(*first)) << "ran already";
}

// The engine destroyed from inside each kind of handler, as a program's
// shutdown does it, with fetches in flight and waiting: the call that ran
// the handler returns at once, no handler runs after, nothing is touched
// once freed (the sanitizer build runs this), every descriptor is closed.
TEST(EngineEnd, DestroyedFromInsideItsOwnHandlers) {
  enum class Where { post, timer, onDone, onData, cancelOnDone };
  enum class Loop { run, runOnce, foreign };
  struct Case {
    const char* name;
    Where where;
    Loop loop;
  };
  const Case cases[] = {
      {"Post, Run", Where::post, Loop::run},
      {"Post, RunOnce", Where::post, Loop::runOnce},
      {"Post, foreign loop", Where::post, Loop::foreign},
      {"timer, Run", Where::timer, Loop::run},
      {"timer, foreign loop", Where::timer, Loop::foreign},
      {"OnDone, Run", Where::onDone, Loop::run},
      {"OnData, RunOnce", Where::onData, Loop::runOnce},
      {"OnData, foreign loop", Where::onData, Loop::foreign},
      {"OnDone inside Cancel", Where::cancelOnDone, Loop::runOnce},
  };
  // One server answers at once, the other holds every request.
  CountingServers quick(1, 1, 0), silent(1, 1000, 1000);
  ASSERT_TRUE(quick.ok() && silent.ok());
  quick.start();
  silent.start();
  // The descriptors open here but the servers' own ends of connections.
  auto clientSide = [&] {
    std::size_t n = 0;
    for (int fd = 0; fd < 1024; ++fd) {
      if (fcntl(fd, F_GETFD) < 0) continue;
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
          local.sin_family == AF_INET &&
          (ntohs(local.sin_port) == quick.ports[0] ||
           ntohs(local.sin_port) == silent.ports[0]))
        continue;
      ++n;
    }
    return n;
  };
  const std::size_t before = clientSide();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = Engine::Create();
    ASSERT_TRUE(made) << made.error().message();
    auto engine = std::make_unique<Engine>(std::move(*made));
    engine->SetLimits({.InFlight = 3});
    std::map<int, Engine::Want> watched;
    std::optional<std::chrono::milliseconds> timer;
    if (c.loop == Loop::foreign) {
      engine->WatchSockets([&](int fd, Engine::Want want) {
        if (want == Engine::Want::None)
          watched.erase(fd);
        else
          watched[fd] = want;
      });
      engine->WatchTimer(
          [&](std::optional<std::chrono::milliseconds> in) { timer = in; });
    }
    int after = 0;  // handlers run once the engine is gone
    bool gone = false;
    auto end = [&] {
      if (gone) ++after;
      engine.reset();
      gone = true;
    };
    auto noted = [&](Result<FetchOutcome>) { after += gone; };
    Engine::FetchId doomed = 0;
    for (int i = 0; i < 5; ++i) {
      FetchHandlers h{.OnDone = noted};
      if (i == 0 && c.where == Where::onDone)
        h.OnDone = [&](Result<FetchOutcome>) { end(); };
      if (i == 0 && c.where == Where::onData)
        h.OnData = [&](std::string_view) { end(); };
      if (i == 1 && c.where == Where::cancelOnDone)
        h.OnDone = [&](Result<FetchOutcome>) { end(); };
      const bool fast = i == 0;
      auto id = engine->Fetch(uri(fast ? quick.ports[0] : silent.ports[0], 7),
                              {}, std::move(h));
      ASSERT_TRUE(id);
      if (i == 1) doomed = *id;
    }
    if (c.where == Where::post) {
      ASSERT_TRUE(engine->Post([&](Engine&) { end(); }));
    }
    if (c.where == Where::timer) {
      ASSERT_TRUE(engine->After(30ms, [&](Engine&) { end(); }));
    }
    if (c.where == Where::post || c.where == Where::timer) {
      ASSERT_TRUE(engine->Post([&](Engine&) { after += gone; }));
    }
    Engine* raw = engine.get();
    for (Bound bound; !gone;) {
      ASSERT_FALSE(bound.over());
      switch (c.loop) {
        case Loop::run:
          ASSERT_TRUE(raw->Run());
          ASSERT_TRUE(gone) << "Run returned with the engine there";
          break;
        case Loop::runOnce:
          if (c.where == Where::cancelOnDone && raw->Active() == 5) {
            raw->Cancel(doomed);
            break;
          }
          ASSERT_TRUE(raw->RunOnce(100ms));
          break;
        case Loop::foreign: {
          // Readiness for all watched at once, as a level-triggered poll
          // would give it; stale ones are ignored by the engine.
          std::vector<int> fds;
          for (const auto& [fd, want] : watched) fds.push_back(fd);
          for (int fd : fds) {
            if (gone) break;
            pollfd p{fd, POLLIN | POLLOUT, 0};
            if (poll(&p, 1, 0) > 0 && watched.count(fd) != 0)
              raw->SocketReady(fd, (p.revents & POLLIN) != 0,
                               (p.revents & POLLOUT) != 0);
          }
          if (!gone && timer) raw->TimerDue();
          if (!gone) {
            std::vector<pollfd> all;
            for (const auto& [fd, want] : watched)
              all.push_back({fd, POLLIN, 0});
            (void)poll(all.data(), all.size(), 10);
          }
          break;
        }
      }
    }
    EXPECT_EQ(after, 0);
    EXPECT_TRUE(watched.empty()) << watched.size() << " still watched";
    EXPECT_EQ(clientSide(), before);
  }
}

}  // namespace
}  // namespace gopher
