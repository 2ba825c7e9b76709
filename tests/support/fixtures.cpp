/*
 * Reads streams and descriptors to their end into strings, and counts the process's open
 * descriptors through procfs.
 */
#include "fixtures.h"

#include <dirent.h>
#include <unistd.h>

namespace testing_support {

std::string readAll(gopher::Stream& body) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return out + "<error: " + n.error().message() + ">";
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

std::string drain(int fd) {
  std::string out;
  char buf[65536];
  // Reads begin at the descriptor's current offset, which a writer leaves at the end, so it is
  // rewound first.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

}  // namespace testing_support
