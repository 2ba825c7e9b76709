// MenuLines: every line of a menu as it came, fed in pieces of every size
// so that lines straddle its buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gopher/gopher.h"
#include "support/kinds.h"

namespace gopher {
namespace {

struct Got {
  std::vector<std::string> lines;
  std::optional<Error> error;
};

Got linesOf(std::string_view reply, std::size_t piece) {
  Got got;
  MenuLines lines;
  const MenuLines::Each each = [&](std::string_view line) -> Result<void> {
    got.lines.emplace_back(line);
    return {};
  };
  for (std::size_t at = 0; at < reply.size() && !got.error; at += piece)
    if (auto r = lines.Feed(reply.substr(at, piece), each); !r)
      got.error = r.error();
  if (!got.error)
    if (auto r = lines.Finish(each); !r) got.error = r.error();
  return got;
}

// The lines the menu reader skips or refuses come out too, each exactly as
// it came with its LF, the last one without.
TEST(MenuLines, EveryLineAsItCame) {
  const std::string long65535(65535, 'x');
  struct Case {
    std::string reply;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"\n", {"\n"}},
      {"iA\t\th\t1\r\n\r\n\r\r\n\n\tNo type\r\n.\r\nafter\n",
       {"iA\t\th\t1\r\n", "\r\n", "\r\r\n", "\n", "\tNo type\r\n", ".\r\n",
        "after\n"}},
      {"last\r\nwithout an LF\r", {"last\r\n", "without an LF\r"}},
      // The longest line, with its LF or without.
      {long65535 + "\n" + long65535, {long65535 + "\n", long65535}},
  };
  for (const Case& c : cases)
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096},
                              std::size_t{1} << 20}) {
      if (piece == 1 && c.reply.size() > 1000) continue;
      SCOPED_TRACE(testing::Message()
                   << c.reply.size() << " bytes in pieces of " << piece);
      const Got got = linesOf(c.reply, piece);
      ASSERT_FALSE(got.error) << got.error->message();
      EXPECT_EQ(got.lines, c.want);
    }
}

TEST(MenuLines, ALineLongerThanAMenuTakesEndsThem) {
  const std::string long65536(65536, 'x');
  for (const std::string& reply :
       {"iA\r\n" + long65536 + "\n", "iA\r\n" + long65536,
        "iA\r\n" + std::string(65535, 'x') + "\r\n"}) {
    const Got got = linesOf(reply, 4096);
    ASSERT_TRUE(got.error) << reply.size();
    EXPECT_EQ(got.error->kind(), ErrorKind::Protocol);
    EXPECT_EQ(got.error->message(), "menu line too long");
    EXPECT_EQ(got.lines, std::vector<std::string>{"iA\r\n"});
  }
}

// An error of the caller's ends the lines: later calls give it again and
// hand out nothing more.
TEST(MenuLines, TheCallersErrorEndsThem) {
  MenuLines lines;
  int calls = 0;
  const MenuLines::Each each = [&](std::string_view) -> Result<void> {
    if (++calls == 2) return Error("disk full");
    return {};
  };
  auto r = lines.Feed("a\nb\nc\n", each);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
  r = lines.Feed("d\n", each);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
  EXPECT_FALSE(lines.Finish(each));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace gopher
