/*
 * Checks what logLine puts on standard error, taken through a StderrCapture that is opened before
 * the first message and finished before the text is matched.
 */
#include "gopher/base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "support/server.h"
#include "support/text.h"

namespace gopher::detail {
namespace {

using testing_support::kStamp;

// A message that brings its own LF gets no second one, and an empty message still gives a stamp
// and an LF.
TEST(Log, OneStampedLinePerMessage) {
  testing_support::StderrCapture capture;
  logLine("first");
  logLine("second\n");
  logLine("");
  const std::string got = capture.finish();
  EXPECT_TRUE(std::regex_match(got, std::regex(kStamp + "first\n" + kStamp +
                                               "second\n" + kStamp + "\n")))
      << got;
}

// Each thread repeats one letter of its own, so a line mixing two threads' output fails the
// pattern; 4 threads of 200 messages make the 800 lines.
TEST(Log, LinesFromThreadsDoNotInterleave) {
  testing_support::StderrCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        logLine(std::string(300, static_cast<char>('a' + t)));
    });
  for (auto& th : threads) th.join();
  const std::string got = capture.finish();
  const std::regex line(kStamp + "(a{300}|b{300}|c{300}|d{300})");
  std::size_t lines = 0;
  for (std::size_t start = 0; start < got.size(); ++lines) {
    const std::size_t lf = got.find('\n', start);
    ASSERT_NE(lf, std::string::npos);
    ASSERT_TRUE(std::regex_match(got.substr(start, lf - start), line));
    start = lf + 1;
  }
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace gopher::detail
