// The gateway's pure parts: the target policy, the path mapping, text made
// safe for pages and headers, and the menu page's lines.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

#include "examples/http/content.h"
#include "examples/http/html.h"
#include "examples/http/policy.h"
#include "examples/http/route.h"
#include "examples/http/text.h"

namespace {

using gateway::AddressClass;
using namespace std::string_literals;

TEST(HttpPolicy, ClassifiesAddresses) {
  struct Case {
    const char* address;
    AddressClass want;
  } cases[] = {
      {"8.8.8.8", AddressClass::Public},
      {"1.2.3.4", AddressClass::Public},
      {"0.0.0.0", AddressClass::Unspecified},
      {"0.1.2.3", AddressClass::Unspecified},
      {"127.0.0.1", AddressClass::Loopback},
      {"127.255.0.9", AddressClass::Loopback},
      {"10.1.2.3", AddressClass::Private},
      {"172.16.0.1", AddressClass::Private},
      {"172.31.255.255", AddressClass::Private},
      {"172.32.0.1", AddressClass::Public},
      {"192.168.1.1", AddressClass::Private},
      {"100.64.0.1", AddressClass::Private},
      {"169.254.169.254", AddressClass::LinkLocal},
      {"224.0.0.1", AddressClass::Multicast},
      {"239.255.255.250", AddressClass::Multicast},
      {"255.255.255.255", AddressClass::Reserved},
      {"240.0.0.1", AddressClass::Reserved},
      {"192.0.2.1", AddressClass::Reserved},
      {"::", AddressClass::Unspecified},
      {"::1", AddressClass::Loopback},
      {"fe80::1", AddressClass::LinkLocal},
      {"fc00::1", AddressClass::UniqueLocal},
      {"fd12:3456::1", AddressClass::UniqueLocal},
      {"fec0::1", AddressClass::Private},
      {"ff02::1", AddressClass::Multicast},
      {"2001:4860:4860::8888", AddressClass::Public},
      {"2001:db8::1", AddressClass::Reserved},
      {"::ffff:127.0.0.1", AddressClass::Loopback},
      {"::ffff:10.0.0.1", AddressClass::Private},
      {"::ffff:8.8.8.8", AddressClass::Public},
      {"::ffff:0.0.0.0", AddressClass::Unspecified},
      {"::127.0.0.1", AddressClass::Loopback},  // the old compatible form
      {"64:ff9b::7f00:1", AddressClass::Loopback},
      {"64:ff9b::a00:1", AddressClass::Private},
      {"2002:7f00:1::", AddressClass::Loopback},  // 6to4 of 127.0.0.1
      {"2002:c0a8:101::1", AddressClass::Private},
      {"172.15.255.255", AddressClass::Public},
      {"100.63.255.255", AddressClass::Public},
      {"100.127.255.255", AddressClass::Private},
      {"100.128.0.1", AddressClass::Public},
      {"192.0.0.1", AddressClass::Reserved},
      {"198.18.0.1", AddressClass::Reserved},
      {"198.19.255.255", AddressClass::Reserved},
      {"198.20.0.1", AddressClass::Public},
      {"198.51.100.7", AddressClass::Reserved},
      {"203.0.113.7", AddressClass::Reserved},
      {"::ffff:169.254.169.254", AddressClass::LinkLocal},
      {"::0.0.0.2", AddressClass::Reserved},
      {"64:ff9b::808:808", AddressClass::Public},
      {"64:ff9b:1::a00:1", AddressClass::Reserved},  // local-use NAT64
      {"2002:a9fe:a9fe::", AddressClass::LinkLocal},
      {"2002:808:808::1", AddressClass::Public},
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", AddressClass::Reserved},
      {"2001::1", AddressClass::Reserved},  // Teredo
      {"2001:1::1", AddressClass::Public},
      {"2001:2::1", AddressClass::Reserved},
      {"2001:10::1", AddressClass::Reserved},
      {"2001:2f::1", AddressClass::Reserved},
      {"2001:30::1", AddressClass::Public},
      {"3fff::1", AddressClass::Reserved},
      {"3fff:fff::1", AddressClass::Reserved},
      {"3fff:1000::1", AddressClass::Public},
      {"100::1", AddressClass::Reserved},
  };
  for (const Case& c : cases) {
    auto a = gateway::parseAddress(c.address);
    // Stops the test here, as the next line dereferences the result.
    ASSERT_TRUE(a) << c.address;
    // Compared by name, so that a failure shows the class in words and not as a number.
    EXPECT_EQ(gateway::name(gateway::classify(*a)), gateway::name(c.want))
        << c.address;
  }
}

// An IPv6 host can usually pick the low 64 bits of its address as it likes, so counting by full
// address would let one client pass for many. Both 2001:db8:1:2::1 and
// 2001:db8:1:2:ffff:ffff:ffff:ffff therefore share a key, while 2001:db8:1:3::1 has another.
// Addresses that carry an IPv4 host share that host's key: c000:201 in the 6to4 case is 192.0.2.1.
TEST(HttpPolicy, ClientsCountedByHostOrSlash64) {
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2002:c000:201::1", "192.0.2.1"},  // 6to4: one IPv4 host's /48
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gateway::clientKey(*gateway::parseAddress(c.address)), c.key)
        << c.address;
}

