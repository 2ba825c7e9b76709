// A stop requested from another thread ends a fetch wherever it waits: in
// the name lookup, the connect, the TLS handshake, the reply and between
// two reads of a Body.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stop_token>
#include <thread>

#include "gopher/gopher.h"
#include "support/process.h"
#include "support/server.h"

namespace gopher {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::ScriptedServer;

// Wide enough for a loaded machine; a stop that is not noticed waits for
// the safety time-outs below, seconds away.
constexpr auto kPrompt = 500ms;
constexpr auto kSafety = std::chrono::seconds(10);

struct Stopped {
  std::string message;      // the fetch's error, or "ok"
  Clock::duration after{};  // from the stop request to the fetch's return
};

// Runs `fetch` on this thread while another thread requests the stop as
// soon as `ready` returns (it must return within a bounded time).
Stopped stopDuring(const std::function<std::string(std::stop_token)>& fetch,
                   const std::function<void()>& ready) {
  std::stop_source stop;
  Clock::time_point requested;
  std::thread stopper([&] {
    ready();
    requested = Clock::now();
    stop.request_stop();
  });
  const std::string message = fetch(stop.get_token());
  const Clock::time_point ended = Clock::now();
  stopper.join();
  return {message, ended - requested};
}

// The message, marked when the kind is not Canceled's.
std::string messageOf(const Error& e) {
  return (e.kind() == ErrorKind::Canceled ? "" : "(not Canceled) ") +
         e.message();
}

std::string messageOf(const Result<Directory>& got) {
  return got ? "ok" : messageOf(got.error());
}

// "message|milliseconds", to come back from a child process.
std::string encode(const Stopped& s) {
  return s.message + "|" +
         std::to_string(
             std::chrono::duration_cast<std::chrono::milliseconds>(s.after)
                 .count());
}

Stopped decode(const std::string& text) {
  const std::size_t bar = text.rfind('|');
  if (bar == std::string::npos) return {text, {}};
  return {text.substr(0, bar),
          std::chrono::milliseconds(std::stoll(text.substr(bar + 1)))};
}

void expectPromptCancel(const Stopped& got, const std::string& what) {
  EXPECT_EQ(got.message, "operation canceled") << what;
  EXPECT_LT(got.after, kPrompt)
      << what << ": "
      << std::chrono::duration_cast<std::chrono::milliseconds>(got.after)
             .count()
      << " ms";
}

// A silent server's reply: the stop comes once the request has arrived.
TEST(Cancel, SilentServersReply) {
  ScriptedServer server({"", ScriptedServer::Then::hold});
  ASSERT_TRUE(server.ok());
  const Stopped got = stopDuring(
      [&](std::stop_token token) {
        FetchOptions options;
        options.Stop = token;
        options.IdleTimeout = kSafety;
        Item item{DIRECTORY, "", "/", "127.0.0.1", server.port(), {}};
        return messageOf(FetchDirectory(item, options));
      },
      [&] { server.request(); });
  expectPromptCancel(got, "menu");
}

// Between two reads of a Body, and every read after it.
TEST(Cancel, BetweenTwoBodyReads) {
  ScriptedServer server({"first", ScriptedServer::Then::hold});
  ASSERT_TRUE(server.ok());
  FetchOptions options;
  std::stop_source stop;
  options.Stop = stop.get_token();
  options.IdleTimeout = kSafety;
  auto got = Get("gopher://" + server.address() + "/9/f", options);
  ASSERT_TRUE(got && got->Body) << (got ? "no body" : got.error().message());
  std::string first;
  char buf[64];
  while (first.size() < 5) {
    auto n = got->Body->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    first.append(buf, *n);
  }
  EXPECT_EQ(first, "first");

  Clock::time_point requested;
  std::thread stopper([&] {
    requested = Clock::now();
    stop.request_stop();
  });
  auto second = got->Body->Read(buf, sizeof buf);
  const Clock::time_point ended = Clock::now();
  stopper.join();
  ASSERT_FALSE(second);
  expectPromptCancel({messageOf(second.error()), ended - requested}, "body");
  auto third = got->Body->Read(buf, sizeof buf);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "operation canceled");
  EXPECT_EQ(second.error().kind(), ErrorKind::Canceled);
  EXPECT_EQ(third.error().kind(), ErrorKind::Canceled);
}

// Runs a command inside the namespace; empty when it succeeded.
std::string run(const std::vector<std::string>& args) {
  auto done = testing_support::runProgram("/sbin/ip", "ip", args);
  if (done.status == 0) return "";
  return "ip " + args[0] + " " + args[1] + ": " + done.err;
}

