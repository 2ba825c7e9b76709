/*
 * Checks the conversion of decimal text to signed integers of a given bit width, and back again.
 * One table pairs accepted texts with their values, another pairs refused texts with the exact
 * error message, and the last covers appending a number to a string. Cases sit at both ends of the
 * 32-bit and 64-bit ranges and one step past them.
 */
#include "gopher/text/number.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/kinds.h"

namespace gopher::detail {
namespace {

TEST(ParseInteger, Values) {
  struct Case {
    std::string_view text;
    // Sets the accepted range, not the result type: 2147483648 is refused at 32 bits, yet the
    // value comes back as 64-bit either way.
    int bits;
    std::int64_t want;
  } cases[] = {
      {"0", 64, 0},
      {"70", 64, 70},
      {"+70", 64, 70},
      {"-1", 64, -1},
      {"0070", 64, 70},
      {"-0", 64, 0},
      {"9223372036854775807", 64, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", 64, std::numeric_limits<std::int64_t>::min()},
      {"00000000000000000000000070", 64, 70},
      {"2147483647", 32, 2147483647},
      {"-2147483648", 32, -2147483648LL},
  };
  for (const Case& c : cases) {
    auto got = parseInteger(c.text, c.bits);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseInteger, Failures) {
  struct Case {
    std::string_view text;
    int bits;
    std::string_view want;
  } cases[] = {
      {"", 64, R"(number: parsing "": invalid syntax)"},
      {"+", 64, R"(number: parsing "+": invalid syntax)"},
      {"-", 64, R"(number: parsing "-": invalid syntax)"},
      {" 70", 64, R"(number: parsing " 70": invalid syntax)"},
      {"70 ", 64, R"(number: parsing "70 ": invalid syntax)"},
      {"7_0", 64, R"(number: parsing "7_0": invalid syntax)"},
      {"7.0", 64, R"(number: parsing "7.0": invalid syntax)"},
      {"--1", 64, R"(number: parsing "--1": invalid syntax)"},
      {"+-1", 64, R"(number: parsing "+-1": invalid syntax)"},
      {"0x10", 64, R"(number: parsing "0x10": invalid syntax)"},
      {"7\t", 64, R"(number: parsing "7\t": invalid syntax)"},
      {"9223372036854775808", 64,
       R"(number: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 64,
       R"(number: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999999", 64,
       R"(number: parsing "99999999999999999999999": value out of range)"},
      {"99999999999999999999999x", 64,
       R"(number: parsing "99999999999999999999999x": invalid syntax)"},
      {"2147483648", 32, R"(number: parsing "2147483648": value out of range)"},
      {"-2147483649", 32,
       R"(number: parsing "-2147483649": value out of range)"},
  };
  // Syntax outranks range: 23 nines are out of range, but the same digits followed by x are
  // invalid syntax.
  for (const Case& c : cases) {
    auto got = parseInteger(c.text, c.bits);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.want);
    // Both failures share one kind, so the message alone tells them apart.
    EXPECT_EQ(got.error().kind(), ErrorKind::Invalid) << c.text;
  }
}

TEST(AppendInteger, Decimal) {
  for (auto [v, want] :
       {std::pair<std::int64_t, std::string_view>{0, "0"},
        {70, "70"},
        {-1, "-1"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"}}) {
    // Existing content must survive: appending 70 gives "x70".
    std::string out = "x";
    appendInteger(out, v);
    EXPECT_EQ(out, "x" + std::string(want));
  }
}

}  // namespace
}  // namespace gopher::detail
