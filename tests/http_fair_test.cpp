// The gateway under a crowd: idle keep-alive connections give way to new
// readers, a fetch that drips times out long before its deadline, and
// behind a trusted proxy each reader counts as the client the proxy names.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/support/crowd_server.h"
#include "tests/support/http_client.h"
#include "tests/support/server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CrowdServer;
using testing_support::HttpConnection;
using testing_support::SiteServer;
using Clock = std::chrono::steady_clock;

const std::string kGateway = GOPHER_HTTP_PATH;

std::string sanitizerSaid(const std::string& log) {
  for (const char* mark : {"Sanitizer", "runtime error"})
    if (log.find(mark) != std::string::npos) return log;
  return {};
}

long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t)
      .count();
}

TEST(HttpFair, ADripTimesOutLongBeforeTheDeadline) {
  CrowdServer up;
  ASSERT_TRUE(up.ok()) << up.why();
  testing_support::GatewayProgram g(
      kGateway, {"-allow", "127.0.0.0/8", "-ports", std::to_string(up.port()),
                 "-least-bytes", "100", "-rate-window", "300ms"});
  ASSERT_TRUE(g.ok());
  const std::string at = "/127.0.0.1:" + std::to_string(up.port());
  // A byte each 20 or 50 ms is at most 15 in a window, far below 100 bytes
  // (and a binary reply has not yet its 12 bytes to sniff); 200 bytes each
  // millisecond pass however late a loaded machine wakes the server.
  struct Case {
    std::string path;
    int status;          // 0: the head went out, and then the connection ends
    std::string inBody;  // of a reply that comes whole
  } cases[] = {
      {"/9/drip/1000/50", 504, "fewer than 100 bytes in 300ms"},
      {"/1/dripmenu/50/20", 200, "The menu was cut short: read: i/o timeout"},
      {"/0/drip/1000/20", 0, ""},
      {"/9/drip/60000/1/200", 200, ""},
  };
  for (const Case& c : cases) {
    const auto began = Clock::now();
    HttpConnection b(g.port());
    ASSERT_TRUE(b.get(at + c.path));
    auto r = b.reply();
    if (c.status == 0) {
      // Chunked, and cut without its last chunk.
      EXPECT_FALSE(r) << c.path;
      EXPECT_TRUE(b.closedByPeer(5s));
    } else {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(r->status, c.status) << c.path << "\n" << r->body;
      EXPECT_NE(r->body.find(c.inBody), std::string::npos) << r->body;
    }
    // Well before the idle time-out (30 s) or the deadline (10 min).
    EXPECT_LT(msSince(began), 5000) << c.path;
  }
  EXPECT_EQ(sanitizerSaid(g.stop()), "");
}

TEST(HttpFair, ATrustedProxyNamesItsClients) {
  SiteServer s;
  ASSERT_TRUE(s.ok());
  for (const char* hold : {"/a", "/b", "/c"})
    s.set(hold, {"", testing_support::ScriptedServer::Then::hold});
  const std::string at = "/127.0.0.1:" + std::to_string(s.port());
  testing_support::GatewayProgram g(
      kGateway, {"-allow", "127.0.0.0/8", "-ports", std::to_string(s.port()),
                 "-trust-proxy", "127.0.0.1/32", "-max-fetches-per-client", "1",
                 "-max-conns-per-client", "2", "-max-idle-per-client", "1"});
  ASSERT_TRUE(g.ok());
  auto forFor = [](const std::string& hops) {
    return "X-Forwarded-For: " + hops + "\r\n";
  };
  // Through the proxy, two readers hold a fetch each.
  HttpConnection one(g.port()), two(g.port());
  ASSERT_TRUE(one.get(at + "/0/a", forFor("203.0.113.5")));
  ASSERT_TRUE(s.awaitRequest("/a"));
  ASSERT_TRUE(two.get(at + "/0/b", forFor("198.51.100.1, 203.0.113.6")));
  ASSERT_TRUE(s.awaitRequest("/b"));
  // The first one's second fetch is its own quota's: refused.
  HttpConnection three(g.port());
  ASSERT_TRUE(three.get(at + "/0/c", forFor("203.0.113.5")));
  auto r = three.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  // The proxy's connections are many clients': no per-client connection or
  // idle limit closes them.
  HttpConnection four(g.port());
  ASSERT_TRUE(four.get("/", forFor("203.0.113.8")));
  r = four.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(three.get("/", forFor("203.0.113.5")));
  r = three.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Elsewhere the header is the client's own word, and ignored.
  HttpConnection other(g.port(), 10s, "127.0.0.2");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other.get(at + "/0/c", forFor("192.0.2.1")));
  ASSERT_TRUE(s.awaitRequest("/c"));
  HttpConnection again(g.port(), 10s, "127.0.0.2");
  ASSERT_TRUE(again.get(at + "/0/c", forFor("192.0.2.2")));
  r = again.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  const std::string log = g.stop();
  EXPECT_EQ(sanitizerSaid(log), "");
  for (std::string line :
       {"203.0.113.5 - - [", "203.0.113.8 - - [", "127.0.0.2 - - ["})
    EXPECT_NE(log.find("\n" + line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("192.0.2."), std::string::npos) << log;
}