TEST(HttpPolicy, SockaddrsOfBothFamilies) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(0x7f000001);
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  const unsigned char mapped[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                    0, 0, 0xff, 0xff, 127, 0, 0, 1};
  std::memcpy(&in6.sin6_addr, mapped, 16);
  gateway::Policy policy;
  EXPECT_FALSE(
      policy.addressAllowed(reinterpret_cast<sockaddr*>(&in), sizeof in));
  EXPECT_FALSE(
      policy.addressAllowed(reinterpret_cast<sockaddr*>(&in6), sizeof in6));
  // A length too short for the family is refused, not read past.
  EXPECT_FALSE(
      policy.addressAllowed(reinterpret_cast<sockaddr*>(&in6), sizeof in));
  // One IPv4 range must open the way for both forms, as the mapped address is matched by the IPv4
  // address inside it.
  policy.allow(*gateway::parseCidr("127.0.0.0/8"));
  EXPECT_TRUE(
      policy.addressAllowed(reinterpret_cast<sockaddr*>(&in), sizeof in));
  EXPECT_TRUE(
      policy.addressAllowed(reinterpret_cast<sockaddr*>(&in6), sizeof in6));
}

TEST(HttpPolicy, AllowRanges) {
  struct Case {
    const char* range;
    const char* address;
    bool allowed;  // by this range, beside the public ones
  } cases[] = {
      {"127.0.0.0/8", "127.0.0.1", true},
      {"127.0.0.0/8", "::ffff:127.1.2.3", true},
      {"127.0.0.0/8", "::1", false},
      {"127.0.0.0/8", "10.0.0.1", false},
      {"10.1.0.0/16", "10.1.255.1", true},
      {"10.1.0.0/16", "10.2.0.1", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.1.2.3/0", "192.168.0.1", true},
      {"::1/128", "::1", true},
      {"::1", "::1", true},
      {"fd00::/8", "fd00:1::5", true},
      {"fd00::/8", "fc00::5", false},
      {"127.0.0.1/31", "127.0.0.0", true},  // host bits in the base ignored
      {"127.0.0.1/31", "127.0.0.2", false},
      {"0.0.0.0/0", "10.0.0.1", true},
      {"0.0.0.0/0", "::1", false},  // every IPv4 address, and only those
      {"0.0.0.0/0", "fd00::1", false},
      {"127.0.0.1/32", "127.0.0.1", true},
      {"127.0.0.1/32", "127.0.0.2", false},
      {"::ffff:127.0.0.0/104", "127.9.9.9", true},
      {"::ffff:127.0.0.0/104", "10.0.0.1", false},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"127.0.0.0/8", "::127.0.0.1", true},  // judged as the IPv4 inside
      {"127.0.0.0/8", "2002:7f00:1::", true},
      {"::/0", "fd00::1", true},
  };
  for (const Case& c : cases) {
    auto range = gateway::parseCidr(c.range);
    ASSERT_TRUE(range) << c.range;
    // A new policy for each case, since allow() adds to what is allowed and an earlier range would
    // let later addresses through.
    gateway::Policy policy;
    policy.allow(*range);
    EXPECT_EQ(policy.addressAllowed(*gateway::parseAddress(c.address)),
              c.allowed)
        << c.range << " " << c.address;
  }
  for (const char* bad :
       {"", "127.0.0.0/", "127.0.0.0/33", "::/129", "x/8", "127.0.0.0/8x",
        "127.0.0.0/-1", "1.2.3/8", "127.0.0.0/8/8", "127.0.0.0 /8",
        "127.0.0.0/+8", "::ffff:127.0.0.0/8", "::ffff:127.0.0.0/95",
        "fe80::1%1/64", "0177.0.0.1/8"})
    EXPECT_FALSE(gateway::parseCidr(bad)) << bad;
  // What follows a NUL is not left out of sight.
  EXPECT_FALSE(gateway::parseCidr("127.0.0.1\0/8"s));
  // The s suffix keeps the bytes after the NUL; a plain literal would end there, and the test
  // would pass a good address.
  EXPECT_FALSE(gateway::parseAddress("127.0.0.1\0.evil"s));
}

// Without any allowPort() call a policy lets port 70, Gopher's own, through and refuses other
// services' ports such as 25 for mail; allowPort(7070) then opens one more.
TEST(HttpPolicy, Ports) {
  gateway::Policy policy;
  EXPECT_TRUE(policy.portAllowed(70));
  EXPECT_FALSE(policy.portAllowed(6379));
  EXPECT_FALSE(policy.portAllowed(25));
  policy.allowPort(7070);
  EXPECT_TRUE(policy.portAllowed(7070));
}

TEST(HttpPolicy, ForwardedForNamesTheClientNearestTheProxies) {
  const std::vector<gateway::Cidr> trusted = {*gateway::parseCidr("10.0.0.0/8"),
                                              *gateway::parseCidr("fd00::/8")};
  struct Case {
    std::string header;
    std::string want;  // "" for none
  } cases[] = {
      {"203.0.113.5", "203.0.113.5"},
      // What the client wrote itself stands left of the hop that heard it.
      {"198.51.100.1, 203.0.113.5", "203.0.113.5"},
      {"198.51.100.1, 203.0.113.5, 10.1.2.3", "203.0.113.5"},
      {"203.0.113.5,10.1.2.3,,10.9.9.9 ", "203.0.113.5"},
      {"2001:db8::1, fd00::2", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"10.0.0.1, 10.0.0.2", "10.0.0.1"},  // all trusted: the leftmost
      {"203.0.113.5, unknown", ""},        // no address where one must be
      {"garbage, 10.0.0.2", ""},
      {"", ""},
      {" , ", ""},
  };
  for (const Case& c : cases) {
    auto got = gateway::forwardedClient(c.header, trusted);
    // No result shows as "", which no address can be written as, so the two outcomes cannot be
    // mixed up.
    EXPECT_EQ(got ? gateway::addressText(*got) : "", c.want) << c.header;
  }
}

