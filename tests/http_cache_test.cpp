// The gateway's cache: a crowd reading one page sends one request
// upstream, and only whole replies that ended well are kept.
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/crowd_server.h"
#include "tests/support/http_client.h"
#include "tests/support/server.h"

namespace {

using testing_support::CrowdServer;
using testing_support::HttpConnection;
using testing_support::SiteServer;

const std::string kGateway = GOPHER_HTTP_PATH;

std::vector<std::string> openTo(int port, std::vector<std::string> more = {}) {
  std::vector<std::string> flags = {"-allow", "127.0.0.0/8", "-ports",
                                    std::to_string(port)};
  flags.insert(flags.end(), more.begin(), more.end());
  return flags;
}

// Twenty readers ask for one menu at once, while its server takes its
// time: the upstream requests it takes, and whether every reader got the
// same page.
std::size_t crowdReads(std::vector<std::string> more, std::string& firstBody) {
  CrowdServer up;
  EXPECT_TRUE(up.ok()) << up.why();
  more.insert(more.end(), {"-max-fetches-per-client", "0"});
  testing_support::GatewayProgram g(kGateway, openTo(up.port(), more));
  EXPECT_TRUE(g.ok());
  const std::string path =
      "/127.0.0.1:" + std::to_string(up.port()) + "/1/delay/300/menu/20";
  std::vector<std::unique_ptr<HttpConnection>> crowd;
  for (int i = 0; i < 20; ++i) {
    crowd.push_back(std::make_unique<HttpConnection>(g.port()));
    EXPECT_TRUE(crowd.back()->get(path));
  }
  for (auto& c : crowd) {
    auto r = c->reply();
    EXPECT_TRUE(r);
    if (!r) continue;
    EXPECT_EQ(r->status, 200);
    if (firstBody.empty()) firstBody = r->body;
    EXPECT_EQ(r->body, firstBody);
  }
  // Once it is kept, later readers take it from memory too.
  auto again = testing_support::httpGet(g.port(), path);
  EXPECT_TRUE(again && again->body == firstBody);
  return up.accepted();
}

TEST(HttpCache, ACrowdReadingOnePageSendsOneRequest) {
  std::string page, uncached;
  EXPECT_EQ(crowdReads({}, page), 1u);
  EXPECT_NE(page.find("</html>"), std::string::npos);
  // Without the cache, each reader's request goes upstream.
  EXPECT_EQ(crowdReads({"-cache-mb", "0"}, uncached), 21u);
}

TEST(HttpCache, OnlyWholeRepliesThatEndedWellAreKept) {
  SiteServer s;
  ASSERT_TRUE(s.ok());
  const std::string host = "127.0.0.1\t" + std::to_string(s.port());
  s.set("/menu", {"iA menu\tx\t(NULL)\t0\r\n.\r\n"});
  s.set("/cut", {"iNo dot line\tx\t(NULL)\t0\r\n"});
  s.set("/small", {std::string(1000, 's')});
  s.set("/large", {std::string(3000, 'l')});
  s.set("/find\tkey", {"iFound\tx\t(NULL)\t0\r\n.\r\n"});
  s.set("/error", {"", testing_support::ScriptedServer::Then::reset});
  testing_support::GatewayProgram g(kGateway,
                                    openTo(s.port(), {"-cache-entry-kb", "2"}));
  ASSERT_TRUE(g.ok());
  const std::string at = "/127.0.0.1:" + std::to_string(s.port());
  struct Case {
    std::string path, selector;
    std::size_t upstream;  // requests of the selector, after two reads
  } cases[] = {
      {"/1/menu", "/menu", 1},
      {"/9/small", "/small", 1},
      // Each way of showing it is kept apart.
      {"/1/menu?raw", "/menu", 2},
      // A menu that may have been cut short, a file larger than an entry,
      // a search, and a failure go upstream each time.
      {"/1/cut", "/cut", 2},
      {"/9/large", "/large", 2},
      {"/7/find?q=key", "/find\tkey", 2},
      {"/9/error", "/error", 2},
  };
  for (const Case& c : cases) {
    for (int read = 0; read < 2; ++read) {
      auto r = testing_support::httpGet(g.port(), at + c.path);
      ASSERT_TRUE(r) << c.path;
    }
    std::size_t n = 0;
    for (const std::string& sent : s.requests()) n += sent == c.selector;
    EXPECT_EQ(n, c.upstream) << c.path;
  }
  // A kept page is the page: the same bytes and headers as the first.
  auto first = testing_support::httpGet(g.port(), at + "/9/small");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, std::string(1000, 's'));
  EXPECT_EQ(first->header("content-disposition"),
            "attachment; filename=\"small\"");
  EXPECT_NE(first->header("content-security-policy").find("sandbox"),
            std::string::npos);
}

}  // namespace
