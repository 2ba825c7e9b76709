// The reading of a menu reply, fed from memory in pieces of every size so
// that lines straddle the reader's buffer.
#include <gtest/gtest.h>

#include <functional>

#include "gopher/text/lines.h"
#include "support/kinds.h"
#include "support/memory_source.h"
#include "support/server.h"

namespace gopher::detail {
namespace {

using testing_support::MemorySource;

std::string menuText(const std::string& reply, std::size_t chunk) {
  MemorySource source(reply, chunk);
  auto dir = testing_support::readMenu(source);
  if (!dir)
    return "<error " + testing::PrintToString(dir.error().kind()) + ": " +
           dir.error().message() + ">";
  return ToText(*dir).value();
}

TEST(ReadMenu, Lines) {
  const std::string a = "iA\t\th\t1", b = "iB\t\th\t1";
  struct Case {
    std::string reply, want;
  } cases[] = {
      {"", ""},
      {"\r\n\n\r\r\n", ""},
      {a + "\r\n" + b + "\r\n", a + "\r\n" + b + "\r\n"},
      {a + "\n" + b + "\n", a + "\r\n" + b + "\r\n"},
      {a + "\r\n" + b, a + "\r\n" + b + "\r\n"},  // last line without LF
      {a + "\r\n.\r\n" + b + "\r\n", a + "\r\n"},
      {a + "\r\n.\n" + b, a + "\r\n"},
      {a + "\r\n.", a + "\r\n"},
      {a + "\r\n.\r" + b,
       a + "\r\n.\r" + b + "\r\n"},         // a lone CR ends no line
      {a + "\r\n.\r\r\n" + b, a + "\r\n"},  // ".\r" then LF
      {a + "\r\n\r.\r\n" + b, a + "\r\n"},  // CR, dot, CR
      {a + "\r\n\r\r\r\n" + b, a + "\r\n" + b + "\r\n"},
      {" .\r\n", " .\t\tx.invalid\t0\r\n"},
      {"..\r\n", "..\t\tx.invalid\t0\r\n"},
      {"i a\rb \t\th\t1\r\n", "i a\rb \t\th\t1\r\n"},
  };
  for (const Case& c : cases)
    for (std::size_t chunk : {1, 2, 3, 7, 4096, 100000})
      EXPECT_EQ(menuText(c.reply, chunk), c.want)
          << testing::PrintToString(c.reply) << " in reads of " << chunk;
}

TEST(ReadMenu, LineLengthLimit) {
  const std::string pad65535 = "i" + std::string(65534, 'x');
  struct Case {
    std::string reply;
    std::size_t description;  // 0: refused
  } cases[] = {
      {pad65535 + "\n", 65534},
      {pad65535, 65534},
      {"i" + std::string(65533, 'x') + "\r\n",
       65533},  // 65534 bytes and the CR
      {pad65535 + "x\n", 0},
      {pad65535 + "\r\n", 0},  // the CR counts
      {pad65535 + "x", 0},     // a last line without LF, just as long
      {"iA\t\th\t1\r\n" + pad65535 + "xyz\r\n.\r\n", 0},
  };
  for (const Case& c : cases)
    for (std::size_t chunk : {1000, 4096, 100000}) {
      const std::string got = menuText(c.reply, chunk);
      if (c.description > 0)
        EXPECT_TRUE(got == "i" + std::string(c.description, 'x') +
                               "\t\tx.invalid\t0\r\n")
            << c.reply.size() << ": " << got.substr(0, 80);
      else
        EXPECT_TRUE(got == "<error Protocol (13): menu line too long>")
            << c.reply.size() << ": " << got.substr(0, 80);
    }
}

TEST(ReadMenu, ReadFailureIsTheError) {
  MemorySource source("iA\t\th\t1\r\niB", 4096, /*failAtEnd=*/true);
  auto dir = testing_support::readMenu(source);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(),
            "read tcp 1.2.3.4:5->6.7.8.9:70: connection reset by peer");
  EXPECT_EQ(dir.error().kind(), ErrorKind::IO);
}

TEST(ReadMenu, NothingAfterTheDotIsParsedOrLogged) {
  testing_support::StderrCapture capture;
  EXPECT_EQ(menuText("iA\t\th\t1\r\n.\r\n\tbad\r\n", 4096), "iA\t\th\t1\r\n");
  EXPECT_EQ(capture.finish(), "");
}

// The lines of a reply fed to the line buffer in pieces of at most
// `chunk` bytes, joined by "|", then how it ended.
std::string feedLines(const std::string& reply, std::size_t chunk,
                      std::size_t readSize) {
  LineBuffer lines;
  lines.setReadSize(readSize);
  std::string got;
  std::size_t at = 0;
  std::string_view line;
  for (;;) {
    switch (lines.next(line)) {
      case LineBuffer::Status::line:
        got.append(line) += '|';
        continue;
      case LineBuffer::Status::end:
        return got + "<end>";
      case LineBuffer::Status::tooLong:
        return got + "<too long>";
      case LineBuffer::Status::more:
        break;
    }
    const std::span<char> room = lines.space();
    if (room.empty()) return got + "<no room>";
    if (readSize != 0 && room.size() > readSize) return got + "<room too big>";
    const std::size_t n = std::min({room.size(), chunk, reply.size() - at});
    reply.copy(room.data(), n, at);
    at += n;
    if (n == 0)
      lines.finish();
    else
      lines.commit(n);
  }
}

TEST(LineBuffer, FedInPiecesOfAnySize) {
  const std::string longLine(10000, 'y'), limit(65535, 'z');
  struct Case {
    std::string reply, want;
  } cases[] = {
      {"", "<end>"},
      {"a\nb", "a|b|<end>"},
      {"a\r\n\nb\n", "a\r||b|<end>"},
      // The buffer grows as a line needs, and a short line after a long one
      // reads.
      {longLine + "\nz\n", longLine + "|z|<end>"},
      {limit + "\n" + limit, limit + "|" + limit + "|<end>"},
      {limit + "z\n", "<too long>"},
      {"a\n" + limit + "z", "a|<too long>"},
  };
  for (const Case& c : cases)
    for (std::size_t chunk : {1, 3, 64, 4096, 1 << 20})
      for (std::size_t readSize : {0, 1, 100, 4096, 65536, 300000}) {
        const std::string got = feedLines(c.reply, chunk, readSize);
        EXPECT_TRUE(got == c.want)
            << c.reply.size() << " bytes in pieces of " << chunk
            << ", read size " << readSize << ": " << got.substr(0, 80);
      }
}

TEST(LineBuffer, OffersTheReadSizeAndNoMore) {
  for (std::size_t readSize : {1, 4096, 5000, 65536, 262144}) {
    LineBuffer lines;
    lines.setReadSize(readSize);
    std::string_view line;
    ASSERT_EQ(lines.next(line), LineBuffer::Status::more);
    EXPECT_EQ(lines.space().size(), readSize);
  }
  LineBuffer lines;
  EXPECT_EQ(lines.readSize(), 4096u);
  lines.setReadSize(std::size_t{1} << 40);
  EXPECT_EQ(lines.readSize(), LineBuffer::kMaxReadSize);
}

}  // namespace
}  // namespace gopher::detail