// A path is the host with an optional port, then one character for the type, then the selector. In
// "/example.org/1/docs" the type is '1' and the selector "/docs", its slash included;
// "/example.org/0x" has the selector "x". Without a port it is 70, without a type '1'. Terms from
// ?q= are form-decoded and joined to the selector by a TAB: "find?q=two+words%21" sends
// "/find\ttwo words!".
TEST(HttpRoute, PathsNameItems) {
  using Kind = gateway::Route::Kind;
  struct Case {
    const char* target;
    Kind kind;
    char type;
    // A C string is enough, although selectors may hold any other byte: a path with a NUL in it
    // must come out as Bad.
    const char* selector;
    const char* host;
    std::int64_t port;
    bool tls;
    // Empty terms are still a search: "?q=" gives "/find\t" and true, while the bare "/7/find"
    // gives false and stands for the form.
    bool search = false;                // terms after a TAB, to be sent
    const char* description = nullptr;  // a search page's, from ?d=
  } cases[] = {
      {"/", Kind::Start, 0, "", "", 0, false},
      {"/-/style.css", Kind::Style, 0, "", "", 0, false},
      {"/example.org", Kind::Item, '1', "", "example.org", 70, false},
      {"/example.org/", Kind::Item, '1', "", "example.org", 70, false},
      {"/example.org/1/docs", Kind::Item, '1', "/docs", "example.org", 70,
       false},
      {"/example.org/1/", Kind::Item, '1', "/", "example.org", 70, false},
      {"/example.org/0x", Kind::Item, '0', "x", "example.org", 70, false},
      {"/example.org:7070/0/a%20b%09c", Kind::Item, '0', "/a b\tc",
       "example.org", 7070, false},
      {"/[::1]:7070/1/x", Kind::Item, '1', "/x", "::1", 7070, false},
      // The root's dot names the same host.
      {"/localhost.:7070/1/x", Kind::Item, '1', "/x", "localhost", 7070, false},
      {"/example.org../1/x", Kind::Item, '1', "/x", "example.org..", 70, false},
      // Refused by a build without TLS.
      {"/-tls/example.org/1/x", gopher::SupportsTLS() ? Kind::Item : Kind::Bad,
       '1', "/x", "example.org", 70, true},
      {"/example.org/1/a%2F../b", Kind::Item, '1', "/a/../b", "example.org", 70,
       false},
      {"/example.org/7/find?q=two+words%21", Kind::Item, '7',
       "/find\ttwo words!", "example.org", 70, false, true},
      // A search URI with its terms runs the search; a form's terms take
      // the place of those the path holds.
      {"/example.org/7/find%09key%20words", Kind::Item, '7', "/find\tkey words",
       "example.org", 70, false, true},
      {"/example.org/7/find%09old?q=new", Kind::Item, '7', "/find\tnew",
       "example.org", 70, false, true},
      {"/example.org/7/find?q=", Kind::Item, '7', "/find\t", "example.org", 70,
       false, true},
      // The form's page, named by its menu; terms win over a name.
      {"/example.org/7/find?d=Find+it%21", Kind::Item, '7', "/find",
       "example.org", 70, false, false, "Find it!"},
      {"/example.org/7/find?d=x&q=y", Kind::Item, '7', "/find\ty",
       "example.org", 70, false, true},
      {"/example.org/1/x?d=x", Kind::Bad, 0, "", "", 0, false},
      // Bytes that would end the request or add a field to it.
      {"/example.org/7/find?q=a%00b", Kind::Bad, 0, "", "", 0, false},
      {"/example.org/7/find?q=a%0Db", Kind::Bad, 0, "", "", 0, false},
      {"/example.org/7/find?q=a%0Ab", Kind::Bad, 0, "", "", 0, false},
      {"/example.org/7/find?q=a%09b", Kind::Bad, 0, "", "", 0, false},
      {"/example.org/7/find%09a%00b", Kind::Bad, 0, "", "", 0, false},
      // Terms that are not UTF-8, in the form's or in the URI's place; a
      // selector before them may hold any byte.
      {"/example.org/7/find?q=a%FFb", Kind::Bad, 0, "", "", 0, false},
      {"/example.org/7/find?q=%C3", Kind::Bad, 0, "", "", 0, false},
      {"/example.org/7/find%09%C0%AF", Kind::Bad, 0, "", "", 0, false},
      {"/example.org/7/f%FF?q=%C3%A9t%C3%A9", Kind::Item, '7',
       "/f\xff\t\xc3\xa9t\xc3\xa9", "example.org", 70, false, true},
      {"/example.org/1/a%00b", Kind::Bad, 0, "", "", 0, false},
      {"/example.org/7/find", Kind::Item, '7', "/find", "example.org", 70,
       false},
      {"relative", Kind::Bad, 0, "", "", 0, false},
      {"/-/nothing", Kind::Bad, 0, "", "", 0, false},
      {"//example.org/1/", Kind::Bad, 0, "", "", 0, false},
      {"/example.org/1/x?other=1", Kind::Bad, 0, "", "", 0, false},
      {"/example.org/1/x?q=1", Kind::Bad, 0, "", "", 0, false},  // not a search
      {"/example.org:99999/1/", Kind::Bad, 0, "", "", 0, false},
      {"/-/go", Kind::Bad, 0, "", "", 0, false},
      // Selectors and terms that would end the request line early, or
      // carry a NUL to a server (found by fuzz_gateway).
      {"/example.org/7/find?q=a%0D%0Ab", Kind::Bad, 0, "", "", 0, false},
      {"/example.org/7/find?q=a%0Ab", Kind::Bad, 0, "", "", 0, false},
      {"/example.org/7/find?q=a%00b", Kind::Bad, 0, "", "", 0, false},
      {"/example.org/0/a%0Ab", Kind::Bad, 0, "", "", 0, false},
      {"/example.org/0/a%0Db", Kind::Bad, 0, "", "", 0, false},
      {"/example.org/7/%00x", Kind::Bad, 0, "", "", 0, false},
      // No host, though a client that does not resolve dot segments sends
      // it: no path of the gateway's names it (found by fuzz_gateway).
      {"/./1/x", Kind::Bad, 0, "", "", 0, false},
      {"/../1/x", Kind::Bad, 0, "", "", 0, false},
      // Type '.' and nothing after: a dot segment that no path can keep.
      {"/example.org/.", Kind::Bad, 0, "", "", 0, false},
      {"/example.org/%2E", Kind::Bad, 0, "", "", 0, false},
  };
  for (const Case& c : cases) {
    // A build without TLS refuses every gophers:// path.
    if (c.tls && !gopher::SupportsTLS()) continue;
    const gateway::Route r = gateway::route(c.target);
    // Compared as numbers, since the test library has no readable way to print the enum; r.why
    // tells the reason for a refusal.
    EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(c.kind))
        << c.target << ": " << r.why;
    // The fields below mean something for items only. Where just one side is an item, the check
    // above has already failed.
    if (r.kind != Kind::Item || c.kind != Kind::Item) continue;
    EXPECT_EQ(static_cast<char>(r.item.Type), c.type) << c.target;
    EXPECT_EQ(r.item.Selector, c.selector) << c.target;
    EXPECT_EQ(r.item.Host, c.host) << c.target;
    EXPECT_EQ(r.item.Port, c.port) << c.target;
    EXPECT_EQ(r.tls, c.tls) << c.target;
    EXPECT_EQ(r.search, c.search) << c.target;
    EXPECT_EQ(r.description.value_or("(none)"),
              c.description ? c.description : "(none)")
        << c.target;
  }
}

