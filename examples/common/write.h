// Writing a whole text to a descriptor, for the programs' own output and
// files: a write interrupted by a signal goes on; any other failure ends
// it, and the caller learns why.
#pragma once

#include <errno.h>   // errno, EINTR, EAGAIN, ENOSPC
#include <poll.h>    // poll, for an output that does not block
#include <unistd.h>  // write

#include <string_view>  // std::string_view

namespace common {

// Waits until a descriptor left non-blocking by whoever shares it takes
// bytes again. Gives whether it does.
inline bool awaitRoom(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    const int n = ::poll(&p, 1, -1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// What writeAll does when a non-blocking descriptor is full: give EAGAIN
// (a log that must not hold up a loop drops its lines), or wait for room.
enum class Full { fail, wait };

// 0 once every byte is written, else the errno of the write that failed
// (ENOSPC for one that took nothing).
inline int writeAll(int fd, std::string_view s, Full full = Full::fail) {
  while (!s.empty()) {
    const ssize_t w = ::write(fd, s.data(), s.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN && full == Full::wait && awaitRoom(fd))
      continue;
    if (w < 0) return errno;
    if (w == 0) return ENOSPC;
    s.remove_prefix(static_cast<std::size_t>(w));
  }
  return 0;
}

}  // namespace common
