// Whatever bytes an item holds, its JSON text is valid UTF-8 that an
// independent parser reads back to the expected strings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "gopher/gopher.h"
#include "gopher/text/utf8.h"
#include "support/text.h"

namespace gopher {
namespace {

// The expected decoding: well-formed sequences kept, every other byte U+FFFD.
std::string sanitized(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    std::size_t len = detail::utf8Length(p, static_cast<std::size_t>(end - p));
    if (len == 0) {
      out += "\xef\xbf\xbd";
      // Step over one byte only, so a good byte after a bad lead survives: C2 followed by 'a'
      // gives U+FFFD and then 'a'.
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
  }
  return out;
}

std::string randomBytes(std::mt19937& rng) {
  // Bias towards the interesting bytes: controls, escapes, lead and
  // continuation bytes, and pieces of U+2028.
  static constexpr unsigned char kSpecial[] = {
      0x00, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x1F, '"',  '\\', '<',  '>',
      '&',  0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE2, 0xED, 0xEF,
      0xF0, 0xF4, 0xF5, 0xFF, 0xA8, 0xA9, 0x9F, 0x90, 0x8F, 'a'};
  // One byte in four is drawn from the full range, the others from kSpecial. The bounds are
  // inclusive, hence the minus one, and sizeof counts elements because each is one byte.
  std::uniform_int_distribution<int> length(0, 24), pick(0, 3), any(0, 255),
      special(0, sizeof kSpecial - 1);
  std::string s(static_cast<std::size_t>(length(rng)), '\0');
  for (char& c : s)
    c = static_cast<char>(pick(rng) == 0 ? any(rng) : kSpecial[special(rng)]);
  return s;
}

TEST(JSONProperty, RandomBytesRoundTrip) {
  std::mt19937 rng(20261221);
  for (int i = 0; i < 4000; ++i) {
    Item item;
    item.Type = ItemType{static_cast<std::uint8_t>(rng() & 0xFF)};
    item.Description = randomBytes(rng);
    item.Selector = randomBytes(rng);
    item.Host = randomBytes(rng);
    // The generator yields 0 to 2^32-1, so ports run from -2^31 to 2^31-1, negative ones included.
    item.Port = static_cast<std::int64_t>(rng()) - (1LL << 31);
    for (int n = static_cast<int>(rng() % 3); n > 0; --n)
      item.Extras.push_back(randomBytes(rng));

    const std::string text = MarshalJSON(item).value();
    ASSERT_EQ(testing_support::utf8ErrorAt(text), std::string::npos) << text;
    // With exceptions turned off, a parse failure comes back as a discarded value, which the next
    // line reports along with the text.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << text;

    // The type byte is expected as the code point of the same value, not as U+FFFD when it is
    // beyond ASCII. For 0xE9 the two bytes are 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
    const auto b = static_cast<unsigned char>(item.Type);
    const std::string type =
        b < 0x80 ? std::string(1, static_cast<char>(b))
                 : std::string{static_cast<char>(0xC0 | (b >> 6)),
                               static_cast<char>(0x80 | (b & 0x3F))};
    EXPECT_EQ(json.at("type").get<std::string>(), type);
    EXPECT_EQ(json.at("description").get<std::string>(),
              sanitized(item.Description));
    EXPECT_EQ(json.at("selector").get<std::string>(), sanitized(item.Selector));
    EXPECT_EQ(json.at("host").get<std::string>(), sanitized(item.Host));
    EXPECT_EQ(json.at("port").get<std::int64_t>(), item.Port);
    // Stops the test on a mismatch, so the loop below cannot index past the parsed array.
    ASSERT_EQ(json.at("extras").size(), item.Extras.size());
    for (std::size_t k = 0; k < item.Extras.size(); ++k)
      EXPECT_EQ(json.at("extras")[k].get<std::string>(),
                sanitized(item.Extras[k]));
    // Nothing raw that HTML or JavaScript would trip on.
    EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << text;
    // U+2028 and U+2029 are well-formed, so sanitized keeps them; the text must therefore carry
    // them escaped, not as raw bytes.
    EXPECT_EQ(text.find("\xe2\x80\xa8"), std::string::npos);
    EXPECT_EQ(text.find("\xe2\x80\xa9"), std::string::npos);
    // The six keys read above must be the only ones.
    ASSERT_EQ(json.size(), 6u);
  }
}

}  // namespace
}  // namespace gopher
