// The clocks of fetching, with or without TLS: the connect and idle
// time-outs of FetchOptions, and the 300 ms after which a dial starts the
// second address family of a name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>

#include "gopher/engine.h"
#include "gopher/net/tcp.h"
#include "support/certs.h"
#include "support/dial.h"
#include "support/dns_server.h"
#include "support/fixtures.h"
#include "support/server.h"

namespace gopher {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::readAll;
using testing_support::ScriptedServer;

TEST(Timeouts, SilentServerFailsAfterTheIdleTimeout) {
  ScriptedServer server({"", ScriptedServer::Then::hold});
  ASSERT_TRUE(server.ok());
  Item item{DIRECTORY, "", "/", "127.0.0.1", server.port(), {}};
  FetchOptions options;
  options.IdleTimeout = 200ms;
  auto got = FetchDirectory(item, options);
  ASSERT_FALSE(got);
  EXPECT_TRUE(std::regex_match(got.error().message(),
                               std::regex("read tcp 127\\.0\\.0\\.1:[0-9]+->" +
                                          server.address() + ": i/o timeout")))
      << got.error().message();
  EXPECT_EQ(got.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(got.error().code(), std::errc::timed_out);
}

TEST(Timeouts, BodyInheritsTheIdleTimeout) {
  ScriptedServer server({"partial", ScriptedServer::Then::hold});
  ASSERT_TRUE(server.ok());
  FetchOptions options;
  options.IdleTimeout = 200ms;
  auto got = Get("gopher://" + server.address() + "/9/f", options);
  ASSERT_TRUE(got && got->Body);
  EXPECT_TRUE(
      std::regex_match(readAll(*got->Body),
                       std::regex("partial<error: read tcp .*: i/o timeout>")));
}

// An idle time-out ends that read only: the connection stays, and the next
// read waits again, here for the server's close.
TEST(Timeouts, ABodyReadMayGoOnAfterAnIdleTimeout) {
  ScriptedServer server({"partial", ScriptedServer::Then::hold});
  ASSERT_TRUE(server.ok());
  FetchOptions options;
  options.IdleTimeout = 100ms;
  auto got = Get("gopher://" + server.address() + "/9/f", options);
  ASSERT_TRUE(got && got->Body);
  std::string text;
  char buf[64];
  for (;;) {
    auto n = got->Body->Read(buf, sizeof buf);
    if (!n) {
      EXPECT_EQ(n.error().timeout(), Wait::Idle) << n.error().message();
      break;
    }
    if (*n == 0) {
      ADD_FAILURE() << "the stream ended before the time-out";
      break;
    }
    text.append(buf, *n);
  }
  EXPECT_EQ(text, "partial");
  server.release();
  auto end = got->Body->Read(buf, sizeof buf);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(*end, 0u);
}

// A request larger than the socket buffers, to a server that never reads
// it, stops at the idle time-out too.
TEST(Timeouts, WriteFailsAfterTheIdleTimeout) {
  // Never accepted, with a small receive buffer: the kernel takes the
  // connection and a few kilobytes of the request, and then no more.
  const testing_support::Listener listener =
      testing_support::listenOnLoopback(AF_INET, 1);
  ASSERT_GE(listener.fd, 0) << listener.why;
  const int small = 4096;
  setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const Item item{FILE,          "", std::string(8 << 20, 's'), "127.0.0.1",
                  listener.port, {}};
  FetchOptions options;
  options.IdleTimeout = 200ms;
  const Clock::time_point start = Clock::now();
  auto fetch =
      std::async(std::launch::async, [&] { return FetchFile(item, options); });
  // Should the time-out not strike, closing the listener resets the
  // connection, which ends the write.
  const bool ended = fetch.wait_for(10s) == std::future_status::ready;
  const Clock::duration took = Clock::now() - start;
  close(listener.fd);
  auto got = fetch.get();
  ASSERT_TRUE(ended) << "the write was still waiting after 10 s";
  ASSERT_FALSE(got);
  EXPECT_TRUE(std::regex_match(
      got.error().message(),
      std::regex("write tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:" +
                 std::to_string(listener.port) + ": i/o timeout")))
      << got.error().message();
  EXPECT_EQ(got.error().kind(), ErrorKind::TimedOut);
  EXPECT_GE(took, 200ms);
}

TEST(Timeouts, ConnectTimeoutOnAFullBacklog) {
  // A listener that never accepts, with its queue filled, leaves the next
  // handshake unanswered.
  const testing_support::Listener listener =
      testing_support::listenOnLoopback(AF_INET, 0);
  ASSERT_GE(listener.fd, 0) << listener.why;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(listener.port);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    const int fd =
        socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    fillers.push_back(fd);
  }
  Item item{DIRECTORY, "", "/", "127.0.0.1", listener.port, {}};
  FetchOptions options;
  options.ConnectTimeout = 200ms;
  auto got = FetchDirectory(item, options);
  for (int fd : fillers) close(fd);
  close(listener.fd);
  if (got || got.error().message().find("i/o timeout") == std::string::npos)
    GTEST_SKIP() << "this machine answers connections past a full backlog ("
                 << (got ? "connected" : got.error().message()) << ")";
  EXPECT_EQ(
      got.error().message(),
      "dial tcp 127.0.0.1:" + std::to_string(listener.port) + ": i/o timeout");
  EXPECT_EQ(got.error().kind(), ErrorKind::TimedOut);
}

// An address whose handshake is never answered, of either family.
TEST(Timeouts, ConnectTimeoutOnAnUnansweredHandshake) {
  std::string why;
  auto got = testing_support::inBlackHoleNamespace(
      [] {
        FetchOptions options;
        options.ConnectTimeout = 200ms;
        std::string out;
        for (std::string host :
             {testing_support::kBlackHole4, testing_support::kBlackHole6}) {
          Item item{DIRECTORY, "", "/", host, 70, {}};
          auto dir = FetchDirectory(item, options);
          out += (dir ? "fetched"
                      : std::to_string(int(dir.error().kind())) + " " +
                            dir.error().message()) +
                 "\n";
        }
        return out;
      },
      why);
  if (!got) GTEST_SKIP() << "no black hole here: " << why;
  const std::string timedOut = std::to_string(int(ErrorKind::TimedOut));
  EXPECT_EQ(*got, timedOut + " dial tcp " +
                      std::string(testing_support::kBlackHole4) +
                      ":70: i/o timeout\n" + timedOut + " dial tcp [" +
                      testing_support::kBlackHole6 + "]:70: i/o timeout\n");
}

// A fetch that fails as `options` say, on either face: the error's kind,
// which wait ran out, and its message.
std::string timedOut(const std::string& uri, const FetchOptions& options,
                     bool engine) {
  std::optional<Error> error;
  if (engine) {
    auto e = Engine::Create();
    if (!e) return e.error().message();
    auto id = e->Fetch(uri, options,
                       {.OnItem = [](const ItemView&) {},
                        .OnData = [](std::string_view) {},
                        .OnDone =
                            [&](Result<FetchOutcome> r) {
                              if (!r) error = r.error();
                            }});
    if (!id) return id.error().message();
    if (auto ran = e->Run(); !ran) return ran.error().message();
  } else if (auto r = Get(uri, options); !r) {
    error = r.error();
  } else if (r->Body) {
    char buf[4096];
    for (;;) {
      auto n = r->Body->Read(buf, sizeof buf);
      if (!n) {
        error = n.error();
        break;
      }
      if (*n == 0) break;
    }
  }
  if (!error) return "no error";
  return std::to_string(int(error->kind())) + " " +
         std::to_string(int(error->timeout())) + " " + error->message();
}

const char* const kFaces[] = {"blocking", "engine"};

// Which wait ran out, for a program to switch on: each wait of a fetch
// made to run out, on the blocking face and on the engine's.
TEST(Timeouts, TheErrorSaysWhichWaitRanOut) {
  ScriptedServer::Script silent{"", ScriptedServer::Then::hold};
  struct Case {
    std::string name;
    std::string path;  // after gopher://host:port
    bool tls = false, proxy = false, partial = false;
    std::chrono::milliseconds connect{0}, idle{0}, deadline{0};
    Wait want;
    std::string message;  // its pattern
  } cases[] = {
      {"idle, the reply", "/1/", false, false, false, 0ms, 100ms, 0ms,
       Wait::Idle, "read tcp .*: i/o timeout"},
      {"idle, a body's read", "/9/f", false, false, true, 0ms, 100ms, 0ms,
       Wait::Idle, "read tcp .*: i/o timeout"},
      {"deadline, the reply", "/1/", false, false, false, 0ms, 0ms, 100ms,
       Wait::Deadline, "read tcp .*: deadline exceeded"},
      {"socks5 greeting", "/1/", false, true, false, 100ms, 0ms, 0ms,
       Wait::Handshake, "socks5 proxy .*: read: i/o timeout"},
      {"tls handshake", "/1/", true, false, false, 100ms, 0ms, 0ms,
       Wait::Handshake, "tls handshake with .*: i/o timeout"},
      {"tls handshake, idle", "/1/", true, false, false, 0ms, 100ms, 0ms,
       Wait::Handshake, "tls handshake with .*: i/o timeout"},
      {"deadline, tls handshake", "/1/", true, false, false, 0ms, 0ms, 100ms,
       Wait::Deadline, "tls handshake with .*: deadline exceeded"},
  };
  for (const Case& c : cases)
    for (const char* face : kFaces) {
      SCOPED_TRACE(c.name + ", " + face);
      if (c.tls && !SupportsTLS()) continue;
      ScriptedServer::Script script = silent;
      if (c.partial) script.reply = "partial";
      if (c.tls) {
        const auto& certs = testing_support::testCertificates();
        if (!certs.ok()) GTEST_SKIP() << certs.why;
      }
      ScriptedServer server(script);
      ASSERT_TRUE(server.ok());
      FetchOptions options;
      if (c.connect.count()) options.ConnectTimeout = c.connect;
      if (c.idle.count()) options.IdleTimeout = c.idle;
      if (c.deadline.count()) options.Deadline = c.deadline;
      std::string uri =
          (c.tls ? "gophers://" : "gopher://") + server.address() + c.path;
      // The proxy is the silent server; the server it would reach, none.
      if (c.proxy) {
        options.Proxy = "socks5h://" + server.address();
        uri = "gopher://server.test" + c.path;
      }
      const std::string got = timedOut(uri, options, face[0] == 'e');
      const std::string want = std::to_string(int(ErrorKind::TimedOut)) + " " +
                               std::to_string(int(c.want)) + " ";
      EXPECT_TRUE(got.starts_with(want)) << got;
      EXPECT_TRUE(std::regex_search(got, std::regex(c.message))) << got;
      server.release();
    }
}

// The waits of the name lookup and of the connect, in namespaces where a
// name server never answers and an address never accepts.
TEST(Timeouts, LookupAndConnectSayWhichWaitRanOut) {
  std::string why;
  auto got = testing_support::withNameServer(
      [](testing_support::DnsServer& dns) {
        dns.script("silent.test", {testing_support::DnsServer::silent()});
        std::string out;
        for (const char* face : kFaces) {
          const bool engine = face[0] == 'e';
          FetchOptions connect, deadline, none;
          connect.ConnectTimeout = 200ms;
          deadline.Deadline = 200ms;
          out += timedOut("gopher://silent.test/1/", connect, engine) + "\n";
          out += timedOut("gopher://silent.test/1/", deadline, engine) + "\n";
          // The resolver's own tries (one of 1 s) with no answer.
          out += timedOut("gopher://silent.test/1/", none, engine) + "\n";
        }
        return out;
      },
      why, "127.0.0.1 localhost\n", "timeout:1 attempts:1");
  if (!got) GTEST_SKIP() << "no namespace for a name server here: " << why;
  const std::string k = std::to_string(int(ErrorKind::TimedOut)) + " ";
  const std::string lookup = std::to_string(int(Wait::Lookup)) + " ";
  const std::string rows =
      k + lookup + "dial tcp: lookup silent.test: i/o timeout\n" + k +
      std::to_string(int(Wait::Deadline)) +
      " dial tcp: lookup silent.test: deadline exceeded\n" + k + lookup +
      "dial tcp: lookup silent.test: temporary failure in name resolution\n";
  EXPECT_EQ(*got, rows + rows);

  auto connect = testing_support::inBlackHoleNamespace(
      [] {
        std::string out;
        for (const char* face : kFaces) {
          FetchOptions options;
          options.ConnectTimeout = 200ms;
          out += timedOut("gopher://" +
                              std::string(testing_support::kBlackHole4) + "/1/",
                          options, face[0] == 'e') +
                 "\n";
        }
        return out;
      },
      why);
  if (!connect) GTEST_SKIP() << "no black hole here: " << why;
  const std::string row =
      k + std::to_string(int(Wait::Connect)) + " dial tcp " +
      std::string(testing_support::kBlackHole4) + ":70: i/o timeout\n";
  EXPECT_EQ(*connect, row + row);
}

// The first of the addresses of a name, in the resolver's order.
std::string firstAddress(const char* name) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return "none";
  char ip[INET6_ADDRSTRLEN] = "";
  const sockaddr* sa = list->ai_addr;
  if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr,
              ip, sizeof ip);
  else
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, ip,
              sizeof ip);
  freeaddrinfo(list);
  return ip;
}