TEST(HttpRoute, AddressBoxRedirects) {
  struct Case {
    const char* target;
    const char* where;  // empty: refused
  } cases[] = {
      {"/-/go?uri=gopher%3A%2F%2Fexample.org%2F1%2Fdocs",
       "/example.org/1/docs"},
      {"/-/go?uri=example.org", "/example.org/1"},
      {"/-/go?uri=+gopher://example.org:7070/0/a+b+",
       "/example.org:7070/0/a%20b"},
      {"/-/go?uri=gopher://h/7/s%3Fterm", "/h/7/s%09term"},
      {"/-/go?uri=http://example.org/", ""},
      {"/-/go?uri=", ""},
  };
  for (const Case& c : cases) {
    const gateway::Route r = gateway::route(c.target);
    // An empty string here marks a target that must be refused; it is not a redirect to nowhere.
    if (*c.where == '\0') {
      EXPECT_EQ(static_cast<int>(r.kind),
                static_cast<int>(gateway::Route::Kind::Bad))
          << c.target;
    } else {
      EXPECT_EQ(static_cast<int>(r.kind),
                static_cast<int>(gateway::Route::Kind::Go))
          << c.target << r.why;
      EXPECT_EQ(r.redirect, c.where) << c.target;
    }
  }
}

// gatewayPath() writes the links and route() reads them, so each item must come back with the same
// type, selector, host, port and TLS mark. If the two disagree on one escape, a link in a menu
// asks the server for something else.
TEST(HttpRoute, GatewayPathsReadBack) {
  // Most selectors here are ones a path cannot carry as they are. The "%2e%2E" is literal text:
  // its percent signs need escaping, or it would come back as "..". Dots between slashes must not
  // stand as a segment of their own; the route test above shows that "a%2F../b" reads back as
  // "/a/../b", so an escaped slash can prevent it.
  const gopher::Item items[] = {
      {gopher::DIRECTORY, "", "/docs", "example.org", 70, {}},
      {gopher::FILE, "", "/a b\tc?#%", "example.org", 7070, {}},
      {gopher::DIRECTORY, "", "/a/../b/./c/..", "example.org", 70, {}},
      {gopher::DIRECTORY, "", "/%2e%2E/x", "example.org", 70, {}},
      {gopher::IMAGE, "", "/\xff\x01<\">'", "::1", 7070, {}},
      {gopher::DIRECTORY, "", "", "example.org", 70, {}},
      {gopher::BINARY, "", "\\evil\\path", "example.org", 70, {}},
      // A type '.' makes a dot segment of the type's own (found by
      // fuzz_gateway).
      {gopher::ItemType{'.'}, "", "/x", "example.org", 70, {}},
      {gopher::ItemType{'.'}, "", "./x", "example.org", 70, {}},
      {gopher::ItemType{'.'}, "", "/../x", "example.org", 70, {}},
  };
  for (const gopher::Item& item : items) {
    for (bool tls : {false, true}) {
      if (tls && !gopher::SupportsTLS()) continue;
      auto path = gateway::gatewayPath(item, tls);
      ASSERT_TRUE(path) << item.Selector;
      // The path also goes into a redirect's header, where a raw control character could end the
      // line.
      EXPECT_TRUE(gateway::safeHeaderValue(*path)) << *path;
      // These would end or break the attribute a link stands in, and a browser turns a backslash
      // in a web address into a slash, which would change the selector.
      EXPECT_EQ(path->find_first_of("\"<>\\ \t"), std::string::npos) << *path;
      // What a browser would do to the path before sending it.
      EXPECT_EQ(path->find("/./"), std::string::npos) << *path;
      EXPECT_EQ(path->find("/../"), std::string::npos) << *path;
      if (tls && !gopher::SupportsTLS()) continue;
      const gateway::Route r = gateway::route(*path);
      ASSERT_EQ(static_cast<int>(r.kind),
                static_cast<int>(gateway::Route::Kind::Item))
          << *path << r.why;
      // From here on the item is compared field by field; the description is left out, as the path
      // does not carry it.
      EXPECT_EQ(r.item.Type, item.Type) << *path;
      EXPECT_EQ(r.item.Selector, item.Selector) << *path;
      EXPECT_EQ(r.item.Host, item.Host) << *path;
      EXPECT_EQ(r.item.Port, item.Port) << *path;
      EXPECT_EQ(r.tls, tls) << *path;
    }
  }
  // Items that must get no link, because the path would not lead back to them. A host "-tls" would
  // be read as the mark for TLS, "URL:" names a web page and not a selector, and telnet is not
  // Gopher. Ports must lie between 1 and 65535, so 0 and 65536 both fail. Type '.' with the
  // selector "" or "." would make the segment "." or "..", which browsers remove even when it is
  // escaped.
  const gopher::Item none[] = {
      {gopher::DIRECTORY, "", "/x", "", 70, {}},
      {gopher::DIRECTORY, "", "/x", "-tls", 70, {}},
      {gopher::DIRECTORY, "", "URL:http://example.org/", "example.org", 70, {}},
      {gopher::TELNET, "", "", "example.org", 23, {}},
      {gopher::DIRECTORY, "", "/x", "a b", 70, {}},
      {gopher::DIRECTORY, "", "/x", "example.org", 65536, {}},
      // A port route() refuses: the link would lead to an error page
      // (found by fuzz_gateway).
      {gopher::DIRECTORY, "", "/x", "example.org", 0, {}},
      {gopher::DIRECTORY, "", "", "x.invalid", 0, {}},
      // Paths a browser would shorten, whatever their escapes.
      {gopher::ItemType{'.'}, "", "", "example.org", 70, {}},
      {gopher::ItemType{'.'}, "", ".", "example.org", 70, {}},
      {gopher::DIRECTORY, "", "/x", "..", 70, {}},
      {gopher::DIRECTORY, "", "/x", "..", 7070, {}},
      {gopher::FILE, "", "/x", ".", 1, {}},
      {gopher::FILE, "", "/x", "[]", 7, {}},
  };
  for (const gopher::Item& item : none)
    EXPECT_FALSE(gateway::gatewayPath(item, false))
        << item.Host << item.Selector;
}