// In a network namespace of our own: 10.99.0.2 sits on a link where a
// permanent neighbour entry sends its frames to a MAC nobody owns, so a
// connect to it is never answered. Gives why it could not be made, marked
// as inLoopbackNamespace expects.
std::string makeBlackHole() {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "veth-a", "type", "veth", "peer", "name", "veth-b"},
           {"addr", "add", "10.99.0.1/24", "dev", "veth-a"},
           {"link", "set", "veth-a", "up"},
           {"link", "set", "veth-b", "up"},
           {"neigh", "add", "10.99.0.2", "lladdr", "02:00:00:00:00:99", "dev",
            "veth-a", "nud", "permanent"}})
    if (std::string failed = run(args); !failed.empty()) return "\x01" + failed;
  return "";
}

// Waits, a bounded time, until a connect to 10.99.0.2:70 has sent its SYN.
// Nothing announces that, so the socket table is looked at now and then.
void awaitSynSent() {
  const auto until = Clock::now() + kSafety;
  while (Clock::now() < until) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line))
      if (line.find(" 0200630A:0046 02 ") != std::string::npos) return;
    std::this_thread::sleep_for(1ms);
  }
}

TEST(Cancel, ConnectToABlackHole) {
  std::string why;
  auto got = testing_support::inLoopbackNamespace(
      [] {
        if (std::string failed = makeBlackHole(); !failed.empty())
          return failed;
        return encode(stopDuring(
            [](std::stop_token token) {
              FetchOptions options;
              options.Stop = token;
              options.ConnectTimeout = kSafety;
              Item item{DIRECTORY, "", "/", "10.99.0.2", 70, {}};
              return messageOf(FetchDirectory(item, options));
            },
            awaitSynSent));
      },
      why);
  if (!got) GTEST_SKIP() << "no black hole here: " << why;
  expectPromptCancel(decode(*got), "connect");
}

// Puts `text` over `path` for this process (already in a mount namespace of
// its own); gives why not.
std::string mountOver(const std::string& path, const std::string& text) {
  char name[] = "/tmp/gopher-cancel-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return "mkstemp failed";
  const bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  const bool mounted =
      written && mount(name, path.c_str(), nullptr, MS_BIND, nullptr) == 0;
  unlink(name);
  return mounted ? "" : "bind-mounting " + path;
}

// A name server on loopback that takes queries and never answers: the
// lookup of a name outside /etc/hosts waits for it, and the stop comes once
// its first query is in.
TEST(Cancel, NameLookup) {
  std::string why;
  auto got = testing_support::inLoopbackNamespace(
      [] {
        const int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(53);
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(dns, reinterpret_cast<sockaddr*>(&in), sizeof in) < 0)
          return std::string("\x01no port 53 on loopback");
        if (std::string failed = mountOver(
                "/etc/resolv.conf",
                "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n");
            !failed.empty())
          return "\x01" + failed;
        const Stopped stopped = stopDuring(
            [](std::stop_token token) {
              FetchOptions options;
              options.Stop = token;
              Item item{DIRECTORY, "", "/", "slow.test", 70, {}};
              return messageOf(FetchDirectory(item, options));
            },
            [dns] {
              pollfd p{dns, POLLIN, 0};
              poll(&p, 1, static_cast<int>(kSafety / 1ms));
            });
        close(dns);
        // The lookup's thread is still waiting for its answer; it goes
        // with this process.
        return encode(stopped);
      },
      why, "127.0.0.1 localhost\n");
  if (!got) GTEST_SKIP() << "no silent name server here: " << why;
  expectPromptCancel(decode(*got), "lookup");
}

#if GOPHER_TEST_TLS
// A server that accepts and reads the client's hello but never answers:
// the stop comes once the hello is in.
TEST(Cancel, TlsHandshake) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&in), len), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&in), &len);
  int conn = -1;
  const Stopped got = stopDuring(
      [&](std::stop_token token) {
        FetchOptions options;
        options.Stop = token;
        options.ConnectTimeout = kSafety;
        auto r = Get(
            "gophers://127.0.0.1:" + std::to_string(ntohs(in.sin_port)) + "/1/",
            options);
        return r ? std::string("ok") : messageOf(r.error());
      },
      [&] {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(kSafety / 1ms)) <= 0) return;
        conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        pollfd hello{conn, POLLIN, 0};
        poll(&hello, 1, static_cast<int>(kSafety / 1ms));
      });
  if (conn >= 0) close(conn);
  close(listener);
  expectPromptCancel(got, "tls handshake");
}
#endif

}  // namespace
}  // namespace gopher
