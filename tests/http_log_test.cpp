// The gateway's access log: one line in the Combined Log Format (with the
// time taken in microseconds) for every reply, with the status, the bytes
// and the time as they happened, for replies cut off or timed out too.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "tests/support/crowd_server.h"
#include "tests/support/http_client.h"
#include "tests/support/server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CrowdServer;
using testing_support::HttpConnection;
using Clock = std::chrono::steady_clock;

const std::string kGateway = GOPHER_HTTP_PATH;

struct Line {
  std::string client, request, referer, agent;
  int status = 0;
  long long bytes = 0;  // "-" reads as 0
  long long micros = 0;
};

// The lines of a log whose request holds `needle`, each checked against
// the format as a log tool reads it.
std::vector<Line> linesFor(const std::string& log, const std::string& needle) {
  static const std::regex combined(
      R"re(^(\S+) - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\] )re"
      R"re("((?:[^"\\]|\\.)*)" (\d{3}) (\d+|-) "((?:[^"\\]|\\.)*)" )re"
      R"re("((?:[^"\\]|\\.)*)" (\d+)$)re");
  std::vector<Line> found;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string text = log.substr(at, end - at);
    at = end + 1;
    if (text.find(needle) == std::string::npos) continue;
    std::smatch m;
    if (!std::regex_match(text, m, combined)) {
      ADD_FAILURE() << "not in the format: " << text;
      continue;
    }
    found.push_back({m[1], m[2], m[5], m[6], std::stoi(m[3]),
                     m[4] == "-" ? 0 : std::stoll(m[4]), std::stoll(m[7])});
  }
  return found;
}

// Waits, bounded, for the log to hold a line for `needle`.
std::vector<Line> awaitLine(testing_support::GatewayProgram& g,
                            const std::string& needle) {
  for (int i = 0; i < 200; ++i) {
    auto lines = linesFor(g.log(), needle);
    if (!lines.empty()) return lines;
    poll(nullptr, 0, 25);
  }
  return {};
}

long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t)
      .count();
}

TEST(HttpLog, CombinedLogFormatForEveryReply) {
  CrowdServer up;
  ASSERT_TRUE(up.ok()) << up.why();
  testing_support::GatewayProgram g(
      kGateway, {"-allow", "127.0.0.0/8", "-ports", std::to_string(up.port()),
                 "-write-timeout", "300ms", "-log", "-"});
  ASSERT_TRUE(g.ok());
  const std::string at = "/127.0.0.1:" + std::to_string(up.port());
  // No -log file named "-": the log goes nowhere, so this instance speaks
  // to standard error instead.
  testing_support::GatewayProgram h(
      kGateway, {"-allow", "127.0.0.0/8", "-ports", std::to_string(up.port()),
                 "-write-timeout", "300ms"});
  ASSERT_TRUE(h.ok());

  // A whole reply, with what the browser said about itself escaped.
  {
    HttpConnection b(h.port());
    ASSERT_TRUE(b.get("/-/style.css",
                      "Referer: http://example.org/a\"b\r\n"
                      "User-Agent: test \"agent\" \xe9\r\n"));
    auto r = b.reply();
    ASSERT_TRUE(r);
    auto lines = awaitLine(h, "/-/style.css");
    ASSERT_EQ(lines.size(), 1u) << h.log();
    EXPECT_EQ(lines[0].client, "127.0.0.1");
    EXPECT_EQ(lines[0].request, "GET /-/style.css HTTP/1.1");
    EXPECT_EQ(lines[0].status, 200);
    EXPECT_EQ(lines[0].bytes, static_cast<long long>(r->body.size()));
    EXPECT_EQ(lines[0].referer, "http://example.org/a\\\"b");
    EXPECT_EQ(lines[0].agent, "test \\\"agent\\\" \\xe9");
  }
  // A drip the browser leaves after its head and some bytes: the status
  // that went out, the bytes that did, and the time it ran.
  {
    const auto began = Clock::now();
    {
      HttpConnection b(h.port());
      ASSERT_TRUE(b.get(at + "/0/drip/100000/5"));
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos || got.size() < 400) {
        pollfd p{b.fd(), POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 10000), 0);
        const ssize_t n = read(b.fd(), buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
    const long long ran = msSince(began);
    auto lines = awaitLine(h, "/0/drip/100000/5");
    ASSERT_EQ(lines.size(), 1u) << h.log();
    EXPECT_EQ(lines[0].status, 200);
    EXPECT_GT(lines[0].bytes, 0);
    EXPECT_LT(lines[0].bytes, 100000);
    EXPECT_GE(lines[0].micros / 1000, ran * 8 / 10) << ran << " ms";
  }
  // One that leaves before any byte: 499, nothing sent, and the time from
  // its request (which reached the server before `began`) to its going.
  {
    Clock::time_point began;
    {
      HttpConnection b(h.port());
      ASSERT_TRUE(b.get(at + "/0/silent"));
      for (int i = 0; i < 400 && up.silent() == 0; ++i) poll(nullptr, 0, 5);
      ASSERT_EQ(up.silent(), 1u);
      began = Clock::now();
    }
    const auto ran = std::chrono::duration_cast<std::chrono::microseconds>(
        Clock::now() - began);
    auto lines = awaitLine(h, "/0/silent");
    ASSERT_EQ(lines.size(), 1u) << h.log();
    EXPECT_EQ(lines[0].status, 499);
    EXPECT_EQ(lines[0].bytes, 0);
    EXPECT_GE(lines[0].micros, ran.count());
  }
  // A browser that reads nothing of a file is cut off by the write
  // time-out, whether the gateway's last write waits or its bytes wait in
  // the socket's queue: logged, with the bytes that left before and the
  // time until the cut.
  {
    HttpConnection b(h.port());
    const int small = 4096;
    setsockopt(b.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(b.get(at + "/9/file/1048576"));
    auto lines = awaitLine(h, "/9/file/1048576");
    ASSERT_EQ(lines.size(), 1u) << h.log();
    EXPECT_TRUE(b.closedByPeer(10s));
    EXPECT_EQ(lines[0].status, 200);
    EXPECT_LT(lines[0].bytes, 1048576);
    EXPECT_GE(lines[0].micros, 300000);
  }
  // With -log -, no line anywhere.
  EXPECT_TRUE(testing_support::httpGet(g.port(), "/"));
  EXPECT_EQ(g.stop().find("\"GET / HTTP"), std::string::npos);
}

}  // namespace
