#include "beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>  // open_how, RESOLVE_BENEATH
#include <sys/syscall.h>    // SYS_openat2, which glibc does not wrap
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

namespace serve {
namespace {

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

int walk(int dir, std::string_view rel) {
  int at = -1;  // the folder reached, once it is not `dir`
  for (;;) {
    const std::size_t slash = rel.find('/');
    const bool last = slash == std::string_view::npos;
    const std::string part(rel.substr(0, slash));
    rel.remove_prefix(last ? rel.size() : slash + 1);
    const bool here = part.empty() || part == ".";
    if (here && !last) continue;
    if (part == "..") errno = EXDEV;
    const int next =
        part == ".."
            ? -1
            : openat(at < 0 ? dir : at, here ? "." : part.c_str(),
                     (last ? kOpenFlags : O_PATH | O_DIRECTORY | O_CLOEXEC) |
                         O_NOFOLLOW);
    if (at >= 0) {
      const int err = errno;
      close(at);
      errno = err;
    }
    if (next < 0 || last) return next;
    at = next;
  }
}

}  // namespace

int openBeneath(int dir, const std::string& rel, Beneath how) {
  static std::atomic<bool> noOpenat2{false};
  if (how == Beneath::any && !noOpenat2.load(std::memory_order_relaxed)) {
    open_how beneath{};
    beneath.flags = kOpenFlags;
    beneath.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* path = rel.empty() ? "." : rel.c_str();
    long fd;
    do {
      fd = syscall(SYS_openat2, dir, path, &beneath, sizeof beneath);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return static_cast<int>(fd);
    // A sandbox may refuse the call itself with EPERM: the walk is tried,
    // though the next call tries openat2 again.
    if (errno != ENOSYS && errno != EPERM) return -1;
    if (errno == ENOSYS) noOpenat2.store(true, std::memory_order_relaxed);
  }
  return walk(dir, rel);
}

}  // namespace serve
