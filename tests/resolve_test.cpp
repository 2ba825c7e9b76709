// Name lookup against a scripted name server, inside a namespace whose
// resolv.conf names it: what each answer gives, which names need no query,
// what ends a lookup, the order of the addresses, and that a crawl with a
// stoppable token starts no thread per fetch.
#include "gopher/net/resolve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gopher/gopher.h"
#include "gopher/net/context.h"
#include "gopher/net/tcp.h"
#include "support/dns_server.h"
#include "support/lookup.h"
#include "support/process.h"
#include "support/server.h"

namespace gopher {
namespace {

using namespace std::chrono_literals;
using testing_support::DnsServer;
using Reply = DnsServer::Reply;
using Type = DnsServer::Type;

const char* kindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::Lookup:
      return "Lookup";
    case ErrorKind::TimedOut:
      return "TimedOut";
    case ErrorKind::Canceled:
      return "Canceled";
    case ErrorKind::OutOfMemory:
      return "OutOfMemory";
    default:
      return "other";
  }
}

// "addr addr" or "Kind: message".
std::string describe(const Result<std::vector<detail::Address>>& got) {
  if (!got)
    return std::string(kindName(got.error().kind())) + ": " +
           got.error().message();
  std::string out;
  for (const detail::Address& a : *got)
    out += (out.empty() ? "" : " ") + detail::formatAddress(a.get());
  return out;
}

template <typename T>
std::string describe(const Result<T>& got) {
  if (got) return "connected";
  return std::string(kindName(got.error().kind())) + ": " +
         got.error().message();
}

// Lines of a child's result, one per case.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

Result<std::vector<detail::Address>> lookup(const std::string& name) {
  return testing_support::lookUp(name);
}

const std::string kHosts =
    "127.0.0.1 localhost\n::1 localhost\n192.0.2.50 hosted.test\n";

// Each name scripted as the row says (no script: NXDOMAIN), looked up
// once; the row gives the result and the queries the name cost. Names in
// /etc/hosts and literals cost none.
// A literal is the whole text: neither a NUL byte nor the end of an
// interface's name ends it early (found by fuzz_resolve).
TEST(Resolve, LiteralIsTheWholeText) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view text;
    int family;  // 0: not a literal
  } cases[] = {
      {"127.0.0.1"sv, AF_INET},
      {"127.1"sv, AF_INET},
      {"::1"sv, AF_INET6},
      {"fe80::1%1"sv, AF_INET6},
      {"fe80::1%lo"sv, AF_INET6},
      {"127.0.0.1\0"sv, 0},
      {"::1\0"sv, 0},
      {"::1\0junk"sv, 0},
      {"fe80::1%lo\0-x"sv, 0},
      {"fe80::1%1\0"sv, 0},
      {"::1 "sv, 0},
      {"127.0.0.1 x"sv, 0},
      // The kernel reads an interface name to its ':' (an alias): what
      // follows would be passed over.
      {"fe80::1%lo:1"sv, 0},
      {"fe80::0%lo:1%lo x"sv, 0},
      {"fe80::1%lo x"sv, 0},
      {"fe80::1%lo/x"sv, 0},
  };
  for (const auto& c : cases) {
    const auto a = detail::numericAddress(c.text, 70);
    EXPECT_EQ(a ? a->family() : 0, c.family) << testing::PrintToString(c.text);
  }
}

