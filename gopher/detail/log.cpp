#include "gopher/detail/log.h"

#include <errno.h>   // errno, EINTR
#include <time.h>    // localtime_r
#include <unistd.h>  // write, STDERR_FILENO

#include <cstdio>   // std::snprintf
#include <cstdlib>  // std::_Exit
#include <mutex>    // std::mutex
#include <string>   // std::string

namespace gopher::detail {

namespace {

std::mutex logMutex;

void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void logLine(std::string_view message) {
  std::lock_guard<std::mutex> lock(logMutex);
  const time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char stamp[80];  // room for any int the fields could hold
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = stamp;
  line += message;
  if (line.back() != '\n') line += '\n';
  writeAll(STDERR_FILENO, line);
}

void logFatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace gopher::detail
