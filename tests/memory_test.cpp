// Allocation failure is an error value, never an abort: each operation runs
// in a child process whose address space is capped a little above what it
// already uses, so that the operation's own allocations fail.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "gopher/gopher.h"
#include "support/fixtures.h"
#include "support/kinds.h"
#include "support/server.h"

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

// Runs body in a child whose address space may grow by `room` bytes only.
// A child that dies gives what it wrote so far: nothing.
std::string inCappedChild(std::size_t room,
                          const std::function<std::string()>& body) {
  std::string why;
  auto got = testing_support::inChildProcess(
      [&] {
        const rlimit cap{addressSpace() + room, addressSpace() + room};
        setrlimit(RLIMIT_AS, &cap);
        return body();
      },
      why);
  return got ? *got : "<" + why + ">";
}

// The message of an out-of-memory error, marked when of another kind.
template <typename T>
std::string message(const Result<T>& r) {
  if (r) return "<no error>";
  return (r.error().kind() == ErrorKind::OutOfMemory ? "" : "<another kind> ") +
         r.error().message();
}

TEST(OutOfMemory, IsAnErrorNotAnAbort) {
#if defined(GOPHER_UNDER_ASAN)
  GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
#endif
  // Memory that other tests freed stays mapped, in this thread's heap or
  // another's, and the child could allocate from it under any cap: this
  // test wants a process of its own, as ctest gives every test.
  if (testing::UnitTest::GetInstance()->test_to_run_count() != 1)
    GTEST_SKIP() << "run it alone (ctest does): other tests' freed memory "
                    "would serve its allocations";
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
