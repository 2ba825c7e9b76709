// The gateway end to end: gopher-http before a scripted gopher site on
// loopback, spoken to over raw HTTP. What a page holds, which headers go
// out, and how limits and failures answer.
#include <gopher/gopher.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/server.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing_support::HttpConnection;
using testing_support::HttpReply;
using testing_support::SiteServer;

const std::string kGateway = GOPHER_HTTP_PATH;

class Gateway : public testing_support::GatewayProgram {
 public:
  explicit Gateway(std::vector<std::string> flags)
      : GatewayProgram(kGateway, std::move(flags)) {}
  ~Gateway() {
    const std::string log = stop();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
  }
};

std::string site(const SiteServer& s) {
  return "/127.0.0.1:" + std::to_string(s.port());
}

std::vector<std::string> openTo(const SiteServer& s) {
  return {"-allow", "127.0.0.0/8", "-ports", std::to_string(s.port())};
}

// The headers every page and file carries, whatever the server sent.
void expectGuarded(const HttpReply& r) {
  EXPECT_NE(r.header("content-security-policy").find("default-src 'none'"),
            std::string::npos)
      << r.head;
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << r.head;
  EXPECT_EQ(r.count("set-cookie"), 0u) << r.head;
  EXPECT_EQ(r.count("refresh"), 0u) << r.head;
}

TEST(HttpGateway, RepliesByItemType) {
  SiteServer s;
  ASSERT_TRUE(s.ok());
  const std::string host = "127.0.0.1\t" + std::to_string(s.port());
  s.set("/menu", {"iWelcome\tfake\t(NULL)\t0\r\n"
                  "0Read me\t/readme\t" +
                  host +
                  "\r\n"
                  "7Find\t/find\t" +
                  host + "\r\n.\r\n"});
  s.set("/latin1", {"caf\xe9 cr\xe8me\n"});
  s.set("/page", {"<html><script>document.title='ran'</script></html>"});
  s.set("/image", {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s});
  s.set("/blob", {"MZ\x90\0\x03\0\0\0\x04\0\0\0\xff\xff"s});
  s.set("/find\tkey words", {"0Hit\t/hit\t" + host + "\r\n.\r\n"});
  // The longest line a menu may hold, a NUL, and a host that is no name.
  s.set("/odd",
        {"i" + std::string(65500, '<') + "\tx\t(NULL)\t0\r\n" +
         "iA\0B\tx\t(NULL)\t0\r\n"s + "1Odd\t/x\t\xff\xfe.test\t70\r\n.\r\n"});
  Gateway g(openTo(s));
  ASSERT_TRUE(g.ok());

  struct Case {
    std::string path;
    std::string type, policy;
    std::vector<std::string> contains;
    std::string disposition = {};
  } cases[] = {
      {"/1/menu",
       "text/html; charset=utf-8",
       "style-src 'self'",
       {"<span class=t>   </span> Welcome\n",
        "<a href=\"" + site(s) + "/0/readme\">Read me</a>",
        "<form class=s action=\"" + site(s) + "/7/find\" method=get>",
        "<a href=\"" + site(s) + "/7/find?d=Find\">Find</a>"}},
      {"/0/latin1",
       "text/plain; charset=utf-8",
       "sandbox",
       {"caf\xc3\xa9 cr\xc3\xa8me\n"}},
      {"/h/page", "text/html", "sandbox", {"<script>"}},
      {"/I/image",
       "image/png",
       "sandbox",
       {"\x89PNG"},
       "inline; filename=\"image\""},
      {"/9/blob",
       "application/octet-stream",
       "sandbox",
       {"MZ"},
       "attachment; filename=\"blob\""},
      {"/7/find?q=key+words",
       "text/html; charset=utf-8",
       "style-src 'self'",
       {"<a href=\"" + site(s) + "/0/hit\">Hit</a>"}},
      // A search's page is named by the description its menu's link
      // gives, or by its selector when a typed URI gives none.
      {"/7/find",
       "text/html; charset=utf-8",
       "style-src 'self'",
       {"<input name=q", "<title>/find</title>", "<h1>/find</h1>"}},
      {"/7/find?d=Find+%C3%A9t%C3%A9+%3Cb%3E",
       "text/html; charset=utf-8",
       "style-src 'self'",
       {"<h1>Find \xc3\xa9t\xc3\xa9 &lt;b&gt;</h1>",
        "<form class=s action=\"" + site(s) + "/7/find\" method=get>"}},
      // A search URI with its terms runs it; a form's terms replace them.
      {"/7/find%09key%20words",
       "text/html; charset=utf-8",
       "style-src 'self'",
       {"<a href=\"" + site(s) + "/0/hit\">Hit</a>"}},
      {"/7/find%09other?q=key+words",
       "text/html; charset=utf-8",
       "style-src 'self'",
       {"<a href=\"" + site(s) + "/0/hit\">Hit</a>"}},
      {"/1/odd",
       "text/html; charset=utf-8",
       "style-src 'self'",
       {"&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;",
        "A\xef\xbf\xbd"
        "B",
        "<a href=\"/%FF%FE.test/1/x\">Odd</a>"}},
  };
  for (const Case& c : cases) {
    auto r = testing_support::httpGet(g.port(), site(s) + c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->header("content-type"), c.type) << c.path;
    EXPECT_NE(r->header("content-security-policy").find(c.policy),
              std::string::npos)
        << c.path << "\n"
        << r->head;
    expectGuarded(*r);
    EXPECT_EQ(r->header("content-disposition"), c.disposition) << c.path;
    for (const std::string& want : c.contains)
      EXPECT_NE(r->body.find(want), std::string::npos)
          << c.path << " lacks " << want << "\n"
          << r->body;
  }
  // Each search went out as the selector, a TAB and the terms, exactly.
  EXPECT_TRUE(s.awaitRequest("/find\tkey words"));
  for (const std::string& sent : s.requests())
    if (sent.rfind("/find", 0) == 0) {
      EXPECT_EQ(sent, "/find\tkey words");
    }
}

