// Name lookup with its N-th allocation failing, for N = 1, 2, 3, ... until a
// lookup meets no failure: each ends with its addresses or an error (out of
// memory, or the name's own), never an exception, and leaks nothing (the
// name server's namespace checks under LeakSanitizer). A program of its
// own, since it replaces the allocation functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "support/dns_server.h"
#include "support/lookup.h"

namespace {

// Only the thread under test fails; the name server's thread allocates as
// it likes.
thread_local bool armed = false;
long failAt = 0, seen = 0;
bool failed = false;

void* allocate(std::size_t n) noexcept {
  if (armed && ++seen == failAt) {
    failed = true;
    return nullptr;
  }
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace gopher {
namespace {

using testing_support::DnsServer;

TEST(ResolveAllocation, EveryFailureIsAnErrorAndLeaksNothing) {
  struct Case {
    std::string name, want;  // what the lookup gives with no failure
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "ok"},
      {"localhost", "ok"},
      {"three.test", "ok"},
      {"nx.test", "dial tcp: lookup nx.test: name or service not known"},
  };
  std::string why;
  auto got = testing_support::withNameServer(
      [&](DnsServer& dns) {
        dns.script(
            "three.test",
            {DnsServer::answer({"192.0.2.1", "2001:db8::1", "192.0.2.2"})});
        std::string out;
        for (const Case& c : cases) {
          std::string row = c.name + ":";
          for (long n = 1;; ++n) {
            seen = 0;
            failAt = n;
            failed = false;
            armed = true;
            std::string result;
            try {
              auto r = testing_support::lookUp(c.name);
              armed = false;
              result = r ? "ok" : r.error().message();
              if (!r && r.error().kind() == ErrorKind::OutOfMemory)
                result = "oom";
            } catch (...) {
              armed = false;
              result = "threw";
            }
            // Out of memory while a failure was injected; else the answer.
            if (failed ? result != "oom" && result != c.want : result != c.want)
              row += " [" + std::to_string(n) + ": " + result + "]";
            if (!failed) {
              row += " ran " + std::to_string(n);
              break;
            }
          }
          out += row + "\n";
        }
        return out;
      },
      why, "127.0.0.1 localhost\n::1 localhost\n");
  if (!got) GTEST_SKIP() << "no namespace for a name server here: " << why;
  // No row holds a bracketed run, and the child found no leak.
  EXPECT_EQ(got->find('['), std::string::npos) << *got;
  std::printf("%s", got->c_str());
}

}  // namespace
}  // namespace gopher
