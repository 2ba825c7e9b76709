// What the fetches of one context share, against a scripted name server in
// a loopback-only namespace: an answer asked for once and kept for its
// TTL, lookups of one name at the same time sent as one query, /etc/hosts
// and resolv.conf read again when they change, and the kinds of the ways a
// lookup fails.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "gopher/engine.h"
#include "support/crowd_server.h"
#include "support/dns_server.h"
#include "support/kinds.h"

namespace gopher {
namespace {

using namespace std::chrono_literals;
using testing_support::CrowdServer;
using testing_support::DnsServer;
using Type = DnsServer::Type;

const std::string kHosts = "127.0.0.1 localhost\n::1 localhost\n";

// The name answered with 127.0.0.1 (and no IPv6 address) for `ttl`.
void scriptLoopback(DnsServer& dns, const std::string& name,
                    std::uint32_t ttl = 60) {
  dns.script(name, Type::A, {DnsServer::answer({"127.0.0.1"}, ttl)});
  dns.script(name, Type::AAAA, {DnsServer::answer({}, ttl)});
}

// `text` over `path` in place of what the test put there before, which
// cannot be mounted over once its file is gone.
std::string replaceText(const std::string& path, const std::string& text) {
  umount2(path.c_str(), MNT_DETACH);
  return testing_support::mountText(path, text);
}

// A file fetched to its end: "" or the error's kind and message.
std::string fetch(const std::string& uri, const FetchOptions& options = {}) {
  auto got = Get(uri, options);
  if (!got)
    return testing::PrintToString(got.error().kind()) + ": " +
           got.error().message();
  char buf[4096];
  for (;;) {
    auto n = got->Body->Read(buf, sizeof buf);
    if (!n) return n.error().message();
    if (*n == 0) return "";
  }
}

std::string queries(DnsServer& dns, const std::string& name) {
  return std::to_string(dns.queries(name, Type::A)) + " A, " +
         std::to_string(dns.queries(name, Type::AAAA)) + " AAAA";
}

// Fetches in a row of one name, each after the last has ended.
TEST(Context, FetchesInARowAskOncePerTTL) {
  struct Case {
    std::uint32_t ttl;
    int fetches;
    std::string want;  // the queries the name cost
  } cases[] = {
      {60, 50, "1 A, 1 AAAA"},
      {0, 10, "10 A, 10 AAAA"},  // an answer not to be kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl);
    std::string why;
    auto got = testing_support::withNameServer(
        [&](DnsServer& dns) {
          CrowdServer server;
          if (!server.ok()) return "\x01" + server.why();
          scriptLoopback(dns, "row.test", c.ttl);
          const std::string uri =
              "gopher://row.test:" + std::to_string(server.port()) +
              "/0/file/100";
          for (int i = 0; i < c.fetches; ++i)
            if (std::string e = fetch(uri); !e.empty()) return e;
          return queries(dns, "row.test");
        },
        why, kHosts);
    if (!got) GTEST_SKIP() << "no namespace for a name server here: " << why;
    EXPECT_EQ(*got, c.want);
  }
}

// Fetches of one name at the same time: 100 on an engine, started in one
// turn, and 8 threads of blocking fetches sharing the process's context.
// Each asks no more than once.
TEST(Context, FetchesAtOnceAskOnce) {
  std::string why;
  auto got = testing_support::withNameServer(
      [&](DnsServer& dns) {
        CrowdServer server;
        if (!server.ok()) return "\x01" + server.why();
        const std::string port = std::to_string(server.port());
        scriptLoopback(dns, "crowd.test");
        scriptLoopback(dns, "threads.test");
        auto engine = Engine::Create();
        if (!engine) return engine.error().message();
        int good = 0;
        std::string failure;
        for (int i = 0; i < 100; ++i) {
          auto id =
              engine->Fetch("gopher://crowd.test:" + port + "/0/file/100", {},
                            {.OnItem = {},
                             .OnData = [](std::string_view) {},
                             .OnDone =
                                 [&](Result<FetchOutcome> r) {
                                   if (r)
                                     ++good;
                                   else
                                     failure = r.error().message();
                                 }});
          if (!id) return id.error().message();
        }
        if (auto ran = engine->Run(); !ran) return ran.error().message();
        std::string out = std::to_string(good) + " " + failure + "| " +
                          queries(dns, "crowd.test");

        std::vector<std::thread> threads;
        std::vector<std::string> errors(8);
        for (int t = 0; t < 8; ++t)
          threads.emplace_back([&, t] {
            for (int i = 0; i < 10 && errors[t].empty(); ++i)
              errors[t] =
                  fetch("gopher://threads.test:" + port + "/0/file/100");
          });
        for (std::thread& t : threads) t.join();
        for (const std::string& e : errors) out += e.empty() ? "" : "|" + e;
        return out + "| " + queries(dns, "threads.test");
      },
      why, kHosts);
  if (!got) GTEST_SKIP() << "no namespace for a name server here: " << why;
  EXPECT_EQ(*got, "100 | 1 A, 1 AAAA| 1 A, 1 AAAA");
}

// /etc/hosts and resolv.conf changed under a running process: the next
// lookup reads them again. A change is a new time of change, size or file;
// the new texts differ in size, as a file written again within the
// clock's tick and taking a freed file's number would otherwise look the
// same. A new hosts file moves a name at once; a new
// resolv.conf drops what the old name servers said.
TEST(Context, ChangedConfigurationIsReadAgain) {
  std::string why;
  auto got = testing_support::withNameServer(
      [&](DnsServer& dns) {
        CrowdServer server;
        if (!server.ok()) return "\x01" + server.why();
        const std::string port = std::to_string(server.port());
        scriptLoopback(dns, "kept.test");
        const std::string hosted = "gopher://hosted.test:" + port + "/0/file/9";
        const std::string kept = "gopher://kept.test:" + port + "/0/file/9";
        std::string out = fetch(hosted);
        out += "|";
        // 127.0.0.2 is loopback too, where nothing listens.
        if (auto e =
                replaceText("/etc/hosts", kHosts + "127.0.0.2 hosted.test \n");
            !e.empty())
          return "\x01" + e;
        out += fetch(hosted);
        out += "|" + queries(dns, "hosted.test") + "|";
        out += fetch(kept);
        out += fetch(kept);
        out += queries(dns, "kept.test") + "|";
        if (auto e = replaceText("/etc/resolv.conf",
                                 "nameserver 127.0.0.1\noptions ndots:1\n");
            !e.empty())
          return "\x01" + e;
        out += fetch(kept);
        out += queries(dns, "kept.test");
        return out;
      },
      why, kHosts + "127.0.0.1 hosted.test\n");
  if (!got) GTEST_SKIP() << "no namespace for a name server here: " << why;
  EXPECT_TRUE(got->starts_with("|Refused (4): dial tcp 127.0.0.2:")) << *got;
  EXPECT_TRUE(got->ends_with(
      ": connect: connection refused|0 A, 0 AAAA|1 A, 1 AAAA|2 A, 2 AAAA"))
      << *got;
}

// A context of one's own asks for itself: what the process's context
// learnt is not its own.
TEST(Context, ContextsOfTheirOwnShareNothing) {
  std::string why;
  auto got = testing_support::withNameServer(
      [&](DnsServer& dns) {
        CrowdServer server;
        if (!server.ok()) return "\x01" + server.why();
        scriptLoopback(dns, "apart.test");
        const std::string uri =
            "gopher://apart.test:" + std::to_string(server.port()) +
            "/0/file/9";
        auto first = Context::Create(), second = Context::Create();
        if (!first || !second) return std::string("no context");
        FetchOptions a, b;
        a.Context = *first;
        b.Context = *second;
        std::string out = fetch(uri);
        out += fetch(uri, a);
        out += fetch(uri, a);
        out += fetch(uri, b);
        return out + queries(dns, "apart.test");
      },
      why, kHosts);
  if (!got) GTEST_SKIP() << "no namespace for a name server here: " << why;
  EXPECT_EQ(*got, "3 A, 3 AAAA");
}

// How a lookup fails, by its cause: NotFound only for an answer that says
// so, Lookup for a name server's failure, TimedOut when no try was
// answered, Limit when no descriptor is left for the query, on the engine
// (c-ares's socket) and on the blocking face (the wait's own descriptor).
TEST(Context, LookupFailuresHaveTheKindsOfTheirCauses) {
  struct Case {
    std::string name;
    std::vector<DnsServer::Reply> replies;
    bool engine, noDescriptors;
    std::string want;
    Wait wait = Wait::None;
  } cases[] = {
      {"nx.test",
       {DnsServer::nxdomain()},
       false,
       false,
       "NotFound (2): dial tcp: lookup nx.test: name or service not known"},
      {"nodata.test",
       {DnsServer::answer({})},
       false,
       false,
       "NotFound (2): dial tcp: lookup nodata.test: no address associated "
       "with hostname"},
      {"fail.test",
       {DnsServer::servfail()},
       false,
       false,
       "Lookup (3): dial tcp: lookup fail.test: temporary failure in name "
       "resolution"},
      {"silent.test",
       {DnsServer::silent()},
       true,
       false,
       "TimedOut (7): dial tcp: lookup silent.test: temporary failure in name "
       "resolution",
       Wait::Lookup},
      {"full.test",
       {DnsServer::answer({"127.0.0.1"})},
       true,
       true,
       "Limit (15): dial tcp: lookup full.test: socket: too many open files"},
      {"full2.test",
       {DnsServer::answer({"127.0.0.1"})},
       false,
       true,
       "Limit (15): dial tcp: lookup full2.test: eventfd: too many open "
       "files"},
  };
  std::string why;
  auto got = testing_support::withNameServer(
      [&](DnsServer& dns) {
        std::string out;
        for (const Case& c : cases) {
          dns.script(c.name, c.replies);
          auto engine = Engine::Create();
          if (!engine) return engine.error().message();
          // Every descriptor taken, but for those the engine has.
          std::vector<int> taken;
          if (c.noDescriptors)
            for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
          std::optional<Error> error;
          const std::string uri = "gopher://" + c.name + ":70/0/x";
          if (c.engine) {
            auto id = engine->Fetch(uri, {},
                                    {.OnItem = {},
                                     .OnData = {},
                                     .OnDone = [&](Result<FetchOutcome> r) {
                                       if (!r) error = r.error();
                                     }});
            if (id) (void)engine->Run();
          } else if (auto r = Get(uri); !r) {
            error = r.error();
          }
          for (int fd : taken) close(fd);
          if (!error) {
            out += c.name + ": no error\n";
            continue;
          }
          out += testing::PrintToString(error->kind()) + ": " +
                 error->message() + " " +
                 std::to_string(static_cast<int>(error->timeout())) + "\n";
        }
        return out;
      },
      why, kHosts, "timeout:1 attempts:1");
  if (!got) GTEST_SKIP() << "no namespace for a name server here: " << why;
  std::string want;
  for (const Case& c : cases)
    want += c.want + " " + std::to_string(static_cast<int>(c.wait)) + "\n";
  EXPECT_EQ(*got, want);
}

}  // namespace
}  // namespace gopher
