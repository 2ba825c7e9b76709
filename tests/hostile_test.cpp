// Servers that misbehave: huge menus, over-long lines, trickles, resets,
// garbage bytes, and a connection kept open after the menu's end.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "gopher/gopher.h"
#include "support/fixtures.h"
#include "support/kinds.h"
#include "support/server.h"
#include "support/text.h"

namespace gopher {
namespace {

using testing_support::openDescriptors;
using testing_support::ScriptedServer;

// On Linux ru_maxrss is a high-water mark in KiB and never falls, so the difference of two
// readings shows only growth past the earlier peak.
long peakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(Hostile, FiveMillionLineMenu) {
  constexpr std::size_t kLines = 5'000'000;
  std::string reply;
  // Each line is 3 bytes, so this reserves the full 15,000,000 at once. Regrowing the string would
  // raise the peak before the first reading and hide part of what Get uses.
  reply.reserve(kLines * 3);
  for (std::size_t i = 0; i < kLines; ++i) reply += "i\r\n";
  ScriptedServer server({std::move(reply)});
  ASSERT_TRUE(server.ok());
  // Read once the reply is built, so its bytes are in the baseline. The ASan build leaves out the
  // only use, hence maybe_unused.
  [[maybe_unused]] const long before = peakKiB();
  auto got = Get("gopher://" + server.address() + "/1/");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Dir.Items.size(), kLines);
#ifndef GOPHER_UNDER_ASAN
  // Memory in proportion to the items: one Item each, and the list's spare
  // room while it grows.
  const long grown = peakKiB() - before;
  // Three Items a line: a list that doubles holds its old block and one twice as large while it
  // moves over.
  EXPECT_LT(grown, static_cast<long>(kLines * 3 * sizeof(Item) / 1024))
      << grown << " KiB";
#endif
}

TEST(Hostile, LineLengthLimitOverTheWire) {
  // The limit counts the type character but not the line's end: 1 + 65534 is just allowed, and the
  // second case's extra x makes 65536.
  const std::string fits = "i" + std::string(65534, 'x');  // 65535 bytes
  struct Case {
    std::string reply;
    bool ok;
  } cases[] = {
      {fits + "\niB\t\th\t1\r\n", true},
      {fits + "x\niB\t\th\t1\r\n", false},
  };
  for (const Case& c : cases) {
    ScriptedServer server({c.reply});
    ASSERT_TRUE(server.ok());
    auto got = Get("gopher://" + server.address() + "/1/");
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Dir.Items.size(), 2u);
      EXPECT_EQ(got->Dir.Items[0].Description.size(), 65534u);
    } else {
      // One line too long fails the whole fetch; the caller gets no shortened menu.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "menu line too long");
      EXPECT_EQ(got.error().kind(), ErrorKind::Protocol);
    }
  }
}

TEST(Hostile, OneByteAtATime) {
  // The 24 bytes go out singly, so a CR can arrive apart from its LF, and the dot apart from its
  // line's end.
  ScriptedServer server({"iA\t\th\t1\r\n1B\t/b\th\t70\r\n.\r\n",
                         ScriptedServer::Then::close, 1,
                         std::chrono::milliseconds(1)});
  ASSERT_TRUE(server.ok());
  auto got = Get("gopher://" + server.address() + "/1/");
  ASSERT_TRUE(got) << got.error().message();
  // The text form gives both items back byte for byte, without the dot line.
  EXPECT_EQ(ToText(got->Dir).value(), "iA\t\th\t1\r\n1B\t/b\th\t70\r\n");
}

TEST(Hostile, ResetInTheMiddleOfALine) {
  ScriptedServer server(
      {"iA\t\th\t1\r\n1Half a li", ScriptedServer::Then::reset});
  ASSERT_TRUE(server.ok());
  auto got = Get("gopher://" + server.address() + "/1/");
  // The first item arrived whole, yet the reset must surface as an error, or half a menu would
  // pass for a complete one.
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("connection reset by peer"),
            std::string::npos)
      << got.error().message();
}

TEST(Hostile, GarbageBytesStillGiveValidJSON) {
  std::string reply;
  // The first view needs its length, 17, since it holds NULs and would otherwise stop after "i".
  // The others mix in ill-formed UTF-8: an overlong form, a surrogate, a value past U+10FFFF and a
  // truncated sequence.
  for (std::string_view line :
       {std::string_view("i\0nul\0\t\0\th\0st\t1\r\n", 17),
        std::string_view("\xff\xfe\t\xc0\xaf\t\xed\xa0\x80\t1"),
        std::string_view(
            "0\xe2\x80\xa8<&>\t\xf4\x90\x80\x80\t\x80\x80\t70\t\x01\x02"),
        std::string_view("\x85\xe9\xc3\t/\xf0\x9f\x98\t\x1f\t-1\t\"\\\r\n")}) {
    reply += line;
    // The first and last lines already end in CR LF, so this adds a blank line after each; the
    // count of four below holds only if blank lines make no item.
    reply += "\r\n";
  }
  ScriptedServer server({reply});
  ASSERT_TRUE(server.ok());
  testing_support::StderrCapture quiet;
  auto got = Get("gopher://" + server.address() + "/1/");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Dir.Items.size(), 4u);
  const std::string json = ToJSON(got->Dir).value();
  ASSERT_EQ(testing_support::utf8ErrorAt(json), std::string::npos)
      << "ill-formed UTF-8";
  // With exceptions off, bad JSON comes back as a discarded value, so the assertion below can
  // print the text.
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << json;
  EXPECT_EQ(parsed.at("items").size(), 4u);
}

TEST(Hostile, MenuEndsAtTheDotThoughTheServerStaysOpen) {
  ScriptedServer server(
      {"iA\t\th\t1\r\n.\r\nnever read\r\n", ScriptedServer::Then::hold});
  ASSERT_TRUE(server.ok());
  auto got = Get("gopher://" + server.address() + "/1/");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Dir.Items.size(), 1u);
}

TEST(Hostile, TenThousandFetchesLeaveNoDescriptorOpen) {
  // Counted with the servers gone, so that only the client's could remain.
  const std::size_t before = openDescriptors();
  {
    testing_support::RepeatServer menu("iA\t\th\t1\r\n.\r\n");
    testing_support::RepeatServer file("bytes");
    ASSERT_TRUE(menu.ok() && file.ok());
    char buf[64];
    // 2,500 rounds of each ending: a menu, a file read to its end, a file left unread, and a
    // failed connection.
    for (int i = 0; i < 10000; ++i) {
      switch (i % 4) {
        case 0:
          ASSERT_TRUE(Get("gopher://" + menu.address() + "/1/").ok());
          break;
        case 1: {
          auto got = Get("gopher://" + file.address() + "/0/f");
          ASSERT_TRUE(got && got->Body);
          // Read gives 0 at the end of the file, which ends the loop.
          while (got->Body->Read(buf, sizeof buf).value() > 0) {
          }
          break;
        }
        case 2: {
          auto got = Get("gopher://" + file.address() + "/9/unread");
          ASSERT_TRUE(got);  // dropped unread: destroying it closes it
          break;
        }
        default:
          // Expects nothing to listen on port 1; a connection that fails must give its descriptor
          // back too.
          ASSERT_FALSE(Get("gopher://127.0.0.1:1/").ok());
      }
    }
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace gopher
