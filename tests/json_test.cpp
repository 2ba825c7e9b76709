/*
 * Pins the exact bytes the JSON writer gives for a whole menu, for a single item and for its
 * string, type and port values. Expected output is spelled out in full, so key order and the lack
 * of spaces are checked as well. The string cases go through two helpers: one builds an item that
 * has only a description, the other cuts the encoded description back out of the item's JSON.
 */
#include <gtest/gtest.h>

#include <limits>

#include "gopher/gopher.h"
#include "gopher/text/items.h"

namespace gopher {
namespace {

// Fields not set here keep their defaults, which descriptionJSON expects to see as empty strings,
// port 0 and no extras.
Item withDescription(std::string_view description) {
  Item item;
  item.Type = INFO;
  item.Description = std::string(description);
  return item;
}

// Gives the description with its quotes still on. The cut goes by length alone, so the two checks
// on head and tail are what show that the right bytes were removed.
std::string descriptionJSON(std::string_view description) {
  const std::string json = MarshalJSON(withDescription(description)).value();
  const std::string head = R"({"type":"i","description":)";
  const std::string tail = R"(,"selector":"","host":"","port":0,"extras":[]})";
  EXPECT_EQ(json.substr(0, head.size()), head);
  EXPECT_EQ(json.substr(json.size() - tail.size()), tail);
  return json.substr(head.size(), json.size() - head.size() - tail.size());
}

TEST(ToJSON, WorkedExample) {
  auto info = ParseItem("iWelcome\t\tlocalhost\t70\r\n");
  auto docs = ParseItem("1Docs\t/docs\tlocalhost\t70\t+\r\n");
  Directory dir{{info.value(), docs.value()}};
  const std::string want =
      R"({"items":[{"type":"i","description":"Welcome","selector":"","host":"localhost","port":70,"extras":[]},)"
      R"({"type":"1","description":"Docs","selector":"/docs","host":"localhost","port":70,"extras":["+"]}]})";
  // Guards the expected literal itself: a slip in editing it stops the test here, before the
  // writer is blamed.
  ASSERT_EQ(want.size(), 200u);
  EXPECT_EQ(ToJSON(dir).value(), want);
}

// A menu without items gives null, whereas an item without extras gives an empty array.
TEST(ToJSON, EmptyMenuIsNull) {
  EXPECT_EQ(ToJSON(Directory{}).value(), R"({"items":null})");
}

// A tab after the port starts an extra even when nothing follows it, hence one empty string in the
// first case.
TEST(MarshalJSON, Extras) {
  EXPECT_EQ(
      MarshalJSON(ParseItem("1D\ts\th\t70\t").value()).value(),
      R"({"type":"1","description":"D","selector":"s","host":"h","port":70,"extras":[""]})");
  EXPECT_EQ(
      MarshalJSON(ParseItem("1D\ts\th\t70\ta\tb").value()).value(),
      R"({"type":"1","description":"D","selector":"s","host":"h","port":70,"extras":["a","b"]})");
}

TEST(MarshalJSON, StringRule) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"a<b & \"c\"", R"("a\u003cb \u0026 \"c\"")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\rb\tc\nd", R"("a\rb\tc\nd")"},
      {std::string_view("\x08\x0c\x1f\x00", 4),
       R"("\u0008\u000c\u001f\u0000")"},
      {std::string_view("a\x00"
                        "b",
                        3),
       R"("a\u0000b")"},
      {"\x7f/'", "\"\x7f/'\""},
      {"\xff", R"("\ufffd")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xe2\x80x", R"("\ufffd\ufffdx")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98x", R"("\ufffd\ufffd\ufffdx")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe2\x80\xa9", R"("\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A is not a line separator
      // Boundaries of RFC 3629.
      {"\xc2\x80\xdf\xbf", "\"\xc2\x80\xdf\xbf\""},
      {"\xe0\xa0\x80", "\"\xe0\xa0\x80\""},
      {"\xe0\x9f\xbf", R"("\ufffd\ufffd\ufffd")"},
      {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf5\x80", R"("\ufffd\ufffd")"},
      {"\x80x", R"("\ufffdx")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"x\xc3<", R"("x\ufffd\u003c")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(descriptionJSON(c.in), c.want) << testing::PrintToString(c.in);
    // The same bytes at every offset of the 16-byte blocks the writer scans,
    // and its sizing, which must count exactly what it writes.
    for (std::size_t before = 0; before <= 33; before += 3)
      for (std::size_t after : {0, 1, 7, 15, 16, 17}) {
        const std::string in = std::string(before, 'a') + std::string(c.in) +
                               std::string(after, 'z');
        const std::string want =
            "\"" + std::string(before, 'a') +
            std::string(c.want.substr(1, c.want.size() - 2)) +
            std::string(after, 'z') + "\"";
        EXPECT_EQ(descriptionJSON(in), want) << testing::PrintToString(in);
        const Item item = withDescription(in);
        EXPECT_EQ(detail::jsonSize(item), MarshalJSON(item)->size())
            << testing::PrintToString(in);
      }
  }
}

TEST(MarshalJSON, TypeByte) {
  struct Case {
    unsigned char type;
    std::string_view want;
  } cases[] = {
      {'i', R"("i")"},        {0x00, R"("\u0000")"},  {0xE9, "\"\xc3\xa9\""},
      {0x85, "\"\xc2\x85\""}, {0xFF, "\"\xc3\xbf\""}, {'<', R"("\u003c")"},
      {'&', R"("\u0026")"},   {'"', R"("\"")"},       {'\t', R"("\t")"},
  };
  for (const Case& c : cases) {
    Item item;
    item.Type = ItemType{c.type};
    EXPECT_EQ(
        MarshalJSON(item).value(),
        R"({"type":)" + std::string(c.want) +
            R"(,"description":"","selector":"","host":"","port":0,"extras":[]})");
  }
}

// The lowest value matters because its magnitude, 9223372036854775808, does not fit in a signed
// 64-bit integer.
TEST(MarshalJSON, Port) {
  for (auto [port, want] :
       {std::pair<std::int64_t, std::string_view>{-1, "-1"},
        {0, "0"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"}}) {
    Item item;
    item.Type = FILE;
    item.Port = port;
    EXPECT_EQ(
        MarshalJSON(item).value(),
        R"({"type":"0","description":"","selector":"","host":"","port":)" +
            std::string(want) + R"(,"extras":[]})");
  }
}

}  // namespace
}  // namespace gopher