TEST(Resolve, AnswersAsScripted) {
  struct Case {
    std::string name;
    std::vector<Reply> a, aaaa;
    std::string want;
    int queries;
  };
  const std::vector<Case> cases = {
      {"both.test",
       {DnsServer::answer({"192.0.2.1"})},
       {DnsServer::answer({"2001:db8::1"})},
       "[2001:db8::1]:70 192.0.2.1:70",
       2},
      {"v4only.test",
       {DnsServer::answer({"192.0.2.1", "192.0.2.2"})},
       {DnsServer::answer({})},
       "192.0.2.1:70 192.0.2.2:70",
       2},
      {"v6only.test",
       {DnsServer::answer({})},
       {DnsServer::answer({"2001:db8::2"})},
       "[2001:db8::2]:70",
       2},
      // The silent family is given up after resolv.conf's time-out.
      {"half.test",
       {DnsServer::answer({"192.0.2.3"})},
       {DnsServer::silent()},
       "192.0.2.3:70",
       2},
      {"nx.test",
       {},
       {},
       "NotFound: dial tcp: lookup nx.test: name or service not known",
       2},
      {"nodata.test",
       {DnsServer::answer({})},
       {DnsServer::answer({})},
       "NotFound: dial tcp: lookup nodata.test: no address associated with "
       "hostname",
       2},
      {"fail.test",
       {DnsServer::servfail()},
       {DnsServer::servfail()},
       "Lookup: dial tcp: lookup fail.test: temporary failure in name "
       "resolution",
       2},
      // No answer to any try: a time-out, in the system resolver's words.
      {"silent.test",
       {DnsServer::silent()},
       {DnsServer::silent()},
       "TimedOut: dial tcp: lookup silent.test: temporary failure in name "
       "resolution",
       2},
      {"localhost", {}, {}, "[::1]:70 127.0.0.1:70", 0},
      {"hosted.test", {}, {}, "192.0.2.50:70", 0},
      {"127.0.0.1", {}, {}, "127.0.0.1:70", 0},
      {"127.1", {}, {}, "127.0.0.1:70", 0},
      {"::1", {}, {}, "[::1]:70", 0},
      {"fe80::1%lo", {}, {}, "[fe80::1%lo]:70", 0},
  };
  std::string why;
  auto got = testing_support::withNameServer(
      [&](DnsServer& dns) {
        std::string out;
        for (const Case& c : cases) {
          if (!c.a.empty()) dns.script(c.name, Type::A, c.a);
          if (!c.aaaa.empty()) dns.script(c.name, Type::AAAA, c.aaaa);
          const int before = dns.queries();
          const std::string result = describe(lookup(c.name));
          out += result + "|" + std::to_string(dns.queries() - before) + "\n";
        }
        return out;
      },
      why, kHosts, "timeout:1 attempts:1");
  if (!got) GTEST_SKIP() << "no namespace for a name server here: " << why;
  const std::vector<std::string> rows = lines(*got);
  ASSERT_EQ(rows.size(), cases.size()) << *got;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(rows[i], cases[i].want + "|" + std::to_string(cases[i].queries));
  }
}

// An answer that changes between two lookups of the same name: the
// second lookup gets the first answer while its TTL lasts, and asks again
// when the TTL is 0, as a check of a rebinding name needs.
TEST(Resolve, AnswersLastTheirTTL) {
  struct Case {
    std::uint32_t ttl;
    std::string want;
    int queries;  // of type A
  };
  const Case cases[] = {{60, "192.0.2.1:70|192.0.2.1:70", 1},
                        {0, "192.0.2.1:70|127.0.0.1:70", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl);
    std::string why;
    auto got = testing_support::withNameServer(
        [&](DnsServer& dns) {
          dns.script("rebind.test", Type::A,
                     {DnsServer::answer({"192.0.2.1"}, c.ttl),
                      DnsServer::answer({"127.0.0.1"}, c.ttl)});
          dns.script("rebind.test", Type::AAAA, {DnsServer::answer({})});
          std::string out = describe(lookup("rebind.test"));
          out += "|" + describe(lookup("rebind.test"));
          return out + "|" +
                 std::to_string(dns.queries("rebind.test", Type::A));
        },
        why, kHosts);
    if (!got) GTEST_SKIP() << "no namespace for a name server here: " << why;
    EXPECT_EQ(*got, c.want + "|" + std::to_string(c.queries));
  }
}

// A silent name server, with resolv.conf's defaults (15 s before the
// resolver gives up): the dial's connect time-out ends the lookup, and a
// stop ends it as soon as it comes, once the first query is in.
TEST(Resolve, TimeOutAndStopEndALookup) {
  std::string why;
  auto got = testing_support::withNameServer(
      [](DnsServer& dns) {
        dns.script("silent.test", {DnsServer::silent()});
        const Item silent{FILE, "", "", "silent.test", 70, {}};
        FetchOptions timed;
        timed.ConnectTimeout = 100ms;
        std::string out = describe(FetchFile(silent, timed));

        std::stop_source source;
        FetchOptions stoppable;
        stoppable.Stop = source.get_token();
        const int before = dns.queries();
        std::thread stopper([&] {
          dns.waitForQueries(before + 1, 10s);
          source.request_stop();
        });
        out += "|" + describe(FetchFile(silent, stoppable));
        stopper.join();
        return out;
      },
      why, kHosts);
  if (!got) GTEST_SKIP() << "no namespace for a name server here: " << why;
  EXPECT_EQ(*got,
            "TimedOut: dial tcp: lookup silent.test: i/o timeout|"
            "Canceled: operation canceled");
}

