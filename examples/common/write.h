// Writing a whole text to a descriptor, for the programs' own output: a
// write interrupted by a signal goes on; any other failure ends it, and the
// caller learns of it.
#pragma once

#include <errno.h>   // errno, EINTR
#include <unistd.h>  // write

#include <string_view>  // std::string_view

namespace common {

// False when the descriptor took less than all of it.
inline bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t w = ::write(fd, s.data(), s.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    s.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

}  // namespace common
