// The mirror and the gateway under a low address-space limit, swept from
// 20 MB to 200 MB: whatever runs out (memory, or room for a thread's
// stack), each ends with status 0 or 1, never by a signal, says why when
// it is 1, and the mirror leaves no temporary in its directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/mirror_site.h"
#include "support/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kMirror = GOPHER_MIRROR_PATH;
const std::string kGateway = GOPHER_HTTP_PATH;

// A program run by the shell under `ulimit -v`, its standard output and
// error in one pipe; killed and reaped when it goes, if it has not ended.
class Capped {
 public:
  Capped(std::size_t mib, const std::vector<std::string>& command) {
    std::vector<std::string> args = {
        "/bin/sh", "-c", "ulimit -v \"$0\" || exit 125; exec \"$@\"",
        std::to_string(mib * 1024)};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) ==
        0)
      pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
  }
  ~Capped() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Capped(const Capped&) = delete;
  Capped& operator=(const Capped&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& output() const { return output_; }
  void signal(int sig) const { kill(pid_, sig); }

  // Reads the output until it holds `text` (true) or ends, or the wait
  // runs out.
  bool awaitOutput(std::string_view text, std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    while (output_.find(text) == std::string::npos)
      if (!readSome(until)) return false;
    return true;
  }

  // Reads the output to its end and reaps the program; a status of -1
  // when it did not end within the wait.
  struct Ended {
    int status = -1, signal = 0;
  };
  Ended finish(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    while (readSome(until)) {
    }
    Ended ended;
    int status = 0;
    if (Clock::now() >= until) kill(pid_, SIGKILL);
    if (waitpid(pid_, &status, 0) != pid_) return ended;
    pid_ = -1;
    if (WIFEXITED(status)) ended.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
    return ended;
  }

 private:
  bool readSome(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - Clock::now());
    pollfd p{out_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return false;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int pid_ = -1, out_ = -1;
  std::string output_;
};

using testing_support::temporaries;

// The limits swept, in MiB: low enough that threads cannot start, through
// where a menu's or a reply's memory cannot be had, to where all is well.
std::vector<std::size_t> limits(std::size_t step) {
  std::vector<std::size_t> out;
  for (std::size_t mib = 20; mib <= 200; mib += step) out.push_back(mib);
  return out;
}

class UnderPressure : public testing::Test {
 protected:
  void SetUp() override {
#if defined(GOPHER_UNDER_ASAN)
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
#endif
    ASSERT_TRUE(site.ok());
    port = std::to_string(site.port());
  }
  testing_support::MirrorSite site;
  std::string port;
};

TEST_F(UnderPressure, TheMirrorEndsWithAMessageAndNoTemporary) {
  std::string root, files;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "/d/f" + std::to_string(i) + ".txt";
    files += "0File " + std::to_string(i) + "\t" + name + "\t127.0.0.1\t" +
             port + "\r\n";
    site.set(name, {std::string(2000 + i, 'x')});
  }
  site.set("/d/", {files + ".\r\n"});
  site.set("/big", {std::string(1 << 20, 'b')});
  site.set("", {"1Files\t/d/\t127.0.0.1\t" + port +
                "\r\n9Big\t/big\t127.0.0.1\t" + port + "\r\n.\r\n"});
  testing_support::MirrorTempDir tmp;
  const fs::path dir = fs::path(tmp.path) / "copy";
  for (const std::size_t mib : limits(10)) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    fs::remove_all(dir);
    Capped run(mib,
               {kMirror, "-wait=0", "-j=8", "-warc", tmp.path + "/copy.warc.gz",
                "gopher://127.0.0.1:" + port + "/1/", dir.string()});
    ASSERT_TRUE(run.ok());
    const Capped::Ended ended = run.finish(60s);
    EXPECT_EQ(ended.signal, 0) << run.output();
    EXPECT_TRUE(ended.status == 0 || ended.status == 1) << ended.status << "\n"
                                                        << run.output();
    if (ended.status == 1) {
      EXPECT_NE(run.output(), "");
    }
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
  }
}

// Browsers that ask for a large file and read none of it: each one holds
// its reply's buffer in the gateway until the limit is reached.
TEST_F(UnderPressure, TheGatewayEndsWithAMessage) {
  site.set("/big", {std::string(1 << 20, 'b')});
  // Each browser's connection is a descriptor here, and so is its fetch's.
  constexpr int kBrowsers = 250;
  if (rlimit files; getrlimit(RLIMIT_NOFILE, &files) == 0 &&
                    files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  for (const std::size_t mib : limits(20)) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    const int http = testing_support::freeLoopbackPort();
    Capped run(
        mib, {kGateway, "-listen", "127.0.0.1:" + std::to_string(http),
              "-allow", "127.0.0.0/8", "-ports", port, "-max-conns-per-client",
              "0", "-max-fetches-per-client", "0", "-log", "-"});
    ASSERT_TRUE(run.ok());
    if (run.awaitOutput("serving http://", 10s)) {
      std::vector<int> browsers;
      const std::string request =
          "GET /127.0.0.1:" + port + "/9/big HTTP/1.1\r\nHost: x\r\n\r\n";
      for (int i = 0; i < kBrowsers; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<std::uint16_t>(http));
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
          close(fd);
          break;  // the gateway has ended
        }
        browsers.push_back(fd);
      }
      // Each has its reply's first bytes (or the end of the connection)
      // once the gateway has started its fetch.
      for (const int fd : browsers) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 10000);
      }
      for (const int fd : browsers) close(fd);
      run.signal(SIGTERM);
    }
    const Capped::Ended ended = run.finish(30s);
    EXPECT_EQ(ended.signal, 0) << run.output();
    EXPECT_TRUE(ended.status == 0 || ended.status == 1) << ended.status << "\n"
                                                        << run.output();
    if (ended.status == 1) {
      // Its reason, after the line that says it serves, if it got so far.
      std::string why = run.output();
      if (const auto at = why.find("serving http://"); at != std::string::npos)
        why.erase(0, why.find('\n', at) + 1);
      EXPECT_NE(why, "") << run.output();
    }
  }
}

}  // namespace