// The face for an event loop: the descriptors reported through the watch
// are those the lookup waits on; driven by poll and its own timer it ends
// with the answer, or gives up; destroyed in flight it closes every
// descriptor and says so.
TEST(Resolve, LookupDrivenByALoop) {
  std::string why;
  auto got = testing_support::withNameServer(
      [](DnsServer& dns) {
        dns.script("answer.test", Type::A, {DnsServer::answer({"192.0.2.1"})});
        dns.script("answer.test", Type::AAAA, {DnsServer::answer({})});
        dns.script("silent.test", {DnsServer::silent()});
        std::map<int, std::pair<bool, bool>> watched;
        auto watch = [&](int fd, bool read, bool write) {
          if (!read && !write)
            watched.erase(fd);
          else
            watched[fd] = {read, write};
        };
        auto agrees = [&](const detail::Lookup& l) {
          std::map<int, std::pair<bool, bool>> has;
          for (const auto& i : l.sockets()) has[i.fd] = {i.read, i.write};
          return has == watched;
        };
        auto start = [&](std::string_view name, int port,
                         std::string_view context, detail::Lookup::Watch w) {
          return detail::Lookup::start(detail::Shared::process()->resolver,
                                       name, port, context, std::move(w), {});
        };
        // Runs the lookup as an event loop would.
        auto drive = [&](detail::Lookup& l) {
          std::string trouble;
          while (!l.done()) {
            if (!agrees(l)) trouble += "[watch disagrees]";
            std::vector<pollfd> fds;
            for (const auto& i : l.sockets())
              fds.push_back(pollfd{i.fd,
                                   static_cast<short>((i.read ? POLLIN : 0) |
                                                      (i.write ? POLLOUT : 0)),
                                   0});
            const auto t = l.timeout();
            if (!t && fds.empty()) return trouble + "[nothing to wait on]";
            const int n = poll(fds.data(), fds.size(),
                               t ? static_cast<int>(t->count()) : 10000);
            if (n == 0) l.expire();
            for (const pollfd& p : fds)
              if (p.revents != 0 && !l.done())
                l.process(p.fd, (p.revents & POLLIN) != 0,
                          (p.revents & POLLOUT) != 0);
          }
          if (!l.sockets().empty() || !watched.empty())
            trouble += "[descriptors left after the end]";
          return trouble + describe(l.take());
        };

        auto answered = start("answer.test", 70, "dial tcp", watch);
        if (!answered) return "start: " + answered.error().message();
        std::string out = drive(*answered);

        auto silent = start("silent.test", 70, "dial tcp", watch);
        if (!silent) return "start: " + silent.error().message();
        out += "|" + drive(*silent);

        // Destroyed while its queries are out.
        const int before = dns.queries();
        std::vector<int> fds;
        {
          auto abandoned = start("silent.test", 70, "dial tcp", watch);
          if (!abandoned) return "start: " + abandoned.error().message();
          dns.waitForQueries(before + 1, 10s);
          for (const auto& i : abandoned->sockets()) fds.push_back(i.fd);
          out +=
              agrees(*abandoned) && !fds.empty() ? "|watched" : "|not watched";
        }
        int open = 0;
        for (int fd : fds) open += fcntl(fd, F_GETFD) >= 0;
        out += watched.empty() && open == 0 ? "|closed" : "|left open";
        return out;
      },
      why, kHosts, "timeout:1 attempts:1");
  if (!got) GTEST_SKIP() << "no namespace for a name server here: " << why;
  EXPECT_EQ(*got,
            "192.0.2.1:70|TimedOut: dial tcp: lookup silent.test: temporary "
            "failure in name resolution|watched|closed");
}

std::string systemOrder(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), "70", &hints, &list) != 0) return "failed";
  std::string out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next)
    out += (out.empty() ? "" : " ") + detail::formatAddress(a->ai_addr);
  freeaddrinfo(list);
  return out;
}

