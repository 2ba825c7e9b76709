// A name lookup run to its end from poll, as an event loop drives one: the
// lookup's own face, with nothing of a fetch around it. Allocates nothing
// of its own, for the allocation tests.
#pragma once

#include <poll.h>

#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "gopher/net/context.h"
#include "gopher/net/resolve.h"

namespace testing_support {

inline gopher::Result<std::vector<gopher::detail::Address>> lookUp(
    std::string_view name, int port = 70) {
  std::shared_ptr<gopher::detail::Resolver> resolver;
  try {
    resolver = gopher::detail::Shared::process()->resolver;
  } catch (const std::bad_alloc&) {
    return gopher::Error(gopher::ErrorKind::OutOfMemory, "out of memory");
  }
  auto lookup = gopher::detail::Lookup::start(std::move(resolver), name, port,
                                              "dial tcp", {}, {});
  if (!lookup) return std::move(lookup).error();
  while (!lookup->done()) {
    pollfd fds[16];
    nfds_t n = 0;
    for (const auto& i : lookup->sockets())
      if (n < 16)
        fds[n++] = pollfd{
            i.fd,
            static_cast<short>((i.read ? POLLIN : 0) | (i.write ? POLLOUT : 0)),
            0};
    // Bounded even when the lookup names no timer.
    const auto t = lookup->timeout();
    const int ready = poll(fds, n, t ? static_cast<int>(t->count()) : 10000);
    if (ready < 0) continue;
    if (ready == 0) {
      lookup->expire();
      continue;
    }
    for (nfds_t k = 0; k < n && !lookup->done(); ++k)
      if (fds[k].revents != 0)
        lookup->process(fds[k].fd,
                        (fds[k].revents & (POLLIN | POLLERR | POLLHUP)) != 0,
                        (fds[k].revents & POLLOUT) != 0);
  }
  return lookup->take();
}

}  // namespace testing_support
