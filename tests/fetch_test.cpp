/*
 * Runs Get, FetchFile and FetchDirectory against scripted loopback servers and compares the bytes
 * sent, the parsed menu or raw body, and the exact error text and kind. The usual path is to give
 * a ScriptedServer its reply, build a URI or Item from its address or port, fetch, then ask the
 * server what it received or whether it was contacted at all. Failures that need no server use
 * malformed URIs or port 1 on loopback. Tests that depend on the machine, such as those needing
 * IPv6 or a silent port 70, skip instead of failing.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <regex>

#include "gopher/gopher.h"
#include "support/fixtures.h"
#include "support/server.h"
#include "support/text.h"

namespace gopher {
namespace {

using testing_support::openDescriptors;
using testing_support::readAll;
using testing_support::ScriptedServer;
using testing_support::StderrCapture;

// One info line followed by the lone dot that ends a menu. ToText gives back the line without the
// dot, so expected texts stop after the first CRLF.
constexpr std::string_view kMenu = "iHi\t\th\t1\r\n.\r\n";

// Replaces every "{addr}" with the server's address and "{port}" with its port.
std::string fill(std::string_view uri, const ScriptedServer& server) {
  std::string out(uri);
  for (auto [key, value] :
       {std::pair<std::string, std::string>{"{addr}", server.address()},
        {"{port}", std::to_string(server.port())}})
    for (std::size_t at; (at = out.find(key)) != std::string::npos;)
      out.replace(at, key.size(), value);
  return out;
}

// Pins how a URI turns into an item type and a request line. The first character after the slash
// is the type, the rest is the selector, and a query follows after a tab: "/7/find?a%20b" gives
// type 7 and "/find", tab, "a%20b", CRLF. Escapes are decoded in the path ("%09" becomes a tab)
// but sent as written in the query. With no type character the type is 1, and a query there is
// dropped.
TEST(Get, Requests) {
  struct Case {
    std::string_view uri, request;
    unsigned char type;
  } cases[] = {
      {"gopher://{addr}", "\r\n", '1'},
      {"gopher://{addr}/", "\r\n", '1'},
      {"GOPHER://{addr}/", "\r\n", '1'},
      {"gopher://{addr}/?lost", "\r\n", '1'},
      {"gopher://{addr}/11", "1\r\n", '1'},
      {"gopher://{addr}/1/", "/\r\n", '1'},
      {"gopher://{addr}/0x", "x\r\n", '0'},
      {"gopher://{addr}/0", "\r\n", '0'},
      {"gopher://{addr}/0ab", "ab\r\n", '0'},
      {"gopher://{addr}//0x", "0x\r\n", '/'},
      {"gopher://{addr}/1/docs", "/docs\r\n", '1'},
      {"gopher://{addr}/7/find?a%20b", "/find\ta%20b\r\n", '7'},
      {"gopher://{addr}/7?q", "\tq\r\n", '7'},
      {"gopher://{addr}/7x?q", "x\tq\r\n", '7'},
      {"gopher://{addr}/1/a%09b", "/a\tb\r\n", '1'},
      {"gopher://{addr}/9/bin?q", "/bin\tq\r\n", '9'},
      {"gopher://{addr}/Q/odd", "/odd\r\n", 'Q'},
      {"gopher://{addr}/1/docs#frag", "/docs\r\n", '1'},
      {"gopher://user:pw@{addr}/1/x", "/x\r\n", '1'},
      {"gopher://127.0.0.1:0{port}/1/x", "/x\r\n", '1'},
      {"gopher://:{port}/0/empty-host", "/empty-host\r\n", '0'},
      {"gopher://{addr}/1/%C3%A9+", "/\xc3\xa9+\r\n", '1'},
  };
  for (const Case& c : cases) {
    // Get parses types 1 and 7 into Dir and leaves Body unset; the other types in the table come
    // back as a Body with an empty Dir.
    const bool menu = c.type == '1' || c.type == '7';
    // The file reply also ends in a dot line, so the comparison below shows that a body is handed
    // over unchanged, with no menu terminator stripped from it.
    ScriptedServer server({menu ? std::string(kMenu) : "file\r\n.\r\n"});
    ASSERT_TRUE(server.ok()) << server.why();
    const std::string uri = fill(c.uri, server);
    auto got = Get(uri);
    ASSERT_TRUE(got) << uri << ": " << got.error().message();
    EXPECT_EQ(server.request(), c.request) << uri;
    EXPECT_EQ(got->Type, ItemType{c.type}) << uri;
    if (menu) {
      EXPECT_FALSE(got->Body) << uri;
      EXPECT_EQ(ToText(got->Dir).value(), "iHi\t\th\t1\r\n") << uri;
    } else {
      // Must be an ASSERT, because Body is dereferenced two lines further on.
      ASSERT_TRUE(got->Body) << uri;
      EXPECT_TRUE(got->Dir.Items.empty());
      EXPECT_EQ(readAll(*got->Body), "file\r\n.\r\n") << uri;
    }
  }
}

TEST(Get, IPv6Literal) {
  ScriptedServer server({std::string(kMenu)}, AF_INET6);
  // A missing IPv6 loopback is a property of the machine and not a failure of the fetch code.
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << server.why();
  auto got = Get("gopher://[::1]:" + std::to_string(server.port()) + "/1/six");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(server.request(), "/six\r\n");
  EXPECT_EQ(got->Dir.Items.size(), 1u);

  // An item from a menu whose host is an IPv6 address connects too.
  ScriptedServer again({"bytes"}, AF_INET6);
  ASSERT_TRUE(again.ok());
  Item item{FILE, "", "/f", "::1", again.port(), {}};
  auto body = FetchFile(item);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(readAll(*body), "bytes");
}

// Checks the full message of each refusal, and so also which stage refuses. Port 2147483648 is one
// above the largest signed 32-bit value and fails as a number, while 65536 parses but is one above
// the highest TCP port and fails at the dial. "%0D%0A" decodes to CR LF, which would end the
// request line early and let the rest of the selector pass as a second line. The last case needs
// nothing to be listening on port 1.
TEST(Get, Refusals) {
  struct Case {
    std::string_view uri, want;
    // The transport's kinds; the URI reader's are checked with it.
    std::optional<ErrorKind> kind = std::nullopt;
  } cases[] = {
      {"http://127.0.0.1/", "invalid scheme for uri"},
      {"127.0.0.1/1/x", "invalid scheme for uri"},
      {"", "invalid scheme for uri"},
      {"gopher://127.0.0.1:/", R"(number: parsing "": invalid syntax)"},
      {"gopher://127.0.0.1:2147483648/",
       R"(number: parsing "2147483648": value out of range)"},
      {"gopher://[::1]:/", R"(number: parsing "": invalid syntax)"},
      {"gopher://[::1]:99999999999/",
       R"(number: parsing "99999999999": value out of range)"},
      {"gopher://127.0.0.1:65536/", "dial tcp: address 65536: invalid port",
       ErrorKind::Invalid},
      {"gopher://127.0.0.1:abc/",
       R"(parse gopher://127.0.0.1:abc/: invalid port ":abc" after host)"},
      {"gopher://a b/",
       R"(parse gopher://a b/: invalid character " " in host name)"},
      {"gopher://h/%zz", R"(parse gopher://h/%zz: invalid URL escape "%zz")"},
      {"gopher://127.0.0.1/1%0D%0ASET%20x%201", "selector holds CR or LF",
       ErrorKind::Invalid},
      {"gopher://127.0.0.1/0a%0Ab", "selector holds CR or LF",
       ErrorKind::Invalid},
      {"gopher://127.0.0.1:1/",
       "dial tcp 127.0.0.1:1: connect: connection refused", ErrorKind::Refused},
  };
  for (const Case& c : cases) {
    auto got = Get(c.uri);
    ASSERT_FALSE(got) << c.uri;
    EXPECT_EQ(got.error().message(), c.want) << c.uri;
    if (c.kind) {
      EXPECT_EQ(got.error().kind(), *c.kind) << c.uri;
    }
  }
}

// The expected result depends on the build. With TLS the scheme is accepted and the attempt gets
// as far as a refused connection on port 1; without it the scheme is rejected like an unknown one.
TEST(Get, SecureSchemeOnlyWithTLS) {
  auto got = Get("gophers://127.0.0.1:1/");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            SupportsTLS() ? "dial tcp 127.0.0.1:1: connect: connection refused"
                          : "invalid scheme for uri");
  if (SupportsTLS()) {
    EXPECT_EQ(got.error().kind(), ErrorKind::Refused);
  }
  Item item{FILE, "", "/", "127.0.0.1", 1, {}};
  FetchOptions options;
  options.TLS = true;
  auto file = FetchFile(item, options);
  ASSERT_FALSE(file);
  // With TLS only the failure itself is checked for FetchFile; the exact message belongs to builds
  // that lack it.
  if (!SupportsTLS()) {
    EXPECT_EQ(file.error().message(), "tls is not supported by this build");
    EXPECT_EQ(file.error().kind(), ErrorKind::Invalid);
  }
}

// With two colons after the host neither number is used as the port: the dial goes to 70, and the
// server listening on the first number must stay uncontacted.
TEST(Get, ExtraColonsFallBackToPort70) {
  ScriptedServer server({std::string(kMenu)});
  ASSERT_TRUE(server.ok());
  auto got = Get("gopher://127.0.0.1:" + std::to_string(server.port()) + ":5/");
  if (got) GTEST_SKIP() << "something answers on port 70 here";
  // rfind with position 0 tests for a prefix, so the system's reason for the failed dial may vary.
  EXPECT_EQ(got.error().message().rfind("dial tcp 127.0.0.1:70: ", 0), 0u)
      << got.error().message();
  EXPECT_FALSE(server.contacted());
}

// One server serves all three refusals, so the single contacted() check at the end covers every
// one of them.
TEST(Fetch, TypeAndSelectorRefusalsOpenNothing) {
  ScriptedServer server({std::string(kMenu)});
  ASSERT_TRUE(server.ok());
  Item item{DIRECTORY, "", "/", "127.0.0.1", server.port(), {}};
  auto file = FetchFile(item);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "cannot fetch a directory as a file");
  EXPECT_EQ(file.error().kind(), ErrorKind::Invalid);
  item.Type = FILE;
  auto dir = FetchDirectory(item);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "cannot fetch a file as a directory");
  EXPECT_EQ(dir.error().kind(), ErrorKind::Invalid);
  // The type is still FILE here, so the type check passes and the selector is what gets refused.
  item.Selector = "a\rb";
  auto crlf = FetchFile(item);
  ASSERT_FALSE(crlf);
  EXPECT_EQ(crlf.error().message(), "selector holds CR or LF");
  EXPECT_EQ(crlf.error().kind(), ErrorKind::Invalid);
  EXPECT_FALSE(server.contacted());
}

TEST(Fetch, FileOfAnyOtherTypeIsRaw) {
  // INDEXSEARCH is parsed as a menu by Get, yet FetchFile returns its bytes raw; of the types
  // tried in this file it refuses only DIRECTORY.
  for (ItemType type : {INDEXSEARCH, ItemType{0xFF}, BINARY}) {
    ScriptedServer server({"raw\r\n.\r\n"});
    ASSERT_TRUE(server.ok());
    Item item{type, "", "\tq", "127.0.0.1", server.port(), {}};
    auto body = FetchFile(item);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(readAll(*body), "raw\r\n.\r\n");
    EXPECT_EQ(server.request(), "\tq\r\n");
  }
}

// Get succeeds although the connection is reset, because a file body is read after Get returns.
// The error appears only while reading, and readAll puts it at the end of the text it returns.
TEST(Fetch, ResetFileBodyIsAReadError) {
  ScriptedServer server({"partial", ScriptedServer::Then::reset});
  ASSERT_TRUE(server.ok());
  auto got = Get("gopher://" + server.address() + "/9/x");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(server.request());
  const std::string body = readAll(*got->Body);
  // The client's own port is picked by the system, hence the digit pattern before the arrow.
  EXPECT_TRUE(std::regex_search(
      body, std::regex("<error: read tcp 127\\.0\\.0\\.1:[0-9]+->" +
                       server.address() + ": connection reset by peer>$")))
      << body;
}

// Unlike a file, a menu is read to its end inside Get, so a reset fails the whole call and the
// complete first line is not returned as a partial result.
TEST(Fetch, MenuCutShortByResetIsAnError) {
  ScriptedServer server({"iA\t\th\t1\r\niB", ScriptedServer::Then::reset});
  ASSERT_TRUE(server.ok());
  auto got = Get("gopher://" + server.address() + "/1/x");
  ASSERT_FALSE(got);
  const std::string want = "read tcp 127.0.0.1:[0-9]+->" + server.address() +
                           ": connection reset by peer";
  EXPECT_TRUE(std::regex_match(got.error().message(), std::regex(want)))
      << got.error().message();
  EXPECT_EQ(got.error().kind(), ErrorKind::IO);
  EXPECT_EQ(got.error().osError(), ECONNRESET);
}

// The server does not close after replying, so Get has to stop at the dot by itself. The "iB" line
// sent after the dot must not show up in the menu.
TEST(Fetch, MenuEndsAtDotWithoutWaitingForClose) {
  ScriptedServer server(
      {"iA\t\th\t1\r\n.\r\niB\t\th\t1\r\n", ScriptedServer::Then::hold});
  ASSERT_TRUE(server.ok());
  auto got = Get("gopher://" + server.address() + "/1/x");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ToText(got->Dir).value(), "iA\t\th\t1\r\n");
}

// A bad line costs only itself: the first has no item type, the second has "nope" as its port, and
// the third survives. The reply has no closing dot, so the end of the connection also ends a menu
// without error.
TEST(Fetch, RefusedMenuLinesAreLoggedAndSkipped) {
  ScriptedServer server({"\tsel\th\t1\r\n1bad\t\th\tnope\r\niok\t\th\t1\r\n"});
  ASSERT_TRUE(server.ok());
  StderrCapture capture;
  auto got = Get("gopher://" + server.address() + "/1/x");
  // Ends the capture before the checks, so log holds just what was written around the fetch.
  const std::string log = capture.finish();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ToText(got->Dir).value(), "iok\t\th\t1\r\n");
  const std::string& stamp = testing_support::kStamp;
  // regex_match must cover the whole log, which demands exactly these two records in menu order.
  // The log quotes its values: a tab appears as a backslash and a "t", and the quotes inside the
  // second message are escaped, which is why the pattern doubles its backslashes.
  EXPECT_TRUE(std::regex_match(
      log,
      std::regex(
          stamp +
          R"(Error parsing "\\tsel\\th\\t1": "no item type: \\tsel\\th\\t1"\n)" +
          stamp +
          R"(Error parsing "1bad\\t\\th\\tnope": "number: parsing \\"nope\\": invalid syntax"\n)")))
      << log;
}

// A menu's host may come in brackets, as a URI writes it: it goes into the
// address unchanged, not bracketed twice.
TEST(Fetch, BracketedHostOfAnItem) {
  for (std::string host : {"[::1]", "::1"}) {
    ScriptedServer server({"data"}, AF_INET6);
    if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << server.why();
    Item item{FILE, "", "/f", host, server.port(), {}};
    auto got = FetchFile(item);
    ASSERT_TRUE(got) << host << ": " << got.error().message();
    EXPECT_EQ(readAll(*got), "data");
    EXPECT_EQ(server.request(), "/f\r\n");
  }
}

// Setting OnRefused replaces the log: the callback gets the line and its error, and standard error
// must stay empty.
TEST(Fetch, RefusedLinesGoToTheCallerWhenAsked) {
  ScriptedServer server({"\tsel\r\niok\t\th\t1\r\n"});
  ASSERT_TRUE(server.ok());
  std::vector<std::string> refused;
  FetchOptions options;
  options.OnRefused = [&](std::string_view line, const Error& why) {
    // Copies the line into an owned string, so the list does not depend on how long the viewed
    // text lives. The tab stays a real tab here, unlike in the quoted log.
    refused.push_back(std::string(line) + "|" + why.message());
  };
  StderrCapture capture;
  auto request = ParseURI("gopher://" + server.address() + "/1/x");
  ASSERT_TRUE(request);
  auto got = FetchDirectory(request->Target, options);
  EXPECT_EQ(capture.finish(), "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ToText(*got).value(), "iok\t\th\t1\r\n");
  EXPECT_EQ(refused, std::vector<std::string>{"\tsel|no item type: \tsel"});
}

// The stop is requested before Get is called, so the fetch must report cancellation without ever
// connecting.
TEST(Fetch, StoppedBeforeItStartsOpensNothing) {
  ScriptedServer server({std::string(kMenu)});
  ASSERT_TRUE(server.ok());
  std::stop_source stop;
  stop.request_stop();
  FetchOptions options;
  options.Stop = stop.get_token();
  auto got = Get("gopher://" + server.address() + "/1/x", options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "operation canceled");
  EXPECT_EQ(got.error().kind(), ErrorKind::Canceled);
  EXPECT_EQ(got.error().code(), std::errc::operation_canceled);
  EXPECT_FALSE(server.contacted());
}

// Repeats four endings: a complete menu, a body read to its end, a reset menu and a refused
// connection. A leak of one descriptor per round would leave the final count 20 higher.
TEST(Fetch, NoDescriptorOutlivesItsFetch) {
  // Taken before any server exists; the servers live inside the loop body, so their own sockets
  // are gone again when the counts are compared.
  const std::size_t before = openDescriptors();
  for (int i = 0; i < 20; ++i) {
    ScriptedServer menu({std::string(kMenu)});
    ScriptedServer file({"x"});
    ScriptedServer reset({"iA", ScriptedServer::Then::reset});
    ASSERT_TRUE(Get("gopher://" + menu.address() + "/1/").ok());
    {
      // The inner scope destroys the result, and the Body it holds, before the round goes on.
      auto got = Get("gopher://" + file.address() + "/0/x");
      ASSERT_TRUE(got && got->Body);
      readAll(*got->Body);
    }
    ASSERT_FALSE(Get("gopher://" + reset.address() + "/1/").ok());
    ASSERT_FALSE(Get("gopher://127.0.0.1:1/").ok());
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace gopher
