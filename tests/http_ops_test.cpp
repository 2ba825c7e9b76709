// What an operator runs the gateway with: the health and metrics
// endpoints on an address of their own, and SIGHUP reopening the log, as
// logrotate expects.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/server.h"

namespace {

const std::string kGateway = GOPHER_HTTP_PATH;

// A file that does not exist yet reads as an empty string, since an unopened stream gives nothing,
// so the polling below takes it for "not there yet".
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits, bounded, for `done` to hold.
template <class F>
bool await(F done) {
  // At most 400 sleeps of 10 ms, some four seconds; poll() without descriptors is only a pause.
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    poll(nullptr, 0, 10);
  }
  // One last look, for what came true during the final pause.
  return done();
}

TEST(HttpOps, HealthAndMetricsOnTheirOwnAddress) {
  // The fetch below must find nobody listening here: that makes the 502 and the "refused" count.
  const int closed = testing_support::freeLoopbackPort();
  const int metricsPort = testing_support::freeLoopbackPort();
  testing_support::GatewayProgram g(
      kGateway, {"-allow", "127.0.0.0/8", "-ports", std::to_string(closed),
                 "-metrics", "127.0.0.1:" + std::to_string(metricsPort)});
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(testing_support::awaitListener(metricsPort));
  auto page = testing_support::httpGet(g.port(), "/");
  ASSERT_TRUE(page);
  auto refused = testing_support::httpGet(
      g.port(), "/127.0.0.1:" + std::to_string(closed) + "/1/");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 502);
  // The browsers' address serves no metrics.
  auto there = testing_support::httpGet(g.port(), "/-/metrics");
  ASSERT_TRUE(there);
  EXPECT_EQ(there->body.find("gopher_http_"), std::string::npos);

  auto health = testing_support::httpGet(metricsPort, "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");
  auto m = testing_support::httpGet(metricsPort, "/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->header("content-type"),
            "text/plain; version=0.0.4; charset=utf-8");
  // The counts hold just what went out on the browsers' address: "/" is the single 200, so the 200
  // from /health is not among them, nor are its three bytes in the sum of sent bytes.
  for (const std::string& line : std::vector<std::string>{
           "# TYPE gopher_http_replies_total counter\n",
           "gopher_http_replies_total{status=\"200\"} 1\n",
           "gopher_http_replies_total{status=\"502\"} 1\n",
           "gopher_http_upstream_errors_total{kind=\"refused\"} 1\n",
           "gopher_http_fetches_in_flight 0\n",
           "gopher_http_fetches_waiting 0\n",
           "# TYPE gopher_http_connections gauge\n",
           "gopher_http_sent_bytes_total " +
               std::to_string(page->body.size() + refused->body.size() +
                              there->body.size()) +
               "\n"})
    EXPECT_NE(m->body.find(line), std::string::npos) << line << m->body;
  auto other = testing_support::httpGet(metricsPort, "/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST(HttpOps, HangUpReopensTheLog) {
  // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the
  // X's.
  char dir[] = "/tmp/gopher-http-rotate-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/access.log";
  testing_support::GatewayProgram g(kGateway, {"-log", log});
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(testing_support::httpGet(g.port(), "/-/style.css"));
  // The first line must be on disk before the signal, or it could land in the new file and fail
  // the check on it.
  ASSERT_TRUE(
      await([&] { return slurp(log).find("style.css") != std::string::npos; }));
  // logrotate moves the file away, then says so.
  ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
  ASSERT_EQ(kill(g.pid(), SIGHUP), 0);
  // The old name existing again shows that the signal was acted on; a request sent sooner might
  // still be logged in the moved file.
  ASSERT_TRUE(await([&] { return access(log.c_str(), F_OK) == 0; }));
  ASSERT_TRUE(testing_support::httpGet(g.port(), "/"));
  EXPECT_TRUE(await([&] {
    return slurp(log).find("\"GET / ") != std::string::npos;
  })) << slurp(log);
  EXPECT_EQ(slurp(log).find("style.css"), std::string::npos);
  EXPECT_EQ(slurp(log + ".1").find("\"GET / "), std::string::npos);
  EXPECT_EQ(g.stop().find("Sanitizer"), std::string::npos);
  // rmdir takes only an empty directory, so both logs go first.
  unlink(log.c_str());
  unlink((log + ".1").c_str());
  rmdir(dir);
}

}  // namespace