TEST(HttpGateway, HostileMenuRunsNothingAndSplitsNothing) {
  SiteServer s;
  ASSERT_TRUE(s.ok());
  const std::string host = "127.0.0.1\t" + std::to_string(s.port());
  s.set(
      "/evil",
      {"i<script>document.title='ran'</script>\tx\t(NULL)\t0\r\n"
       "1\"><img src=x onerror=alert(1)>\t/\"><img src=x onerror=alert(1)>\t" +
       host +
       "\r\n"
       "hClick\tURL:javascript:alert(1)\t" +
       host +
       "\r\n"
       "hData\tURL:data:text/html,<script>alert(1)</script>\t" +
       host +
       "\r\n"
       "hWeb\tURL:https://example.org/\"onmouseover=\"alert(1)\t" +
       host +
       "\r\n"
       "0CR\r in the middle\t/a\rb\t" +
       host +
       "\r\n"
       "1Host\t/x\t127.0.0.1\r\nSet-Cookie: a=b\t70\r\n"
       "8<b>bbs</b>\t\tbbs\"><script>\t23\r\n.\r\n"});
  Gateway g(openTo(s));
  ASSERT_TRUE(g.ok());
  auto r = testing_support::httpGet(g.port(), site(s) + "/1/evil");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  expectGuarded(*r);
  for (const char* never : {"<script", "<img", "<b>", "href=\"javascript",
                            "href=\"data", "\"onmouseover", "\r"})
    EXPECT_EQ(r->body.find(never), std::string::npos) << never << "\n"
                                                      << r->body;
  EXPECT_NE(
      r->body.find("&lt;script&gt;document.title=&#39;ran&#39;&lt;/script&gt;"),
      std::string::npos);
  EXPECT_NE(
      r->body.find("href=\"https://example.org/%22onmouseover=%22alert(1)\""),
      std::string::npos)
      << r->body;
  EXPECT_NE(r->body.find("<span class=u>javascript:alert(1)</span>"),
            std::string::npos);
}

