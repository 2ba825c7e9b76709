// ToURI, and its inverse ParseURI: exact URIs, refusals, round trips over
// random items, and what Get of the URI sends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "gopher/gopher.h"
#include "support/kinds.h"
#include "support/process.h"
#include "support/server.h"
#include "support/view_of.h"

namespace gopher {
namespace {

using testing_support::ScriptedServer;

Item item(char type, std::string_view selector, std::string_view host,
          std::int64_t port = 70) {
  return Item{ItemType{static_cast<std::uint8_t>(type)},
              "",
              std::string(selector),
              std::string(host),
              port,
              {}};
}

// The host ParseURI gives back for a host ToURI wrote: one already in
// brackets loses them.
std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

using testing_support::viewOf;

// ToURI of a view of an item gives what ToURI of the item gives.
void expectSameForAView(const Item& in) {
  std::vector<std::string_view> extras;
  auto fromItem = ToURI(in);
  auto fromView = ToURI(viewOf(in, extras));
  ASSERT_EQ(fromItem.ok(), fromView.ok()) << in.Selector;
  if (fromItem) {
    EXPECT_EQ(*fromView, *fromItem);
  } else {
    EXPECT_EQ(fromView.error().message(), fromItem.error().message());
    EXPECT_EQ(fromView.error().kind(), fromItem.error().kind());
  }
}

void expectRoundTrip(const Item& in, const std::string& uri) {
  auto back = ParseURI(uri);
  ASSERT_TRUE(back) << uri << ": " << back.error().message();
  EXPECT_FALSE(back->TLS) << uri;
  EXPECT_EQ(back->Target.Type, in.Type) << uri;
  EXPECT_EQ(back->Target.Selector, in.Selector) << uri;
  EXPECT_EQ(back->Target.Host, unbracketed(in.Host)) << uri;
  EXPECT_EQ(back->Target.Port, in.Port) << uri;
}

TEST(ToURI, Written) {
  struct Case {
    Item in;
    std::string_view want;
  } cases[] = {
      {item('1', "", "example.org"), "gopher://example.org/1"},
      {item('1', "/docs", "example.org"), "gopher://example.org/1/docs"},
      {item('0', "/a b", "h", 7070), "gopher://h:7070/0/a%20b"},
      {item('0', "ab", "h", 0), "gopher://h:0/0ab"},
      {item('0', "ab", "h", 65535), "gopher://h:65535/0ab"},
      {item('7', "/find\tgopher", "h"), "gopher://h/7/find%09gopher"},
      {item('0', "/%?#+", "h"), "gopher://h/0/%25%3F%23+"},
      {item('0', std::string_view("/\0\r\n\x1f\x7f\x80\xc3\xa9\xff", 10), "h"),
       "gopher://h/0/%00%0D%0A%1F%7F%80%C3%A9%FF"},
      {item('0', "/-._~!$&'()*+,;=:@/", "h"),
       "gopher://h/0/-._~!$&'()*+,;=:@/"},
      {item('0', "/\"<>\\^`{|}[]", "h"),
       "gopher://h/0/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      // The type byte is written as any selector byte.
      {item('?', "ab", "h"), "gopher://h/%3Fab"},
      {item('%', "", "h"), "gopher://h/%25"},
      {item('\x89', "", "h"), "gopher://h/%89"},
      {item('/', "0x", "h"), "gopher://h//0x"},
      // One-byte selectors, such as the "/" many servers' roots have.
      {item('0', "x", "h"), "gopher://h/0x"},
      {item('1', "/", "h"), "gopher://h/1/"},
      {item('1', "1", "h"), "gopher://h/11"},
      {item('1', "\t", "h"), "gopher://h/1%09"},
      {item('7', "?", "h"), "gopher://h/7%3F"},
      {item('1', ".", "h"), "gopher://h/1."},
      {item('.', ".", "h"), "gopher://h/%2E%2E"},
      // Hosts.
      {item('1', "/a b\tc", "::1", 7070), "gopher://[::1]:7070/1/a%20b%09c"},
      {item('1', "", "::1", 7070), "gopher://[::1]:7070/1"},
      {item('1', "", "[::1]"), "gopher://[::1]/1"},
      {item('1', "", "[::1]", 7070), "gopher://[::1]:7070/1"},
      {item('1', "", "fe80::1%eth0"), "gopher://[fe80::1%25eth0]/1"},
      {item('1', "", "fe80::1%a b\xc3\xa9"),
       "gopher://[fe80::1%25a%20b\xc3\xa9]/1"},
      {item('1', "", "x% y"), "gopher://[x%25%20y]/1"},
      {item('1', "", "h\xc3\xa9"), "gopher://h%C3%A9/1"},
      {item('1', "", "a%b"), "gopher://a%25b/1"},
      {item('1', "", "a%\xc3\xa9"), "gopher://a%25%C3%A9/1"},
      {item('1', "", "", 7070), "gopher://:7070/1"},
      {item('1', "", ""), "gopher:///1"},
      {item('1', "", "[x"), "gopher://[[x]/1"},
      {item('1', "", "x]"), "gopher://x]/1"},
      {item('1', "", "!$&'()*+,;=<>\"-_.~"), "gopher://!$&'()*+,;=<>\"-_.~/1"},
      // Terminal sessions: the selector is left out, the port kept.
      {item('8', "login", "h", 23), "telnet://h:23"},
      {item('8', "", "h"), "telnet://h:70"},
      {item('T', "", "::1", 23), "tn3270://[::1]:23"},
      // "URL:" gives what follows, whatever the type.
      {item('h', "URL:http://example.org/a b", "h"), "http://example.org/a b"},
      {item('8', "URL:ssh://x", "h", -1), "ssh://x"},
      {item('1', "URL:", "h"), ""},
      {item('1', "url:x", "h"), "gopher://h/1url:x"},
      // Dot segments, which RFC 3986 readers would remove, go escaped.
      {item('0', "/a/../b", "h"), "gopher://h/0/a/%2E%2E/b"},
      {item('0', "/a/./b", "h"), "gopher://h/0/a/%2E/b"},
      {item('1', "/.", "h"), "gopher://h/1/%2E"},
      {item('1', "/..", "h"), "gopher://h/1/%2E%2E"},
      {item('1', "/../", "h"), "gopher://h/1/%2E%2E/"},
      {item('1', "//./", "h"), "gopher://h/1//%2E/"},
      {item('.', "", "h"), "gopher://h/%2E"},
      {item('.', "/x", "h"), "gopher://h/%2E/x"},
      {item('.', "./", "h"), "gopher://h/%2E%2E/"},
      {item('.', "..", "h"), "gopher://h/..."},
      {item('0', "/...", "h"), "gopher://h/0/..."},
      {item('0', "/.a/a./.%2E", "h"), "gopher://h/0/.a/a./.%252E"},
  };
  for (const Case& c : cases) {
    auto got = ToURI(c.in);
    ASSERT_TRUE(got) << c.want << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
    const bool gopher = c.want.starts_with("gopher://");
    if (gopher) expectRoundTrip(c.in, *got);
    expectSameForAView(c.in);
  }
}

TEST(ToURI, Refusals) {
  struct Case {
    Item in;
    std::string_view want;
  } cases[] = {
      {item('1', "", "h", -1), "cannot write a uri for port -1"},
      {item('1', "", "h", 65536), "cannot write a uri for port 65536"},
      {item('8', "", "h", 70000), "cannot write a uri for port 70000"},
      {item('1', "", "a b"), R"(cannot write a uri for host "a b")"},
      {item('1', "", "::1 x"), R"(cannot write a uri for host "::1 x")"},
      {item('1', "", "a/b"), R"(cannot write a uri for host "a/b")"},
      {item('1', "", "a?b"), R"(cannot write a uri for host "a?b")"},
      {item('1', "", "a#b"), R"(cannot write a uri for host "a#b")"},
      {item('1', "", "u@h"), R"(cannot write a uri for host "u@h")"},
      {item('1', "", "a\\b"), R"(cannot write a uri for host "a\\b")"},
      {item('1', "", "a^b"), R"(cannot write a uri for host "a^b")"},
      {item('1', "", "a`b"), R"(cannot write a uri for host "a`b")"},
      {item('1', "", "a{b}"), R"(cannot write a uri for host "a{b}")"},
      {item('1', "", "a|b"), R"(cannot write a uri for host "a|b")"},
      {item('1', "", "a\tb"), R"(cannot write a uri for host "a\tb")"},
      {item('1', "", "fe80::1%a\x7f"),
       R"(cannot write a uri for host "fe80::1%a\u007f")"},
      {item('T', "", "a b", 23), R"(cannot write a uri for host "a b")"},
  };
  for (const Case& c : cases) {
    auto got = ToURI(c.in);
    ASSERT_FALSE(got) << c.want << ": " << *got;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(got.error().kind(), ErrorKind::Invalid) << c.want;
    expectSameForAView(c.in);
  }
}

// The codec of ParseURI and ToURI as programs use it: the bytes each kind
// of caller keeps, and every byte value through a round trip.
TEST(PercentCodec, EncodesAllButWhatIsKept) {
  struct Case {
    std::string_view in, keep, want;
  } cases[] = {
      {"", "-._~", ""},
      {"aZ09-._~", "-._~", "aZ09-._~"},
      {"a b/\xC3\xBC", "-._~", "a%20b%2F%C3%BC"},
      {"a b/c", "/", "a%20b/c"},
      {"50%+", "-._~", "50%25%2B"},
      {std::string_view("\0\t\r\n\x7f\xff", 6), "-._~", "%00%09%0D%0A%7F%FF"},
      {"x!y", "", "x%21y"},  // nothing kept but letters and digits
      {"\xC3\xBC\x01", "\xC3\xBC",
       "\xC3\xBC%01"},  // bytes beyond ASCII kept too
  };
  for (const Case& c : cases) {
    auto got = PercentEncode(c.in, c.keep);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  std::string every;
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  auto encodedOrNot = PercentEncode(every);
  ASSERT_TRUE(encodedOrNot) << encodedOrNot.error().message();
  const std::string& encoded = *encodedOrNot;
  EXPECT_EQ(encoded.size(), 66 + 3 * (256 - 66));
  auto back = PercentDecode(encoded);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, every);
}

TEST(PercentCodec, Decodes) {
  struct Case {
    std::string_view in, want;  // want: the bytes, or the refusal
    bool ok;
  } cases[] = {
      {"", "", true},
      {"a%20b+c", "a b+c", true},  // '+' is no blank here
      {"%41%4a%4A", "AJJ", true},
      {"%00", std::string_view("\0", 1), true},
      {"%25zz", "%zz", true},
      {"%", R"(invalid URL escape "%")", false},
      {"a%4", R"(invalid URL escape "%4")", false},
      {"%zz", R"(invalid URL escape "%zz")", false},
      {"%4g1", R"(invalid URL escape "%4g")", false},
      {"%+1", R"(invalid URL escape "%+1")", false},
      {"ok%41%x", R"(invalid URL escape "%x")", false},
  };
  for (const Case& c : cases) {
    auto got = PercentDecode(c.in);
    ASSERT_EQ(bool(got), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      EXPECT_EQ(got.error().message(), c.want) << c.in;
      EXPECT_EQ(got.error().kind(), ErrorKind::Invalid) << c.in;
    }
  }
}

// What a URI's path names, and the URI ToURI writes for that item, which
// ParseURI reads back to it.
TEST(ParseURI, PathsNameTheItemTheySay) {
  struct Case {
    std::string_view uri;
    char type;
    std::string_view selector, canonical;
  } cases[] = {
      // No path, or '/' alone: the root menu, any query ignored.
      {"gopher://h", '1', "", "gopher://h/1"},
      {"gopher://h/", '1', "", "gopher://h/1"},
      {"gopher://h/?q", '1', "", "gopher://h/1"},
      // A type alone: an empty selector.
      {"gopher://h/1", '1', "", "gopher://h/1"},
      {"gopher://h/0", '0', "", "gopher://h/0"},
      // A type and one byte: that selector, not the root menu.
      {"gopher://h/0x", '0', "x", "gopher://h/0x"},
      {"gopher://h/11", '1', "1", "gopher://h/11"},
      {"gopher://h/1/", '1', "/", "gopher://h/1/"},
      {"gopher://h/1%2F", '1', "/", "gopher://h/1/"},
      {"gopher://h/1%09", '1', "\t", "gopher://h/1%09"},
      {"gopher://h/0%00", '0', std::string_view("\0", 1), "gopher://h/0%00"},
      {"gopher://h/0ab", '0', "ab", "gopher://h/0ab"},
      {"gopher://h/1/docs", '1', "/docs", "gopher://h/1/docs"},
      // The query after a TAB, whatever the selector's length.
      {"gopher://h/7?q", '7', "\tq", "gopher://h/7%09q"},
      {"gopher://h/7x?q", '7', "x\tq", "gopher://h/7x%09q"},
      {"gopher://h/7ab?q", '7', "ab\tq", "gopher://h/7ab%09q"},
      {"gopher://h/7/find?a%20b", '7', "/find\ta%20b",
       "gopher://h/7/find%09a%2520b"},
      {"gopher://h/7?", '7', "", "gopher://h/7"},
  };
  for (const Case& c : cases) {
    auto got = ParseURI(c.uri);
    ASSERT_TRUE(got) << c.uri << ": " << got.error().message();
    const Item want = item(c.type, c.selector, "h");
    EXPECT_EQ(got->Target.Type, want.Type) << c.uri;
    EXPECT_EQ(got->Target.Selector, want.Selector) << c.uri;
    EXPECT_EQ(got->Target.Host, "h") << c.uri;
    EXPECT_EQ(got->Target.Port, 70) << c.uri;
    auto uri = ToURI(got->Target);
    ASSERT_TRUE(uri) << c.uri << ": " << uri.error().message();
    EXPECT_EQ(*uri, c.canonical) << c.uri;
    expectRoundTrip(want, *uri);
  }
}

// Bytes a selector of a random item is made of, with a bias towards those
// a URI treats specially.
std::string randomSelector(std::mt19937& rng, bool lineEnds) {
  static constexpr std::string_view kSpecial =
      "%?#/\t\r\n +:@[]\"<>\\^`{|}~-._!$&'()*,;=a9";
  std::uniform_int_distribution<int> length(0, 20), pick(0, 2), any(0, 255),
      special(0, static_cast<int>(kSpecial.size()) - 1);
  std::string s;
  do {
    s.assign(static_cast<std::size_t>(length(rng)), '\0');
    for (char& c : s)
      c = pick(rng) == 0 ? static_cast<char>(any(rng))
                         : kSpecial[static_cast<std::size_t>(special(rng))];
    if (!lineEnds)
      std::erase_if(s, [](char c) { return c == '\r' || c == '\n'; });
  } while (s.starts_with("URL:"));
  return s;
}

// A host made of bytes that a host part can always carry, in any order.
std::string randomHost(std::mt19937& rng) {
  static constexpr std::string_view kFixed[] = {
      "example.org",  "h",           "", "127.0.0.1", "::1", "[::1]",
      "fe80::1%eth0", "[fe80::1%25]"};
  static constexpr std::string_view kBytes = "a9.-:[]%!\"<_~\xc3\xa9";
  std::uniform_int_distribution<int> fixed(0, std::size(kFixed) * 2 - 1),
      length(0, 8), byte(0, static_cast<int>(kBytes.size()) - 1);
  const int f = fixed(rng);
  if (f < static_cast<int>(std::size(kFixed))) return std::string(kFixed[f]);
  std::string s(static_cast<std::size_t>(length(rng)), '\0');
  for (char& c : s) c = kBytes[static_cast<std::size_t>(byte(rng))];
  return s;
}

ItemType randomGopherType(std::mt19937& rng) {
  for (;;) {
    const ItemType type{static_cast<std::uint8_t>(rng() & 0xFF)};
    if (type != TELNET && type != TN3270) return type;
  }
}

TEST(ToURI, RandomItemsRoundTrip) {
  std::mt19937 rng(1436);
  std::uniform_int_distribution<int> port(0, 65535), seventy(0, 3);
  for (int i = 0; i < 4000; ++i) {
    Item in;
    in.Type = randomGopherType(rng);
    in.Selector = randomSelector(rng, true);
    in.Host = randomHost(rng);
    in.Port = seventy(rng) == 0 ? 70 : port(rng);
    auto uri = ToURI(in);
    ASSERT_TRUE(uri) << Quote(in.Host) << ": " << uri.error().message();
    expectRoundTrip(in, *uri);
    expectSameForAView(in);
    if (HasFailure()) break;
  }
}

TEST(ToURI, RandomHostsWithARefusedByte) {
  static constexpr std::string_view kRefused("/?#@\\^`{|}\0\t\x7f", 13);
  std::mt19937 rng(1994);
  std::uniform_int_distribution<int> refused(
      0, static_cast<int>(kRefused.size()) - 1);
  for (int i = 0; i < 2000; ++i) {
    std::string host = randomHost(rng);
    host.insert(rng() % (host.size() + 1), 1,
                kRefused[static_cast<std::size_t>(refused(rng))]);
    auto uri = ToURI(item('1', "", host));
    ASSERT_FALSE(uri) << Quote(host) << " gave " << *uri;
    EXPECT_EQ(uri.error().message(),
              "cannot write a uri for host " + Quote(host));
    EXPECT_EQ(uri.error().kind(), ErrorKind::Invalid);
  }
}

// For an item on a loopback server, Get of its URI sends exactly its
// selector and CR LF.
void getSendsTheSelector(int family,
                         std::initializer_list<std::string_view> hosts,
                         std::uint32_t seed, int count) {
  std::mt19937 rng(seed);
  for (int i = 0; i < count; ++i) {
    ScriptedServer server({""}, family);
    ASSERT_TRUE(server.ok()) << server.why();
    Item in;
    in.Type = randomGopherType(rng);
    in.Selector = randomSelector(rng, false);
    in.Host = hosts.begin()[rng() % hosts.size()];
    in.Port = server.port();
    auto uri = ToURI(in);
    ASSERT_TRUE(uri) << uri.error().message();
    auto got = Get(*uri);
    ASSERT_TRUE(got) << *uri << ": " << got.error().message();
    ASSERT_EQ(server.request(), in.Selector + "\r\n") << *uri;
    EXPECT_EQ(got->Type, in.Type) << *uri;
  }
}

TEST(ToURI, GetSendsTheSelector) {
  getSendsTheSelector(AF_INET, {"127.0.0.1", ""}, 4, 300);
}

TEST(ToURI, GetSendsTheSelectorOverIPv6) {
  if (ScriptedServer probe({""}, AF_INET6); !probe.ok())
    GTEST_SKIP() << "no IPv6 loopback here: " << probe.why();
  getSendsTheSelector(AF_INET6, {"::1", "[::1]"}, 6, 150);
}

}  // namespace
}  // namespace gopher

namespace gopher {
namespace {

// Selectors of slashes, dots and a few other bytes: dot segments of every
// kind, which readers of RFC 3986 would drop from the path they send.
std::string dottedSelector(std::mt19937& rng) {
  static constexpr std::string_view kBytes = "///....a%\t ?#";
  std::uniform_int_distribution<int> length(2, 16),
      byte(0, static_cast<int>(kBytes.size()) - 1);
  std::string s(static_cast<std::size_t>(length(rng)), '\0');
  for (char& c : s) c = kBytes[static_cast<std::size_t>(byte(rng))];
  return s;
}

TEST(ToURI, DotSegmentsRoundTrip) {
  std::mt19937 rng(1994);
  for (int i = 0; i < 2000; ++i) {
    const Item in = item(i % 2 ? '.' : '1', dottedSelector(rng), "h");
    auto uri = ToURI(in);
    ASSERT_TRUE(uri) << uri.error().message();
    expectRoundTrip(in, *uri);
    if (HasFailure()) break;
  }
}

// curl reads a URI as RFC 3986 has it, dot segments removed: for the URI
// of an item it must send the item's own selector all the same. (curl
// takes the type as the path's first byte as written, so the types here
// are written unescaped.)
TEST(ToURI, CurlSendsTheSelector) {
  const std::string curl = "/usr/bin/curl";
  if (::access(curl.c_str(), X_OK) != 0)
    GTEST_SKIP() << "curl is not installed";
  std::mt19937 rng(70);
  for (int i = 0; i < 120; ++i) {
    ScriptedServer server({""});
    ASSERT_TRUE(server.ok()) << server.why();
    std::string selector =
        i % 3 == 0 ? randomSelector(rng, false) : "/" + dottedSelector(rng);
    std::erase(selector, '\0');  // curl refuses to send a NUL
    Item in = item("019g"[i % 4], selector, "127.0.0.1", server.port());
    auto uri = ToURI(in);
    ASSERT_TRUE(uri) << uri.error().message();
    const testing_support::Outcome run = testing_support::runProgram(
        curl, "curl", {"-s", "--max-time", "10", *uri});
    EXPECT_EQ(run.status, 0) << *uri << ": " << run.err;
    EXPECT_EQ(server.request(), in.Selector + "\r\n") << *uri;
  }
}

}  // namespace
}  // namespace gopher
