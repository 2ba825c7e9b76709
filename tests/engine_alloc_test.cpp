// The engine under allocation failure, as the sweep of alloc_test.cpp runs
// the blocking calls: the N-th allocation of a whole engine fetch fails
// (alone, and with every later one), for N = 1, 2, ... until a run meets
// none. Every run ends with the fetch's value or an out-of-memory error,
// reported once through OnDone or by the call that failed; nothing throws,
// and once memory is gone the way out allocates nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "alloc_hooks.h"
#include "gopher/engine.h"
#include "support/server.h"

namespace gopher {
namespace {

using alloc_hooks::Mode;

// How one run ended, kept without allocating.
struct Outcome {
  bool ok = false;
  ErrorKind kind{};
  int dones = 0;
  std::uint64_t items = 0, bytes = 0;
  char message[200] = {};

  void failed(const Error& e) noexcept {
    ok = false;
    kind = e.kind();
    std::strncpy(message, e.message().c_str(), sizeof message - 1);
  }
};

// One engine, one fetch, run to its end.
Outcome fetchOnce(const Item& item) {
  Outcome o;
  auto engine = Engine::Create();
  if (!engine) {
    o.failed(engine.error());
    return o;
  }
  FetchOptions options;
  options.OnRefused = [](std::string_view, const Error&) {};
  auto id = engine->Fetch(item, options,
                          {[&o](const ItemView&) { ++o.items; },
                           [&o](std::string_view b) { o.bytes += b.size(); },
                           [&o](Result<FetchOutcome> r) {
                             ++o.dones;
                             if (r)
                               o.ok = true;
                             else
                               o.failed(r.error());
                           }});
  if (!id) {
    o.failed(id.error());
    return o;
  }
  while (engine->Active() > 0) {
    auto once = engine->RunOnce(std::chrono::seconds(10));
    if (!once) {
      o.failed(once.error());
      return o;
    }
  }
  return o;
}

void sweep(const char* name, const Item& item, Mode mode) {
  const Outcome normal = fetchOnce(item);
  ASSERT_TRUE(normal.ok) << name << ": " << normal.message;
  for (std::uint64_t n = 1;; ++n) {
    Outcome got;
    bool threw = false;
    alloc_hooks::arm(n, mode);
    try {
      got = fetchOnce(item);
    } catch (...) {
      threw = true;
    }
    const alloc_hooks::Counts counts = alloc_hooks::disarm();
    const char* how = mode == Mode::only ? "N-th only" : "N-th and later";
    ASSERT_FALSE(threw) << name << ", " << how << ", N = " << n;
    EXPECT_LE(got.dones, 1) << name << ", N = " << n;
    if (got.ok) {
      EXPECT_EQ(got.items, normal.items) << name << ", N = " << n;
      EXPECT_EQ(got.bytes, normal.bytes) << name << ", N = " << n;
    } else {
      EXPECT_EQ(got.kind, ErrorKind::OutOfMemory)
          << name << ", " << how << ", N = " << n << ": " << got.message;
    }
    if (mode == Mode::fromOn) {
      EXPECT_EQ(counts.afterFailure, 0u)
          << name << ", N = " << n << ": the failure path allocates";
    }
    if (counts.failed == 0) {
      std::printf("allocation sweep: %-46s %-15s %4llu runs\n", name, how,
                  static_cast<unsigned long long>(n));
      return;
    }
    if (testing::Test::HasFailure()) return;
    ASSERT_LT(n, 100000u) << name << ": no end to the allocations";
  }
}

TEST(AllocationFailure, EngineFetches) {
  testing_support::RepeatServer server(
      "iWelcome\t\tlocalhost\t70\r\n1Docs\t/docs\tlocalhost\t70\t+\r\n"
      "\tno type\r\n.\r\n");
  ASSERT_TRUE(server.ok());
  const std::string address = server.address();
  const std::int64_t port = std::stoi(address.substr(address.rfind(':') + 1));
  const Item menu{DIRECTORY, "", "/", "127.0.0.1", port, {}};
  const Item file{FILE, "", "/f", "127.0.0.1", port, {}};
  for (Mode mode : {Mode::only, Mode::fromOn}) {
    sweep("engine: menu", menu, mode);
    sweep("engine: file", file, mode);
  }
}

}  // namespace
}  // namespace gopher