// Decoding is done in one pass: "%2b" gives '+', which is not then turned into a blank as a raw
// '+' is. A percent sign without two hex digits after it stays as it stands, so "%4" and "%zz"
// come through unchanged and are no error.
TEST(HttpRoute, FormDecoding) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a+b", "a b"}, {"%41%2b", "A+"},   {"%", "%"}, {"%4", "%4"},
      {"%zz", "%zz"}, {"%0D%0A", "\r\n"}, {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gateway::formDecode(c.in), c.want) << c.in;
  // Of a name given twice, the first value counts, and it comes back decoded.
  EXPECT_EQ(gateway::queryValue("a=1&q=x+y&q=2", "q"), "x y");
  // The whole name has to match; "qq" only begins like "q".
  EXPECT_EQ(gateway::queryValue("qq=1", "q"), std::nullopt);
  // A name without "=" is present with an empty value, unlike the missing one above.
  EXPECT_EQ(gateway::queryValue("q", "q"), "");
}

// The choice is made for the field as a whole. In "\xe9t\xc3\xa9" the first byte makes the text
// invalid as UTF-8, so the last two are read as Latin-1 too: c3 becomes c3 83 and a9 becomes c2
// a9, although together they would have been a valid letter.
TEST(HttpText, FieldsAsUtf8OrLatin1) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"caf\xe9", "caf\xc3\xa9"},
      {"\xe9t\xc3\xa9",
       "\xc3\xa9t\xc3\x83\xc2\xa9"},  // one bad byte: all Latin-1
      {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},  // a surrogate is not UTF-8
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    std::string out;
    gateway::appendUtf8(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Text that arrives in pieces cannot be judged as a whole, so here the choice is made per
// sequence, unlike for the fields above. In "\xc3\xc3\xa9" the first byte begins nothing valid and
// becomes c3 83 on its own, while the other two stay one letter. A sequence cut by the end of a
// piece has to wait in the decoder for the next one.
TEST(HttpText, StreamDecoderAcrossPieces) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"caf\xe9!", "caf\xc3\xa9!"},
      {"\xe2\x82", "\xc3\xa2\xc2\x82"},  // cut at the end: Latin-1
      {"\xe2\x82x", "\xc3\xa2\xc2\x82x"},
      {"\xc3\xc3\xa9", "\xc3\x83\xc3\xa9"},
      {"\xf0\x9f\x98", "\xc3\xb0\xc2\x9f\xc2\x98"},
      {"\xe0\x80\x80", "\xc3\xa0\xc2\x80\xc2\x80"},  // overlong
  };
  for (const Case& c : cases) {
    // Every split into two pieces, and one byte at a time, give the same.
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      // A new one for each cut, because the decoder carries unfinished bytes from call to call.
      gateway::TextDecoder d;
      std::string out;
      d.feed(out, std::string_view(c.in).substr(0, cut));
      d.feed(out, std::string_view(c.in).substr(cut));
      // Only here is it known that no more bytes come: a held "\xe2\x82" goes out as two Latin-1
      // letters. Without this call it would be lost.
      d.finish(out);
      EXPECT_EQ(out, c.want) << "cut at " << cut;
    }
    gateway::TextDecoder d;
    std::string out;
    // Each view points at the loop's own variable, which is gone by the next call, so the decoder
    // has to keep held bytes by copy.
    for (char ch : c.in) d.feed(out, std::string_view(&ch, 1));
    d.finish(out);
    EXPECT_EQ(out, c.want) << "byte by byte";
    // Whatever the input was, the output must be valid UTF-8, as the pages are built from it.
    EXPECT_TRUE(gateway::validUtf8(out));
  }
}

