/*
 * Checks dialling and the resulting link over real loopback sockets: exact error texts and kinds,
 * the addresses of both ends, socket options and a write after shutdown. Scripted servers play the
 * far end. Tests that depend on name resolution run their body in a child process with a network
 * namespace of its own, get the result back as a string, and skip when no such namespace can be
 * made.
 */
#include "gopher/net/tcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <regex>

#include "support/dial.h"
#include "support/server.h"

namespace gopher::detail {
namespace {

using testing_support::ScriptedServer;

using testing_support::dial;

TEST(Dial, AddressRefusals) {
  // The messages show host and port joined by a colon, so "[a]:1" with port 70 reads "[a]:1:70"
  // and has one colon too many. 65536 is one past the largest port. Only the last row reaches the
  // network, and it relies on nothing listening on port 1.
  struct Case {
    std::string_view host;
    std::int64_t port;
    std::string_view want;
    ErrorKind kind = ErrorKind::Invalid;
  } cases[] = {
      {"127.0.0.1", 65536, "dial tcp: address 65536: invalid port"},
      {"127.0.0.1", -1, "dial tcp: address -1: invalid port"},
      {"[", 70, "dial tcp: address [:70: missing ']' in address"},
      {"a[b", 70, "dial tcp: address a[b:70: unexpected '[' in address"},
      {"a]", 70, "dial tcp: address a]:70: unexpected ']' in address"},
      {"[a]]", 70, "dial tcp: address [a]]:70: missing port in address"},
      {"[a]:1", 70, "dial tcp: address [a]:1:70: too many colons in address"},
      {"127.0.0.1", 1, "dial tcp 127.0.0.1:1: connect: connection refused",
       ErrorKind::Refused},
  };
  for (const Case& c : cases) {
    auto got = dial(c.host, c.port);
    ASSERT_FALSE(got) << c.host;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(got.error().kind(), c.kind) << c.want;
  }
}

// An IPv6 literal connects with or without its brackets, and messages write
// it in brackets once.
TEST(Dial, IPv6LiteralInBracketsOrNot) {
  for (std::string_view host : {"::1", "[::1]"}) {
    // A fresh server for each spelling, since a ScriptedServer accepts only one connection.
    ScriptedServer server({"hi"}, AF_INET6);
    if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback: " << server.why();
    auto conn = dial(host, server.port());
    ASSERT_TRUE(conn) << host << ": " << conn.error().message();
    EXPECT_EQ((*conn)->link().remoteAddress(), server.address());
  }
  auto refused = dial("[::1]", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "dial tcp [::1]:1: connect: connection refused");
  EXPECT_EQ(refused.error().kind(), ErrorKind::Refused);
  EXPECT_EQ(refused.error().osError(), ECONNREFUSED);
  EXPECT_EQ(refused.error().code(), std::errc::connection_refused);
}

TEST(Dial, ConnectionIsCloseOnExecAndKnowsBothEnds) {
  ScriptedServer server({"hi"});
  ASSERT_TRUE(server.ok());
  auto conn = dial("127.0.0.1", server.port(), "sel");
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_NE(fcntl((*conn)->link().fd(), F_GETFD) & FD_CLOEXEC, 0);
  // Starts at 0, so a getsockopt that fails also fails the check below.
  int keepAlive = 0;
  socklen_t len = sizeof keepAlive;
  getsockopt((*conn)->link().fd(), SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &len);
  EXPECT_EQ(keepAlive, 1);
  EXPECT_EQ((*conn)->link().remoteAddress(), server.address());
  // request() waits until the server has read the line, so the server has accepted the connection
  // before peer() is asked.
  EXPECT_EQ(server.request(), "sel\r\n");
  EXPECT_EQ((*conn)->link().localAddress(), server.peer());
}

TEST(Link, WriteAfterShutdownIsBrokenPipeNotASignal) {
  // `hold` keeps the server's end open, so the broken pipe can come only from the shutdown on this
  // side.
  ScriptedServer server({"", ScriptedServer::Then::hold});
  ASSERT_TRUE(server.ok());
  auto conn = dial("127.0.0.1", server.port());
  ASSERT_TRUE(conn) << conn.error().message();
  Link& link = (*conn)->link();
  // Writing after SHUT_WR gives EPIPE and, unless the write suppresses it, a SIGPIPE whose default
  // action would kill the test program.
  shutdown(link.fd(), SHUT_WR);
  Error err(ErrorKind::IO, std::string());
  ASSERT_EQ(link.write("late", err).status, Io::failed);
  EXPECT_EQ(err.message(), "write tcp " + link.localAddress() + "->" +
                               server.address() + ": broken pipe");
  EXPECT_EQ(err.kind(), ErrorKind::IO);
  EXPECT_EQ(err.osError(), EPIPE);
}

TEST(Dial, UnknownNameInALoopbackOnlyNamespace) {
  std::string why;
  // The body runs in another process, so it hands back the kind's number and the message as text,
  // and the checks are made out here.
  auto got = testing_support::inLoopbackNamespace(
      [] {
        auto conn = dial("no-such-host.invalid", 70);
        return conn ? std::string("connected")
                    : std::to_string(int(conn.error().kind())) + " " +
                          conn.error().message();
      },
      why);
  if (!got) GTEST_SKIP() << "no network namespace here: " << why;
  // Either kind is accepted, and any reason after the name, because the resolver's answer without
  // a network can differ between machines.
  EXPECT_TRUE(std::regex_match(
      *got, std::regex("(" + std::to_string(int(ErrorKind::NotFound)) + "|" +
                       std::to_string(int(ErrorKind::Lookup)) +
                       ") dial tcp: lookup no-such-host\\.invalid: .+")))
      << *got;
}

// A name with an IPv6 and an IPv4 address, whose first family refuses: the
// other family is tried at once and wins; when both refuse, the first
// family's error is the one reported.
TEST(Dial, BothFamiliesOfAName) {
  std::string why;
  auto got = testing_support::inLoopbackNamespace(
      [] {
        ScriptedServer v4({"hi"});
        // This text has no bars, so the pattern below fails to match and the reason is printed.
        if (!v4.ok()) return "no server: " + v4.why();
        const std::string port = std::to_string(v4.port());
        auto conn = dial("dual.test", v4.port());
        std::string out =
            conn ? (*conn)->link().remoteAddress() : conn.error().message();
        // Nothing listens on port 1 in a namespace of our own.
        auto none = dial("dual.test", 1);
        return out + "|" + (none ? "connected" : none.error().message()) + "|" +
               port;
      },
      why, "::1 dual.test\n127.0.0.1 dual.test\n");
  if (!got) GTEST_SKIP() << "no network or mount namespace here: " << why;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*got, m, std::regex("(.*)\\|(.*)\\|([0-9]+)")))
      << *got;
  EXPECT_EQ(m[1].str(), "127.0.0.1:" + m[3].str());
  EXPECT_EQ(m[2].str(), "dial tcp [::1]:1: connect: connection refused");
}

}  // namespace
}  // namespace gopher::detail
