// What every program here does first: descriptors 0, 1 and 2 that are
// closed get /dev/null, before anything else is opened. Else a connection
// or a file would take one of their numbers, and a reply or the
// diagnostics would go where they must not (back to the server, say).
#pragma once

#include <errno.h>   // errno, EBADF
#include <fcntl.h>   // open, fcntl
#include <unistd.h>  // dup2, close

namespace common {

// Gives the descriptors it found closed, bit 1 << fd for each, so that a
// program can refuse to run without one it needs.
inline int holdStandardDescriptors() {
  int closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    closed |= 1 << fd;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  return closed;
}

}  // namespace common
