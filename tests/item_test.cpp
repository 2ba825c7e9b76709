/*
 * Checks the one-byte item type and the two tables that map file extensions and MIME types to it.
 * Names are compared case by case, the directory test runs over all 256 byte values, and the
 * tables are probed at run time and, through static_assert, while compiling.
 */
#include <gtest/gtest.h>

#include "gopher/gopher.h"
#include "gopher/text/items.h"

namespace gopher {
namespace {

TEST(ItemType, DisplayNames) {
  struct Case {
    unsigned char byte;
    std::string_view want;
  } cases[] = {
      {'0', "TXT"},
      {'1', "DIR"},
      {'2', "PHO"},
      {'3', "ERR"},
      {'4', "HEX"},
      {'5', "ARC"},
      {'6', "UUE"},
      {'7', "QRY"},
      {'8', "TEL"},
      {'9', "BIN"},
      {'+', "DUP"},
      {'T', "TN3"},
      {'g', "GIF"},
      {'I', "IMG"},
      {'i', "NFO"},
      {'h', "HTM"},
      {'s', "SND"},
      {'p', "PNG"},
      {'d', "DOC"},
      // Bytes without a name, case mattering: 't' is not 'T'.
      {'.', "???"},
      {'\t', "???"},
      {0, "???"},
      {'P', "???"},
      {'t', "???"},
      {0xFF, "???"},
  };
  // The byte is printed as a number, since some cases are control bytes or lie beyond ASCII.
  for (const Case& c : cases)
    EXPECT_EQ(String(ItemType{c.byte}), c.want) << "byte " << int(c.byte);
  EXPECT_EQ(String(DEFAULT), "BIN");
  EXPECT_EQ(END, '.');
  EXPECT_EQ(TAB, '\t');
}

TEST(ItemType, OnlyMenusAreDirectoryLike) {
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
  for (int b = 0; b < 256; ++b) {
    Item item;
    item.Type = ItemType{static_cast<std::uint8_t>(b)};
    EXPECT_EQ(detail::isDirectoryLike(item), b == '1' || b == '7') << b;
  }
}

TEST(Tables, Rows) {
  // The exact sizes make adding or dropping a row a deliberate change here too.
  EXPECT_EQ(FileExtensions.size(), 21u);
  EXPECT_EQ(MimeTypes.size(), 11u);
  EXPECT_EQ(FileExtensions.Find(".png"), IMAGE);
  EXPECT_EQ(FileExtensions.Find(".jpg"), IMAGE);
  EXPECT_EQ(FileExtensions.Find(".jpeg"), IMAGE);
  EXPECT_EQ(FileExtensions.Find(".gif"), GIF);
  EXPECT_EQ(FileExtensions.Find(".go"), FILE);
  // Lookup minds case: ".png" is found above, ".PNG" is not.
  EXPECT_EQ(FileExtensions.Find(".PNG"), std::nullopt);
  EXPECT_EQ(MimeTypes.Find("image/gif"), GIF);
  EXPECT_EQ(MimeTypes.Find("image/*"), IMAGE);
  EXPECT_EQ(MimeTypes.Find("application/x-xz"), DOSARCHIVE);
  // No row may yield PNG or DOC, although both types have display names; ".png" maps to IMAGE.
  for (const auto& row : FileExtensions) {
    EXPECT_NE(row.Value, PNG);
    EXPECT_NE(row.Value, DOC);
  }
  for (const auto& row : MimeTypes) {
    EXPECT_NE(row.Value, PNG);
    EXPECT_NE(row.Value, DOC);
  }
}

// The tables are usable in constant expressions, so nothing can read them
// before they are built.
static_assert(FileExtensions.Find(".txt") == FILE);
static_assert(MimeTypes.Find("text/html") == HTML);

}  // namespace
}  // namespace gopher