// A name whose first family is never answered: the dial does not wait for
// that handshake to give up, but starts the other family 300 ms in, and
// the other family's connection wins.
TEST(Dial, OtherFamilyStartsAfter300msWhenTheFirstIsSilent) {
  std::string why;
  auto got = testing_support::inBlackHoleNamespace(
      [] {
        ScriptedServer v4({"hi"});
        if (!v4.ok()) return "no server: " + v4.why();
        const std::string first = firstAddress("bh.test");
        const Clock::time_point start = Clock::now();
        auto conn = testing_support::dial("bh.test", v4.port());
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            Clock::now() - start)
                            .count();
        return first + "|" +
               (conn ? (*conn)->link().remoteAddress()
                     : conn.error().message()) +
               "|" + std::to_string(v4.port()) + "|" + std::to_string(ms);
      },
      why,
      std::string(testing_support::kBlackHole6) + " bh.test\n" +
          "127.0.0.1 bh.test\n");
  if (!got) GTEST_SKIP() << "no black hole here: " << why;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      *got, m, std::regex("([^|]*)\\|([^|]*)\\|([0-9]+)\\|([0-9]+)")))
      << *got;
  ASSERT_EQ(m[1].str(), testing_support::kBlackHole6)
      << "the resolver put the silent address second";
  EXPECT_EQ(m[2].str(), "127.0.0.1:" + m[3].str());
  // Wide enough for a loaded machine; a fallback at once or after the
  // handshake's own retries falls outside it.
  const int ms = std::stoi(m[4].str());
  EXPECT_GE(ms, 250);
  EXPECT_LE(ms, 2000);
}

}  // namespace
}  // namespace gopher