TEST(HttpGateway, FieldsThatCouldReachAHeaderAreChecked) {
  SiteServer s;
  ASSERT_TRUE(s.ok());
  s.set("/\"evil\".bin",
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d"});
  Gateway g(openTo(s));
  ASSERT_TRUE(g.ok());
  struct Case {
    std::string target;
    int status;
    std::string header, value;  // a header the reply must carry, exactly
  } cases[] = {
      // CR LF in a selector: refused before any connection.
      {site(s) + "/9/x%0D%0ASet-Cookie:%20a=b", 400, "", ""},
      {site(s) + "/1/x%0ASet-Cookie:%20a=b", 400, "", ""},
      // In a file name: only safe bytes go into Content-Disposition.
      {site(s) + "/9/%22evil%22.bin", 200, "content-disposition",
       "attachment; filename=\"_evil_.bin\"; filename*=UTF-8''%22evil%22.bin"},
      // In the address box: the redirect is percent-encoded.
      {"/-/go?uri=gopher://h/1/a%250D%250ASet-Cookie:x", 303, "location",
       "/h/1/a%0D%0ASet-Cookie:x"},
      {"/-/go?uri=gopher://h%0D%0ASet-Cookie:x/1/", 400, "", ""},
  };
  for (const Case& c : cases) {
    auto r = testing_support::httpGet(g.port(), c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target << "\n" << r->body;
    EXPECT_EQ(r->count("set-cookie"), 0u) << r->head;
    EXPECT_EQ(r->head.find("\r\nSet-Cookie"), std::string::npos) << r->head;
    if (!c.header.empty()) {
      EXPECT_EQ(r->header(c.header), c.value) << r->head;
    }
  }
  for (const std::string& sent : s.requests())
    EXPECT_EQ(sent.find_first_of("\r\n"), std::string::npos) << sent;
}

TEST(HttpGateway, FailuresAnswerWithTheirStatus) {
  SiteServer s;
  ASSERT_TRUE(s.ok());
  s.set("/silent", {"", testing_support::ScriptedServer::Then::hold});
  // Cut by the idle time-out rather than a reset, whose arrival may throw
  // away the line before the gateway reads it.
  s.set("/cut", {"iFirst line\tx\t(NULL)\t0\r\n",
                 testing_support::ScriptedServer::Then::hold});
  const int closedPort = testing_support::freeLoopbackPort();
  auto flags = openTo(s);
  flags.back() += "," + std::to_string(closedPort);
  flags.insert(flags.end(), {"-idle-timeout", "300ms"});
  Gateway g(flags);
  ASSERT_TRUE(g.ok());
  struct Case {
    std::string target;
    int status;
    std::string message;  // in the page
  } cases[] = {
      {"/127.0.0.1:" + std::to_string(closedPort) + "/1/", 502,
       "connection refused"},
      {site(s) + "/1/silent", 504, "i/o timeout"},
      {site(s) + "/0/silent", 504, "i/o timeout"},
      {"/-/nothing", 400, "no item has this path"},
      {"/127.0.0.1:99999/1/", 400, "out of range"},
      {"/127.0.0.1:70000000000000000000/1/", 400, ""},
  };
  for (const Case& c : cases) {
    auto r = testing_support::httpGet(g.port(), c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target << "\n" << r->body;
    EXPECT_EQ(r->header("content-type"), "text/html; charset=utf-8");
    expectGuarded(*r);
    EXPECT_NE(r->body.find(c.message), std::string::npos) << c.target << "\n"
                                                          << r->body;
  }
  // A menu cut short after its first item keeps the item and says why.
  auto r = testing_support::httpGet(g.port(), site(s) + "/1/cut");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("First line"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("The menu was cut short"), std::string::npos)
      << r->body;
}

TEST(HttpGateway, SearchTermsThatWouldBreakTheRequestAre400) {
  SiteServer s;
  ASSERT_TRUE(s.ok());
  Gateway g(openTo(s));
  ASSERT_TRUE(g.ok());
  for (const char* terms : {"a%00b", "a%0D%0Ab", "a%0Ab", "a%09b", "a%FFb"}) {
    auto r = testing_support::httpGet(g.port(), site(s) + "/7/find?q=" + terms);
    ASSERT_TRUE(r) << terms;
    EXPECT_EQ(r->status, 400) << terms;
  }
  EXPECT_TRUE(s.requests().empty());
}

// Items whose selector is one byte long ("/", the root of many servers)
// link, once the library writes URIs for them.
TEST(HttpGateway, OneByteSelectorsLink) {
  gopher::Item probe;
  probe.Type = gopher::DIRECTORY;
  probe.Selector = "/";
  probe.Host = "h";
  if (!gopher::ToURI(probe))
    GTEST_SKIP() << "the library writes no URI for a one-byte selector yet";
  SiteServer s;
  ASSERT_TRUE(s.ok());
  const std::string host = "127.0.0.1\t" + std::to_string(s.port());
  s.set("/menu", {"1Root\t/\t" + host + "\r\n0X\tx\t" + host + "\r\n.\r\n"});
  s.set("/", {"iThe root\tx\t(NULL)\t0\r\n.\r\n"});
  s.set("x", {"the file x"});
  Gateway g(openTo(s));
  ASSERT_TRUE(g.ok());
  auto menu = testing_support::httpGet(g.port(), site(s) + "/1/menu");
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->body.find("no path names it"), std::string::npos)
      << menu->body;
  for (const auto& [path, want] :
       std::vector<std::pair<std::string, std::string>>{
           {site(s) + "/1/", "The root"}, {site(s) + "/0x", "the file x"}}) {
    EXPECT_NE(menu->body.find("<a href=\"" + path + "\">"), std::string::npos)
        << path << "\n"
        << menu->body;
    auto r = testing_support::httpGet(g.port(), path);
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find(want), std::string::npos) << path << "\n" << r->body;
  }
}

TEST(HttpGateway, TextFilesInThePageAndRawViews) {
  SiteServer s;
  ASSERT_TRUE(s.ok());
  const std::string host = "127.0.0.1\t" + std::to_string(s.port());
  const std::string menu =
      "iWelcome\tfake\t(NULL)\t0\r\n0Notes\t/dir/notes.txt\t" + host + "\r\n";
  s.set("/dir", {menu + ".\r\n"});
  s.set("/dir/notes.txt", {"a <b> & caf\xe9\n"});
  Gateway g(openTo(s));
  ASSERT_TRUE(g.ok());
  const std::string html =
      "Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\n";
  const std::string notes = site(s) + "/0/dir/notes.txt";
  struct Case {
    std::string path, accept, type;
    std::vector<std::string> contains;
    std::string body = {};  // the whole body, when it is the bytes
  } cases[] = {
      // A browser that asks for HTML gets the gateway's page around it.
      {notes,
       html,
       "text/html; charset=utf-8",
       {"value=\"gopher://127.0.0.1:" + std::to_string(s.port()) +
            "/0/dir/notes.txt\"",
        "<a href=\"" + site(s) + "/1/dir\">Up a menu</a>",
        "<a href=\"" + notes + "?raw\">Raw</a>",
        "<pre class=text>a &lt;b&gt; &amp; caf\xc3\xa9\n</pre>"}},
      // Others, and a raw link, the text alone.
      {notes, "", "text/plain; charset=utf-8", {}, "a <b> & caf\xc3\xa9\n"},
      {notes + "?raw",
       html,
       "text/plain; charset=utf-8",
       {},
       "a <b> & caf\xc3\xa9\n"},
      // A menu's page links its raw lines, which are the server's own.
      {site(s) + "/1/dir",
       html,
       "text/html; charset=utf-8",
       {"<a href=\"" + site(s) + "/1/dir?raw\">Raw</a>",
        "<a href=\"" + site(s) + "/1\">Up a menu</a>"}},
      {site(s) + "/1/dir?raw", html, "text/plain; charset=utf-8", {}, menu},
  };
  for (const Case& c : cases) {
    auto r = testing_support::httpGet(g.port(), c.path, c.accept);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->header("content-type"), c.type) << c.path;
    expectGuarded(*r);
    for (const std::string& want : c.contains)
      EXPECT_NE(r->body.find(want), std::string::npos)
          << c.path << " lacks " << want << "\n"
          << r->body;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << c.path;
    }
  }
  auto r = testing_support::httpGet(g.port(), notes, html);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("vary"), "Accept");
}

