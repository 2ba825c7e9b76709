// Every wait bounded, and the checks a fetch offers, in the blocking calls
// and in the engine alike: the idle time-out during the SOCKS5 and TLS
// handshakes, the deadline of a whole fetch, ApproveAddress, and RFC 1929
// credentials.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gopher/engine.h"
#include "gopher/net/tcp.h"
#include "support/certs.h"
#include "support/crowd_server.h"
#include "support/dns_server.h"
#include "support/microsocks.h"
#include "support/server.h"

namespace gopher {
namespace {

using namespace std::chrono_literals;
using testing_support::CrowdServer;
using testing_support::ScriptedServer;

// A SOCKS5 proxy that plays a script on one connection: each step reads
// exactly `read` bytes, then sends `send`; after the last it says nothing
// more and keeps the connection open until destroyed.
class StallProxy {
 public:
  struct Step {
    std::size_t read;
    std::string send;
  };
  explicit StallProxy(std::vector<Step> steps) : steps_(std::move(steps)) {
    const testing_support::Listener l = testing_support::listenOnLoopback();
    if (l.fd < 0 || pipe2(stop_, O_CLOEXEC) < 0) return;
    listener_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~StallProxy() {
    if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listener_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string label() const {
    return "socks5 proxy 127.0.0.1:" + std::to_string(port_);
  }
  // Every byte the client sent so far.
  std::string received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  // Waits for fd or the stop; false at the stop.
  bool wait(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return poll(p, 2, 30000) > 0 && p[1].revents == 0;
  }
  void serve() {
    if (!wait(listener_)) return;
    const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    for (const Step& step : steps_) {
      for (std::size_t n = step.read; n > 0;) {
        char buf[512];
        if (!wait(conn)) return (void)close(conn);
        const ssize_t got = recv(conn, buf, std::min(n, sizeof buf), 0);
        if (got <= 0) return (void)close(conn);
        std::lock_guard<std::mutex> lock(mu_);
        received_.append(buf, static_cast<std::size_t>(got));
        n -= static_cast<std::size_t>(got);
      }
      (void)!send(conn, step.send.data(), step.send.size(), MSG_NOSIGNAL);
    }
    // Silent from here on, until the client goes or the test ends.
    char buf[512];
    while (wait(conn) && recv(conn, buf, sizeof buf, 0) > 0) {
    }
    close(conn);
  }

  std::vector<Step> steps_;
  int listener_ = -1, stop_[2] = {-1, -1}, port_ = -1;
  std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

const std::string kNoAuth = {5, 0};
// The CONNECT request for 127.0.0.1: version, command, reserved, type,
// four address bytes, two port bytes.
constexpr std::size_t kConnectV4 = 10;

// How a fetch ended: "ok <bytes>" or "<kind> <message>".
std::string shown(ErrorKind kind, const std::string& message) {
  return std::to_string(static_cast<int>(kind)) + " " + message;
}

// The item fetched by the blocking calls, the menu read to its end or the
// file's Body read to its end, bounded by a wait of the test's own.
std::string viaBlocking(const Item& item, const FetchOptions& options) {
  auto run = std::async(std::launch::async, [&] {
    if (item.Type == DIRECTORY) {
      auto dir = FetchDirectory(item, options);
      if (!dir) return shown(dir.error().kind(), dir.error().message());
      return "ok " + ToText(*dir).value();
    }
    auto body = FetchFile(item, options);
    if (!body) return shown(body.error().kind(), body.error().message());
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = body->Read(buf, sizeof buf);
      if (!n) return shown(n.error().kind(), n.error().message());
      if (*n == 0) return "ok " + out;
      out.append(buf, *n);
    }
  });
  if (run.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the blocking fetch still waited after 20 s";
    std::abort();  // its thread would wait on for ever
  }
  return run.get();
}

std::string viaEngine(const Item& item, const FetchOptions& options) {
  auto engine = Engine::Create();
  if (!engine) return "no engine: " + engine.error().message();
  std::string out, body;
  auto id = engine->Fetch(
      item, options,
      {[&](const ItemView& v) {
         MenuWriter w(MenuWriter::Form::Text);
         (void)w.Add(body, v);
       },
       [&](std::string_view b) { body += b; },
       [&](Result<FetchOutcome> r) {
         out = r ? "ok " + body : shown(r.error().kind(), r.error().message());
       }});
  if (!id) return "not started: " + id.error().message();
  const auto bound = std::chrono::steady_clock::now() + 20s;
  while (engine->Active() > 0) {
    if (std::chrono::steady_clock::now() > bound)
      return "the engine still waited after 20 s";
    if (!engine->RunOnce(1s)) return "RunOnce failed";
  }
  return out;
}

// Local ports differ between the two runs.
std::string sameRun(const std::string& s) {
  static const std::regex local("(tcp|tls) 127\\.0\\.0\\.1:[0-9]+->");
  return std::regex_replace(s, local, "$1 LOCAL->");
}

// Both ways, which must agree; gives the blocking one.
std::string bothWays(const Item& item, const FetchOptions& options) {
  const std::string blocking = viaBlocking(item, options);
  EXPECT_EQ(sameRun(viaEngine(item, options)), sameRun(blocking))
      << item.Selector;
  return blocking;
}

// 19.1: with IdleTimeout set and no ConnectTimeout, a proxy that stops
// speaking at any point of its handshake ends the fetch.
TEST(HandshakeStalls, ProxySilentAtEachPointEndsAtTheIdleTimeout) {
  const std::string connectHead = {5, 0, 0, 1};  // a reply cut after 4 bytes
  struct Case {
    const char* where;
    std::vector<StallProxy::Step> steps;
    const char* user;
  } cases[] = {
      {"before its greeting's answer", {}, nullptr},
      {"after choosing no authentication", {{3, kNoAuth}}, nullptr},
      {"in the middle of its reply",
       {{3, kNoAuth}, {kConnectV4, connectHead}},
       nullptr},
      {"after the reply's head, before the bound address",
       {{3, kNoAuth}, {kConnectV4, connectHead + std::string(2, '\0')}},
       nullptr},
      {"after choosing user and password", {{4, {5, 2}}}, "u:p@"},
      {"after accepting the password, before its reply",
       {{4, {5, 2}}, {5, {1, 0}}},
       "u:p@"},
  };
  for (const Case& c : cases) {
    StallProxy proxy(c.steps);
    ASSERT_TRUE(proxy.ok());
    FetchOptions options;
    options.IdleTimeout = 300ms;
    options.Proxy = std::string("socks5://") + (c.user ? c.user : "") +
                    "127.0.0.1:" + std::to_string(proxy.port());
    const Item item{DIRECTORY, "", "/", "127.0.0.1", 70, {}};
    const std::string got = viaBlocking(item, options);
    EXPECT_EQ(got,
              shown(ErrorKind::TimedOut, proxy.label() + ": read: i/o timeout"))
        << c.where;
    // The engine, against a proxy of its own playing the same script.
    StallProxy again(c.steps);
    options.Proxy = std::string("socks5://") + (c.user ? c.user : "") +
                    "127.0.0.1:" + std::to_string(again.port());
    EXPECT_EQ(viaEngine(item, options),
              shown(ErrorKind::TimedOut, again.label() + ": read: i/o timeout"))
        << c.where;
  }
}

#if GOPHER_TEST_TLS
TEST(HandshakeStalls, TlsServerThatNeverSpeaksEndsAtTheIdleTimeout) {
  for (bool engine : {false, true}) {
    ScriptedServer server({"", ScriptedServer::Then::hold});
    ASSERT_TRUE(server.ok());
    FetchOptions options;
    options.IdleTimeout = 300ms;
    options.TLS = true;
    const Item item{DIRECTORY, "", "/", "127.0.0.1", server.port(), {}};
    EXPECT_EQ(
        engine ? viaEngine(item, options) : viaBlocking(item, options),
        shown(ErrorKind::TimedOut,
              "tls handshake with " + server.address() + ": i/o timeout"));
    server.release();
  }
}
#endif

// The deadline bounds the whole fetch, however busy the server looks.
TEST(Deadline, EndsAFetchThatKeepsTrickling) {
  CrowdServer server;
  ASSERT_TRUE(server.ok()) << server.why();
  const std::string far = "127.0.0.1:" + std::to_string(server.port());
  FetchOptions options;
  options.Deadline = 300ms;
  options.IdleTimeout = 5s;
  for (const Item& item : {
           Item{FILE, "", "/drip/1000/20", "127.0.0.1", server.port(), {}},
           Item{DIRECTORY,
                "",
                "/dripmenu/100/20",
                "127.0.0.1",
                server.port(),
                {}},
       }) {
    const std::string got = bothWays(item, options);
    EXPECT_TRUE(std::regex_match(
        got, std::regex(std::to_string(int(ErrorKind::TimedOut)) +
                        " read tcp 127\\.0\\.0\\.1:[0-9]+->" + far +
                        ": deadline exceeded")))
        << got;
  }
  // Long enough, it changes nothing.
  options.Deadline = 20s;
  EXPECT_EQ(
      bothWays(Item{FILE, "", "/drip/5/1", "127.0.0.1", server.port(), {}},
               options),
      "ok " + testing_support::fileReply(5));
}

TEST(Deadline, BoundsTheHandshakes) {
  StallProxy proxy({{3, kNoAuth}});
  ASSERT_TRUE(proxy.ok());
  FetchOptions options;
  options.Deadline = 300ms;
  options.Proxy = "socks5h://127.0.0.1:" + std::to_string(proxy.port());
  EXPECT_EQ(
      viaBlocking(Item{DIRECTORY, "", "/", "example.org", 70, {}}, options),
      shown(ErrorKind::TimedOut, proxy.label() + ": read: deadline exceeded"));
#if GOPHER_TEST_TLS
  ScriptedServer silent({"", ScriptedServer::Then::hold});
  ASSERT_TRUE(silent.ok());
  FetchOptions tls;
  tls.TLS = true;
  tls.Deadline = 300ms;
  tls.IdleTimeout = 10s;
  EXPECT_EQ(
      viaEngine(Item{FILE, "", "/", "127.0.0.1", silent.port(), {}}, tls),
      shown(ErrorKind::TimedOut,
            "tls handshake with " + silent.address() + ": deadline exceeded"));
  silent.release();
#endif
}

// ApproveAddress sees each address before its connect; a refusal skips it.
TEST(ApproveAddress, RefusedEverywhereConnectsNowhere) {
  ScriptedServer server({"iHi\t\tx\t0\r\n.\r\n"});
  ASSERT_TRUE(server.ok());
  std::vector<std::string> asked;
  FetchOptions options;
  options.ApproveAddress = [&](const sockaddr* a, socklen_t) {
    asked.push_back(detail::formatAddress(a));
    return false;
  };
  const Item item{DIRECTORY, "", "/", "127.0.0.1", server.port(), {}};
  const std::string want =
      shown(ErrorKind::Denied,
            "dial tcp " + server.address() + ": address not approved");
  EXPECT_EQ(bothWays(item, options), want);
  EXPECT_EQ(asked, std::vector<std::string>(2, server.address()));
  EXPECT_FALSE(server.contacted());
  // Approved, it connects to exactly that address.
  options.ApproveAddress = [&](const sockaddr* a, socklen_t length) {
    asked.push_back(detail::formatAddress(a));
    return length == sizeof(sockaddr_in);
  };
  asked.clear();
  EXPECT_EQ(viaBlocking(item, options), "ok iHi\t\tx\t0\r\n");
  EXPECT_EQ(asked, std::vector<std::string>{server.address()});
}

// Of a name's two addresses, the refused one is skipped and the other one
// connected to; the checks come after the lookup.
TEST(ApproveAddress, SkipsARefusedAddressOfAName) {
  std::string why;
  auto got = testing_support::inLoopbackNamespace(
      [] {
        std::string out;
        for (bool engine : {false, true}) {
          ScriptedServer v4({"hi"});
          if (!v4.ok()) return "no server: " + v4.why();
          std::vector<std::string> asked;
          FetchOptions options;
          options.ApproveAddress = [&](const sockaddr* a, socklen_t) {
            asked.push_back(detail::formatAddress(a));
            return a->sa_family == AF_INET;
          };
          const Item item{FILE, "", "/", "dual.test", v4.port(), {}};
          out +=
              (engine ? viaEngine(item, options) : viaBlocking(item, options));
          for (const std::string& a : asked) out += " " + a;
          out += "\n";
        }
        return out;
      },
      why, "::1 dual.test\n127.0.0.1 dual.test\n");
  if (!got) GTEST_SKIP() << why;
  EXPECT_TRUE(std::regex_match(
      *got, std::regex("(ok hi \\[::1\\]:([0-9]+) 127\\.0\\.0\\.1:\\2\n){2}")))
      << *got;
}

// With a proxy, the address approved is the proxy's.
TEST(ApproveAddress, AsksAboutTheProxy) {
  testing_support::Microsocks proxy;
  if (!proxy.ok()) GTEST_SKIP() << proxy.why();
  CrowdServer server;
  ASSERT_TRUE(server.ok());
  std::vector<std::string> asked;
  FetchOptions options;
  options.Proxy = "socks5://127.0.0.1:" + std::to_string(proxy.port());
  options.ApproveAddress = [&](const sockaddr* a, socklen_t) {
    asked.push_back(detail::formatAddress(a));
    return true;
  };
  const Item item{FILE, "", "/file/3", "127.0.0.1", server.port(), {}};
  EXPECT_EQ(bothWays(item, options), "ok " + testing_support::fileReply(3));
  EXPECT_EQ(asked, std::vector<std::string>(
                       2, "127.0.0.1:" + std::to_string(proxy.port())));
  options.ApproveAddress = [](const sockaddr*, socklen_t) { return false; };
  EXPECT_EQ(bothWays(item, options),
            shown(ErrorKind::Denied,
                  "socks5 proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                      ": address not approved"));
}

// RFC 1929: the credentials of the proxy URI, sent as they decode, and a
// password that never shows.
TEST(ProxyCredentials, SentAsTheRfcHasThem) {
  StallProxy proxy({{4, {5, 2}}, {1 + 1 + 5 + 1 + 4, {1, 0}}});
  ASSERT_TRUE(proxy.ok());
  FetchOptions options;
  options.IdleTimeout = 200ms;
  options.Proxy =
      "socks5h://us%40er:p%3Ass@127.0.0.1:" + std::to_string(proxy.port());
  const std::string got =
      viaBlocking(Item{DIRECTORY, "", "/", "example.org", 70, {}}, options);
  EXPECT_EQ(got,
            shown(ErrorKind::TimedOut, proxy.label() + ": read: i/o timeout"));
  const std::string greeting = {5, 2, 0, 2};
  const std::string auth =
      std::string{1, 5} + "us@er" + std::string{4} + "p:ss";
  EXPECT_EQ(proxy.received().substr(0, greeting.size() + auth.size()),
            greeting + auth);
}

TEST(ProxyCredentials, AgainstMicrosocks) {
  testing_support::Microsocks proxy("127.0.0.1", {}, "gopher", "s3cret!");
  if (!proxy.ok()) GTEST_SKIP() << proxy.why();
  CrowdServer server;
  ASSERT_TRUE(server.ok());
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string label = "socks5 proxy " + at;
  const Item item{DIRECTORY, "", "/menu/3", "127.0.0.1", server.port(), {}};
  struct Case {
    std::string credentials, want;
  } cases[] = {
      {"gopher:s3cret%21@", "ok " + testing_support::menuReply(3, false)},
      {"gopher:wrong@",
       shown(ErrorKind::Proxy, label + ": authentication failed")},
      {"", shown(ErrorKind::Proxy,
                 label + ": no acceptable authentication method")},
  };
  for (const Case& c : cases) {
    FetchOptions options;
    options.Proxy = "socks5://" + c.credentials + at;
    const std::string got = bothWays(item, options);
    EXPECT_EQ(got, c.want) << c.credentials;
    EXPECT_EQ(got.find("s3cret"), std::string::npos);
    EXPECT_EQ(got.find("wrong"), std::string::npos);
  }
}

// Name lookup is one of the machine's waits: the engine looks names up
// without blocking its loop, many at once, and the connect time-out and
// the deadline end a lookup the name server never answers.
TEST(Lookup, NamesThroughTheScriptedNameServer) {
  std::string why;
  auto got = testing_support::withNameServer(
      [](testing_support::DnsServer& dns) {
        using Type = testing_support::DnsServer::Type;
        dns.script("site.test", Type::A,
                   {testing_support::DnsServer::answer({"127.0.0.1"})});
        dns.script("site.test", Type::AAAA,
                   {testing_support::DnsServer::answer({})});
        dns.script("silent.test", {testing_support::DnsServer::silent()});
        CrowdServer server;
        if (!server.ok()) return "no server: " + server.why();
        std::string out;
        const Item named{FILE, "", "/file/3", "site.test", server.port(), {}};
        out += viaBlocking(named, {}) + "|" + viaEngine(named, {}) + "\n";
        FetchOptions connect;
        connect.ConnectTimeout = 300ms;
        FetchOptions deadline;
        deadline.Deadline = 300ms;
        const Item silent{FILE, "", "/", "silent.test", 70, {}};
        for (const FetchOptions& o : {connect, deadline})
          out += viaBlocking(silent, o) + "|" + viaEngine(silent, o) + "\n";
        // Many at once, on the engine.
        auto engine = Engine::Create();
        if (!engine) return engine.error().message();
        int ok = 0;
        for (int i = 0; i < 50; ++i)
          (void)engine->Fetch(named, {}, {{}, {}, [&](Result<FetchOutcome> r) {
                                            ok += r.ok();
                                          }});
        while (engine->Active() > 0)
          if (!engine->RunOnce(10s)) return std::string("RunOnce failed");
        return out + std::to_string(ok);
      },
      why);
  if (!got) GTEST_SKIP() << why;
  const std::string t = std::to_string(int(ErrorKind::TimedOut));
  const std::string abc = testing_support::fileReply(3);
  EXPECT_EQ(*got, "ok " + abc + "|ok " + abc + "\n" + t +
                      " dial tcp: lookup silent.test: i/o timeout|" + t +
                      " dial tcp: lookup silent.test: i/o timeout\n" + t +
                      " dial tcp: lookup silent.test: deadline exceeded|" + t +
                      " dial tcp: lookup silent.test: deadline exceeded\n50");
}

}  // namespace
}  // namespace gopher
