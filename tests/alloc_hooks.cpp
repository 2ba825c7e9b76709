// The replaced allocation functions: every form of operator new and
// delete, on top of malloc and free.
#include "alloc_hooks.h"

#include <cstdlib>
#include <new>

#if GOPHER_TEST_TLS
#include <openssl/crypto.h>
#endif

namespace alloc_hooks {
namespace {

struct State {
  bool armed = false;
  bool openssl = false;
  Mode mode = Mode::only;
  std::uint64_t target = 0;
  Counts counts;
};
// One per thread, with constant initial values, so an allocation made before main already finds it
// unarmed.
thread_local State state;

// Counts one request and decides its fate, so each hooked allocation must call it exactly once.
// With target 3 and four requests, `only` fails the third and ends with failed 1, afterFailure 1;
// `fromOn` fails the fourth too and ends with failed 2, afterFailure 1.
bool failNow() noexcept {
  State& s = state;
  if (!s.armed) return false;
  ++s.counts.attempts;
  // Comes before `failed` is raised, so the first failure does not count as a request after
  // itself.
  if (s.counts.failed > 0) ++s.counts.afterFailure;
  const bool fail = s.mode == Mode::only ? s.counts.attempts == s.target
                                         : s.counts.attempts >= s.target;
  if (fail) ++s.counts.failed;
  return fail;
}

// malloc(0) may return null, which callers would take for a failure, so an empty request asks for
// one byte.
void* take(std::size_t n) noexcept {
  return failNow() ? nullptr : std::malloc(n == 0 ? 1 : n);
}

void* takeAligned(std::size_t n, std::align_val_t a) noexcept {
  if (failNow()) return nullptr;
  const auto align = static_cast<std::size_t>(a);
  // Rounds the size up to a multiple of the alignment, as C11 asks of aligned_alloc: 20 bytes at
  // 16 become 32.
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}

#if GOPHER_TEST_TLS
// OpenSSL allocates with malloc, unless told otherwise before its first
// allocation: this runs at load time.
void* cryptoMalloc(std::size_t n, const char*, int) {
  return state.openssl ? take(n) : std::malloc(n);
}
void* cryptoRealloc(void* p, std::size_t n, const char*, int) {
  // As with a failed realloc, the old block stays valid and still belongs to the caller.
  if (state.openssl && failNow()) return nullptr;
  return std::realloc(p, n);
}
void cryptoFree(void* p, const char*, int) { std::free(p); }
// The initializer is run for its side effect; the constant itself need not be read.
[[maybe_unused]] const bool kCryptoHooked =
    CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;
#endif

}  // namespace

// Replaces the whole state, so counts from an earlier run start again at zero.
void arm(std::uint64_t n, Mode mode, bool openssl) noexcept {
  state = State{true, openssl, mode, n, {}};
}

// Must run on the thread that called arm, since any other thread would read its own state. The
// counts stay until the next arm.
Counts disarm() noexcept {
  state.armed = false;
  return state.counts;
}

}  // namespace alloc_hooks

using alloc_hooks::take;
using alloc_hooks::takeAligned;

// Throws at once without calling a new-handler; the nothrow forms below hand back the null
// instead.
void* operator new(std::size_t n) {
  if (void* p = take(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = take(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return take(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return take(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = takeAligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = takeAligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a,
                   const std::nothrow_t&) noexcept {
  return takeAligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a,
                     const std::nothrow_t&) noexcept {
  return takeAligned(n, a);
}

// Blocks from malloc and aligned_alloc both go back through free, so every form of delete can
// ignore size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t,
                     const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t,
                       const std::nothrow_t&) noexcept {
  std::free(p);
}
