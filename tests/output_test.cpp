// The client's output: straight into a regular file at its end, held in
// memory and a spool file otherwise, committed only on success.
#include "examples/client/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "support/fixtures.h"
#include "support/server.h"

namespace {

using client::Output;

// Small, so that a few kilobytes reach the spool.
constexpr std::size_t kBound = 4096;

std::string readPath(const std::string& path) {
  return testing_support::drain(open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

void writeFd(int fd, const std::string& s) {
  ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

// Distinct bytes at every offset, so that a piece out of order shows.
std::string pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += std::to_string(i) + ' ';
  s.resize(n);
  return s;
}

// Writes `data` in pieces of uneven sizes, some larger than the bound, and
// one so large that it goes straight to a spool that has begun.
gopher::Result<void> writeInPieces(Output& out, const std::string& data) {
  static constexpr std::size_t sizes[] = {1, 700, 5000, 3, 9000, 4096, 70000};
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    const std::size_t n =
        std::min(sizes[i % std::size(sizes)], data.size() - at);
    if (auto w = out.write(std::string_view(data).substr(at, n)); !w) return w;
    at += n;
  }
  return {};
}

// A scratch file with `prior` in it, reopened for writing as a shell would
// redirect to it.
struct Scratch {
  std::string path;
  int fd = -1;
  Scratch(const std::string& prior, int flags, bool toEnd) {
    char name[] = "/tmp/gopher-output-XXXXXX";
    const int made = mkstemp(name);
    path = name;
    writeFd(made, prior);
    close(made);
    fd = open(name, flags | O_CLOEXEC);
    if (toEnd) lseek(fd, 0, SEEK_END);
  }
  ~Scratch() {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }
};

TEST(Output, EveryKindOfTargetCommitsOrTakesBack) {
  enum class Target { emptyFile, appended, atItsEnd, midPosition, errShared };
  struct Case {
    const char* name;
    Target target;
    bool direct;
  } cases[] = {
      {"> into a new file", Target::emptyFile, true},
      {">> onto prior content", Target::appended, true},
      {"a file positioned at its end", Target::atItsEnd, true},
      {"a file positioned at its start", Target::midPosition, false},
      {">> with 2>&1", Target::errShared, false},
  };
  const std::string prior = "prior content, longer than a small reply\n";
  const std::string diagnostic = "a diagnostic line\n";
  for (const Case& c : cases)
    for (const std::string& data : {std::string("small"), pattern(100000)})
      for (const bool success : {true, false}) {
        const std::string what = std::string(c.name) + ", " +
                                 std::to_string(data.size()) + " bytes, " +
                                 (success ? "commit" : "abandon");
        const bool empty = c.target == Target::emptyFile;
        const int flags = O_WRONLY | (c.target == Target::appended ||
                                              c.target == Target::errShared
                                          ? O_APPEND
                                          : 0);
        Scratch file(empty ? "" : prior, flags, c.target == Target::atItsEnd);
        const std::string before = empty ? "" : prior;
        {
          Output out({.fd = file.fd,
                      .errFd = c.target == Target::errShared ? file.fd : -1,
                      .spoolDir = "/tmp",
                      .memoryBound = kBound});
          EXPECT_EQ(out.direct(), c.direct) << what;
          ASSERT_TRUE(out.write(data.substr(0, 3))) << what;
          // A warning on standard error while the reply arrives.
          if (c.target == Target::errShared) writeFd(file.fd, diagnostic);
          ASSERT_TRUE(writeInPieces(out, data.substr(3))) << what;
          if (success) {
            ASSERT_TRUE(out.commit()) << what;
          } else {
            out.abandon();
          }
        }
        std::string want = before;
        switch (c.target) {
          case Target::midPosition:
            // Written over from the start, as a plain write would.
            if (success)
              want =
                  data +
                  (data.size() < prior.size() ? prior.substr(data.size()) : "");
            break;
          case Target::errShared:
            want += diagnostic + (success ? data : "");
            break;
          default:
            if (success) want += data;
        }
        EXPECT_TRUE(readPath(file.path) == want) << what;
        // Taken back, the file is where it was for whoever writes next.
        if (!success && c.target == Target::atItsEnd) {
          EXPECT_EQ(lseek(file.fd, 0, SEEK_CUR),
                    static_cast<off_t>(prior.size()))
              << what;
        }
      }
}

TEST(Output, APipeGetsAllOrNothing) {
  for (const std::string& data : {std::string("small"), pattern(300000)})
    for (const bool success : {true, false})
      // Left non-blocking by another process that shares it, the pipe still
      // gets every byte.
      for (const bool nonBlocking : {false, true}) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        if (nonBlocking) {
          ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
        }
        auto got = std::async(std::launch::async, [r = fds[0]] {
          return testing_support::drain(r);
        });
        {
          Output out({.fd = fds[1],
                      .errFd = -1,
                      .spoolDir = "/tmp",
                      .memoryBound = kBound});
          EXPECT_FALSE(out.direct());
          auto done = writeInPieces(out, data);
          if (done && success) done = out.commit();
          EXPECT_TRUE(done) << done.error().message();
          // Not committed: the destructor abandons.
        }
        // Closed on every path, so that the reader ends.
        close(fds[1]);
        EXPECT_TRUE(got.get() == (success ? data : ""))
            << data.size() << (success ? " committed" : " abandoned")
            << (nonBlocking ? ", non-blocking" : "");
      }
}

// Runs a reply larger than the bound into a pipe with its spool in `dir`;
// gives the error, or "ok", then what the pipe received.
std::string spoolInto(const std::string& dir, std::size_t size) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return "no pipe";
  std::string result;
  {
    Output out(
        {.fd = fds[1], .errFd = -1, .spoolDir = dir, .memoryBound = kBound});
    auto done = writeInPieces(out, pattern(size));
    if (done) done = out.commit();
    result = done ? "ok" : done.error().message();
    if (!done) out.abandon();
  }
  close(fds[1]);
  char buf[65536];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  return result + "|" +
         std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

TEST(Output, SpoolThatCannotBeHadIsAnErrorAndNothingIsWritten) {
  char made[] = "/tmp/gopher-notadir-XXXXXX";
  const int fd = mkstemp(made);
  close(fd);
  const std::string notADir = made;
  struct Case {
    std::string dir, want;
  } cases[] = {
      {"/nonexistent/spool",
       "create spool in /nonexistent/spool: no such file or directory|"},
      {notADir, "create spool in " + notADir + ": not a directory|"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spoolInto(c.dir, 20000), c.want);
    // Within the bound nothing needs the spool.
    EXPECT_EQ(spoolInto(c.dir, 100), "ok|" + pattern(100));
  }
  unlink(made);
}

TEST(Output, SpoolOnAFullOrReadOnlyFileSystem) {
  struct Case {
    bool readOnly;
    std::string want;  // after "<verb> spool in <dir>: "
  } cases[] = {
      {false, "write|no space left on device"},
      {true, "create|read-only file system"},
  };
  for (const Case& c : cases) {
    std::string why;
    auto got = testing_support::inPrivateTmpfs(
        "size=64k", c.readOnly,
        [](const std::string& dir) {
          return dir + "|" + spoolInto(dir, 1 << 20) + "|" +
                 spoolInto(dir, 100).substr(0, 3);
        },
        why);
    if (!got) GTEST_SKIP() << "no mount namespace here: " << why;
    const std::string dir = got->substr(0, got->find('|'));
    const std::string verb = c.want.substr(0, c.want.find('|'));
    EXPECT_EQ(*got, dir + "|" + verb + " spool in " + dir + ": " +
                        c.want.substr(verb.size() + 1) + "||ok|");
  }
}

// Writes a reply into an output on `fd` and commits it; gives the error, or
// "ok". Abandoned after an error, as the client does.
std::string writeOut(int fd, const std::string& data, int errFd = -1) {
  Output out(
      {.fd = fd, .errFd = errFd, .spoolDir = "/tmp", .memoryBound = kBound});
  auto done = writeInPieces(out, data);
  if (done) done = out.commit();
  if (done) return "ok";
  out.abandon();
  return done.error().message();
}

TEST(Output, AFailedWriteToTheOutputIsAnError) {
  const std::string prior = "prior content\n";
  struct Case {
    const char* name;
    bool device;  // /dev/full, else a file on a full tmpfs
    int flags;    // for the file
    std::size_t size;
    bool errShared;  // held, as with 2>&1
  } cases[] = {
      {"/dev/full, held in memory", true, 0, 100, false},
      {"/dev/full, spooled", true, 0, 100000, false},
      {">> onto a full tmpfs", false, O_WRONLY | O_APPEND, 1 << 20, false},
      {"> onto a full tmpfs", false, O_WRONLY | O_TRUNC, 1 << 20, false},
      {">> 2>&1 onto a full tmpfs", false, O_WRONLY | O_APPEND, 1 << 20, true},
  };
  for (const Case& c : cases) {
    std::string got;
    if (c.device) {
      const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << strerror(errno);
      got = writeOut(fd, pattern(c.size)) + "|";
      close(fd);
    } else {
      std::string why;
      auto inside = testing_support::inPrivateTmpfs(
          "size=64k", false,
          [&](const std::string& dir) {
            const std::string path = dir + "/out";
            const int made =
                open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (write(made, prior.data(), prior.size()) !=
                static_cast<ssize_t>(prior.size()))
              return std::string(
                  "\x01"
                  "cannot write the prior content");
            close(made);
            const int fd = open(path.c_str(), c.flags | O_CLOEXEC);
            std::string result =
                writeOut(fd, pattern(c.size), c.errShared ? fd : -1);
            close(fd);
            return result + "|" + readPath(path);
          },
          why);
      if (!inside) GTEST_SKIP() << "no mount namespace here: " << why;
      got = *inside;
    }
    // A file is taken back to what it held: > had emptied it.
    const std::string left = c.device                    ? ""
                             : (c.flags & O_APPEND) != 0 ? prior
                                                         : "";
    const std::size_t bar = got.find('|');
    EXPECT_EQ(got.substr(0, bar), "write /dev/stdout: no space left on device")
        << c.name;
    EXPECT_TRUE(got.substr(bar + 1) == left)
        << c.name << ": the file holds " << got.size() - bar - 1 << " bytes";
  }
}

TEST(Output, SpoolPastTheFileSizeLimitIsAnErrorNotASignal) {
  std::string why;
  auto got = testing_support::inChildProcess(
      [] {
        const rlimit limit{64 << 10, 64 << 10};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
          return std::string("\x01setrlimit: ") + std::strerror(errno);
        return spoolInto("/tmp", 1 << 20);
      },
      why);
  ASSERT_TRUE(got) << why;
  EXPECT_EQ(*got, "write spool in /tmp: file too large|");
}

TEST(Output, SpoolDirectoryFromTheEnvironment) {
  const char* saved = std::getenv("TMPDIR");
  const std::string keep = saved ? saved : "";
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
  } cases[] = {
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {"/var/spool/x", "/var/spool/x"},
  };
  for (const Case& c : cases) {
    if (c.value)
      setenv("TMPDIR", c.value, 1);
    else
      unsetenv("TMPDIR");
    EXPECT_EQ(client::spoolDirectory(), c.want);
  }
  if (saved)
    setenv("TMPDIR", keep.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

}  // namespace