// The addresses come in the order the C library's getaddrinfo gives, where
// c-ares's own order would differ: unique-local and Teredo IPv6 before
// IPv4, and among loopback addresses the one that is its own source first.
TEST(Resolve, OrderOfTheSystemResolver) {
  const std::vector<std::vector<std::string>> sets = {
      {"127.0.0.3", "127.0.0.1", "127.0.0.2"},
      {"192.0.2.1", "2001:db8::1", "fd00::2"},
      {"192.0.2.3", "2001::1"},
      {"fd00::1", "127.0.0.1"},
      {"127.0.0.1", "::1"},
      {"fe80::1", "127.0.0.1"},
      {"10.0.0.1", "127.0.0.5"},
      {"2002::1", "192.0.2.1", "::ffff:1.2.3.4"},
  };
  std::string why;
  auto got = testing_support::withNameServer(
      [&](DnsServer& dns) {
        std::string out;
        for (std::size_t i = 0; i < sets.size(); ++i) {
          const std::string name = "set" + std::to_string(i) + ".test";
          dns.script(name, {DnsServer::answer(sets[i])});
          out += describe(lookup(name)) + "|" + systemOrder(name) + "\n";
        }
        return out;
      },
      why, kHosts);
  if (!got) GTEST_SKIP() << "no namespace for a name server here: " << why;
  const std::vector<std::string> rows = lines(*got);
  ASSERT_EQ(rows.size(), sets.size()) << *got;
  for (const std::string& row : rows) {
    const std::size_t bar = row.find('|');
    EXPECT_EQ(row.substr(0, bar), row.substr(bar + 1));
  }
}

#ifdef GOPHER_MIRROR_PATH
// The clone and clone3 calls of a strace summary.
int clones(const std::string& summary) {
  int total = 0;
  std::istringstream in(summary);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.size() >= 5 && (w.back() == "clone" || w.back() == "clone3"))
      total += std::stoi(w[3]);
  }
  return total;
}

// A crawl of n menus under a name the name server answers, by the mirror,
// whose fetches carry a stop token: the threads it starts, as strace -f
// counts them, and the menus it fetched.
std::string crawl(DnsServer& dns, int n) {
  testing_support::SiteServer site;
  if (!site.ok()) return "no site";
  const std::string port = std::to_string(site.port());
  std::string root;
  for (int i = 0; i < n; ++i) {
    const std::string selector = "/m/" + std::to_string(i);
    root += "1Menu " + std::to_string(i) + "\t" + selector + "\tsite.test\t" +
            port + "\r\n";
    site.set(selector, {"iempty\t\terror.host\t1\r\n.\r\n"});
  }
  site.set("", {root + ".\r\n"});
  char dir[] = "/tmp/gopher-crawl-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "no dir";
  const std::string summary = std::string(dir) + ".strace";
  // LeakSanitizer cannot work under ptrace.
  const char* asan = getenv("ASAN_OPTIONS");
  const auto run = testing_support::runProgram(
      "/usr/bin/strace", "strace",
      {"-f", "-c", "-e", "trace=clone,clone3", "-o", summary, "-E",
       std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0",
       GOPHER_MIRROR_PATH, "-wait", "0", "-j", "4",
       "gopher://site.test:" + port + "/", std::string(dir) + "/copy"});
  std::ifstream in(summary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove_all(dir);
  std::filesystem::remove(summary);
  (void)dns;
  if (run.status != 0) return "mirror failed: " + run.err;
  return std::to_string(clones(text)) + " " +
         std::to_string(site.requests().size());
}

TEST(Resolve, NoThreadPerFetch) {
  if (access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "strace is not installed";
  std::string why;
  auto got = testing_support::withNameServer(
      [](DnsServer& dns) {
        dns.script("site.test", Type::A, {DnsServer::answer({"127.0.0.1"})});
        dns.script("site.test", Type::AAAA, {DnsServer::answer({})});
        const std::string small = crawl(dns, 20);
        const int before = dns.queries();
        const std::string big = crawl(dns, 400);
        return small + "|" + big + "|" + std::to_string(dns.queries() - before);
      },
      why, kHosts);
  if (!got) GTEST_SKIP() << "no namespace for a name server here: " << why;
  int smallClones = 0, smallFetches = 0, bigClones = 0, bigFetches = 0,
      queries = 0;
  ASSERT_EQ(sscanf(got->c_str(), "%d %d|%d %d|%d", &smallClones, &smallFetches,
                   &bigClones, &bigFetches, &queries),
            5)
      << *got;
  RecordProperty("clones_for_21_menus", smallClones);
  RecordProperty("clones_for_401_menus", bigClones);
  // The menus, and robots.txt before them.
  EXPECT_EQ(smallFetches, 22);
  EXPECT_EQ(bigFetches, 402);
  // The first fetch asked (A and AAAA); the others took its answer, kept
  // for its TTL.
  EXPECT_EQ(queries, 2);
  // The mirror's own threads, whatever the number of fetches.
  EXPECT_LT(bigClones - smallClones, 10) << *got;
  std::printf("strace -f: %d clone calls for 21 menus, %d for 401\n",
              smallClones, bigClones);
}
#endif

}  // namespace
}  // namespace gopher
