// Fetching through a SOCKS5 proxy: a real one (microsocks, started on
// loopback) for what goes through, a scripted one for its requests and
// refusals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <regex>
#include <thread>

#include "gopher/gopher.h"
#include "gopher/net/tcp.h"
#include "support/certs.h"
#include "support/fixtures.h"
#include "support/microsocks.h"
#include "support/process.h"
#include "support/server.h"

namespace gopher {
namespace {

using namespace std::chrono_literals;
using testing_support::readAll;
using testing_support::ScriptedServer;

using testing_support::Microsocks;
const std::string kMenu =
    "iWelcome\t\tlocalhost\t70\r\n1Docs\t/docs\tlocalhost\t70\t+\r\n.\r\n";

FetchOptions through(const std::string& proxy) {
  FetchOptions options;
  options.Proxy = proxy;
  return options;
}

// Fetches path from a server of `family` directly and through the proxy,
// the proxied one under the name `host`, and compares what came back.
void expectSameThroughProxy(const std::string& proxy, int family,
                            const std::string& host, const std::string& reply,
                            const std::string& path) {
  const std::string what = proxy + " " + host + path;
  ScriptedServer direct({reply}, family);
  ScriptedServer proxied({reply}, family);
  if (!direct.ok()) GTEST_SKIP() << "no loopback here: " << direct.why();
  auto a = Get("gopher://" + direct.address() + path);
  auto b = Get("gopher://" + host + ":" + std::to_string(proxied.port()) + path,
               through(proxy));
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << what << ": " << b.error().message();
  EXPECT_EQ(direct.request(), proxied.request()) << what;
  ASSERT_EQ(bool(a->Body), bool(b->Body)) << what;
  if (a->Body) {
    EXPECT_TRUE(readAll(*a->Body) == readAll(*b->Body)) << what;
  } else {
    EXPECT_EQ(ToText(a->Dir).value(), ToText(b->Dir).value()) << what;
  }
}

std::string binaryReply() {
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>(i * 7);
  return binary;
}

TEST(Socks, MenusAndFilesMatchTheDirectFetch) {
  Microsocks socks;
  if (!socks.ok()) GTEST_SKIP() << socks.why();
  const std::string port = std::to_string(socks.port());
  struct Case {
    std::string scheme;
    int family;
    std::string host;
  } cases[] = {
      {"socks5h", AF_INET, "127.0.0.1"}, {"socks5", AF_INET, "127.0.0.1"},
      {"socks5h", AF_INET6, "[::1]"},    {"socks5", AF_INET6, "[::1]"},
      {"socks5h", AF_INET, "localhost"}, {"socks5", AF_INET, "localhost"},
  };
  const std::string binary = binaryReply();
  for (const Case& c : cases)
    for (const auto& [reply, path] :
         {std::pair<std::string, std::string>{kMenu, "/1/docs"},
          {kMenu, "/7/find?a%20b"},
          {binary, "/9/bin"}})
      expectSameThroughProxy(c.scheme + "://127.0.0.1:" + port, c.family,
                             c.host, reply, path);
}

// The proxy listens on IPv6 loopback, named by its literal.
TEST(Socks, ProxyAtAnIPv6Literal) {
  Microsocks socks("::1");
  if (!socks.ok()) GTEST_SKIP() << socks.why();
  expectSameThroughProxy("socks5h://[::1]:" + std::to_string(socks.port()),
                         AF_INET, "127.0.0.1", kMenu, "/1/");
}

// socks5h hands the name to the proxy: a name only the proxy knows (from
// an /etc/hosts of its own) goes through, and is never looked up here.
TEST(Socks, TheProxyResolvesNamesOfSocks5h) {
  char hosts[] = "/tmp/gopher-socks-hosts-XXXXXX";
  const int fd = mkstemp(hosts);
  ASSERT_GE(fd, 0);
  const std::string text = "127.0.0.1 localhost\n127.0.0.1 proxy-only.test\n";
  ASSERT_EQ(write(fd, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  close(fd);
  Microsocks socks("127.0.0.1", {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                                 std::string("mount --bind ") + hosts +
                                     " /etc/hosts && exec \"$0\" \"$@\""});
  unlink(hosts);
  if (!socks.ok()) GTEST_SKIP() << socks.why();
  expectSameThroughProxy("socks5h://127.0.0.1:" + std::to_string(socks.port()),
                         AF_INET, "proxy-only.test", kMenu, "/1/x");
}

// socks5 resolves the name here and tries its addresses in turn while the
// proxy reports a failure: dual.test's IPv6 address, first in the
// resolver's order, has nothing listening at the port; its IPv4 one has the
// server.
TEST(Socks, Socks5TriesEachAddressOfAName) {
  std::string why;
  auto got = testing_support::inLoopbackNamespace(
      [] {
        ScriptedServer server({kMenu});
        Microsocks socks;
        if (!server.ok() || !socks.ok())
          return "\x01" + server.why() + socks.why();
        auto r =
            Get("gopher://dual.test:" + std::to_string(server.port()) + "/1/",
                through("socks5://127.0.0.1:" + std::to_string(socks.port())));
        return r ? ToText(r->Dir).value() : r.error().message();
      },
      why, "::1 dual.test\n127.0.0.1 dual.test\n");
  if (!got) GTEST_SKIP() << "no network or mount namespace here: " << why;
  EXPECT_EQ(*got,
            "iWelcome\t\tlocalhost\t70\r\n1Docs\t/docs\tlocalhost\t70\t+\r\n");
}

TEST(Socks, Failures) {
  Microsocks socks;
  if (!socks.ok()) GTEST_SKIP() << socks.why();
  const std::string proxy = "127.0.0.1:" + std::to_string(socks.port());
  const std::string nobody =
      "127.0.0.1:" + std::to_string(testing_support::freeLoopbackPort());
  // Nothing listens on port 1 of loopback.
  struct Case {
    std::string proxy, uri, want;
    ErrorKind kind;
    int code;  // osError() or proxyReply()
  } cases[] = {
      {"socks5://" + nobody, "gopher://127.0.0.1:1/",
       "socks5 proxy " + nobody + ": connect: connection refused",
       ErrorKind::Proxy, ECONNREFUSED},
      {"socks5h://" + proxy, "gopher://127.0.0.1:1/",
       "socks5 proxy " + proxy + ": connection refused", ErrorKind::ProxyReply,
       5},
      {"socks5h://" + proxy, "gopher://localhost:1/",
       "socks5 proxy " + proxy + ": connection refused", ErrorKind::ProxyReply,
       5},
      {"socks5://" + proxy, "gopher://[::1]:1/",
       "socks5 proxy " + proxy + ": connection refused", ErrorKind::ProxyReply,
       5},
      {"socks5://" + proxy, "gopher://127.0.0.1:65536/",
       "dial tcp: address 65536: invalid port", ErrorKind::Invalid, 0},
  };
  for (const Case& c : cases) {
    auto got = Get(c.uri, through(c.proxy));
    ASSERT_FALSE(got) << c.proxy << " " << c.uri;
    EXPECT_EQ(got.error().message(), c.want) << c.proxy << " " << c.uri;
    EXPECT_EQ(got.error().kind(), c.kind) << c.want;
    EXPECT_EQ(c.kind == ErrorKind::ProxyReply ? got.error().proxyReply()
                                              : got.error().osError(),
              c.code)
        << c.want;
  }
}

TEST(Socks, BadProxyUris) {
  ScriptedServer server({kMenu});
  ASSERT_TRUE(server.ok());
  // Hosts are literals: a refusal that regressed would otherwise look up
  // a name.
  struct Case {
    std::string proxy, want;
  } cases[] = {
      {"http://127.0.0.1:8080",
       R"(proxy "http://127.0.0.1:8080": scheme is not socks5 or socks5h)"},
      {"localhost:1080",
       R"(proxy "localhost:1080": scheme is not socks5 or socks5h)"},
      {"127.0.0.1:1080",
       "proxy: parse 127.0.0.1:1080: first path segment in URL cannot "
       "contain colon"},
      {"socks5://", R"(proxy "socks5://": no host)"},
      {"socks5://:1080", R"(proxy "socks5://:1080": no host)"},
      // Credentials that do not read: the password never shows.
      {"socks5://user@127.0.0.1:1080",
       R"(proxy "socks5://user@127.0.0.1:1080": password must be 1 to 255 bytes)"},
      {"socks5://:secret@127.0.0.1:1080",
       R"(proxy "socks5://:xxxxx@127.0.0.1:1080": user name must be 1 to 255 bytes)"},
      {"socks5://user:@127.0.0.1:1080",
       R"(proxy "socks5://user:xxxxx@127.0.0.1:1080": password must be 1 to 255 bytes)"},
      {"socks5h://user:se%zzcret@127.0.0.1:1080",
       R"(proxy "socks5h://user:xxxxx@127.0.0.1:1080": invalid escape in user information)"},
      {"socks5://" + std::string(256, 'u') + ":secret@127.0.0.1:1080",
       R"(proxy "socks5://)" + std::string(256, 'u') +
           R"(:xxxxx@127.0.0.1:1080": user name must be 1 to 255 bytes)"},
      {"http://user:secret@127.0.0.1:8080",
       R"(proxy "http://user:xxxxx@127.0.0.1:8080": scheme is not socks5 or socks5h)"},
      {"socks5://user:secret@127.0.0.1:0",
       R"(proxy "socks5://user:xxxxx@127.0.0.1:0": invalid port)"},
      // The password runs to the last '@', whatever it holds.
      {"SOCKS5://user:se/cr?et@127.0.0.1:0",
       R"(proxy "SOCKS5://user:xxxxx@127.0.0.1:0": invalid port)"},
      {"socks5h://user:se#cr@et@127.0.0.1:65536",
       R"(proxy "socks5h://user:xxxxx@127.0.0.1:65536": invalid port)"},
      {"socks5://user:secret@a b:1",
       R"(proxy: parse socks5://user:xxxxx@a b:1: invalid character " " in host name)"},
      {"socks5://127.0.0.1:0", R"(proxy "socks5://127.0.0.1:0": invalid port)"},
      {"socks5://127.0.0.1:65536",
       R"(proxy "socks5://127.0.0.1:65536": invalid port)"},
      {"socks5://127.0.0.1:", R"(proxy "socks5://127.0.0.1:": invalid port)"},
      {"socks5h://127.0.0.1:1/x",
       R"(proxy "socks5h://127.0.0.1:1/x": a proxy takes no path or query)"},
      {"socks5://127.0.0.1:1?q",
       R"(proxy "socks5://127.0.0.1:1?q": a proxy takes no path or query)"},
      {"socks5://a b:1",
       R"(proxy: parse socks5://a b:1: invalid character " " in host name)"},
  };
  for (const Case& c : cases) {
    auto got = Get("gopher://" + server.address() + "/1/", through(c.proxy));
    ASSERT_FALSE(got) << c.proxy;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(got.error().kind(), ErrorKind::Invalid) << c.proxy;
  }
  EXPECT_FALSE(server.contacted());
}

// A proxy that plays a script on one connection: reads the greeting, sends
// `methodReply`, then, if `connectReply` is given, reads the CONNECT
// request (kept for request()) and sends `connectReply`; then closes. It
// reads all the client sends before it closes, so the close is a clean end.
class FakeProxy {
 public:
  FakeProxy(std::string methodReply, std::optional<std::string> connectReply)
      : methodReply_(std::move(methodReply)),
        connectReply_(std::move(connectReply)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&in), len) < 0 ||
        listen(listener_, 1) < 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&in), &len) < 0 ||
        pipe2(stop_, O_CLOEXEC) < 0)
      return;
    port_ = ntohs(in.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeProxy() {
    if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listener_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  bool ok() const { return port_ > 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The CONNECT request's bytes; call after the fetch has returned.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  // Reads exactly n bytes within a bounded wait; false at an end or error.
  bool readExactly(int fd, std::string& out, std::size_t n) {
    while (n > 0) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, 10000) <= 0 || p[1].revents != 0) return false;
      char buf[512];
      const ssize_t got = recv(fd, buf, std::min(n, sizeof buf), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<std::size_t>(got));
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  void serve() {
    pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(p, 2, -1) <= 0 || p[1].revents != 0) return;
    const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // One connection only: a second attempt is refused, not left waiting.
    close(listener_);
    listener_ = -1;
    if (conn < 0) return;
    std::string greeting;
    if (readExactly(conn, greeting, 3) &&
        send(conn, methodReply_.data(), methodReply_.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(methodReply_.size()) &&
        connectReply_) {
      // The request's length follows from its address type.
      std::string req;
      if (readExactly(conn, req, 5)) {
        const std::size_t rest =
            req[3] == 1   ? 3 + 2
            : req[3] == 4 ? 15 + 2
                          : std::size_t(static_cast<unsigned char>(req[4])) + 2;
        if (readExactly(conn, req, rest)) {
          request_ = req;
          (void)!send(conn, connectReply_->data(), connectReply_->size(),
                      MSG_NOSIGNAL);
        }
      }
    }
    close(conn);
  }

  std::string methodReply_;
  std::optional<std::string> connectReply_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = -1;
  std::string request_;
  std::thread thread_;
};

std::string bytes(std::initializer_list<unsigned char> list) {
  return std::string(list.begin(), list.end());
}

TEST(Socks, ProxysRefusals) {
  const std::string granted = bytes({5, 0});
  auto reply = [](unsigned char code) {
    return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0});
  };
  struct Case {
    std::string method;
    std::optional<std::string> reply;
    std::string want;
    int code = 0;  // the reply's, for ErrorKind::ProxyReply
  } cases[] = {
      {granted, reply(1), "general socks server failure", 1},
      {granted, reply(2), "connection not allowed by ruleset", 2},
      {granted, reply(3), "network unreachable", 3},
      {granted, reply(4), "host unreachable", 4},
      {granted, reply(5), "connection refused", 5},
      {granted, reply(6), "ttl expired", 6},
      {granted, reply(7), "command not supported", 7},
      {granted, reply(8), "address type not supported", 8},
      {granted, reply(9), "unknown reply code 9", 9},
      {granted, reply(255), "unknown reply code 255", 255},
      {bytes({5, 255}), std::nullopt, "no acceptable authentication method"},
      {bytes({5, 2}), std::nullopt, "unexpected authentication method 2"},
      {"HTTP/1.0 400 Bad Request\r\n\r\n", std::nullopt, "not a socks5 server"},
      {bytes({5}), std::nullopt, "connection closed before its reply"},
      {granted, bytes({5}), "connection closed before its reply"},
      {granted, bytes({5, 0, 0, 1, 127, 0}),
       "connection closed before its reply"},
      {granted, bytes({5, 0, 0, 7}), "unexpected address type 7"},
  };
  for (const Case& c : cases)
    for (std::string scheme : {"socks5", "socks5h"}) {
      FakeProxy proxy(c.method, c.reply);
      ASSERT_TRUE(proxy.ok());
      auto got = Get("gopher://127.0.0.1:70/1/",
                     through(scheme + "://" + proxy.address()));
      ASSERT_FALSE(got) << c.want;
      EXPECT_EQ(got.error().message(),
                "socks5 proxy " + proxy.address() + ": " + c.want);
      EXPECT_EQ(got.error().kind(),
                c.code != 0 ? ErrorKind::ProxyReply : ErrorKind::Proxy)
          << c.want;
      EXPECT_EQ(got.error().proxyReply(), c.code) << c.want;
    }
}

// The CONNECT request for the first address the resolver here gives for
// localhost, on port 70.
std::string firstAddressOfLocalhost() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo("localhost", "70", &hints, &list) != 0) return "none";
  std::string out = bytes({5, 1, 0});
  if (list->ai_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    out += '\x01';
    out.append(reinterpret_cast<const char*>(&in->sin_addr), 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(list->ai_addr);
    out += '\x04';
    out.append(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
  }
  freeaddrinfo(list);
  return out + bytes({0, 70});
}

// The CONNECT request names a literal by its address type and a name as a
// name with socks5h; with socks5 the name is resolved here first.
TEST(Socks, ConnectRequests) {
  struct Case {
    std::string scheme, host, want;
  } cases[] = {
      {"socks5h", "127.0.0.1", bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 70})},
      {"socks5", "127.0.0.1", bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 70})},
      {"socks5h", "[::1]", bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 70})},
      {"socks5h", "localhost",
       bytes({5, 1, 0, 3, 9}) + "localhost" + bytes({0, 70})},
      {"socks5", "localhost", firstAddressOfLocalhost()},
  };
  for (const Case& c : cases) {
    FakeProxy proxy(bytes({5, 0}), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(proxy.ok());
    auto got = Get("gopher://" + c.host + "/1/",
                   through(c.scheme + "://" + proxy.address()));
    ASSERT_FALSE(got);
    EXPECT_TRUE(proxy.request() == c.want) << c.scheme << " " << c.host;
  }
}

// A proxy whose greeting goes unanswered, and one that knows nothing.
TEST(Socks, SilentProxyEndsAtTheConnectTimeout) {
  ScriptedServer proxy({"", ScriptedServer::Then::hold});
  ASSERT_TRUE(proxy.ok());
  FetchOptions options = through("socks5h://" + proxy.address());
  options.ConnectTimeout = 200ms;
  options.IdleTimeout = 10s;  // not the bound here; a safety
  auto got = Get("gopher://127.0.0.1:70/1/", options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "socks5 proxy " + proxy.address() + ": read: i/o timeout");
  EXPECT_EQ(got.error().kind(), ErrorKind::TimedOut);
}

// Past the proxy's handshake, messages name the proxy's address as the far
// end of the connection: it is where the TCP connection goes.
TEST(Socks, LaterMessagesNameTheProxysAddress) {
  Microsocks socks;
  if (!socks.ok()) GTEST_SKIP() << socks.why();
  ScriptedServer server({"partial", ScriptedServer::Then::hold});
  ASSERT_TRUE(server.ok());
  const std::string proxy = "127.0.0.1:" + std::to_string(socks.port());
  FetchOptions options = through("socks5h://" + proxy);
  options.IdleTimeout = 200ms;
  auto got = Get("gopher://" + server.address() + "/9/f", options);
  ASSERT_TRUE(got && got->Body) << (got ? "" : got.error().message());
  const std::string body = readAll(*got->Body);
  EXPECT_TRUE(std::regex_match(
      body, std::regex("partial<error: read tcp 127\\.0\\.0\\.1:[0-9]+->" +
                       proxy + ": i/o timeout>")))
      << body;
}

TEST(Socks, StoppedBeforeItStartsOpensNothing) {
  ScriptedServer proxy({""});
  ASSERT_TRUE(proxy.ok());
  std::stop_source stop;
  stop.request_stop();
  FetchOptions options = through("socks5h://" + proxy.address());
  options.Stop = stop.get_token();
  auto got = Get("gopher://127.0.0.1:70/1/", options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "operation canceled");
  EXPECT_EQ(got.error().kind(), ErrorKind::Canceled);
  EXPECT_FALSE(proxy.contacted());
}

#if GOPHER_TEST_TLS
// TLS runs end to end over the proxied connection, and the certificate is
// checked against the real server's name, not the proxy's: the proxy is at
// ::1, which the certificate does not name.
TEST(Socks, TlsOverTheProxy) {
  if (!SupportsTLS()) GTEST_SKIP() << "built without TLS";
  const auto& certs = testing_support::testCertificates();
  if (!certs.ok()) GTEST_SKIP() << certs.why;
  Microsocks socks("::1");
  if (!socks.ok()) GTEST_SKIP() << socks.why();
  setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
  const std::string proxy = "[::1]:" + std::to_string(socks.port());
  auto tls = [&](std::string cert, std::string key) {
    ScriptedServer::Script s{kMenu};
    s.certFile = std::move(cert);
    s.keyFile = std::move(key);
    return s;
  };
  for (std::string scheme : {"socks5", "socks5h"}) {
    ScriptedServer plain({kMenu});
    ScriptedServer secure(tls(certs.certFile, certs.keyFile));
    ASSERT_TRUE(plain.ok() && secure.ok());
    auto a = Get("gopher://" + plain.address() + "/1/");
    auto b = Get("gophers://localhost:" + std::to_string(secure.port()) + "/1/",
                 through(scheme + "://" + proxy));
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << scheme << ": " << b.error().message();
    EXPECT_EQ(ToText(a->Dir).value(), ToText(b->Dir).value());

    ScriptedServer wrong(tls(certs.wrongNameCert, certs.wrongNameKey));
    auto c = Get("gophers://localhost:" + std::to_string(wrong.port()) + "/1/",
                 through(scheme + "://" + proxy));
    wrong.release();
    ASSERT_FALSE(c) << scheme;
    EXPECT_TRUE(std::regex_match(
        c.error().message(),
        std::regex(
            "tls handshake with \\[::1\\]:" + std::to_string(socks.port()) +
            ": certificate verify failed: .*mismatch")))
        << c.error().message();
    EXPECT_EQ(c.error().kind(), ErrorKind::TLS);
  }
  unsetenv("SSL_CERT_FILE");
}
#endif

}  // namespace
}  // namespace gopher
