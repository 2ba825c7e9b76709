/*
 * Checks the step from a menu line to an Item through ParseItem, and the way back through
 * MarshalText, with ToText writing a whole Directory. Tables pair an input with the exact value,
 * text or error message it must give, and the round-trip test joins both directions: a line
 * already in full form must come out unchanged but for its CRLF. The expected items are built by
 * one small helper, and the tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "gopher/gopher.h"
#include "support/kinds.h"

namespace gopher {
namespace {

using Extras = std::vector<std::string>;

// The port stays a signed 64-bit number, so that rows such as -5, 99999 and the largest int64 can
// be stated as they are.
Item make(char type, std::string description, std::string selector,
          std::string host, std::int64_t port, Extras extras = {}) {
  // The cast through an unsigned byte keeps '\xc3' as 195 even where char is signed.
  return Item{ItemType{static_cast<std::uint8_t>(type)},
              std::move(description),
              std::move(selector),
              std::move(host),
              port,
              std::move(extras)};
}

TEST(ParseItem, Fields) {
  struct Case {
    std::string_view line;
    Item want;
  } cases[] = {
      {"1Docs\t/docs\thost\t70", make('1', "Docs", "/docs", "host", 70)},
      {"1Docs\t/docs\thost\t70\r\n", make('1', "Docs", "/docs", "host", 70)},
      {"\n\r\n1Docs\t/docs\thost\t70\n\r\r",
       make('1', "Docs", "/docs", "host", 70)},
      // Missing fields take their defaults.
      {"iHello", make('i', "Hello", "", "x.invalid", 0)},
      {"i", make('i', "", "", "x.invalid", 0)},
      {"0Read\t/read", make('0', "Read", "/read", "x.invalid", 0)},
      {"0Read\t/read\thost", make('0', "Read", "/read", "host", 0)},
      {"0Read\t/read\t", make('0', "Read", "/read", "", 0)},
      {"0\t\t\t1", make('0', "", "", "", 1)},
      // Blanks are not trimmed: a leading one is the type byte.
      {" x\t s \t h \t7", make(' ', "x", " s ", " h ", 7)},
      // Extras, empty ones included.
      {"1Docs\t/docs\thost\t70\t+",
       make('1', "Docs", "/docs", "host", 70, {"+"})},
      {"1D\ts\th\t70\t", make('1', "D", "s", "h", 70, {""})},
      {"1D\ts\th\t70\ta\t\tb", make('1', "D", "s", "h", 70, {"a", "", "b"})},
      // Port forms.
      {"1D\ts\th\t0070", make('1', "D", "s", "h", 70)},
      {"1D\ts\th\t+70", make('1', "D", "s", "h", 70)},
      {"1D\ts\th\t-5", make('1', "D", "s", "h", -5)},
      {"1D\ts\th\t99999", make('1', "D", "s", "h", 99999)},
      {"1D\ts\th\t00000000000000000000000070", make('1', "D", "s", "h", 70)},
      {"1D\ts\th\t9223372036854775807",
       make('1', "D", "s", "h", std::numeric_limits<std::int64_t>::max())},
      // An INFO line shrugs off a bad port.
      {"iText\t\terror.host\t", make('i', "Text", "", "error.host", 0)},
      {"iText\t\th\tx", make('i', "Text", "", "h", 0)},
      {"iText\t\th\t99999999999999999999\tz",
       make('i', "Text", "", "h", 0, {"z"})},
      // CR and LF inside the line stay.
      {"0a\rb\ts\nt\th\t1", make('0', "a\rb", "s\nt", "h", 1)},
      // The type is a byte: a multi-byte first character is split.
      {"\xc3\xa9t\xc3\xa9", make('\xc3', "\xa9t\xc3\xa9", "", "x.invalid", 0)},
      {"Qodd\ts\th\t1", make('Q', "odd", "s", "h", 1)},
  };
  // The ASSERT comes before the dereference: a refused line has no item to compare, only an error.
  for (const Case& c : cases) {
    auto got = ParseItem(c.line);
    ASSERT_TRUE(got) << c.line << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

// A line without a type is quoted whole in the message, line ends included, while a bad port is
// quoted alone. Type 3 gets none of the leniency that type i has in the table above: a bad port
// refuses the line.
TEST(ParseItem, Refusals) {
  struct Case {
    std::string_view line;
    std::string_view want;
  } cases[] = {
      {"", "no item type: "},
      {"\r\n", "no item type: \r\n"},
      {"\r\r\n\n", "no item type: \r\r\n\n"},
      {"\tsel\thost\t70\r\n", "no item type: \tsel\thost\t70\r\n"},
      {"1D\ts\th\t", R"(number: parsing "": invalid syntax)"},
      {"1D\ts\th\tx", R"(number: parsing "x": invalid syntax)"},
      {"1D\ts\th\t 70", R"(number: parsing " 70": invalid syntax)"},
      {"1D\ts\th\t70 ", R"(number: parsing "70 ": invalid syntax)"},
      {"3Err\t\th\tbad", R"(number: parsing "bad": invalid syntax)"},
      {"1D\ts\th\t9223372036854775808",
       R"(number: parsing "9223372036854775808": value out of range)"},
  };
  // The last row is one more than the largest int64, which still parses above. Overflow differs
  // from bad syntax in its message but shares the kind Invalid.
  for (const Case& c : cases) {
    auto got = ParseItem(c.line);
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(got.error().kind(), ErrorKind::Invalid) << c.line;
  }
}

// Fields are written unescaped, so a TAB inside one shifts the rest: "0a\tb\tc\r\nd\th\t1" would
// read back with "h" in the port's place and be refused. The "\xff" literal is split because the d
// after it would otherwise count as a hex digit of the escape.
TEST(MarshalText, Lines) {
  struct Case {
    Item item;
    std::string_view want;
  } cases[] = {
      {make('1', "Docs", "/docs", "host", 70), "1Docs\t/docs\thost\t70\r\n"},
      {make('i', "", "", "", 0), "i\t\t\t0\r\n"},
      {make('0', "x", "s", "h", -1, {"", "+"}), "0x\ts\th\t-1\t\t+\r\n"},
      {make('0', "a\tb", "c\r\nd", "h", 1), "0a\tb\tc\r\nd\th\t1\r\n"},
      {make('\xff', "d", "s", "h", 1),
       "\xff"
       "d\ts\th\t1\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(MarshalText(c.item).value(), c.want);
}

TEST(MarshalText, SingleFieldLineGetsFourFields) {
  EXPECT_EQ(MarshalText(ParseItem("iHi").value()).value(),
            "iHi\t\tx.invalid\t0\r\n");
}

// Only lines with four fields or more and a plain decimal port come back unchanged; "0070" would
// return as 70. A trailing TAB is one empty extra, so it survives too.
TEST(MarshalText, CanonicalLinesRoundTrip) {
  for (std::string_view line : {
           "1Docs\t/docs\tgopher.example\t70",
           "i\t\t\t0",
           "0\t\t\t-42\t",
           "7Search\t/find\th\t7070\t+\t\t",
           "\x85\xff\t\x01\th\t9223372036854775807\tx",
       }) {
    auto item = ParseItem(line);
    ASSERT_TRUE(item) << line;
    EXPECT_EQ(MarshalText(*item).value(), std::string(line) + "\r\n");
  }
}

// ToText joins the items' lines and adds no closing dot, so an empty directory gives an empty
// string.
TEST(ToText, Menus) {
  EXPECT_EQ(ToText(Directory{}).value(), "");
  Directory dir{{make('i', "Hi", "", "h", 0), make('1', "D", "/d", "h", 70)}};
  EXPECT_EQ(ToText(dir).value(), "iHi\t\th\t0\r\n1D\t/d\th\t70\r\n");
}

}  // namespace
}  // namespace gopher
