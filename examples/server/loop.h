// One thread's event loop of gopher-serve: its own listener and epoll set,
// any number of connections at once, none of them waited on by blocking.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "reply.h"
#include "tls.h"

namespace serve {

// Shared by all threads: the server exits after `Seconds` with no
// connection open.
struct Idle {
  int Seconds = 60;
  std::atomic<std::int64_t> Open{0};
  std::atomic<std::int64_t> Since{0};  // steady milliseconds of the last close
};

std::int64_t nowMs();

// Serves `listeners` (non-blocking, listening; one for each address
// family) until the server is idle, then ends the process; over TLS when
// `tls` is set. Returns only when epoll cannot be set up.
void Serve(std::vector<int> listeners, Site& site, Idle& idle,
           const TlsContext* tls = nullptr);

}  // namespace serve