TEST(HttpGateway, MenusDegradeRatherThanFail) {
  SiteServer s;
  ASSERT_TRUE(s.ok());
  const std::string host = "127.0.0.1\t" + std::to_string(s.port());
  const std::string tooLong = "i" + std::string(70000, 'x') + "\r\n";
  s.set("/long", {"iFirst\tx\t(NULL)\t0\r\n0Second\t/s\t" + host + "\r\n" +
                  tooLong + "iAfter\tx\t(NULL)\t0\r\n.\r\n"});
  s.set("/longfirst", {tooLong + ".\r\n"});
  s.set("/text", {"Hello <world>,\nthis is no menu.\n\tindented\n7 bad "
                  "port\t/x\th\tno\n"});
  s.set("/mixed", {"0Real\t/r\t" + host + "\r\nHello there\r\n.\r\n"});
  s.set("/sloppy", {"iA gophermap without TABs\r\n3Not here either\r\n.\r\n"});
  Gateway g(openTo(s));
  ASSERT_TRUE(g.ok());
  const std::string cut =
      "<p class=e>The rest of the menu was cut: a line of it is longer than "
      "65535 bytes.</p>";
  const std::string notMenu =
      "<p class=e>This reply is no menu: it is shown as text.</p>";
  struct Case {
    std::string path;
    std::vector<std::string> contains, lacks;
  } cases[] = {
      {"/1/long",
       {"First", "<a href=\"" + site(s) + "/0/s\">Second</a>", cut},
       {"After", "xxxxxxxx"}},
      {"/1/longfirst", {cut}, {"xxxxxxxx"}},
      // Every line as it came, escaped, the one the menu grammar refuses
      // too.
      {"/1/text",
       {notMenu,
        "<pre class=text>Hello &lt;world&gt;,\nthis is no menu.\n"
        "\tindented\n7 bad port\t/x\th\tno\n</pre>"},
       {"???", "x.invalid"}},
      // Info and error lines without TABs are a sloppy menu, still a menu.
      {"/1/sloppy", {"A gophermap without TABs", "Not here either"}, {notMenu}},
      // A line without its host, in a menu, links nowhere.
      {"/1/mixed",
       {"<a href=\"" + site(s) + "/0/r\">Real</a>", "ello there"},
       {notMenu, "x.invalid", "href=\"/x"}},
  };
  for (const Case& c : cases) {
    auto r = testing_support::httpGet(g.port(), site(s) + c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200) << c.path << "\n" << r->body;
    for (const std::string& want : c.contains)
      EXPECT_NE(r->body.find(want), std::string::npos)
          << c.path << " lacks " << want << "\n"
          << r->body.substr(0, 2000);
    for (const std::string& never : c.lacks)
      EXPECT_EQ(r->body.find(never), std::string::npos)
          << c.path << " has " << never;
  }
}

