#include "gopher/text/quote.h"

#include <gtest/gtest.h>

#include "gopher/gopher.h"

namespace gopher::detail {
namespace {

TEST(Quote, Escapes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\u007f")"},                       // DEL is unprintable
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // é stands
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xc2\xad", R"("\u00ad")"},                   // soft hyphen (format)
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte order mark
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stands
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // tag character (format)
      {"\xff", R"("\xff")"},
      {"\xe2\x80x", R"("\xe2\x80x")"},        // cut short
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"%zz", R"("%zz")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << c.in;
    // The form that cannot throw appends the same.
    std::string out = "x";
    ASSERT_TRUE(Quote(out, c.in));
    EXPECT_EQ(out, "x" + std::string(c.want)) << c.in;
  }
}

// The public form of the rule Quote reads by, as the gateway uses it.
TEST(Quote, UTF8LengthIsQuotesRule) {
  struct Case {
    std::string_view in;
    std::size_t want;
  } cases[] = {
      {"", 0},
      {"a", 1},
      {std::string_view("\0", 1), 1},
      {"\xc3\xa9x", 2},
      {"\xe2\x80\xa8", 3},
      {"\xf0\x9f\x98\x80", 4},
      {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF
      {"\xf4\x90\x80\x80", 0},  // past it
      {"\xc0\xaf", 0},          // overlong
      {"\xe0\x9f\xbf", 0},      // overlong
      {"\xed\xa0\x80", 0},      // surrogate
      {"\xe2\x80", 0},          // cut short
      {"\x80", 0},              // a continuation alone
      {"\xff", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UTF8Length(c.in), c.want) << quote(c.in);
    // Quote lets a sequence stand exactly where UTF8Length finds one.
    if (c.want > 1 && c.want == c.in.size()) {
      EXPECT_EQ(quote(c.in).find("\\x"), std::string::npos) << quote(c.in);
    }
  }
}

TEST(Quote, PrintableClasses) {
  EXPECT_TRUE(isPrintable(' '));
  EXPECT_TRUE(isPrintable('~'));
  EXPECT_FALSE(isPrintable(0x7F));
  EXPECT_TRUE(isPrintable(0x4E2D));   // CJK letter
  EXPECT_TRUE(isPrintable(0x0301));   // combining mark
  EXPECT_FALSE(isPrintable(0x2028));  // separators other than space
  EXPECT_FALSE(isPrintable(0xE000));  // private use
  EXPECT_FALSE(isPrintable(0x10FFFF));
}

}  // namespace
}  // namespace gopher::detail
