// Allocation failure is an error value, never an abort: each operation runs
// in a child process whose address space is capped a little above what it
// already uses, so that the operation's own allocations fail.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "gopher/gopher.h"
#include "support/server.h"

#if defined(__SANITIZE_ADDRESS__)
#define GOPHER_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GOPHER_UNDER_ASAN 1
#endif
#endif

namespace gopher {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The size of this process's address space, in bytes.
std::size_t addressSpace() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Runs body in a child whose address space may grow by `room` bytes only,
// and gives what it returned, or "<died ...>" when it did not return.
std::string inCappedChild(std::size_t room,
                          const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "<no pipe>";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const rlimit cap{addressSpace() + room, addressSpace() + room};
    setrlimit(RLIMIT_AS, &cap);
    std::string out;
    try {
      out = body();
    } catch (...) {
      out = "<threw>";  // from the test's own code: the child must end here
    }
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "<died with status " + std::to_string(status) + ">";
  return out;
}

template <typename T>
std::string message(const Result<T>& r) {
  return r ? "<no error>" : r.error().message();
}

TEST(OutOfMemory, IsAnErrorNotAnAbort) {
#if defined(GOPHER_UNDER_ASAN)
  GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
#endif
  // Built before the cap: 150,000 items of about 300 bytes each.
  Directory big;
  big.Items.assign(150000, Item{INFO, std::string(300, 'x'), "", "h", 1, {}});
  const std::string hugeLine = "i" + std::string(64 * kMiB, 'x');
  const Item hugeItem{INFO, hugeLine, "", "", 0, {}};
  std::string menu;
  for (int i = 0; i < 200000; ++i)
    menu += "1" + std::string(200, 'm') + "\t/s\th\t1\r\n";
  testing_support::RepeatServer server(menu);
  ASSERT_TRUE(server.ok());
  const std::string uri = "gopher://" + server.address() + "/1/";

  struct Case {
    std::string name, want;
    std::function<std::string()> body;
  } cases[] = {
      {"ToText", "out of memory writing menu text",
       [&] { return message(ToText(big)); }},
      {"ToJSON", "out of memory writing a menu as JSON",
       [&] { return message(ToJSON(big)); }},
      {"ParseItem", "out of memory parsing a menu line",
       [&] { return message(ParseItem(hugeLine)); }},
      {"MarshalJSON", "out of memory writing an item as JSON",
       [&] { return message(MarshalJSON(hugeItem)); }},
      {"Get", "out of memory reading a menu",
       [&] { return message(Get(uri)); }},
  };
  for (const Case& c : cases)
    EXPECT_EQ(inCappedChild(16 * kMiB, c.body), c.want) << c.name;
}

}  // namespace
}  // namespace gopher
