// The programs' own small library (examples/common): what each program
// leans on alike, tested once here rather than through each program.
#include <fcntl.h>  // fcntl, O_NONBLOCK
#include <gtest/gtest.h>
#include <unistd.h>  // pipe2, read

#include <optional>
#include <string>
#include <thread>

#include "examples/common/fd.h"
#include "examples/common/text.h"
#include "examples/common/write.h"

namespace {

TEST(CommonPort, Reads) {
  struct Case {
    std::string_view in;
    std::optional<int> want;
  } cases[] = {
      {"70", 70},
      {"0", 0},
      {"65535", 65535},
      {"0000070", 70},
      {"65536", std::nullopt},
      {"99999999999999999999", std::nullopt},  // no overflow into range
      {"", std::nullopt},
      {"+70", std::nullopt},
      {"-1", std::nullopt},
      {" 70", std::nullopt},
      {"70x", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(common::parsePort(c.in), c.want) << c.in;
}

// A pipe whose write end does not block, as an output shared with another
// process may be left.
struct FullPipe {
  common::Fd read, write;
  FullPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = common::Fd(fds[0]);
    write = common::Fd(fds[1]);
    ::fcntl(write.get(), F_SETFL, O_NONBLOCK);
  }
};

TEST(CommonWriteAll, FullOutputFailsOrWaits) {
  const std::string text(1 << 20, 'x');  // more than a pipe holds
  {
    FullPipe pipe;
    EXPECT_EQ(common::writeAll(pipe.write.get(), text), EAGAIN);
  }
  FullPipe pipe;
  std::size_t got = 0;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(pipe.read.get(), buf, sizeof buf)) > 0;)
      got += static_cast<std::size_t>(n);
  });
  EXPECT_EQ(common::writeAll(pipe.write.get(), text, common::Full::wait), 0);
  pipe.write.reset();  // the reader sees the end
  reader.join();
  EXPECT_EQ(got, text.size());
  EXPECT_EQ(common::writeAll(-1, "x"), EBADF);  // the reason, for messages
}

}  // namespace