// The lockout: a crowd from 40 addresses keeps more keep-alive
// connections than the gateway takes, each asking for the style sheet
// again and again, and holds its share of fetches of a server that drips a
// byte a second. A new reader gets its page within a second, round after
// round. Runs in a namespace of its own; gives "ok" and its figures, or
// what went wrong.
std::string lockout() {
  if (rlimit files; getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  constexpr int kAddresses = 40, kIdleEach = 13, kDripsEach = 4;
  constexpr int kMaxConns = 512, kRounds = 5;
  SiteServer site;
  CrowdServer drips;
  if (!site.ok() || !drips.ok()) return "no servers: " + drips.why();
  site.set("", {"iThe reader's page\tx\t(NULL)\t0\r\n.\r\n"});
  testing_support::GatewayProgram g(
      kGateway,
      {"-allow", "127.0.0.0/8", "-ports",
       std::to_string(site.port()) + "," + std::to_string(drips.port()),
       "-max-conns", std::to_string(kMaxConns), "-least-bytes", "1024",
       "-rate-window", "1s"});
  if (!g.ok()) return "the gateway did not start";
  const int port = g.port();
  const std::string drip =
      "/127.0.0.1:" + std::to_string(drips.port()) + "/9/drip/100000/1000";

  std::mutex m;
  std::condition_variable passed;
  long passes = 0, served = 0, busy = 0, reopened = 0, failed = 0, cut = 0;
  long long longestDrip = 0;
  bool stop = false;
  std::thread crowd([&] {
    struct Member {
      std::string source;
      std::unique_ptr<HttpConnection> c;
      Clock::time_point asked{};
    };
    std::vector<Member> idle, dripping;
    for (int a = 0; a < kAddresses; ++a) {
      const std::string source = "127.0.0." + std::to_string(10 + a);
      for (int i = 0; i < kIdleEach; ++i) idle.push_back({source, nullptr});
      for (int i = 0; i < kDripsEach; ++i)
        dripping.push_back({source, nullptr});
    }
    auto open = [&](Member& who) {
      who.c = std::make_unique<HttpConnection>(port, 2s, who.source);
    };
    for (Member& d : dripping) {
      open(d);
      d.asked = Clock::now();
      d.c->get(drip);
    }
    for (;;) {
      long s = 0, b = 0, o = 0, f = 0, k = 0;
      long long longest = 0;
      for (Member& who : idle) {
        // A connection the gateway closed is opened again, as a browser
        // would: once.
        for (int attempt = 0; attempt < 2; ++attempt) {
          if (!who.c || attempt > 0) open(who), ++o;
          std::optional<testing_support::HttpReply> r;
          if (who.c->get("/-/style.css")) r = who.c->reply();
          if (r) {
            ++(r->status == 200 ? s : b);
            break;
          }
          if (attempt > 0) ++f;
          who.c.reset();
        }
      }
      for (Member& d : dripping) {
        pollfd p{d.c->fd(), POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) continue;
        auto r = d.c->reply();
        if (r && r->status == 504) {
          ++k;
          longest = std::max(longest, msSince(d.asked));
        }
        if (!r) open(d);
        d.asked = Clock::now();
        d.c->get(drip);
      }
      std::lock_guard<std::mutex> hold(m);
      served += s, busy += b, reopened += o, failed += f, cut += k;
      longestDrip = std::max(longestDrip, longest);
      ++passes;
      passed.notify_all();
      if (stop) return;
    }
  });

  std::string outcome;
  long long slowest = 0;
  long rounds = 0;
  for (;; ++rounds) {
    {
      std::unique_lock<std::mutex> hold(m);
      const long after = passes;
      if (!passed.wait_for(hold, 20s, [&] { return passes > after; })) {
        outcome = "the crowd made no pass in 20 s";
        break;
      }
      if (rounds >= kRounds && cut >= kAddresses * kDripsEach) break;
    }
    if (rounds > 200) {
      outcome = "drips were not cut: " + std::to_string(cut);
      break;
    }
    const auto began = Clock::now();
    HttpConnection reader(port, 1s, "127.0.0.2");
    std::optional<testing_support::HttpReply> r;
    if (reader.get("/127.0.0.1:" + std::to_string(site.port()) + "/1/"))
      r = reader.reply();
    const long long took = msSince(began);
    slowest = std::max(slowest, took);
    if (!r || r->status != 200 || took > 1000) {
      outcome = "round " + std::to_string(rounds) + ": " +
                (r ? std::to_string(r->status) : std::string("no reply")) +
                " after " + std::to_string(took) + " ms";
      break;
    }
  }
  {
    std::lock_guard<std::mutex> hold(m);
    stop = true;
  }
  crowd.join();
  const std::string said = sanitizerSaid(g.stop());
  if (!said.empty()) return said;
  if (!outcome.empty()) return outcome;
  return "ok: " + std::to_string(rounds) + " readers, the slowest " +
         std::to_string(slowest) + " ms; " +
         std::to_string(kAddresses * (kIdleEach + kDripsEach)) +
         " crowd connections for " + std::to_string(kMaxConns) +
         " places: " + std::to_string(served) + " style sheets served, " +
         std::to_string(busy) + " refused, " + std::to_string(reopened) +
         " connections opened again, " + std::to_string(failed) +
         " failed twice; " + std::to_string(cut) +
         " drips timed out, the longest after " + std::to_string(longestDrip) +
         " ms\n";
}

TEST(HttpFair, AnIdleCrowdLocksNoReaderOut) {
  std::string why;
  auto result = testing_support::inLoopbackNamespace(lockout, why);
  if (!result) GTEST_SKIP() << why;
  std::cout << *result;
  EXPECT_EQ(result->rfind("ok", 0), 0u) << *result;
}

}  // namespace
