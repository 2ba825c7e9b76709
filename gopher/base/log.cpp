#include "gopher/base/log.h"

#include <errno.h>    // errno, EINTR
#include <sys/uio.h>  // writev, iovec
#include <time.h>     // localtime_r
#include <unistd.h>   // STDERR_FILENO

#include <cstdio>  // std::snprintf
#include <mutex>   // std::mutex

namespace gopher::detail {

namespace {

std::mutex logMutex;

// Writes the pieces in one call where the descriptor takes them whole,
// and goes on after a short write.
void writeAll(int fd, iovec* pieces, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, pieces, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
}

}  // namespace

void logLine(std::string_view message) {
  // Nothing is allocated: a program out of memory can still say so.
  std::lock_guard<std::mutex> lock(logMutex);
  const time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char stamp[80];  // room for any int the fields could hold
  const int size =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                    local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                    local.tm_hour, local.tm_min, local.tm_sec);
  char lf[] = "\n";
  iovec pieces[3] = {
      {stamp, static_cast<std::size_t>(size)},
      {const_cast<char*>(message.data()), message.size()},
      {lf, message.empty() || message.back() != '\n' ? 1u : 0u},
  };
  writeAll(STDERR_FILENO, pieces, 3);
}

}  // namespace gopher::detail
