// Allocation failure on demand, for the allocation-failure sweep: this
// test program's operator new fails the N-th allocation of the thread that
// armed it (only that one, or that one and every later one), as SQLite's
// tests fail malloc. Other threads (the scripted servers) are never failed
// or counted.
#pragma once

#include <cstdint>

namespace alloc_hooks {

enum class Mode {
  only,    // the N-th allocation fails, the later ones succeed
  fromOn,  // the N-th and every later allocation fail: memory is gone
};

struct Counts {
  std::uint64_t attempts = 0;      // allocations asked for while armed
  std::uint64_t failed = 0;        // of them failed
  std::uint64_t afterFailure = 0;  // asked for after the first failure
};

// Counts this thread's allocations from now on, failing as `mode` says;
// with `openssl`, OpenSSL's own allocations (its malloc) count too.
void arm(std::uint64_t n, Mode mode, bool openssl = false) noexcept;
// Stops counting and failing, and says what happened.
Counts disarm() noexcept;

}  // namespace alloc_hooks
