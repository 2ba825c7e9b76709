/*
 * Runs parseUri over two tables, one of texts it accepts and one of texts it refuses. For the
 * first, the scheme, host, port, path and raw query are compared; for the second, the whole error
 * message and its kind. The rows share no state, so their order is free. Several rows differ from
 * a neighbour by one character, to pin where one rule gives way to another.
 */
#include <gtest/gtest.h>

#include "gopher/uri/parse.h"
#include "support/kinds.h"

namespace gopher::detail {
namespace {

// The scheme comes out in lower case and the path is decoded, with "%09" becoming a tab while "+"
// stays; the query keeps its escapes, so "a%20b" is unchanged. User information ends at the last
// "@": "a@b@h" has the host "h". Without a scheme, "//h/1" still names a host, but "///h/1" is all
// path.
TEST(ParseUri, Parts) {
  struct Case {
    // The host, then a blank and the port text when there is one.
    std::string_view in, scheme, host, path, query;
  } cases[] = {
      {"gopher://example.org/1/docs", "gopher", "example.org", "/1/docs", ""},
      {"GoPheR://example.org", "gopher", "example.org", "", ""},
      {"gopher://example.org:7070/", "gopher", "example.org 7070", "/", ""},
      {"gopher://[::1]:7070/1", "gopher", "::1 7070", "/1", ""},
      {"gopher://[::1]/1", "gopher", "::1", "/1", ""},
      {"gopher://[::1]:/", "gopher", "::1 ", "/", ""},
      {"gopher://[fe80::1%25lo]:70/", "gopher", "fe80::1%lo 70", "/", ""},
      {"gopher://h/7/find?a%20b", "gopher", "h", "/7/find", "a%20b"},
      {"gopher://h/7?", "gopher", "h", "/7", ""},
      {"gopher://h/7?a?b", "gopher", "h", "/7", "a?b"},
      {"gopher://h/1/a%09b+c", "gopher", "h", "/1/a\tb+c", ""},
      {"gopher://user:pw@h:70/0x#frag", "gopher", "h 70", "/0x", ""},
      {"gopher://a@b@h/", "gopher", "h", "/", ""},
      {"gopher://h%C3%A9/", "gopher", "h\xc3\xa9", "/", ""},
      {"gopher://h\xc3\xa9/", "gopher", "h\xc3\xa9", "/", ""},
      {"gopher://h:/", "gopher", "h ", "/", ""},
      {"gopher://h:1:2/", "gopher", "h", "/", ""},  // no single port
      {"gopher:///1/x", "gopher", "", "/1/x", ""},
      {"gopher:", "gopher", "", "", ""},
      {"gopher:opaque/1", "gopher", "", "", ""},
      {"gopher://", "gopher", "", "", ""},
      {"//h/1", "", "h", "/1", ""},
      {"///h/1", "", "", "///h/1", ""},
      {"example.org/1", "", "", "example.org/1", ""},
      {"", "", "", "", ""},
      {"a+b-c.d://h", "a+b-c.d", "h", "", ""},
      // Fragments and user information are only checked for bad escapes.
      {"gopher://h/ok#\x01", "gopher", "h", "/ok", ""},
      {"gopher://u%20v@h/", "gopher", "h", "/", ""},
  };
  for (const Case& c : cases) {
    auto got = parseUri(c.in);
    // Ends the test at the first text refused, since the lines below dereference the result.
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->scheme, c.scheme) << c.in;
    // Builds the table's notation from the two fields: host "::1" with port "7070" becomes "::1
    // 7070", without the brackets.
    EXPECT_EQ(got->host + (got->port ? " " + *got->port : ""), c.host) << c.in;
    EXPECT_EQ(got->path, c.path) << c.in;
    EXPECT_EQ(got->rawQuery, c.query) << c.in;
  }
}

TEST(ParseUri, Refusals) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"gopher://h/\x01",
       "parse gopher://h/\x01: uri: invalid control character in URL"},
      {"gopher://h/\x7f#x",
       "parse gopher://h/\x7f: uri: invalid control character in URL"},
      {"://h", "parse ://h: missing protocol scheme"},
      {":", "parse :: missing protocol scheme"},
      {"1x:foo/bar",
       "parse 1x:foo/bar: first path segment in URL cannot contain colon"},
      {"a b:c", "parse a b:c: first path segment in URL cannot contain colon"},
      {"gopher://[::1/", "parse gopher://[::1/: missing ']' in host"},
      {"gopher://[::1]x/",
       R"(parse gopher://[::1]x/: invalid port "x" after host)"},
      {"gopher://[::1]:7a/",
       R"(parse gopher://[::1]:7a/: invalid port ":7a" after host)"},
      {"gopher://h:abc/",
       R"(parse gopher://h:abc/: invalid port ":abc" after host)"},
      {"gopher://h:70:x/",
       R"(parse gopher://h:70:x/: invalid port ":x" after host)"},
      {"gopher://h%41/", R"(parse gopher://h%41/: invalid URL escape "%41")"},
      {"gopher://h%zz/", R"(parse gopher://h%zz/: invalid URL escape "%zz")"},
      {"gopher://h%/", R"(parse gopher://h%/: invalid URL escape "%")"},
      {"gopher://h%4/", R"(parse gopher://h%4/: invalid URL escape "%4")"},
      {"gopher://a b/",
       R"(parse gopher://a b/: invalid character " " in host name)"},
      {"gopher://a{b/",
       R"(parse gopher://a{b/: invalid character "{" in host name)"},
      {"gopher://a|b/",
       R"(parse gopher://a|b/: invalid character "|" in host name)"},
      {"gopher://a\\b/",
       R"(parse gopher://a\b/: invalid character "\\" in host name)"},
      {"gopher://[fe80::1%25%2F]/",
       R"(parse gopher://[fe80::1%25%2F]/: invalid URL escape "%2F")"},
      {"gopher://u v@h/", "parse gopher://u v@h/: uri: invalid userinfo"},
      {"gopher://u\xc3\xa9@h/",
       "parse gopher://u\xc3\xa9@h/: uri: invalid userinfo"},
      {"gopher://u%zz@h/",
       R"(parse gopher://u%zz@h/: invalid URL escape "%zz")"},
      {"gopher://h/%zz", R"(parse gopher://h/%zz: invalid URL escape "%zz")"},
      {"gopher://h/%g1x#y",
       R"(parse gopher://h/%g1x: invalid URL escape "%g1")"},
      {"gopher://h/ok#%zz",
       R"(parse gopher://h/ok#%zz: invalid URL escape "%zz")"},
      // The order of the checks: host part before user information, both
      // before the path.
      {"gopher://u v@a b/%zz",
       R"(parse gopher://u v@a b/%zz: invalid character " " in host name)"},
      {"gopher://u v@h/%zz", "parse gopher://u v@h/%zz: uri: invalid userinfo"},
  };
  for (const Case& c : cases) {
    auto got = parseUri(c.in);
    ASSERT_FALSE(got) << c.in;
    // Compared in full, so a change to the wording, the quoting or the order of the checks shows
    // up here.
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(got.error().kind(), ErrorKind::Invalid) << c.in;
  }
}

}  // namespace
}  // namespace gopher::detail