TEST(HttpGateway, KeepAliveAndHead) {
  SiteServer s;
  ASSERT_TRUE(s.ok());
  s.set("/m", {"iOne\tx\t(NULL)\t0\r\n.\r\n"});
  s.set("/f", {std::string(300000, 'x')});
  std::string big;
  for (int i = 0; i < 5000; ++i)
    big += "0Item " + std::to_string(i) + "\t/i" + std::to_string(i) +
           "\t127.0.0.1\t" + std::to_string(s.port()) + "\r\n";
  s.set("/big", {big + ".\r\n"});
  Gateway g(openTo(s));
  ASSERT_TRUE(g.ok());
  HttpConnection c(g.port());
  ASSERT_TRUE(c.ok());
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(c.get(site(s) + "/1/m"));
    auto r = c.reply();
    ASSERT_TRUE(r) << round;
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("One"), std::string::npos);
    // A file larger than what the gateway holds streams through whole.
    ASSERT_TRUE(c.get(site(s) + "/0/f"));
    r = c.reply();
    ASSERT_TRUE(r) << round;
    EXPECT_EQ(r->body, std::string(300000, 'x'));
    ASSERT_TRUE(c.get("/", {}, "HEAD"));
    r = c.reply(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // HEAD of an item: the head a GET would have, and no body.
    ASSERT_TRUE(c.get(site(s) + "/1/m", {}, "HEAD"));
    r = c.reply(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "text/html; charset=utf-8");
  }
  // A menu larger than what the gateway holds goes out in chunks, whole.
  ASSERT_TRUE(c.get(site(s) + "/1/big"));
  auto page = c.reply();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->header("transfer-encoding"), "chunked");
  for (int i : {0, 2500, 4999})
    EXPECT_NE(page->body.find(">Item " + std::to_string(i) + "</a>"),
              std::string::npos)
        << i;
  EXPECT_NE(page->body.find("</html>"), std::string::npos);
  // Two requests in one write are answered in order.
  ASSERT_TRUE(
      c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /-/style.css "
             "HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = c.reply(), second = c.reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(second->header("content-type"), "text/css; charset=utf-8");
  const std::string log = g.stop();  // written out by the end
  EXPECT_NE(log.find("\"GET /-/style.css HTTP/1.1\" 200 "), std::string::npos)
      << log;
}