namespace gopher {
namespace {

using testing_support::MemorySource;

// What a reader gives for a reply read in pieces of `chunk` bytes: every
// item (owned copies) and every refusal, in order, and how it ended; and
// the reply written as it was read, as text and as JSON.
struct Reading {
  std::vector<Item> items;
  std::vector<std::string> refused;
  std::string end, text, json;
  bool endedByDot = false;

  bool operator==(const Reading&) const = default;
};

Reading read(const std::string& reply, std::size_t chunk,
             std::size_t readSize = 0) {
  MemorySource source(reply, chunk);
  Reading r;
  MenuReader reader(source, [&](std::string_view line, const Error& why) {
    r.refused.push_back(std::string(line) + " | " + why.message());
  });
  reader.SetReadSize(readSize);
  MenuWriter text(MenuWriter::Form::Text), json(MenuWriter::Form::JSON);
  for (;;) {
    auto next = reader.Next();
    if (!next) {
      r.end = testing::PrintToString(next.error().kind()) + ": " +
              next.error().message();
      break;
    }
    if (*next == nullptr) break;
    EXPECT_FALSE(reader.EndedByDot());
    r.items.push_back((*next)->ToItem().value());
    EXPECT_TRUE(text.Add(r.text, **next));
    EXPECT_TRUE(json.Add(r.json, **next));
  }
  EXPECT_TRUE(json.Finish(r.json));
  r.endedByDot = reader.EndedByDot();
  return r;
}

// Reads of one byte, lines straddling reads and the buffer's growth give
// what one whole read gives; the views write the same bytes as the owned
// items they stand for.
TEST(MenuReader, SameItemsAndRefusalsInReadsOfAnySize) {
  const std::string tabs = std::string(100, '\t');  // fields across 64 bytes
  const std::string menus[] = {
      "",
      "\r\n\r\n.\r\n",
      "1Docs\t/docs\th\t70\t+\r\niHi\t\th\t1\r\n.\r\n",
      "0a\tb\th\t070\r\n0a\tb\th\t+70\r\n0a\tb\th\t-1\r\n0a\tb\th\t 7\r\n",
      "ibad port\t\th\tx\r\n3err\t\th\tx\r\n\tno type\r\niok\t\th\t1",
      "1one field\r\n1two\tfields\r\n1three\tfi\telds\r\n1tab at "
      "end\ts\th\t1\t\r\n",
      "i" + tabs + "\r\n0" + std::string(5000, 'd') + "\ts\th\t70\r\n.\r\n",
      "\r.\r\n1after\t\th\t1\r\n",
      "i\xc3\xa9<&>\"\\\t\t\xff\t65535\r\n",
      "1a\t\th\t1\r\n" + std::string(70000, 'x') + "\n",
      // A line's description, selector and host are written in one scan:
      // a sequence cut off by a TAB, U+2028, ranges past 256 bytes, escapes
      // and sequences across its blocks, and ports of up to 18 digits.
      "1caf\xc3\t\xa9sel\th\t70\r\n1a\tx\xe2\x80\xa8y\th\t70\r\n"
      "1a\tb\th\xe2\x80\t7\r\n",
      "1" + std::string(300, 'd') + "\ts\th\t70\r\n1" + std::string(31, 'a') +
          "<\t" + std::string(30, 'b') + "\xe6\x97\xa5\t\\\\\"\x01\t1\r\n",
      "0" + std::string(29, 'c') + "\xe6\x97\xa5\xe6\x9c\xac\t\t" +
          std::string(64, 'h') + "\t123456789012345678\tx\ty\r\n",
      // A sequence left unfinished at a block's end, an ASCII block after.
      "1" + std::string(31, 'a') + "\xc3\tb\th\t70\r\n1" +
          std::string(30, 'a') + "\xe6\x97\tb\th\t70\r\n",
  };
  for (const std::string& menu : menus) {
    const Reading whole = read(menu, 1 << 20);
    Directory dir{whole.items};
    EXPECT_EQ(whole.text, ToText(dir).value()) << menu.substr(0, 60);
    EXPECT_EQ(whole.json, ToJSON(dir).value()) << menu.substr(0, 60);
    for (std::size_t chunk : {1, 2, 5, 63, 64, 65, 4095, 4096, 4097})
      for (std::size_t readSize : {0, 1, 100, 65536, 1 << 20})
        EXPECT_TRUE(read(menu, chunk, readSize) == whole)
            << testing::PrintToString(menu.substr(0, 60)) << " in reads of "
            << chunk << ", read size " << readSize;
  }
}

// A source that records the largest read asked of it.
class AskedSource : public MemorySource {
 public:
  using MemorySource::MemorySource;
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    largest = std::max(largest, n);
    return MemorySource::Read(buf, n);
  }
  std::size_t largest = 0;
};

TEST(MenuReader, ReadsAtMostTheReadSize) {
  const std::string menu(300000, '\n');
  for (std::size_t readSize : {0, 1, 4096, 5000, 65536, 262144}) {
    AskedSource source(menu, 1 << 20);
    MenuReader reader(source);
    reader.SetReadSize(readSize);
    auto end = reader.Next();
    ASSERT_TRUE(end && *end == nullptr);
    EXPECT_EQ(source.largest, readSize == 0 ? 4096 : readSize);
  }
}

TEST(MenuReader, TellsWhetherTheDotEndedTheMenu) {
  struct Case {
    std::string reply;
    bool endedByDot;
  } cases[] = {
      {"", false},
      {"iA\t\th\t1\r\n", false},
      {"iA\t\th\t1\r\n.", true},
      {"iA\t\th\t1\r\n.\r\n", true},
      {".\r\niB\t\th\t1\r\n", true},
      {"iA\t\th\t1\r\n. \r\n", false},
      {"i" + std::string(70000, 'x') + "\r\n.\r\n", false},  // too long
  };
  for (const Case& c : cases)
    for (std::size_t chunk : {1, 4096}) {
      MemorySource source(c.reply, chunk);
      MenuReader reader(source, [](std::string_view, const Error&) {});
      Result<const ItemView*> next = static_cast<const ItemView*>(nullptr);
      do next = reader.Next();
      while (next && *next != nullptr);
      EXPECT_EQ(reader.EndedByDot(), c.endedByDot)
          << testing::PrintToString(c.reply.substr(0, 40));
    }
  // A read error is no end by a dot.
  MemorySource failing("iA\t\th\t1\r\n", 4096, /*failAtEnd=*/true);
  MenuReader reader(failing);
  ASSERT_TRUE(reader.Next());
  EXPECT_FALSE(reader.Next());
  EXPECT_FALSE(reader.EndedByDot());
}

// A copy of a reader's view with a field changed writes the changed field,
// never the line the view was read from; an untouched copy and the
// reader's own view write that line.
TEST(MenuReader, ChangedViewsWriteTheirFields) {
  const std::string_view moreExtras[] = {"+", "x"};
  const std::function<void(ItemView&)> changes[] = {
      [](ItemView&) {},
      [](ItemView& v) { v.Type = FILE; },
      [](ItemView& v) { v.Description = "Other"; },
      [](ItemView& v) { v.Description = v.Description.substr(1); },
      [](ItemView& v) { v.Selector = "/elsewhere"; },
      [](ItemView& v) { v.Selector = {}; },
      [](ItemView& v) { v.Host = "example.org"; },
      [](ItemView& v) { v.Host = v.Host.substr(0, 1); },
      [](ItemView& v) { v.Port = 7070; },
      [](ItemView& v) { v.Extras = {}; },
      [&](ItemView& v) { v.Extras = moreExtras; },
      [](ItemView& v) { v.Line = {}; },
  };
  for (const std::string line : {"1Docs\t/docs\tgopher.example\t70\t+",
                                 "iHi\t\th\t1", "0A\tB\tC\t65535"})
    for (std::size_t i = 0; i < std::size(changes); ++i) {
      MemorySource source(line + "\r\n");
      MenuReader reader(source);
      auto next = reader.Next();
      ASSERT_TRUE(next && *next != nullptr) << line;
      ItemView view = **next;
      changes[i](view);
      const Item item = view.ToItem().value();
      const ItemView* const both[] = {&view, *next};
      for (const ItemView* written : both) {
        std::string text, json;
        MenuWriter toText(MenuWriter::Form::Text),
            toJSON(MenuWriter::Form::JSON);
        ASSERT_TRUE(toText.Add(text, *written));
        ASSERT_TRUE(toJSON.Add(json, *written));
        ASSERT_TRUE(toJSON.Finish(json));
        const Item& want = written == &view ? item : (*next)->ToItem().value();
        EXPECT_EQ(text, MarshalText(want).value()) << line << ", change " << i;
        EXPECT_EQ(json, "{\"items\":[" + MarshalJSON(want).value() + "]}")
            << line << ", change " << i;
        auto uri = ToURI(*written), wanted = ToURI(want);
        EXPECT_EQ(uri ? *uri : uri.error().message(),
                  wanted ? *wanted : wanted.error().message());
      }
    }
}

TEST(MenuReader, EndsOnceAndStaysEnded) {
  MemorySource source("iA\t\th\t1\r\n.\r\niB\t\th\t1\r\n");
  MenuReader reader(source);
  auto first = reader.Next();
  ASSERT_TRUE(first && *first != nullptr);
  EXPECT_EQ((*first)->Description, "A");
  for (int i = 0; i < 2; ++i) {
    auto end = reader.Next();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, nullptr);
  }
}

}  // namespace
}  // namespace gopher