// Besides the markup characters and both quotes, control characters are replaced by U+FFFD (ef bf
// bd), with TAB and newline left alone. Bidi controls could make a name read backwards, "exe.pdf"
// for "fdp.exe", so U+202E is written out between the marks e2 80 b9 and e2 80 ba. The encoding is
// settled first: with an \xff behind it, the same e2 80 ae is three Latin-1 letters and no
// control.
TEST(HttpText, HtmlEscaping) {
  struct Case {
    // Some literals below are split in two because a hex escape takes all hex digits that follow:
    // "\xbd" and "b" written together would be read as one number.
    std::string in, want;
  } cases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\"><img src=x onerror=alert(1)>",
       "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"},
      {"it's & co", "it&#39;s &amp; co"},
      {"a\tb\nc", "a\tb\nc"},
      {"a\rb\x1b[0m\x7f",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd[0m\xef\xbf\xbd"},
      {std::string("nul\0", 4), "nul\xef\xbf\xbd"},
      {"\xe9<", "\xc3\xa9&lt;"},
      // Bidi controls show as marks; other letters from the same block
      // stand.
      {"evil\xe2\x80\xae"
       "fdp.exe",
       "evil\xe2\x80\xb9U+202E\xe2\x80\xba"
       "fdp.exe"},
      {"\xe2\x81\xa6x\xe2\x81\xa9\xd8\x9c\xe2\x80\x8f",
       "\xe2\x80\xb9U+2066\xe2\x80\xbax\xe2\x80\xb9U+2069\xe2\x80\xba"
       "\xe2\x80\xb9U+061C\xe2\x80\xba\xe2\x80\xb9U+200F\xe2\x80\xba"},
      {"a\xe2\x80\x94"
       "b \xd8\xa7",
       "a\xe2\x80\x94"
       "b \xd8\xa7"},
      // Read as Latin-1, the same bytes are three letters.
      {"\xe2\x80\xae\xff", "\xc3\xa2\xc2\x80\xc2\xae\xc3\xbf"},
  };
  for (const Case& c : cases) {
    std::string out;
    gateway::appendHtml(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(HttpText, WebAddresses) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: not a web address
  } cases[] = {
      {"http://example.org/", "http://example.org/"},
      {"HTTPS://example.org/a?b=c&d", "HTTPS://example.org/a?b=c&d"},
      {"https://x/\"><script>", "https://x/%22%3E%3Cscript%3E"},
      {"https://x/a b\r\n", "https://x/a%20b%0D%0A"},
      {"https://x/\xc3\xa9", "https://x/%C3%A9"},
      {"javascript:alert(1)", nullptr},
      {"JavaScript:alert(1)", nullptr},
      {" javascript:alert(1)", nullptr},
      {"\x01http://x/", nullptr},
      {"java\tscript:alert(1)", nullptr},
      {"data:text/html,<script>", nullptr},
      {"file:///etc/passwd", nullptr},
      {"http:", nullptr},
      {"", nullptr},
      {"HtTpS://x/", "HtTpS://x/"},
      {"http://x/\x7f", "http://x/%7F"},
      {"  https://x/", nullptr},
      {"%68ttp://x/", nullptr},
      {"http:\\\\evil/", nullptr},
      {"https:/x", nullptr},
      {"http\t://x/", nullptr},
      {"\xef\xbb\xbfhttp://x/", nullptr},
  };
  for (const Case& c : cases) {
    auto got = gateway::webAddress(c.in);
    // A refusal is an empty result and not an empty string, so it has a check of its own.
    if (c.want == nullptr)
      EXPECT_FALSE(got) << c.in;
    else
      EXPECT_EQ(got.value_or("(none)"), c.want) << c.in;
  }
}

// The first bytes decide, whatever the item claims to be. "RIFF" alone is not enough, as sound
// files begin with it too: after it come four bytes of length, and the four from offset 8 must be
// "WEBP". A head too short to tell, such as "GIF8", is no image and gives "".
TEST(HttpContent, ImagesByMagicBytes) {
  struct Case {
    std::string head;
    const char* want;
  } cases[] = {
      {"GIF89a\x01\x00", "image/gif"},
      {"GIF87a", "image/gif"},
      {"\x89PNG\r\n\x1a\n\0\0\0\r"s, "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVE"s, ""},
      {"<svg onload=alert(1)>", ""},
      {"<html><script>", ""},
      {"GIF8", ""},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gateway::sniffImage(c.head), c.want) << c.head;
}

// The first bytes win over the name: PNG data called "/i.gif" is image/png. The name serves where
// they say nothing, and its case does not matter, as "/paper.PDF" shows. With neither, the type is
// application/octet-stream.
TEST(HttpContent, FileTypesByMagicOrName) {
  struct Case {
    char type;
    std::string head, selector;
    const char* mime;
    // Whether the browser may show the file in place. The name alone can be enough for a film or a
    // PDF but not for an image: "/i.png" with SVG inside keeps the type image/png and is still
    // saved.
    bool inlined;
  } cases[] = {
      {'d', "%PDF-1.7\n", "/paper", "application/pdf", true},
      {'d', "no magic", "/paper.PDF", "application/pdf", true},
      {'s', "ID3\x04\0\0", "/a", "audio/mpeg", true},
      {'s', "\xff\xfb\x90\x00", "/a", "audio/mpeg", true},
      {'s', "OggS\0\x02", "/a", "audio/ogg", true},
      {';', "OggS\0\x02", "/v", "video/ogg", true},
      {'s', "RIFF\x10\0\0\0WAVEfmt "s, "/a", "audio/wav", true},
      {'s', "fLaC\0\0\0\x22"s, "/a", "audio/flac", true},
      {';',
       "\x00\x00\x00\x20"
       "ftypisom"s,
       "/v", "video/mp4", true},
      {';', "\x1a\x45\xdf\xa3\x9f"s, "/v", "video/webm", true},
      {';', "", "/film.webm", "video/webm", true},
      {'5', "PK\x03\x04\x14\0"s, "/a.zip", "application/zip", false},
      {'5', "\x1f\x8b\x08\0"s, "/a.tgz", "application/gzip", false},
      {'5', "????", "/a.tar", "application/x-tar", false},
      {'I', "\x89PNG\r\n\x1a\n"s, "/i.gif", "image/png", true},
      {'g', "GIF89a", "/i", "image/gif", true},
      // Named an image but not one: saved, not shown.
      {'p', "<svg onload=alert(1)>", "/i.png", "image/png", false},
      // Script in a page or a drawing never runs: saved.
      {'I', "<svg onload=alert(1)>", "/i.svg", "image/svg+xml", false},
      {'9', "<html><script>", "/x.html", "text/html", false},
      {'9', "<html><script>", "/x", "application/octet-stream", false},
      {'9', "MZ\x90\0", "/setup.exe", "application/octet-stream", false},
  };
  for (const Case& c : cases) {
    const gateway::FileType t =
        gateway::fileType(gopher::ItemType{static_cast<std::uint8_t>(c.type)},
                          c.head, c.selector);
    EXPECT_EQ(t.mime, c.mime) << c.type << " " << c.selector;
    EXPECT_EQ(t.inlined, c.inlined) << c.type << " " << c.selector;
  }
}

// The plain filename is for clients that know only ASCII, and has one underscore for each byte it
// cannot hold: the UTF-8 "\xc3\xa9" gives two, the Latin-1 "\xe9" one. So "caf\xe9 \"x\".zip"
// becomes "caf___x_.zip", with three before the x for the letter, the blank and the quote. The
// second form carries the true name, converted to UTF-8 and percent-encoded, and is added where
// the name is not ASCII.
TEST(HttpContent, DispositionsNameNonAsciiFiles) {
  struct Case {
    bool inlined;
    const char* selector;
    const char* want;
  } cases[] = {
      {false, "/files/notes.txt", "attachment; filename=\"notes.txt\""},
      {true, "/\xc3\xa9t\xc3\xa9.pdf",
       "inline; filename=\"__t__.pdf\"; "
       "filename*=UTF-8''%C3%A9t%C3%A9.pdf"},
      // Latin-1 read as such; blanks and quotes encoded.
      {false, "/caf\xe9 \"x\".zip",
       "attachment; filename=\"caf___x_.zip\"; "
       "filename*=UTF-8''caf%C3%A9%20%22x%22.zip"},
      {false, "/.hidden", "attachment; filename=\"download\""},
  };
  for (const Case& c : cases) {
    const std::string value =
        gateway::contentDisposition(c.inlined, c.selector);
    EXPECT_EQ(value, c.want) << c.selector;
    // The name comes from the selector, which another server may have chosen, so the finished
    // value is checked once more for bytes a header cannot hold.
    EXPECT_TRUE(gateway::safeHeaderValue(value)) << value;
  }
}

// The name is the selector's last part, without a slash at its end and without search terms after
// a TAB. Other characters become underscores one for one, so the line break in the third case
// turns into "__" and cannot start a header of its own. Where nothing usable is left, or the name
// would be a hidden file such as ".htaccess", it is "download".
TEST(HttpContent, DownloadNames) {
  struct Case {
    const char* selector;
    const char* want;
  } cases[] = {
      {"/files/archive.tar.gz", "archive.tar.gz"},
      {"/files/dir/", "dir"},
      {"/a\"b\r\nSet-Cookie: x=1", "a_b__Set-Cookie__x_1"},
      {"/.htaccess", "download"},
      {"", "download"},
      {"/", "download"},
      {"/caf\xc3\xa9.txt", "caf__.txt"},
      {"/find\tterm", "find"},
  };
  for (const Case& c : cases) {
    const std::string name = gateway::downloadName(c.selector);
    EXPECT_EQ(name, c.want) << c.selector;
    EXPECT_TRUE(gateway::safeHeaderValue(name));
  }
}

// A line feed alone is refused as firmly as a CR LF pair, since some readers of HTTP end a line at
// either. Bytes beyond ASCII are refused too, so such names have to be encoded before they get
// here.
TEST(HttpContent, HeaderValuesAndStatuses) {
  EXPECT_TRUE(gateway::safeHeaderValue("/example.org/1/a%20b"));
  EXPECT_FALSE(gateway::safeHeaderValue("a\r\nb"));
  EXPECT_FALSE(gateway::safeHeaderValue("a\nb"));
  // The length is given because the literal alone would end at the NUL and pass as "a".
  EXPECT_FALSE(gateway::safeHeaderValue(std::string("a\0b", 3)));
  EXPECT_FALSE(gateway::safeHeaderValue("caf\xc3\xa9"));
  using gopher::ErrorKind;
  // The status tells whose side failed: 400 and 403 for what was asked, 503 for the gateway's own
  // limits and memory, 504 for a time-out, and 502 for the rest of the trouble with the other
  // server. That includes NotFound, which is not passed on as a 404.
  struct Case {
    ErrorKind kind;
    int status;
  } cases[] = {
      {ErrorKind::Invalid, 400},  {ErrorKind::Denied, 403},
      {ErrorKind::TimedOut, 504}, {ErrorKind::Refused, 502},
      {ErrorKind::NotFound, 502}, {ErrorKind::Lookup, 502},
      {ErrorKind::TLS, 502},      {ErrorKind::Protocol, 502},
      {ErrorKind::IO, 502},       {ErrorKind::HostUnreachable, 502},
      {ErrorKind::Limit, 503},    {ErrorKind::OutOfMemory, 503},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gateway::statusOf(c.kind).code, c.status)
        << static_cast<int>(c.kind);
}

// Each line is compared whole, so a change to the markup has to be made here too. The same text is
// escaped by where it stands: the quotes in the web address are %22 in the href but &quot; in the
// visible copy. Items that get no link, such as the javascript: address, telnet or the host with a
// blank, still show their description and a note beside it. A search without a description has no
// link to its page, and its field is labelled "Search".
TEST(HttpPage, MenuLines) {
  struct Case {
    gopher::ItemType type;
    std::string description, selector, host;
    std::int64_t port;
    std::string want;
  } cases[] = {
      {gopher::INFO, "  /\\_/\\  <cat>", "", "x", 0,
       "<span class=t>   </span>   /\\_/\\  &lt;cat&gt;\n"},
      {gopher::DIRECTORY, "Docs", "/docs", "example.org", 70,
       "<span class=t>DIR</span> <a href=\"/example.org/1/docs\">Docs</a>\n"},
      {gopher::FILE, "<script>x()</script>", "/\"><img src=x onerror=alert(1)>",
       "example.org", 70,
       "<span class=t>TXT</span> <a "
       "href=\"/example.org/0/%22%3E%3Cimg%20src=x%20onerror=alert(1)%3E\">"
       "&lt;script&gt;x()&lt;/script&gt;</a>\n"},
      {gopher::ERROR, "not found", "", "error.host", 1,
       "<span class=\"t e\">ERR</span> <span class=e>not found</span>\n"},
      {gopher::HTML, "Web", "URL:https://example.org/?a=1&b=\"2\"", "x", 70,
       "<span class=t>WWW</span> <a class=w rel=\"noreferrer noopener\" "
       "href=\"https://example.org/?a=1&amp;b=%222%22\">Web</a> "
       "<span class=u>https://example.org/?a=1&amp;b=&quot;2&quot;</span>\n"},
      {gopher::HTML, "Evil", "URL:javascript:alert(1)", "x", 70,
       "<span class=t>URL</span> Evil <span "
       "class=u>javascript:alert(1)</span>\n"},
      {gopher::TELNET, "BBS", "", "bbs.example.org", 23,
       "<span class=t>TEL</span> BBS <span "
       "class=u>telnet://bbs.example.org:23</span>\n"},
      {gopher::INDEXSEARCH, "Find", "/find", "example.org", 70,
       "<span class=t>QRY</span> <form class=s action=\"/example.org/7/find\" "
       "method=get><a href=\"/example.org/7/find?d=Find\">Find</a> "
       "<input name=q size=20 aria-label=\"Find\"> "
       "<button>Search</button></form>\n"},
      // The description goes into the link's query as a form's value would.
      {gopher::INDEXSEARCH, "A&b \xc3\xa9/+", "/find", "example.org", 70,
       "<span class=t>QRY</span> <form class=s action=\"/example.org/7/find\" "
       "method=get><a href=\"/example.org/7/find?d=A%26b%20%C3%A9%2F%2B\">"
       "A&amp;b \xc3\xa9/+</a> <input name=q size=20 aria-label=\"A&amp;b "
       "\xc3\xa9/+\"> <button>Search</button></form>\n"},
      {gopher::INDEXSEARCH, "", "/find", "example.org", 70,
       "<span class=t>QRY</span> <form class=s action=\"/example.org/7/find\" "
       "method=get><input name=q size=20 aria-label=\"Search\"> "
       "<button>Search</button></form>\n"},
      // A one-byte selector, the root of many servers, has a path too.
      {gopher::DIRECTORY, "Root", "/", "example.org", 70,
       "<span class=t>DIR</span> <a href=\"/example.org/1/\">Root</a>\n"},
      {gopher::DIRECTORY, "Nowhere", "/x", "bad host", 70,
       "<span class=t>DIR</span> Nowhere <span class=u>(no path names "
       "it)</span>\n"},
  };
  for (const Case& c : cases) {
    gopher::ItemView v;
    v.Type = c.type;
    v.Description = c.description;
    v.Selector = c.selector;
    v.Host = c.host;
    v.Port = c.port;
    std::string out;
    // The last argument is the server the menu came from. It is reached without TLS here, so no
    // link carries "-tls".
    gateway::menuItem(out, v, {"other.org", 70, false});
    EXPECT_EQ(out, c.want) << c.description;
  }
}

// A menu's line has no field to say that its server speaks TLS. Only for the server the menu
// itself came from, by TLS, is that known, so a.org on port 70 keeps it and b.org is linked
// without.
TEST(HttpPage, LinksStayOnTlsOnlyToTheSameServer) {
  gopher::ItemView same, other;
  same.Type = other.Type = gopher::DIRECTORY;
  same.Description = other.Description = "d";
  same.Selector = other.Selector = "/x";
  same.Host = "a.org";
  other.Host = "b.org";
  same.Port = other.Port = 70;
  std::string out;
  gateway::menuItem(out, same, {"a.org", 70, true});
  // The second call adds to the same text, so both links are searched for in one string.
  gateway::menuItem(out, other, {"a.org", 70, true});
  EXPECT_NE(out.find("href=\"/-tls/a.org/1/x\""), std::string::npos) << out;
  // The quote right before "/b.org" matters: with "-tls" in front of the host this would not be
  // found.
  EXPECT_NE(out.find("href=\"/b.org/1/x\""), std::string::npos) << out;
}

// An error's message can repeat text from outside, such as a host name, and must not turn into
// markup.
TEST(HttpPage, ErrorPagesEscapeTheMessage) {
  const std::string page =
      gateway::errorPage(502, "Bad Gateway", "dial tcp <script>: \"refused\"");
  // Searched for in the whole page, so the message may not slip in raw at a second place either.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("dial tcp &lt;script&gt;: &quot;refused&quot;"),
            std::string::npos);
  EXPECT_NE(page.find("<title>502 Bad Gateway</title>"), std::string::npos);
}

}  // namespace