TEST(HttpGateway, RequestLimits) {
  Gateway g({"-head-timeout", "400ms"});
  ASSERT_TRUE(g.ok());
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'b') +
           "\r\n\r\n",
       431},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 413},
      {"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       413},
      {"GET http://elsewhere.example/ HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GARBAGE\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    HttpConnection conn(g.port());
    ASSERT_TRUE(conn.send(c.request));
    auto r = conn.reply();
    ASSERT_TRUE(r) << c.request.substr(0, 40);
    EXPECT_EQ(r->status, c.status) << c.request.substr(0, 40);
  }
  // A client that sends its head slowly is cut off, and others are served
  // meanwhile.
  HttpConnection slow(g.port());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  auto other = testing_support::httpGet(g.port(), "/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_TRUE(slow.closedByPeer(5s));
  // So is one that says nothing at all.
  HttpConnection idle(g.port());
  EXPECT_TRUE(idle.closedByPeer(5s));
}

// The caps on upstream fetches are the engine's: a fetch beyond them waits
// its turn and is answered, where the gateway's own count once refused it
// with 503; under a cap per server, fetches to another server go by.
TEST(HttpGateway, FetchesBeyondTheCapsWaitTheirTurn) {
  struct Case {
    std::vector<std::string> cap;
    bool waitAtTheHeldServer;  // else at the other one: the cap is in all
  } cases[] = {
      {{"-max-fetches", "1"}, false},
      {{"-max-fetches-per-server", "1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap[0]);
    SiteServer held, other;
    ASSERT_TRUE(held.ok() && other.ok());
    held.set("/hold", {"", testing_support::ScriptedServer::Then::hold});
    for (SiteServer* s : {&held, &other}) s->set("/file", {"the file\n"});
    std::vector<std::string> flags = {
        "-allow",
        "127.0.0.0/8",
        "-ports",
        std::to_string(held.port()) + "," + std::to_string(other.port()),
        "-cache-mb",
        "0",
        "-max-fetches-per-client",
        "2"};
    flags.insert(flags.end(), c.cap.begin(), c.cap.end());
    Gateway g(flags);
    ASSERT_TRUE(g.ok());
    auto holder = std::make_unique<HttpConnection>(g.port());
    ASSERT_TRUE(holder->get(site(held) + "/0/hold"));
    ASSERT_TRUE(held.awaitRequest("/hold"));
    SiteServer& waitAt = c.waitAtTheHeldServer ? held : other;
    const std::size_t before = waitAt.requests().size();
    HttpConnection waiter(g.port());
    ASSERT_TRUE(waiter.get(site(waitAt) + "/0/file"));
    // The client's third fetch is refused by its own quota, which counts
    // the waiting one: once it is, the gateway has started the second.
    HttpConnection third(g.port());
    ASSERT_TRUE(third.get(site(other) + "/0/file"));
    auto refused = third.reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    if (c.waitAtTheHeldServer) {
      // Another client's fetch of the other server is not held up.
      HttpConnection elsewhere(g.port(), 10s, "127.0.0.2");
      ASSERT_TRUE(elsewhere.get(site(other) + "/0/file"));
      auto r = elsewhere.reply();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "the file\n");
    }
    EXPECT_EQ(waitAt.requests().size(), before) << "the cap let it through";
    holder.reset();  // the browser goes away, and its fetch with it
    auto r = waiter.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, "the file\n");
  }
}

TEST(HttpGateway, LoadLimitsAnswer503) {
  SiteServer s;
  ASSERT_TRUE(s.ok());
  s.set("/hold", {"", testing_support::ScriptedServer::Then::hold});
  s.set("/hold2", {"", testing_support::ScriptedServer::Then::hold});
  {
    // Without the cache, whose readers of one page wait for its one fetch.
    auto flags = openTo(s);
    flags.insert(flags.end(),
                 {"-max-fetches-per-client", "1", "-cache-mb", "0"});
    Gateway g(flags);
    ASSERT_TRUE(g.ok());
    HttpConnection first(g.port());
    ASSERT_TRUE(first.get(site(s) + "/0/hold"));
    ASSERT_TRUE(s.awaitRequest("/hold"));
    // A second fetch from the same address waits for none: 503.
    HttpConnection second(g.port());
    ASSERT_TRUE(second.get(site(s) + "/0/hold"));
    auto r = second.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->header("retry-after"), "1");
    // Pages that fetch nothing are still served on it.
    ASSERT_TRUE(second.get("/"));
    r = second.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // At the connection limit the longest idle connection is closed to let a
  // new one in; when every connection is busy, the new one is turned away.
  auto flags = openTo(s);
  flags.insert(flags.end(), {"-max-conns", "2"});
  Gateway g(flags);
  ASSERT_TRUE(g.ok());
  HttpConnection older(g.port()), newer(g.port());
  for (HttpConnection* c : {&older, &newer}) {
    ASSERT_TRUE(c->get("/"));
    ASSERT_TRUE(c->reply());
  }
  HttpConnection third(g.port());
  ASSERT_TRUE(third.get(site(s) + "/0/hold"));
  ASSERT_TRUE(s.awaitRequest("/hold"));
  EXPECT_TRUE(older.closedByPeer(5s));
  ASSERT_TRUE(newer.get(site(s) + "/0/hold2"));
  ASSERT_TRUE(s.awaitRequest("/hold2"));
  HttpConnection fourth(g.port());
  fourth.get("/");
  auto r = fourth.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  expectGuarded(*r);
}

TEST(HttpGateway, ConnectionsPerClient) {
  SiteServer s;
  ASSERT_TRUE(s.ok());
  s.set("/hold", {"", testing_support::ScriptedServer::Then::hold});
  s.set("/hold2", {"", testing_support::ScriptedServer::Then::hold});
  s.set("/hold3", {"", testing_support::ScriptedServer::Then::hold});
  auto flags = openTo(s);
  flags.insert(flags.end(),
               {"-max-conns-per-client", "3", "-max-idle-per-client", "2"});
  Gateway g(flags);
  ASSERT_TRUE(g.ok());
  // A client keeps two idle connections: a third idle one closes the
  // longest idle of its own.
  // One after the other: by the time the first is answered, the start-up
  // probe's connection has been seen to close.
  HttpConnection one(g.port());
  ASSERT_TRUE(one.get("/") && one.reply());
  HttpConnection two(g.port());
  ASSERT_TRUE(two.get("/") && two.reply());
  HttpConnection three(g.port());
  ASSERT_TRUE(three.get("/") && three.reply());
  EXPECT_TRUE(one.closedByPeer(5s));
  // Busy connections count against the connection limit only: with two
  // busy, a third is let in by closing the client's idle one, and with all
  // three busy a fourth is turned away.
  ASSERT_TRUE(two.get(site(s) + "/0/hold"));
  ASSERT_TRUE(s.awaitRequest("/hold"));
  HttpConnection four(g.port());
  ASSERT_TRUE(four.get(site(s) + "/0/hold2"));
  ASSERT_TRUE(s.awaitRequest("/hold2"));
  HttpConnection five(g.port());
  ASSERT_TRUE(five.get("/"));
  auto r = five.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(three.closedByPeer(5s));
  ASSERT_TRUE(five.get(site(s) + "/0/hold3"));
  ASSERT_TRUE(s.awaitRequest("/hold3"));
  HttpConnection six(g.port());
  ASSERT_TRUE(six.get("/"));
  r = six.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  expectGuarded(*r);
  EXPECT_TRUE(six.closedByPeer(5s));
}

TEST(HttpGateway, ABrowserThatLeavesEndsTheFetch) {
  // An upstream server that holds the connection and notices its end.
  auto l = testing_support::listenOnLoopback(AF_INET, 4);
  ASSERT_GE(l.fd, 0) << l.why;
  Gateway g({"-allow", "127.0.0.0/8", "-ports", std::to_string(l.port)});
  ASSERT_TRUE(g.ok());
  // What the browser sends after its request before it goes: nothing, or
  // the start of a next request, which must not hide its going.
  for (const std::string& more : {""s, "GET / HTTP/1.1\r\n"s}) {
    auto c = std::make_unique<HttpConnection>(g.port());
    ASSERT_TRUE(c->get("/127.0.0.1:" + std::to_string(l.port) + "/0/slow"));
    pollfd p{l.fd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 10000), 0);
    const int up = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(up, 0);
    // Reads the upstream connection until its end, or nothing more comes.
    auto readAll = [up] {
      std::string got;
      for (;;) {
        pollfd q{up, POLLIN, 0};
        if (poll(&q, 1, 10000) <= 0) return got + "<still open>";
        char buf[256];
        const ssize_t n = read(up, buf, sizeof buf);
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
        if (got.size() >= 7 && got.find("\r\n") != std::string::npos)
          return got;
      }
    };
    EXPECT_EQ(readAll(), "/slow\r\n");
    if (!more.empty()) {
      ASSERT_TRUE(c->send(more));
    }
    c.reset();  // the browser goes away
    // The gateway closes its upstream connection: a read sees the end.
    EXPECT_EQ(readAll(), "")
        << "after sending " << more.size() << " bytes more";
    close(up);
  }
  // One that stays and sends its next request while the fetch runs is
  // answered both, in order.
  HttpConnection c(g.port());
  ASSERT_TRUE(c.get("/127.0.0.1:" + std::to_string(l.port) + "/0/slow"));
  pollfd p{l.fd, POLLIN, 0};
  ASSERT_GT(poll(&p, 1, 10000), 0);
  const int up = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(up, 0);
  ASSERT_TRUE(c.get("/-/style.css"));
  // The selector is read before the close, which would reset otherwise.
  std::string sent;
  char buf[64];
  for (pollfd q{up, POLLIN, 0};
       sent.find('\n') == std::string::npos && poll(&q, 1, 10000) > 0;) {
    const ssize_t n = read(up, buf, sizeof buf);
    if (n <= 0) break;
    sent.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(sent, "/slow\r\n");
  EXPECT_EQ(write(up, "done\n", 5), 5);
  close(up);
  auto first = c.reply(), second = c.reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "done\n");
  EXPECT_EQ(second->header("content-type"), "text/css; charset=utf-8");
  close(l.fd);
}

TEST(HttpGateway, AFileEndsWhenItsFetchEnds) {
  auto l = testing_support::listenOnLoopback(AF_INET, 4);
  ASSERT_GE(l.fd, 0) << l.why;
  Gateway g({"-allow", "127.0.0.0/8", "-ports", std::to_string(l.port),
             "-cache-mb", "0"});
  ASSERT_TRUE(g.ok());
  // A file whose bytes went out before its fetch ended: over HTTP/1.0 the
  // close ends the body; a file cut short (reset) ends without its last
  // chunk. Either way the connection closes and the browser waits no more.
  struct Case {
    std::string version;
    bool reset;
  } cases[] = {{"HTTP/1.0", false}, {"HTTP/1.1", true}, {"HTTP/1.0", true}};
  for (const Case& c : cases) {
    HttpConnection b(g.port());
    ASSERT_TRUE(b.send("GET /127.0.0.1:" + std::to_string(l.port) + "/0/part " +
                       c.version + "\r\nHost: x\r\n\r\n"));
    pollfd p{l.fd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 10000), 0);
    const int up = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(up, 0);
    char buf[4096];
    std::string sent;
    for (pollfd q{up, POLLIN, 0};
         sent.find('\n') == std::string::npos && poll(&q, 1, 10000) > 0;) {
      const ssize_t n = read(up, buf, sizeof buf);
      if (n <= 0) break;
      sent.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(write(up, "part\n", 5), 5);
    // The browser has the head and the bytes before the fetch ends.
    std::string got;
    bool ended = false;
    auto readBrowser = [&](bool untilEnd) {
      for (pollfd q{b.fd(), POLLIN, 0}; poll(&q, 1, 5000) > 0;) {
        const ssize_t n = read(b.fd(), buf, sizeof buf);
        if (n <= 0) return void(ended = true);
        got.append(buf, static_cast<std::size_t>(n));
        if (!untilEnd && got.find("part\n") != std::string::npos) return;
      }
    };
    readBrowser(false);
    ASSERT_NE(got.find("part\n"), std::string::npos) << got;
    if (c.reset) {
      const linger hard{1, 0};
      setsockopt(up, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    close(up);
    readBrowser(true);
    EXPECT_TRUE(ended) << c.version << (c.reset ? " reset\n" : "\n") << got;
    EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos) << got;
  }
  close(l.fd);
}

TEST(HttpGateway, ASlowBrowserSlowsTheUpstreamRead) {
  auto l = testing_support::listenOnLoopback(AF_INET, 4);
  ASSERT_GE(l.fd, 0) << l.why;
  Gateway g({"-allow", "127.0.0.0/8", "-ports", std::to_string(l.port)});
  ASSERT_TRUE(g.ok());
  HttpConnection c(g.port());
  ASSERT_TRUE(c.get("/127.0.0.1:" + std::to_string(l.port) + "/9/big"));
  pollfd p{l.fd, POLLIN, 0};
  ASSERT_GT(poll(&p, 1, 10000), 0);
  const int up = accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK);
  ASSERT_GE(up, 0);
  // The request first: a close with bytes unread would be a reset.
  std::string request;
  while (request.find('\n') == std::string::npos) {
    pollfd q{up, POLLIN, 0};
    ASSERT_GT(poll(&q, 1, 10000), 0);
    char buf[64];
    const ssize_t n = read(up, buf, sizeof buf);
    ASSERT_GT(n, 0);
    request.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(request, "/big\r\n");
  // The server offers far more than any buffer on the way holds, while
  // the browser reads nothing: the gateway must stop reading, and the
  // server's writes stall.
  constexpr std::size_t kTotal = 64u << 20, kPiece = 1u << 16;
  std::string piece(kPiece, '\0');
  for (std::size_t i = 0; i < kPiece; ++i) piece[i] = static_cast<char>(i * 7);
  std::size_t sent = 0;
  auto offer = [&](int waitMs) {
    for (;;) {
      const ssize_t n = send(up, piece.data() + sent % kPiece,
                             kPiece - sent % kPiece, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        if (sent == kTotal) return true;
        continue;
      }
      pollfd q{up, POLLOUT, 0};
      if (poll(&q, 1, waitMs) <= 0) return false;  // no room came: stalled
    }
  };
  EXPECT_FALSE(offer(1000)) << "the gateway read all " << sent << " bytes";
  EXPECT_LT(sent, 48u << 20);
  // What it holds meanwhile is the socket buffers' and its own few pieces.
  std::ifstream status("/proc/" + std::to_string(g.pid()) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) {
      EXPECT_LT(std::stoul(line.substr(6)), 48u * 1024) << line;
    }
  // Once the browser reads, the rest flows, whole and in order.
  std::optional<HttpReply> reply;
  std::thread reader([&] { reply = c.reply(); });
  EXPECT_TRUE(offer(10000)) << sent;
  close(up);
  reader.join();
  ASSERT_TRUE(reply) << g.stop();
  EXPECT_EQ(reply->status, 200);
  ASSERT_EQ(reply->body.size(), kTotal);
  bool same = true;
  for (std::size_t i = 0; i < kTotal && same; i += 4093)
    same = reply->body[i] == static_cast<char>((i % kPiece) * 7);
  EXPECT_TRUE(same);
  close(l.fd);
}

}  // namespace
